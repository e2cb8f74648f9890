#!/usr/bin/env bash
# Line coverage of model/ and interface/ reached by the fuzzer's corpus:
# builds the fuzzer and the library with clang's source-based coverage (the
# coverage preset, in build/coverage), plays every input of the seed corpus
# and of build/fuzz/corpus (grown by the fuzz stage) once, and prints
# llvm-cov's report.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
out=build/coverage
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "${KVO_JOBS:-4}" >/dev/null
rm -rf "$out/prof" && mkdir -p "$out/prof" build/fuzz/corpus
# %m merges the profiles of every loaded copy of the library into one file.
# The profiling runtime keeps its file name for good, so leak checks are off here.
ASAN_OPTIONS=detect_leaks=0 LLVM_PROFILE_FILE="$PWD/$out/prof/%m.profraw" GSI_LIBRARY="$PWD/$out/kvo_controller.so" \
  "$out/fuzz/kvo_call_fuzzer" -runs=0 -detect_leaks=0 fuzz/corpus build/fuzz/corpus >"$out/replay.log" 2>&1
llvm-profdata merge -o "$out/corpus.profdata" "$out"/prof/*.profraw
llvm-cov report "$out/kvo_controller.so" -instr-profile="$out/corpus.profdata" "$PWD/model" "$PWD/interface" |
  sed "s|$PWD/||"
