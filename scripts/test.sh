#!/usr/bin/env bash
# The project's test command: installs what is missing, then runs every stage
# in scripts/test.d in order and fails if any stage fails.
# Stages may be picked by name: scripts/test.sh native win32
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
bash scripts/install-deps.sh || { echo "dependency install failed" >&2; exit 1; }

export KVO_ROOT="$root"
export KVO_JOBS="${KVO_JOBS:-$(nproc)}"
passed=0; failed=0; failures=()
for stage in scripts/test.d/*.sh; do
  name=$(basename "$stage" .sh); name=${name#*-}
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  echo "=== stage $name"
  start=$(date +%s)
  if bash "$stage"; then
    passed=$((passed + 1)); echo "=== stage $name passed ($(( $(date +%s) - start )) s)"
  else
    failed=$((failed + 1)); failures+=("$name"); echo "=== stage $name FAILED ($(( $(date +%s) - start )) s)"
  fi
done
[ $failed -eq 0 ] || echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ] && [ $passed -gt 0 ]
