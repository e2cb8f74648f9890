#!/usr/bin/env bash
# Instructions per integration point (GSI_GetY then GSI_GetDX, host loop
# included) for the limit and for the library, counted by callgrind, and per
# linearisation beside its 20 evaluations made directly. Each figure is the
# difference between runs of N and 2N iterations, divided by N, so loading and
# start-up drop out.
#
#   scripts/bench-callgrind.sh [build folder] [N]
# The build folder (default build/native) is configured and built first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh base host bench
build=${1:-build/native}
points=${2:-100000}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${KVO_JOBS:-4}" --target kvo_point_driver kvo_controller kvo_limit >/dev/null
driver="$build/bench/kvo_point_driver"
[ -x "$driver" ] || { echo "no $driver: is Google Benchmark installed?" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Total instructions of one run of the driver.
instructions() {
  local out="$work/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$driver" "$@" >/dev/null 2>"$work/valgrind.log" ||
    { cat "$work/valgrind.log" >&2; return 1; }
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out"
}

# Instructions per iteration: (I(2N) - I(N)) / N.
per_iteration() {
  local kind=$1 library=$2 n=$3 once twice
  once=$(instructions "$kind" "$library" "$n")
  twice=$(instructions "$kind" "$library" $((2 * n)))
  awk -v a="$once" -v b="$twice" -v n="$n" 'BEGIN { printf "%.2f", (b - a) / n }'
}

library="$build/kvo_controller.so"
limit=$(per_iteration limit "$build/bench/kvo_limit.so" "$points")
point=$(per_iteration point "$library" "$points")
twenty=$(per_iteration twenty "$library" $((points / 10)))
partials=$(per_iteration partials "$library" $((points / 10)))
heap=$(per_iteration heap "$library" $((points / 10)))
printf 'instructions per iteration (N and 2N iterations, N = %d, or %d for the last three)\n' "$points" $((points / 10))
printf '  %-34s %10s\n' "limit (one integration point)" "$limit" "integration point" "$point" \
  "20 evaluations made directly" "$twenty" "linearisation" "$partials" "its heap traffic alone" "$heap"
awk -v l="$limit" -v p="$point" -v d="$twenty" -v q="$partials" -v h="$heap" 'BEGIN {
  printf "  %-34s %10.2f\n", "integration point / limit", p / l
  printf "  %-34s %10.2f\n", "linearisation / 20 evaluations", q / d
  printf "  %-34s %10.2f\n", "heap traffic / 20 evaluations", h / d }'
