#!/usr/bin/env bash
# Native build (x86-64 Linux shared library) and its whole test suite.
set -euo pipefail
cd "$KVO_ROOT"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/native -j "$KVO_JOBS"
ctest --test-dir build/native -j "$KVO_JOBS" --output-on-failure
