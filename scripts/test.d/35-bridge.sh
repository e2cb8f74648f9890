#!/usr/bin/env bash
# The bridge: the black-box suite, unchanged, through every route: gsi_bridge.so
# serving the 32-bit and the 64-bit DLL under Wine, built for 64-bit Windows
# against gsi_bridge64.dll, and built for 32-bit Windows against
# gsi_bridge32.dll serving the 64-bit DLL and the native library; the bridge's
# own tests against the native and the Wine server, and the Windows clients'
# faults; the checker's tests of 32-bit DLLs, which need the Wine server;
# gsi-host on the 32-bit and the 64-bit DLL gives the native library's
# results byte for byte; no server is left behind. A fresh Wine prefix, as in
# the win32 stage.
set -euo pipefail
cd "$KVO_ROOT"
cmake --preset native >/dev/null
cmake --build --preset native -j "$KVO_JOBS"
bash scripts/sundials-build.sh win32
bash scripts/sundials-build.sh win64
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$KVO_JOBS"
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$KVO_JOBS" --target gsi_bridge64 gsi-bridge-server64 kvo_controller kvo_blackbox_tests \
  kvo_bridge64_tests bridge_fixture bridge_fixture_nodiscx

out=""
stage_cleanup() { [ -z "$out" ] || rm -rf "$out"; }
# shellcheck source=scripts/wine-prefix.sh
source scripts/wine-prefix.sh

# Every process started from here on carries the mark: the servers too (a
# Wine server's command line names no Linux path, its environment does).
mark="$$-$RANDOM$RANDOM"
export KVO_BRIDGE_STAGE_MARK="$mark"
dll="$KVO_ROOT/build/win32/kvo_controller.dll"
dll64="$KVO_ROOT/build/win64/kvo_controller.dll"
so="$KVO_ROOT/build/native/kvo_controller.so"
# The suites load fresh copies of the clients from the temporary folder, away
# from their partners: the servers are named, one per kind of library.
export GSI_BRIDGE_NATIVE_SERVER="$KVO_ROOT/build/native/bridge/gsi-bridge-server"
export GSI_BRIDGE_WIN32_SERVER="$KVO_ROOT/build/win32/bridge/gsi-bridge-server.exe"
export GSI_BRIDGE_WIN64_SERVER="$KVO_ROOT/build/win64/bridge/gsi-bridge-server64.exe"
echo "--- bridge tests, native, 32-bit and 64-bit Wine servers"
KVO_BRIDGE_WIN32_BUILD="$KVO_ROOT/build/win32" KVO_BRIDGE_WIN64_BUILD="$KVO_ROOT/build/win64" \
  timeout 240 build/native/tests/bridge/kvo_bridge_tests --gtest_brief=1
echo "--- the checker on 32-bit fixture DLLs through the bridge (guard mode)"
KVO_CHECK_REQUIRE_BRIDGE=1 timeout 240 build/native/tests/check/kvo_check_tests --gtest_filter='CheckDll.*' --gtest_brief=1
echo "--- black-box suite: gsi_bridge.so serving the DLL"
GSI_LIBRARY="$KVO_ROOT/build/native/bridge/gsi_bridge.so" GSI_BRIDGE_TARGET="$dll" \
  timeout 240 build/native/tests/blackbox/kvo_blackbox_tests --gtest_brief=1
echo "--- black-box suite as a 64-bit Windows program: gsi_bridge64.dll serving the DLL"
GSI_LIBRARY="$KVO_ROOT/build/win64/bridge/gsi_bridge64.dll" GSI_BRIDGE_TARGET="$dll" \
  timeout 240 wine build/win64/tests/blackbox/kvo_blackbox_tests.exe --gtest_brief=1
echo "--- black-box suite: gsi_bridge.so serving the 64-bit DLL (the 64-bit server)"
GSI_LIBRARY="$KVO_ROOT/build/native/bridge/gsi_bridge.so" GSI_BRIDGE_TARGET="$dll64" \
  timeout 240 build/native/tests/blackbox/kvo_blackbox_tests --gtest_brief=1
echo "--- black-box suite as a 32-bit Windows program: gsi_bridge32.dll serving the 64-bit DLL"
GSI_LIBRARY="$KVO_ROOT/build/win32/bridge/gsi_bridge32.dll" GSI_BRIDGE_TARGET="$dll64" \
  timeout 240 wine build/win32/tests/blackbox/kvo_blackbox_tests.exe --gtest_brief=1
echo "--- black-box suite as a 32-bit Windows program: gsi_bridge32.dll serving the native library"
GSI_LIBRARY="$KVO_ROOT/build/win32/bridge/gsi_bridge32.dll" GSI_BRIDGE_TARGET="$so" \
  timeout 240 wine build/win32/tests/blackbox/kvo_blackbox_tests.exe --gtest_brief=1
echo "--- the Windows clients' faults under Wine"
KVO_BRIDGE_FIXTURES="$KVO_ROOT/build/win32/tests/bridge/fixtures" KVO_BRIDGE_FIXTURE_SUFFIX=.dll \
  timeout 120 wine build/win64/tests/bridge/kvo_bridge64_tests.exe --gtest_brief=1
KVO_BRIDGE_FIXTURES="$KVO_ROOT/build/win64/tests/bridge/fixtures" KVO_BRIDGE_FIXTURE_SUFFIX=.dll \
  timeout 120 wine build/win32/tests/bridge/kvo_bridge32_tests.exe --gtest_brief=1
KVO_BRIDGE_FIXTURES="$KVO_ROOT/build/native/tests/bridge/fixtures" KVO_BRIDGE_FIXTURE_SUFFIX=.so \
  timeout 120 wine build/win32/tests/bridge/kvo_bridge32_tests.exe --gtest_brief=1

echo "--- gsi-host on the DLL and on the native library"
out=$(mktemp -d "${TMPDIR:-/tmp}/kvo-bridge.XXXXXX")
host=build/native/host/gsi-host
run=(--stop-time 1 --input "1=step:0.01:0:1" --input "3=sine:100:5" --quiet)
"$host" simulate build/native/kvo_controller.so "${run[@]}" --output "$out/native.csv"
"$host" simulate "$dll" "${run[@]}" --output "$out/bridged.csv" 2>"$out/bridged.err"
[ ! -s "$out/bridged.err" ] || { echo "gsi-host simulate --quiet of the DLL wrote to standard error:" >&2; cat "$out/bridged.err" >&2; exit 1; }
cmp "$out/native.csv" "$out/bridged.csv"
"$host" simulate "$dll64" "${run[@]}" --output "$out/bridged64.csv"
cmp "$out/native.csv" "$out/bridged64.csv"
"$host" simulate "$dll" --stop-time 0.01 --output /dev/null 2>"$out/bridged.err"
grep -q "through the bridge" "$out/bridged.err" || { echo "gsi-host did not say it runs the DLL through the bridge" >&2; exit 1; }
"$host" simulate "$dll64" --stop-time 0.01 --output /dev/null 2>"$out/bridged64.err"
grep -q "a 64-bit server" "$out/bridged64.err" || { echo "gsi-host did not run the 64-bit DLL through the 64-bit server" >&2; exit 1; }
# A prefix Wine has not made yet: the wait that follows is announced (the
# server's start is cut short here by a Wine that fails at once).
mkdir "$out/new-prefix"
WINEPREFIX="$out/new-prefix" GSI_BRIDGE_WINE=false "$host" info "$dll" >/dev/null 2>"$out/first.err" || true
grep -q "Wine is setting up its prefix" "$out/first.err" || { echo "a first DLL run did not say Wine sets up its prefix:" >&2; cat "$out/first.err" >&2; exit 1; }
"$host" simulate --isolate build/native/kvo_controller.so "${run[@]}" --output "$out/isolated.csv"
cmp "$out/native.csv" "$out/isolated.csv"
for command in "info --json" "linearize --state 0=100 --input 1=1 --json"; do
  # shellcheck disable=SC2086
  "$host" $command build/native/kvo_controller.so >"$out/native.txt"
  # shellcheck disable=SC2086
  "$host" $command "$dll" >"$out/bridged.txt" 2>/dev/null
  # The library's path is part of what info and linearize print.
  sed -i "s|$dll|LIBRARY|g; s|build/native/kvo_controller.so|LIBRARY|g" "$out/native.txt" "$out/bridged.txt"
  diff "$out/native.txt" "$out/bridged.txt"
done

echo "--- a Wine that ends the server in its start-up once: the client starts it again"
cat >"$out/flaky-wine" <<'SCRIPT'
#!/bin/sh
[ -e "$0.once" ] || { : >"$0.once"; exit 1; }
exec wine "$@"
SCRIPT
chmod +x "$out/flaky-wine"
GSI_BRIDGE_WINE="$out/flaky-wine" "$host" info --json "$dll" >"$out/flaky.txt" 2>/dev/null
[ -e "$out/flaky-wine.once" ]
"$host" info --json "$dll" 2>/dev/null | diff - "$out/flaky.txt"

echo "--- a run recorded through the trace proxy replays on the DLL through the bridge"
GSI_TRACE_TARGET="$KVO_ROOT/build/native/kvo_controller.so" GSI_TRACE_FILE="$out/run.gsitrace" \
  "$host" simulate build/native/trace/gsi_trace.so "${run[@]}" --output "$out/traced.csv"
cmp "$out/native.csv" "$out/traced.csv"
"$host" replay "$out/run.gsitrace" "$dll" 2>/dev/null

# Wine's services started by a tool's own server hold none of its descriptors.
# shellcheck source=tests/bridge/wine_prefixes.sh
source tests/bridge/wine_prefixes.sh

# No process of the stage's is left but this shell.
unset KVO_BRIDGE_STAGE_MARK
left=""
for attempt in 1 2 3 4 5; do
  left=$(for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != "$$" ] && grep -qz "^KVO_BRIDGE_STAGE_MARK=$mark\$" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
  done || true)
  [ -z "$left" ] && break
  sleep 0.2
done
if [ -n "$left" ]; then
  echo "processes left behind:" >&2
  for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline" >&2; echo >&2; done
  exit 1
fi
echo "bridge stage: all passed"
