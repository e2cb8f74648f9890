#!/usr/bin/env bash
# CVODE for a cross build: built from Debian's own SUNDIALS source package
# (the same version as the build machine's libsundials-dev), with the preset's
# toolchain, static, only what the simulation library uses (CVODE, serial
# vectors, dense matrices and solver). Nothing else is downloaded.
#
#   bash scripts/sundials-build.sh PRESET      e.g. win32, win64
#
# Result: build/PRESET/sundials/install/{include,lib}, where sim/CMakeLists.txt
# looks for it. The unpacked source (build/sundials-source/) and each
# preset's installation are kept: a second run does nothing.
set -euo pipefail
preset=${1:?usage: sundials-build.sh PRESET}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

case "$preset" in
  win32) toolchain=cmake/toolchain-mingw32.cmake; flags="-ffp-contract=off -msse2 -mfpmath=sse" ;;
  win64) toolchain=cmake/toolchain-mingw64.cmake; flags="-ffp-contract=off" ;;
  linux-i386) toolchain=cmake/toolchain-linux-i386.cmake; flags="-ffp-contract=off -msse2 -mfpmath=sse" ;;
  *) echo "sundials-build.sh: no CVODE build for the preset '$preset'" >&2; exit 2 ;;
esac

install="build/$preset/sundials/install"
if [[ -f "$install/lib/libsundials_cvode.a" && -f "$install/.complete" ]]; then
  exit 0
fi

# The source package, once for every preset.
sources=build/sundials-source
if [[ ! -f "$sources/.complete" ]]; then
  if ! apt-get source --print-uris sundials >/dev/null 2>&1; then
    # apt-get source needs source lines: the same archive as the binary
    # packages, in a list of our own.
    list=/etc/apt/sources.list.d/kvo-deb-src.sources
    if [[ ! -f "$list" ]]; then
      echo "sundials-build.sh: enabling Debian's source lines in $list"
      # The machine's own release file; there is nothing for shellcheck to follow.
      # shellcheck source=/dev/null
      suites=$(. /etc/os-release && echo "$VERSION_CODENAME")
      sudo=""; [[ $(id -u) -ne 0 ]] && sudo=sudo
      printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$suites" | $sudo tee "$list" >/dev/null
      $sudo apt-get update -qq
    fi
  fi
  rm -rf "$sources"
  mkdir -p "$sources"
  # A failed download is reported by the check of the tree below; a failed cd
  # ends the script here.
  (
    cd "$sources" || exit 1
    apt-get source -qq sundials 2>&1 | grep -v "^W: Download is performed unsandboxed" || true
  )
  folder=$(find "$sources" -mindepth 1 -maxdepth 1 -type d -name 'sundials-*' | head -n 1)
  [[ -n "$folder" && -f "$folder/CMakeLists.txt" ]] || { echo "sundials-build.sh: apt-get source sundials gave no source tree" >&2; exit 1; }
  ln -sfn "$(basename "$folder")" "$sources/tree"
  touch "$sources/.complete"
fi

work="build/$preset/sundials/build"
rm -rf "$work" "$install"
mkdir -p "build/$preset/sundials"
cmake -S "$sources/tree" -B "$work" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/$toolchain" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_INSTALL_PREFIX="$root/$install" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DBUILD_CVODE=ON -DBUILD_CVODES=OFF -DBUILD_ARKODE=OFF -DBUILD_IDA=OFF -DBUILD_IDAS=OFF -DBUILD_KINSOL=OFF \
  -DBUILD_FORTRAN_MODULE_INTERFACE=OFF -DEXAMPLES_ENABLE_C=OFF -DEXAMPLES_ENABLE_CXX=OFF -DEXAMPLES_INSTALL=OFF \
  -DSUNDIALS_BUILD_WITH_MONITORING=OFF -DENABLE_MPI=OFF -DENABLE_OPENMP=OFF -DENABLE_PTHREAD=OFF \
  >"build/$preset/sundials/configure.log" 2>&1 || { tail -n 30 "build/$preset/sundials/configure.log" >&2; exit 1; }
cmake --build "$work" -j "${KVO_JOBS:-4}" >"build/$preset/sundials/build.log" 2>&1 || { tail -n 30 "build/$preset/sundials/build.log" >&2; exit 1; }
cmake --install "$work" >/dev/null 2>&1
touch "$install/.complete"
echo "sundials-build.sh: CVODE for $preset in $install"
