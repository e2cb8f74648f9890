#!/bin/sh
# Writes the manual page of gsi-host from the program's own help texts, so
# that the page says what --help says:
#   make-man-page.sh GSI_HOST OUTPUT.1.gz [HELP2MAN]
# help2man reads gsi-host --help and --version; every subcommand's --help
# (and its subcommands', as for trace) follows under COMMANDS. The table of
# exit codes that ends every --help is given once, as EXIT STATUS, and every
# line is wrapped to fit 80 columns.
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
# A help text without its table of exit codes (from "exit codes:" on).
without_exit_codes() {
  sed '/^exit codes:/,$d'
}
# Lines longer than 72 columns (the page indents them by 7) wrapped at a space; the rest of an option's
# line is indented to the column its text starts in.
wrap() {
  awk -v width=72 '
    function indent_of(line,   m) {
      if (match(line, /^  [^ ].*[^ ]   +/)) { m = RLENGTH; if (m < 40) return m }
      match(line, /^ */); return RLENGTH + 2
    }
    {
      line = $0
      if (length(line) <= width) { print line; next }
      pad = sprintf("%" indent_of(line) "s", "")
      while (length(line) > width) {
        cut = width
        while (cut > length(pad) && substr(line, cut + 1, 1) != " ") cut--
        if (cut <= length(pad)) cut = width
        print substr(line, 1, cut)
        rest = substr(line, cut + 1); sub(/^ +/, "", rest)
        line = pad rest
      }
      print line
    }'
}
# Help text as roff: backslashes escaped, a leading dot or quote kept literal.
roff() {
  sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
}
section() {
  printf '.SS "gsi-host %s"\n.nf\n' "$*"
  "$host" "$@" --help | without_exit_codes | wrap | roff
  printf '.fi\n'
}

# What help2man runs: gsi-host itself, its top-level help without the table.
cat >"$work/gsi-host" <<EOF
#!/bin/sh
if [ "\$1" = --help ]; then "$host" --help | sed '/^exit codes:/,\$d'; else exec "$host" "\$@"; fi
EOF
chmod +x "$work/gsi-host"

{
  printf '[COMMANDS]\n'
  for command in $(subcommands); do
    section "$command"
    for sub in $(subcommands "$command"); do
      section "$command" "$sub"
    done
  done
  # "exit codes: 0 success; 1 findings: ...; 128 + N ended by ..." as one
  # tagged paragraph per code.
  printf '[EXIT STATUS]\n'
  "$host" --help | sed -n '/^exit codes:/,$p' | tr '\n' ' ' | sed -e 's/^exit codes: *//' -e 's/ \{2,\}/ /g' |
    awk 'BEGIN { RS = "; " } {
      sub(/[ \n]+$/, "")
      if (match($0, /^[0-9]+( \+ N)? /)) { printf ".TP\n.B %s\n%s\n", substr($0, 1, RLENGTH - 1), substr($0, RLENGTH + 1) }
    }' | sed 's/\\/\\e/g'
  printf '[EXAMPLES]\n'
  printf '.nf\n'
  roff <<'EOF'
# Describe a library: its name, sizes, parameters and event period.
gsi-host info kvo_controller.so
# Simulate the 32-bit DLL (through the bridge under Wine) with a step on
# input 1 and a sine on input 3; results as CSV, a plot of them.
gsi-host simulate kvo_controller.dll --input u1=step:0.01:0:1 \
    --input u3=sine:1:20 -o run.csv --plot run.png
# The linearised matrices at an operating point, as JSON.
gsi-host linearize kvo_controller.so --state 0=100 --input 1=1 --json
# Judge a library: one line per check, exit 1 if one fails.
gsi-host check kvo_controller.dll
# An FMI 3.0 FMU of the DLL, for every platform that can run it.
gsi-host fmu kvo_controller.dll -o kvo_controller.fmu
# A parameter study on all cores, with its plot (sweep/README.md).
gsi-host sweep study.json -o results.h5 --plot study.png
EOF
  printf '.fi\n'
  printf '[ENVIRONMENT]\n'
  printf '.TP\n.B KVO_LIBDIR\nThe private folder of an installed tree (lib/<multiarch>/kvo), for a gsi-host that lies outside one: the bridge client, its servers and the Windows parts are looked for there after the folders beside the program.\n'
  printf '.TP\n.B GSI_BRIDGE_NATIVE_SERVER, GSI_BRIDGE_WIN32_SERVER, GSI_BRIDGE_WIN64_SERVER, GSI_BRIDGE_SERVER, GSI_BRIDGE_WINE, GSI_BRIDGE_WINE64, GSI_BRIDGE_TIMEOUT\nThe bridge server to start for each kind of library, the Wine to start it with, the time a call may take (see the bridge documentation).\n'
  printf '.TP\n.B WINEPREFIX\nThe Wine prefix a DLL runs in (default ~/.wine). The first run in a new prefix waits while Wine sets it up, about 10 to 30 s; gsi-host says so.\n'
  printf '[FILES]\n'
  printf '.TP\n.I lib/<multiarch>/kvo/\nBeside bin/ of the tree: the library, the bridge client and servers, the trace proxy, the FMU wrappers (fmu/<platform>/) and the Windows parts (windows/).\n'
  printf '.TP\n.I <name>.bridge\nBeside a bridge client loaded under another name: its settings (target, server, wine, timeout).\n'
  printf '.TP\n.I <stem>.trace.ini\nBeside the trace proxy: where it writes its trace and which library it forwards to.\n'
  printf '.TP\n.I share/doc/kvo/\nThe documentation, laid out as in the source tree: README.md, each part'"'"'s README.md (host/, bridge/, fmu/, check/, trace/, sweep/: the study format), docs/, the example host (examples/).\n'
  printf '[SEE ALSO]\nThe documentation in share/doc/kvo of the installed tree.\n'
} >"$work/commands.h2m"

"$help2man" --no-info --no-discard-stderr --section=1 --source="kvo_controller" \
  --name="load, simulate, linearise, trace and check GSI libraries" \
  --include="$work/commands.h2m" --output="$work/gsi-host.1" "$work/gsi-host"
gzip -9n -c "$work/gsi-host.1" >"$out.tmp"
mv "$out.tmp" "$out"
