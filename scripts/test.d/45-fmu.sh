#!/usr/bin/env bash
# The FMU exporter: gsi-host fmu writes FMI 2 and FMI 3 FMUs of the native
# library, of the host's fixtures and of the 32-bit DLL; the FMU tests
# (tests/fmu) validate every description against the FMI schemas beside the
# repository and run the FMUs in an importer of our own, Model Exchange and
# Co-Simulation, against gsi-host simulate. The DLL's Linux binary reaches
# it through the bridge's server under Wine; its Windows binaries run in the
# Windows importer (tests/fmu/windows) under Wine, in a fresh prefix.
set -euo pipefail
cd "$KVO_ROOT"
cmake --preset native >/dev/null
cmake --build --preset native -j "$KVO_JOBS"
# The DLL and the bridge's 32-bit server; the 64-bit Windows client; the
# Windows importer; the Windows wrappers, with CVODE built for mingw from
# Debian's source package.
windows_targets() {
  local preset=$1; shift
  local targets=("$@" kvo_fmu_run_windows)
  bash scripts/sundials-build.sh "$preset"
  cmake --preset "$preset" >/dev/null
  # The target list read whole: grep -q ending the pipe early would fail
  # it under pipefail, and the wrappers would silently not be built.
  local help
  help=$(cmake --build --preset "$preset" --target help)
  for wrapper in gsi_fmi2 gsi_fmi3; do
    if grep -qx "\.\.\. $wrapper" <<<"$help"; then targets+=("$wrapper"); fi
  done
  cmake --build --preset "$preset" -j "$KVO_JOBS" --target "${targets[@]}"
}
windows_targets win32 kvo_controller gsi-bridge-server
windows_targets win64 gsi_bridge64

# shellcheck source=scripts/wine-prefix.sh
source scripts/wine-prefix.sh

schemas="$KVO_ROOT/../shared/fmi-schemas"
[ -d "$schemas" ] || echo "fmu stage: no FMI schemas at ../shared/fmi-schemas: the schema test is skipped"
echo "--- FMU tests: export, schemas, importer runs (the DLL through the bridge under Wine)"
KVO_FMU_DLL="$KVO_ROOT/build/win32/kvo_controller.dll" timeout 600 build/native/tests/fmu/kvo_fmu_tests --gtest_brief=1
echo "fmu stage: all passed"
