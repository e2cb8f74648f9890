#!/usr/bin/env bash
# The library and the whole native test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer: any finding aborts the test that made it.
set -euo pipefail
cd "$KVO_ROOT"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVO_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$KVO_JOBS"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/sanitize -j "$KVO_JOBS" --output-on-failure
