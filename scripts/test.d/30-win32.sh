#!/usr/bin/env bash
# The real target: kvo_controller.dll cross-built with mingw-w64, its export
# and import tables checked, and the whole test suite run under Wine against
# the DLL. Wine gets a fresh prefix in a temporary folder, removed at the end,
# so nothing depends on the home folder or on an earlier run.
set -euo pipefail
cd "$KVO_ROOT"
# CVODE for the FMU wrappers, which the win32 build makes (once, kept in build/).
bash scripts/sundials-build.sh win32
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$KVO_JOBS"

# shellcheck source=scripts/wine-prefix.sh
source scripts/wine-prefix.sh

# A test program that hangs under Wine fails after five minutes instead of holding up the run.
ctest --preset win32 -j "$KVO_JOBS" --timeout 300
