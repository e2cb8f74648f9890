#!/usr/bin/env bash
# A bounded run of every fuzz target (clang, libFuzzer, with ASan and UBSan in
# the library, the host's parsers, the bridge's codec, the trace reader and
# the fuzzers), all at once, one core each.
# Any finding fails the stage and leaves the input that caused it in
# build/fuzz/artifacts/. KVO_FUZZ_SECONDS sets the length of the runs (45 s
# by default). fuzz/README.md describes the targets and their corpora.
set -euo pipefail
cd "$KVO_ROOT"
seconds="${KVO_FUZZ_SECONDS:-45}"
export GSI_LIBRARY="$PWD/build/fuzz/kvo_controller.so"
# A bounded quarantine of freed blocks keeps the in-process target's memory flat.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:quarantine_size_mb=64"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# target, the corpus it grows (build/fuzz/...), the seed folders it only reads.
# Both call-sequence targets read the same inputs and grow one corpus.
targets=(
  "kvo_call_fuzzer corpus fuzz/corpus fuzz/regressions"
  "kvo_linked_fuzzer corpus fuzz/corpus fuzz/regressions"
  "kvo_signal_fuzzer corpus-signal fuzz/parsers/signal"
  "kvo_table_fuzzer corpus-table fuzz/parsers/table"
  "kvo_bridge_codec_fuzzer corpus-bridge fuzz/parsers/bridge"
  "kvo_trace_reader_fuzzer corpus-trace fuzz/parsers/trace"
)
# The fuzz targets and the library they load, nothing else of the build.
cmake --preset fuzz >/dev/null
build_targets=(kvo_controller)
for entry in "${targets[@]}"; do build_targets+=("${entry%% *}"); done
cmake --build --preset fuzz -j "$KVO_JOBS" --target "${build_targets[@]}"

mkdir -p build/fuzz/artifacts
pids=()
for entry in "${targets[@]}"; do
  read -r target grown seeds <<<"$entry"
  mkdir -p "build/fuzz/$grown"
  existing=()
  for dir in $seeds; do [ -d "$dir" ] && existing+=("$dir"); done
  build/fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$target-" "build/fuzz/$grown" "${existing[@]}" \
    >"build/fuzz/$target.log" 2>&1 &
  pids+=("$!")
done

failed=0
for k in "${!targets[@]}"; do
  read -r target _ <<<"${targets[$k]}"
  status=0
  wait "${pids[$k]}" || status=$?
  # The progress lines stay in the log; the totals and any finding are shown.
  echo "--- $target"
  grep -v -e '^#[0-9]*[[:space:]]*\(NEW\|REDUCE\|pulse\|RELOAD\)' -e 'NEW_FUNC' -e '# Uses:' -e 'INFO:' \
    -e 'dictionary' "build/fuzz/$target.log" || true
  if [ "$status" -ne 0 ]; then
    echo "$target: finding (exit $status), input in build/fuzz/artifacts/$target-*" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ]
