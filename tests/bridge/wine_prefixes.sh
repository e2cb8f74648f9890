#!/usr/bin/env bash
# A study, a check and an FMU instance of the DLL in a fresh Wine prefix, in a
# used one with no Wine process running, and with a persistent wine server
# whose services are not up yet: in each, the first Wine program is a bridge
# server, so Wine's services (which live as long as the prefix's wine server)
# start from it and inherit what it holds. Every tool must end at its own
# end, its output read through a pipe that would stay open if any of its
# descriptors had reached them, and give the same results in all three.
# Sourced by the bridge stage (scripts/test.d/35-bridge.sh), after
# scripts/wine-prefix.sh: uses its WINEPREFIX, $host, $dll and $out, and
# leaves the prefix with no Wine process running.
set -euo pipefail
: "${out:?}" "${dll:?}" "${host:?}"

prefixes_dir="$out/prefixes"
mkdir -p "$prefixes_dir"
cat >"$prefixes_dir/study.json" <<JSON
{"library": "$dll", "stop_time": 0.25,
 "inputs": {"1": "step:0.01:0:1", "3": "step:0.1:0:100"},
 "vary": {"k_stiffness": {"normal": [-4, 0.4]}, "c_damping": {"uniform": [0.02, 0.05]}},
 "runs": 3, "seed": 1, "keep": ["final", "min", "max"]}
JSON

# Runs one tool with its output through a pipe; the reader gives up (and the
# test fails) if the pipe stays open after the tool has ended.
through_pipe() {
  local into=$1
  shift
  timeout 120 "$@" 2>&1 | timeout 60 cat >"$into"
}

tools_in() {
  local state=$1
  echo "--- a study, a check and an FMU instance of the DLL: $state"
  # Wine's services of this state start with the first tool's server.
  through_pipe "$prefixes_dir/$state.sweep.txt" "$host" sweep "$prefixes_dir/study.json" -o "$prefixes_dir/$state.h5" --quiet --jobs 2
  "$host_setup"
  through_pipe "$prefixes_dir/$state.check.txt" "$host" check --quick "$dll"
  "$host_setup"
  KVO_BRIDGE_WIN32_BUILD="$KVO_ROOT/build/win32" through_pipe "$prefixes_dir/$state.fmu.txt" build/native/tests/kvo_fmu_wrapper_tests \
    --gtest_filter='FmuWrapperBridge.TheDllThroughTheBridgeGivesTheNativeLibrarysRun' --gtest_brief=1
  no_wine
}

# The stage's own wine server and services go; the processes Wine starts from
# here on carry the stage's mark, and are ended by wineserver -k below.
wineserver -k >/dev/null 2>&1 || true

# Every Wine process of the prefix ended, and its wine server gone.
no_wine() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
persistent() { no_wine; wineserver -p >/dev/null 2>&1; }

host_setup=persistent
persistent
tools_in "a persistent wine server"

host_setup=no_wine
no_wine
tools_in "a used prefix, no Wine process running"

used_prefix=$WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kvo-wine-fresh.XXXXXX")
export WINEPREFIX
fresh() { wine_prefix_delete; mkdir "$WINEPREFIX"; }
host_setup=fresh
fresh
tools_in "a fresh prefix"
wine_prefix_delete
WINEPREFIX=$used_prefix

# Cold servers, one for each run and check process, give the same results.
host_setup=persistent
persistent
through_pipe "$prefixes_dir/cold.sweep.txt" "$host" sweep "$prefixes_dir/study.json" -o "$prefixes_dir/cold.h5" --quiet --jobs 2 --cold-servers
through_pipe "$prefixes_dir/cold.check.txt" "$host" check --quick --cold-servers "$dll"
no_wine

base="a persistent wine server"
for state in "cold" "a used prefix, no Wine process running" "a fresh prefix"; do
  cmp "$prefixes_dir/$base.h5" "$prefixes_dir/$state.h5"
  # The verdicts, not the details: the heap Wine gives differs between prefixes.
  diff <(awk "{print \$1, \$2}" "$prefixes_dir/$base.check.txt") <(awk "{print \$1, \$2}" "$prefixes_dir/$state.check.txt")
done
grep -q "summary: .* 0 fail" "$prefixes_dir/$base.check.txt" || { cat "$prefixes_dir/$base.check.txt" >&2; exit 1; }
