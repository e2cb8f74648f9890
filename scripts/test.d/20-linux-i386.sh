#!/usr/bin/env bash
# 32-bit x86 Linux build (-m32, the i386 cdecl stack layout of the DLL) and
# its whole test suite, including the ABI tests.
set -euo pipefail
cd "$KVO_ROOT"
cmake --preset linux-i386 >/dev/null
cmake --build --preset linux-i386 -j "$KVO_JOBS"
ctest --preset linux-i386 -j "$KVO_JOBS"
