#!/usr/bin/env bash
# Installs the Debian packages the project needs, listed one per line in
# scripts/deps/<list>.txt (a list per concern). Does nothing when all are
# present. Packages named with ":i386" turn on the i386 architecture first.
#
#   scripts/install-deps.sh [LIST...]
# installs the lists named (for example `base host`, what scripts/run.sh
# needs), or every list when none is named (what scripts/test.sh needs).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=()
if [ $# -eq 0 ]; then
  lists=("$here"/deps/*.txt)
else
  for name in "$@"; do
    if [ ! -f "$here/deps/$name.txt" ]; then
      available=$(for list in "$here"/deps/*.txt; do basename "$list" .txt; done | paste -sd ' ')
      echo "install-deps: no package list '$name' (lists: $available)" >&2
      exit 2
    fi
    lists+=("$here/deps/$name.txt")
  done
fi

mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
