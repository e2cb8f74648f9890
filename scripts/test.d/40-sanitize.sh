#!/usr/bin/env bash
# The library and the whole native test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer: any finding aborts the test that made it. The
# sanitize test preset sets ASAN_OPTIONS and UBSAN_OPTIONS for the tests.
set -euo pipefail
cd "$KVO_ROOT"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$KVO_JOBS"
ctest --preset sanitize -j "$KVO_JOBS"
