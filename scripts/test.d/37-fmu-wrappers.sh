#!/usr/bin/env bash
# The FMU wrappers on every platform: CVODE built for the Windows presets from
# Debian's SUNDIALS source package (once, kept in build/), the wrappers'
# exports and imports checked, the native tests against the DLL through the
# bridge under Wine, and the Windows tests under Wine: the 32-bit wrappers
# with the DLL in-process, the 64-bit ones through gsi_bridge64.dll; both
# compared with gsi-host simulate of the native library. A fresh Wine prefix.
set -euo pipefail
cd "$KVO_ROOT"
bash scripts/sundials-build.sh win32
bash scripts/sundials-build.sh win64
cmake --preset native >/dev/null
cmake --build --preset native -j "$KVO_JOBS" --target gsi_fmi2 gsi_fmi3 kvo_fmu_wrapper_tests
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$KVO_JOBS" --target kvo_controller gsi-bridge-server bridge_fixture kvo_fmu_wrapper_windows_tests
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$KVO_JOBS" --target gsi_bridge64 kvo_fmu_wrapper_windows_tests

echo "--- the Windows wrappers: every FMI function exported by name, only system DLLs imported"
for preset in win32 win64; do
  for version in 2 3; do
    dll="build/$preset/fmu/gsi_fmi$version.dll"
    table=$(x86_64-w64-mingw32-objdump -p "$dll")
    names=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" | grep -c "\] fmi$version" || true)
    expected=$([ "$version" = 2 ] && echo 44 || echo 75)
    [ "$names" = "$expected" ] || { echo "$dll exports $names fmi$version functions, not $expected" >&2; exit 1; }
    imports=$(grep "DLL Name" <<<"$table" | awk '{print $3}' | sort | tr '\n' ' ')
    [ "$imports" = "KERNEL32.dll msvcrt.dll " ] || { echo "$dll imports $imports" >&2; exit 1; }
  done
done

out=""
stage_cleanup() { [ -z "$out" ] || rm -rf "$out"; }
# shellcheck source=scripts/wine-prefix.sh
source scripts/wine-prefix.sh
out=$(mktemp -d "${TMPDIR:-/tmp}/kvo-fmu-wrap.XXXXXX")
export KVO_BRIDGE_WIN32_BUILD="$KVO_ROOT/build/win32"
echo "--- the native wrappers with the DLL through the bridge"
timeout 240 build/native/tests/kvo_fmu_wrapper_tests --gtest_filter='FmuWrapperBridge.*' --gtest_brief=1
build/native/host/gsi-host simulate build/native/kvo_controller.so --input 1=const:1 --stop-time 0.02 --interval 0.001 \
  --quiet --output "$out/reference.csv"
export KVO_FMU_REFERENCE_CSV="$out/reference.csv"
for preset in win32 win64; do
  echo "--- the $preset wrappers under Wine"
  timeout 240 wine "build/$preset/tests/kvo_fmu_wrapper_windows_tests.exe" --gtest_brief=1
done
