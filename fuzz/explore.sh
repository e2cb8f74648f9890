#!/usr/bin/env bash
# Exploratory fuzzing: every target of fuzz/targets.txt for KVO_FUZZ_SECONDS
# (600 by default) side by side, one core each, from KVO_FUZZ_SEED (by
# default a new one, printed), with everything libFuzzer steers by, growing
# the corpora in build/fuzz/ from run to run. Not for CI: what it explores
# depends on the time and the machine. A finding stops its target and leaves
# its input in build/fuzz/artifacts/; once fixed, the input becomes a
# regression input (fuzz/README.md), which the CI run replays from then on.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds="${KVO_FUZZ_SECONDS:-600}"
seed="${KVO_FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
echo "fuzz/explore.sh: $seconds s of every target from seed $seed"
export GSI_LIBRARY="$root/build/fuzz/kvo_controller.so"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:quarantine_size_mb=64"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
targets=()
while read -r target _ grown seeds; do targets+=("$target $grown $seeds"); done < <(grep -v '^#' fuzz/targets.txt)
cmake --preset fuzz >/dev/null
build_targets=(kvo_controller)
for entry in "${targets[@]}"; do build_targets+=("${entry%% *}"); done
cmake --build --preset fuzz -j "${KVO_JOBS:-4}" --target "${build_targets[@]}" >/dev/null

mkdir -p build/fuzz/artifacts
pids=()
for entry in "${targets[@]}"; do
  read -r target grown seeds <<<"$entry"
  mkdir -p "build/fuzz/$grown"
  existing=()
  for dir in $seeds; do [ -d "$dir" ] && existing+=("$dir"); done
  build/fuzz/fuzz/"$target" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$target-" "build/fuzz/$grown" "${existing[@]}" >"build/fuzz/$target.log" 2>&1 &
  pids+=("$!")
done
failed=0
for k in "${!targets[@]}"; do
  read -r target _ <<<"${targets[$k]}"
  status=0
  wait "${pids[$k]}" || status=$?
  echo "--- $target: $(grep -m1 DONE "build/fuzz/$target.log" || echo 'no totals')"
  if [ "$status" -ne 0 ]; then
    echo "$target: finding (exit $status), input in build/fuzz/artifacts/$target-*" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ]
