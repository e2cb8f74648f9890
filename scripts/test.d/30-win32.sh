#!/usr/bin/env bash
# The real target: kvo_controller.dll cross-built with mingw-w64, its export
# and import tables checked, and the whole test suite run under Wine against
# the DLL. Wine gets a fresh prefix in a temporary folder, removed at the end,
# so nothing depends on the home folder or on an earlier run.
set -euo pipefail
cd "$KVO_ROOT"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$KVO_JOBS"

export WINEDEBUG=-all
# No prompts to install Mono or Gecko while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=""
cleanup() {
  if [ -n "$WINEPREFIX" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

# One persistent wine server for the prefix, started before the prefix is
# created: the services that wineboot starts then stay up for every test, so
# no test process leaves services behind that hold its output open.
# Creating a prefix takes some seconds; a hung or failed first attempt gets
# one more try in a new folder.
for attempt in 1 2; do
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kvo-wine.XXXXXX")
  wineserver -p >/dev/null 2>&1
  if timeout 180 wineboot --init >/dev/null 2>&1 && [ -d "$WINEPREFIX/drive_c/windows/system32" ]; then
    break
  fi
  echo "creating the Wine prefix failed (attempt $attempt)" >&2
  cleanup
  WINEPREFIX=""
  [ "$attempt" -lt 2 ] || exit 1
done

# A test program that hangs under Wine fails after five minutes instead of holding up the run.
ctest --preset win32 -j "$KVO_JOBS" --timeout 300
