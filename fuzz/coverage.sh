#!/usr/bin/env bash
# Line coverage of model/ and interface/ reached by call-sequence corpora:
# builds the in-process fuzzer (the library's objects linked in) with clang's
# source-based coverage (the coverage preset, in build/coverage), plays every
# input of the given folders once, and prints llvm-cov's report.
#   bash fuzz/coverage.sh [FOLDER...]   (default: fuzz/corpus fuzz/regressions build/fuzz/corpus)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(fuzz/corpus fuzz/regressions build/fuzz/corpus)
existing=()
for dir in "${folders[@]}"; do [ -d "$dir" ] && existing+=("$dir"); done
out=build/coverage
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "${KVO_JOBS:-4}" --target kvo_linked_fuzzer >/dev/null
rm -rf "$out/prof" && mkdir -p "$out/prof"
LLVM_PROFILE_FILE="$PWD/$out/prof/corpus.profraw" \
  "$out/fuzz/kvo_linked_fuzzer" -runs=0 "${existing[@]}" >"$out/replay.log" 2>&1
llvm-profdata merge -o "$out/corpus.profdata" "$out/prof/corpus.profraw"
llvm-cov report "$out/fuzz/kvo_linked_fuzzer" -instr-profile="$out/corpus.profdata" "$PWD/model" "$PWD/interface" |
  sed "s|$PWD/||"
