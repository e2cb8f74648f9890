#!/usr/bin/env bash
# Native build (x86-64 Linux shared library) and its whole test suite.
set -euo pipefail
cd "$KVO_ROOT"
cmake --preset native >/dev/null
cmake --build --preset native -j "$KVO_JOBS"
ctest --preset native -j "$KVO_JOBS"
