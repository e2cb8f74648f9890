#!/usr/bin/env bash
# The installed tree: the native, win32 and win64 builds installed into one
# temporary prefix, the prefix moved, and everything run from there with none
# of the project's variables set: gsi-host info, simulate and check of the
# installed DLL through the bridge under Wine, replay of a trace, FMUs packed
# from the installed parts, the 64-bit Windows client, the example host built
# against the installed CMake package and pkg-config files. Then
# the Debian package: built, checked by lintian, unpacked and run; and the
# Windows zip's contents.
set -euo pipefail
cd "$KVO_ROOT"
# The README's recipe: CVODE for the Windows builds, then the three builds.
bash scripts/sundials-build.sh win32
bash scripts/sundials-build.sh win64
for preset in native win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$KVO_JOBS" --target kvo_installed_parts
done
cmake --build --preset win64 -j "$KVO_JOBS" --target kvo_load_in_place

out=""
stage_cleanup() { [ -z "$out" ] || rm -rf "$out"; }
# shellcheck source=scripts/wine-prefix.sh
source scripts/wine-prefix.sh
out=$(mktemp -d "${TMPDIR:-/tmp}/kvo-install.XXXXXX")

# Runs a command with none of the project's variables: only what the system
# and Wine need.
clean() {
  env -i PATH="$PATH" HOME="$HOME" TMPDIR="${TMPDIR:-/tmp}" LANG=C.UTF-8 \
    WINEPREFIX="$WINEPREFIX" WINEDEBUG="$WINEDEBUG" WINEDLLOVERRIDES="$WINEDLLOVERRIDES" "$@"
}
version=$(sed -n 's/^project(kvo_controller VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
multiarch=x86_64-linux-gnu

echo "--- install native, win32 and win64 into one prefix, then move it"
for preset in native win32 win64; do
  cmake --install "build/$preset" --prefix "$out/installed" >/dev/null
done
mkdir "$out/moved"
mv "$out/installed" "$out/moved/tree"
prefix="$out/moved/tree"
lib="$prefix/lib/$multiarch/kvo"
for file in bin/gsi-host "lib/$multiarch/kvo/"{kvo_controller.so,gsi_bridge.so,gsi_trace.so,gsi-bridge-server} \
    "lib/$multiarch/kvo/windows/"{kvo_controller.dll,gsi-bridge-server.exe,gsi_trace.dll,gsi_bridge64.dll} \
    include/kvo/{gsi_exports.h,gsi_export_list.h,gsi_calls.h,gsi_library.h,kvo_version.h} \
    "lib/$multiarch/"{libkvo_loader.a,cmake/kvo/kvoConfig.cmake,pkgconfig/kvo.pc,pkgconfig/kvo-loader.pc} \
    share/man/man1/gsi-host.1.gz share/doc/kvo/README.md share/doc/kvo/copyright; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
# Every part of every build, the FMU wrappers of all three platforms included.
fmu_wrappers=(fmu/x86_64-linux/gsi_fmi2.so fmu/x86_64-linux/gsi_fmi3.so fmu/x86-windows/gsi_fmi2.dll fmu/x86-windows/gsi_fmi3.dll
  fmu/x86_64-windows/gsi_fmi2.dll fmu/x86_64-windows/gsi_fmi3.dll)
for part in windows/gsi_bridge32.dll windows/gsi-bridge-server64.exe "${fmu_wrappers[@]}"; do
  [ -f "$lib/$part" ] || { echo "not installed: lib/$multiarch/kvo/$part" >&2; exit 1; }
done
# No installed program or library holds a path of the checkout or its builds.
if grep -rl --null "$KVO_ROOT" "$prefix/bin" "$prefix/lib/$multiarch/kvo" | xargs -0r printf 'holds a build path: %s\n' | grep .; then
  exit 1
fi
host="$prefix/bin/gsi-host"
dll="$lib/windows/kvo_controller.dll"
[ "$(clean "$host" --version)" = "gsi-host $version" ]
zgrep -q "^.SS \"gsi-host trace lint\"" "$prefix/share/man/man1/gsi-host.1.gz"
echo "--- the manual page: 80 columns, its sections, the exit codes once"
MANWIDTH=80 man -l "$prefix/share/man/man1/gsi-host.1.gz" >"$out/man.txt" 2>/dev/null
if awk 'length > 80 { print "a line of " length " columns in the manual page: " $0; wide = 1 } END { exit !wide }' "$out/man.txt"; then
  exit 1
fi
for heading in COMMANDS "EXIT STATUS" EXAMPLES ENVIRONMENT FILES; do
  grep -qx "$heading" "$out/man.txt" || { echo "the manual page has no $heading" >&2; exit 1; }
done
[ "$(grep -c "integrator failure" "$out/man.txt")" = 1 ] || { echo "the manual page does not list the exit codes once" >&2; exit 1; }
echo "--- the installed documents: every link between them works, every document a --help names is there"
python3 tests/install/doc_links.py "$prefix/share/doc/kvo"
for command in "" info simulate linearize trace replay check fmu sweep; do
  # shellcheck disable=SC2086
  clean "$host" $command --help
done | grep -o "share/doc/kvo/[A-Za-z0-9_/.-]*[A-Za-z0-9_/-]" | sort -u >"$out/named-docs.txt"
[ -s "$out/named-docs.txt" ] || { echo "no --help names an installed document" >&2; exit 1; }
while read -r named; do
  [ -e "$prefix/$named" ] || { echo "a --help names $named, which is not installed" >&2; exit 1; }
done <"$out/named-docs.txt"

# The run of the bridge stage: a step on input 1, a sine on input 3.
run=(--stop-time 1 --input "1=step:0.01:0:1" --input "3=sine:100:5" --quiet)
# Runs the moved tree's gsi-host (or the unpacked package's) on the DLL and
# on the native library: the same info and the same results.
check_tree() {
  local host=$1 lib=$2 tag=$3
  clean "$host" simulate "$lib/kvo_controller.so" "${run[@]}" --output "$out/$tag-native.csv"
  clean "$host" simulate "$lib/windows/kvo_controller.dll" "${run[@]}" --output "$out/$tag-dll.csv" 2>"$out/$tag.err"
  [ ! -s "$out/$tag.err" ] || { echo "simulate --quiet of the DLL wrote to standard error:" >&2; cat "$out/$tag.err" >&2; return 1; }
  cmp "$out/$tag-native.csv" "$out/$tag-dll.csv"
  clean "$host" info --json "$lib/kvo_controller.so" | sed "s|$lib/kvo_controller.so|LIBRARY|g" >"$out/$tag-native.json"
  clean "$host" info --json "$lib/windows/kvo_controller.dll" 2>"$out/$tag.err" |
    sed "s|$lib/windows/kvo_controller.dll|LIBRARY|g" >"$out/$tag-dll.json"
  grep -q "through the bridge" "$out/$tag.err"
  diff "$out/$tag-native.json" "$out/$tag-dll.json"
}
echo "--- the moved tree: info and simulate of the DLL through the bridge equal the native library's"
check_tree "$host" "$lib" moved
echo "--- the moved tree: check of the DLL"
clean "$host" check "$dll" >"$out/check.txt" 2>&1 || { cat "$out/check.txt" >&2; exit 1; }
echo "--- the moved tree: a trace recorded through the installed proxy replays on the DLL"
clean env GSI_TRACE_TARGET="$lib/kvo_controller.so" GSI_TRACE_FILE="$out/run.gsitrace" \
  "$host" simulate "$lib/gsi_trace.so" "${run[@]}" --output "$out/traced.csv"
# The proxy has no description file of its own: the same rows under the plain column names.
head -n 1 "$out/moved-native.csv" | grep -qx "time,event,unused_u0,spring_deflection,unused_u2,deflection_rate,lag_state,force"
cmp <(tail -n +2 "$out/moved-native.csv") <(tail -n +2 "$out/traced.csv")
clean "$host" replay "$out/run.gsitrace" "$dll" >/dev/null 2>&1

echo "--- the moved tree: FMUs of the library and of the DLL, packed from the installed wrappers and server"
clean "$host" fmu "$lib/kvo_controller.so" -o "$out/native.fmu" >/dev/null
clean "$host" fmu "$dll" --platform x86_64-linux -o "$out/dll.fmu" >/dev/null 2>&1
# Listings read whole (grep -q would end the pipe early).
unzip -Z1 "$out/native.fmu" >"$out/native-fmu.txt"
unzip -Z1 "$out/dll.fmu" >"$out/dll-fmu.txt"
grep -qx "binaries/x86_64-linux/kvo_controller.so" "$out/native-fmu.txt"
grep -q "^resources/.*gsi-bridge-server.exe$" "$out/dll-fmu.txt"
# An FMU of the DLL for every platform, as a new user's first export makes it.
fmu_every_platform() {
  local host=$1 dll=$2 tag=$3
  clean "$host" fmu "$dll" -o "$out/$tag-all.fmu" >/dev/null 2>&1
  unzip -Z1 "$out/$tag-all.fmu" >"$out/$tag-all-fmu.txt"
  for platform in x86_64-linux x86-windows x86_64-windows; do
    grep -q "^binaries/$platform/" "$out/$tag-all-fmu.txt" || { echo "$tag: the DLL's FMU has no binaries/$platform" >&2; return 1; }
  done
}
fmu_every_platform "$host" "$dll" moved

echo "--- the 64-bit Windows client finds its server beside itself, and in the build tree the win32 build's"
in_place() { clean env GSI_BRIDGE_TARGET="$1" wine build/win64/tests/install/kvo_load_in_place.exe "$2" | tr -d '\r'; }
[ "$(in_place "$dll" "$lib/windows/gsi_bridge64.dll")" = kvo_controller ]
[ "$(in_place "$KVO_ROOT/build/win32/kvo_controller.dll" build/win64/bridge/gsi_bridge64.dll)" = kvo_controller ]

echo "--- the example host, built against the moved tree (CMake package and pkg-config)"
clean cmake -S "$prefix/share/doc/kvo/examples" -B "$out/example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
clean cmake --build "$out/example" >/dev/null
clean "$out/example/example-host" "$lib/kvo_controller.so" >"$out/example.txt"
[ "$(wc -l <"$out/example.txt")" -eq 11 ]
# The DLL through the installed bridge client, and a file that is no
# library: a message and exit 3, never an abort.
clean "$out/example/example-host" "$dll" | cmp - "$out/example.txt"
status=0
clean "$out/example/example-host" "$prefix/share/doc/kvo/README.md" >/dev/null 2>"$out/example.err" || status=$?
if [ "$status" != 3 ] || ! grep -q "^example-host: .*README.md" "$out/example.err"; then
  echo "example-host on a text: exit $status, $(cat "$out/example.err")" >&2
  exit 1
fi
# The installed client linked into a host's folder under the name the host
# loads, its target in the settings file beside the link: it finds its
# server from its real file in the moved tree.
mkdir "$out/host-folder"
ln -s "$lib/gsi_bridge.so" "$out/host-folder/controller.so"
echo "target = $dll" >"$out/host-folder/controller.bridge"
clean "$out/example/example-host" "$out/host-folder/controller.so" >"$out/example-bridged.txt"
cmp "$out/example.txt" "$out/example-bridged.txt"
# shellcheck disable=SC2046
g++ -std=c++20 -o "$out/example-pc" "$prefix/share/doc/kvo/examples/example_host.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/$multiarch/pkgconfig" pkg-config --cflags --libs kvo-loader)
clean "$out/example-pc" "$lib/kvo_controller.so" | cmp - "$out/example.txt"

echo "--- the Debian package: lintian, then its gsi-host unpacked and run"
(cd build/native && cpack -G DEB -B "$out/deb" >/dev/null)
deb=$(ls "$out"/deb/kvo_"$version"_amd64.deb)
dpkg-deb -f "$deb" Depends Recommends >"$out/control.txt"
grep -q "^Depends: .*libc6 (>= " "$out/control.txt"
grep -q "^Recommends: .*wine" "$out/control.txt"
grep -q "^Recommends: .*gnuplot" "$out/control.txt"
lintian --fail-on error --tag-display-limit 0 "$deb"
dpkg-deb -x "$deb" "$out/unpacked"
for part in windows/kvo_controller.dll windows/gsi_bridge32.dll windows/gsi-bridge-server64.exe "${fmu_wrappers[@]}"; do
  [ -f "$out/unpacked/usr/lib/$multiarch/kvo/$part" ] || { echo "not in the package: $part" >&2; exit 1; }
done
python3 tests/install/doc_links.py "$out/unpacked/usr/share/doc/kvo"
check_tree "$out/unpacked/usr/bin/gsi-host" "$out/unpacked/usr/lib/$multiarch/kvo" unpacked
fmu_every_platform "$out/unpacked/usr/bin/gsi-host" "$out/unpacked/usr/lib/$multiarch/kvo/windows/kvo_controller.dll" unpacked
clean cmake -S "$out/unpacked/usr/share/doc/kvo/examples" -B "$out/example-deb" -DCMAKE_PREFIX_PATH="$out/unpacked/usr" >/dev/null
clean cmake --build "$out/example-deb" >/dev/null
clean "$out/example-deb/example-host" "$out/unpacked/usr/lib/$multiarch/kvo/kvo_controller.so" | cmp - "$out/example.txt"

echo "--- the Windows zip"
(cd build/win32 && cpack -G ZIP -B "$out/zip" >/dev/null)
unzip -Z1 "$out/zip/kvo-$version-windows.zip" >"$out/zip.txt"
unzip -q "$out/zip/kvo-$version-windows.zip" -d "$out/zip/unpacked"
python3 tests/install/doc_links.py "$out/zip/unpacked/kvo-$version-windows/doc"
for file in kvo_controller.dll gsi_trace.dll gsi-bridge-server.exe gsi_bridge64.dll include/kvo/gsi_exports.h doc/README.md \
    doc/sweep/README.md gsi_bridge32.dll gsi-bridge-server64.exe fmu/x86-windows/gsi_fmi2.dll fmu/x86-windows/gsi_fmi3.dll \
    fmu/x86_64-windows/gsi_fmi2.dll fmu/x86_64-windows/gsi_fmi3.dll; do
  grep -qx "kvo-$version-windows/$file" "$out/zip.txt" || { echo "not in the zip: $file" >&2; exit 1; }
done
echo "install stage: all passed"
