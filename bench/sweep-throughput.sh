#!/usr/bin/env bash
# Runs per second of a Monte Carlo study (k_stiffness and c_damping drawn,
# 0.25 s runs, quantities only): gsi-host sweep on JOBS cores against one
# gsi-host simulate per process in a shell loop (one at a time, and JOBS at a
# time with xargs -P), for the native library and, with --dll, for the DLL
# through the bridge (warm servers, and with --cold-servers a Wine server
# per run). The DLL is measured as a user runs it: a used Wine prefix (made
# once here), with nothing of Wine running before each timed command. With
# SLURM_CONF set, the same study also goes through that cluster (gsi-host
# sweep --slurm).
#   bash bench/sweep-throughput.sh [--dll] [RUNS] [JOBS]
# Needs the native build (and the win32 build and Wine for --dll).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dll=0
if [ "${1:-}" = --dll ]; then dll=1; shift; fi
runs=${1:-2000}
jobs=${2:-4}
host="$root/build/native/host/gsi-host"
library="$root/build/native/kvo_controller.so"
if [ "$dll" = 1 ]; then
  library="$root/build/win32/kvo_controller.dll"
  cd "$root"
  # shellcheck source=scripts/wine-prefix.sh
  source scripts/wine-prefix.sh
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kvo-sweep-bench.XXXXXX")
trap 'rm -rf "$work"; if declare -F wine_stage_cleanup >/dev/null; then wine_stage_cleanup; fi' EXIT
cd "$work"
cat > study.json <<JSON
{"library": "$library", "stop_time": 0.25,
 "inputs": {"1": "step:0.01:0:1", "3": "step:0.1:0:100"},
 "vary": {"k_stiffness": {"normal": [-4, 0.4]}, "c_damping": {"uniform": [0.02, 0.05]}},
 "runs": $runs, "seed": 1, "keep": ["final", "min", "max"]}
JSON
# Nothing of Wine runs when a timed command starts (the prefix stays).
no_wine() { if [ "$dll" = 1 ]; then wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; fi; }
seconds() { local start end; no_wine; start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N); echo "$end - $start" | bc -l; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%9.1f runs/s  (%d runs in %.2f s)", n / s, n, s }'; }

# The shell loop's runs: the same parameter values as the study's first ones.
"$host" sweep study.json -o values.h5 --quiet --jobs "$jobs"
tail -n +2 values.csv | cut -d, -f2,3 > values.txt
one() {
  IFS=, read -r c k <<<"$1"
  "$host" simulate "$library" --stop-time 0.25 --input 1=step:0.01:0:1 --input 3=step:0.1:0:100 \
    --param "k_stiffness=$k" --param "c_damping=$c" --quiet --output /dev/null
}
export -f one
export host library
loop_runs=$(( runs < 500 ? runs : 500 ))
[ "$dll" = 1 ] && loop_runs=$(( runs < 40 ? runs : 40 ))
head -n "$loop_runs" values.txt > loop.txt
# The same study cut to the loop's runs, for the cold servers' figures.
sed "s/\"runs\": $runs/\"runs\": $loop_runs/" study.json > loop-study.json

echo "library: $(basename "$library"), $runs runs of 0.25 s, $jobs jobs, $(nproc) cores"
printf '%-40s %s\n' "gsi-host sweep --jobs 1" "$(rate "$runs" "$(seconds "$host" sweep study.json -o a.h5 --quiet --jobs 1)")"
printf '%-40s %s\n' "gsi-host sweep --jobs $jobs" "$(rate "$runs" "$(seconds "$host" sweep study.json -o b.h5 --quiet --jobs "$jobs")")"
if [ "$dll" = 1 ]; then
  printf '%-40s %s\n' "gsi-host sweep --jobs 1 --cold-servers" \
    "$(rate "$loop_runs" "$(seconds "$host" sweep loop-study.json -o c1.h5 --quiet --jobs 1 --cold-servers)")"
  printf '%-40s %s\n' "gsi-host sweep --jobs $jobs --cold-servers" \
    "$(rate "$loop_runs" "$(seconds "$host" sweep loop-study.json -o c4.h5 --quiet --jobs "$jobs" --cold-servers)")"
  "$host" sweep loop-study.json -o w1.h5 --quiet --jobs 1
  cmp w1.h5 c1.h5 || echo "the results with warm and with cold servers differ" >&2
fi
# shellcheck disable=SC2016 # the loop is the inner shell's, expanded there
printf '%-40s %s\n' "shell loop of gsi-host simulate" "$(rate "$loop_runs" "$(seconds bash -c 'while read -r v; do one "$v"; done < loop.txt')")"
printf '%-40s %s\n' "xargs -P $jobs of gsi-host simulate" "$(rate "$loop_runs" "$(seconds bash -c "xargs -P $jobs -I{} bash -c 'one {}' < loop.txt")")"
if [ -n "${SLURM_CONF:-}" ]; then
  printf '%-40s %s\n' "gsi-host sweep --slurm (chunks of $(( (runs + 7) / 8 )))" \
    "$(rate "$runs" "$(seconds "$host" sweep study.json -o c.h5 --quiet --slurm --chunk-runs $(( (runs + 7) / 8 )))")"
  cmp b.h5 c.h5 || echo "Slurm's results differ from the local ones" >&2
fi
