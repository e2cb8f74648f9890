#!/usr/bin/env bash
# A bounded run of the call-sequence fuzzer (clang, libFuzzer, with ASan and
# UBSan in the library and the fuzzer). Any finding fails the stage and
# leaves the input that caused it in build/fuzz/artifacts/.
# KVO_FUZZ_SECONDS sets the length of the run (60 s by default).
set -euo pipefail
cd "$KVO_ROOT"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$KVO_JOBS"
mkdir -p build/fuzz/corpus build/fuzz/artifacts
export GSI_LIBRARY="$PWD/build/fuzz/kvo_controller.so"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# New inputs go to build/fuzz/corpus; fuzz/corpus holds the seeds and is only read.
status=0
build/fuzz/fuzz/kvo_call_fuzzer -max_total_time="${KVO_FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ build/fuzz/corpus fuzz/corpus \
  >build/fuzz/fuzz.log 2>&1 || status=$?
# The progress lines stay in the log; the rest (findings, totals) is shown.
grep -v -e '^#[0-9]*[[:space:]]*\(NEW\|REDUCE\|pulse\)' -e 'NEW_FUNC' -e '# Uses:' build/fuzz/fuzz.log || true
[ "$status" -eq 0 ] || { echo "fuzzer finding (exit $status), input in build/fuzz/artifacts/" >&2; exit 1; }
