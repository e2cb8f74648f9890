#!/usr/bin/env bash
# The long run of the in-process call-sequence fuzzer: KVO_FUZZ_WORKERS jobs
# (8 by default) of KVO_FUZZ_RUNS inputs each (1250000 by default: 10^7 in
# all), side by side on as many cores, sharing one corpus. Builds the fuzz
# targets as the fuzz stage does, then prints per job and in all the inputs
# run, the inputs per second, the memory at the start and at the end of the
# job and its peak, and any finding (left in build/fuzz/long/artifacts/).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
workers="${KVO_FUZZ_WORKERS:-8}"
runs="${KVO_FUZZ_RUNS:-1250000}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$workers" --target kvo_linked_fuzzer >/dev/null
out=build/fuzz/long
rm -rf "$out/logs" && mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:quarantine_size_mb=64"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
# libFuzzer writes each job's log as fuzz-<job>.log in the working folder.
(cd "$out/logs" && /usr/bin/time -v -o time.txt "$root/build/fuzz/fuzz/kvo_linked_fuzzer" \
  -jobs="$workers" -workers="$workers" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$root/$out/artifacts/" "$root/$out/corpus" "$root/fuzz/corpus") >/dev/null 2>&1 || status=$?

# Memory along each job: the rss of its first progress line past each quarter of its inputs.
for log in "$out"/logs/fuzz-*.log; do
  awk -v job="$(basename "$log" .log)" -v runs="$runs" 'BEGIN { q = 0 }
    /^#[0-9]+.* rss: / {
      n = substr($1, 2) + 0
      for (i = 1; i < NF; ++i) if ($i == "rss:") r = $(i + 1)
      while (q < 4 && n >= runs * (q + 1) / 4) { at[q] = r; ++q }
    }
    /stat::number_of_executed_units/ { total = $2 } /stat::average_exec_per_sec/ { s = $2 }
    /stat::peak_rss_mb/ { p = $2 }
    /ERROR|invariant broken|SUMMARY/ { print job ": " $0 }
    END { printf "%s: %d inputs, %d/s, rss after 1/4, 1/2, 3/4, all of its inputs: %s %s %s %s, peak %s MB\n",
                 job, total, s, at[0], at[1], at[2], at[3], p }' "$log"
done
awk '/stat::number_of_executed_units/ { n += $2 } /stat::average_exec_per_sec/ { s += $2 }
     END { printf "all jobs: %d inputs, %d inputs/s together\n", n, s }' "$out"/logs/fuzz-*.log
grep -E "Elapsed|Maximum resident" "$out/logs/time.txt" || true
find "$out/artifacts" -type f -printf 'finding: %f\n'
exit "$status"
