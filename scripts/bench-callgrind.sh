#!/usr/bin/env bash
# Instructions per integration point (GSI_GetY then GSI_GetDX, host loop
# included) for the limit and for the library, counted by callgrind. Each
# figure is the difference between runs of N and 2N points, divided by N, so
# loading and start-up drop out.
#
#   scripts/bench-callgrind.sh [build folder] [N]
# The build folder (default build/native) is configured and built first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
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

# Instructions per point: (I(2N) - I(N)) / N.
per_point() {
  local kind=$1 library=$2 once twice
  once=$(instructions "$kind" "$library" "$points")
  twice=$(instructions "$kind" "$library" $((2 * points)))
  awk -v a="$once" -v b="$twice" -v n="$points" 'BEGIN { printf "%.2f", (b - a) / n }'
}

limit=$(per_point limit "$build/bench/kvo_limit.so")
library=$(per_point gsi "$build/kvo_controller.so")
printf 'instructions per integration point (N = %d and %d points)\n' "$points" $((2 * points))
printf '  %-10s %8s\n' limit "$limit" library "$library"
awk -v l="$limit" -v g="$library" 'BEGIN { printf "  %-10s %8.2f\n", "ratio", g / l }'
