#!/usr/bin/env bash
# A 60 s gsi-host simulation through the bridge beside the native run, in one
# run: the native library in-process, the DLL through gsi_bridge.so under
# Wine, and the native library in the native server (--isolate). The times
# are gsi-host's own "wall time" of the run, which starts after the library
# has been started (server start excluded). Each run is made three times;
# the median is reported. Needs the native and win32 builds, and Wine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
host=build/native/host/gsi-host
dll=build/win32/kvo_controller.dll
export WINEDEBUG=-all
run=(--stop-time 60 --input "1=step:0.01:0:1" --input "3=sine:100:5" --output /dev/null)

# gsi-host's report goes to a file, not a pipe: Wine services that the first
# Windows program of a cold prefix starts inherit its output and would hold a
# pipe open past the run.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
wall() {  # prints the median wall time of three runs of: simulate "$@"
  for _ in 1 2 3; do
    "$host" simulate "$@" "${run[@]}" >"$report" 2>&1
    sed -n 's/.*wall time \([0-9.]*\) s.*/\1/p' "$report"
  done | sort -g | sed -n 2p
}
native=$(wall build/native/kvo_controller.so)
bridged=$(wall "$dll")
isolated=$(wall --isolate build/native/kvo_controller.so)
awk -v n="$native" -v b="$bridged" -v i="$isolated" 'BEGIN {
  printf "native in-process      %8.3f s\n", n
  printf "DLL through the bridge %8.3f s  (%.2f x native)\n", b, b / n
  printf "native, --isolate      %8.3f s  (%.2f x native)\n", i, i / n
}'
