# shellcheck shell=bash
# Sourced by the stages that run programs under Wine: a fresh Wine prefix in
# a temporary folder, with Wine's debug output off, so that nothing depends on
# the home folder or on an earlier run. The prefix is removed when the stage
# exits, after the stage's own stage_cleanup function, if it defines one.

export WINEDEBUG=-all
# No prompts to install Mono or Gecko while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=""

# Removes the prefix in $WINEPREFIX once its wine server and every Wine
# process of it have ended. A process that was still ending may write into
# the prefix while it goes (the registry is saved on the way out), so the
# removal is tried again, a few times, until nothing is left.
wine_prefix_delete() {
  local attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX" 2>/dev/null && return 0
    sleep 0.5
  done
  rm -rf "$WINEPREFIX"
}
wine_prefix_remove() {
  if [ -n "$WINEPREFIX" ] && [ -d "$WINEPREFIX" ]; then
    wine_prefix_delete
  fi
}
wine_stage_cleanup() {
  if declare -F stage_cleanup >/dev/null; then stage_cleanup; fi
  wine_prefix_remove
}
trap wine_stage_cleanup EXIT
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
  wine_prefix_remove
  WINEPREFIX=""
  [ "$attempt" -lt 2 ] || exit 1
done
