#!/bin/sh
# Writes the manual page of gsi-host from the program's own help texts, so
# that the page says what --help says:
#   make-man-page.sh GSI_HOST OUTPUT.1.gz [HELP2MAN]
# help2man reads gsi-host --help and --version; every subcommand's --help
# (and its subcommands', as for trace) follows under COMMANDS.
set -eu
host=$1
out=$2
help2man=${3:-help2man}
work=$(mktemp -d "${TMPDIR:-/tmp}/kvo-man.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The names listed under "Subcommands:" of a help text (aliases dropped).
subcommands() {
  "$host" "$@" --help | awk '/^Subcommands:/ { on = 1; next } on && /^$/ { exit } on { sub(/^ +/, ""); split($1, a, ","); print a[1] }'
}
# Help text as roff: backslashes escaped, a leading dot or quote kept literal.
roff() {
  sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
}
section() {
  printf '.SS "gsi-host %s"\n.nf\n' "$*"
  "$host" "$@" --help | roff
  printf '.fi\n'
}

{
  printf '[COMMANDS]\n'
  for command in $(subcommands); do
    section "$command"
    for sub in $(subcommands "$command"); do
      section "$command" "$sub"
    done
  done
  printf '[ENVIRONMENT]\n'
  printf '.TP\n.B KVO_LIBDIR\nThe private folder of an installed tree (lib/<multiarch>/kvo), for a gsi-host that lies outside one: the bridge client, its servers and the Windows parts are looked for there after the folders beside the program.\n'
  printf '.TP\n.B GSI_BRIDGE_NATIVE_SERVER, GSI_BRIDGE_WIN32_SERVER, GSI_BRIDGE_WIN64_SERVER, GSI_BRIDGE_SERVER, GSI_BRIDGE_WINE, GSI_BRIDGE_WINE64, GSI_BRIDGE_TIMEOUT\nThe bridge server to start for each kind of library, the Wine to start it with, the time a call may take (see the bridge documentation).\n'
  printf '[SEE ALSO]\nThe documentation in share/doc/kvo of the installed tree.\n'
} >"$work/commands.h2m"

"$help2man" --no-info --no-discard-stderr --section=1 --source="kvo_controller" \
  --name="load, simulate, linearise, trace and check GSI libraries" \
  --include="$work/commands.h2m" --output="$work/gsi-host.1" "$host"
gzip -9n -c "$work/gsi-host.1" >"$out.tmp"
mv "$out.tmp" "$out"
