#!/usr/bin/env bash
# clang-tidy (.clang-tidy) and cppcheck over every translation unit of the
# native build, clang-tidy over the fuzzer, and shellcheck over the project's
# shell scripts; any finding fails the stage.
set -euo pipefail
cd "$KVO_ROOT"
# Both presets write compile_commands.json.
cmake --preset native >/dev/null
cmake --preset fuzz >/dev/null

failed=0
echo "--- clang-tidy"
run-clang-tidy -quiet -j "$KVO_JOBS" -extra-arg=-Wno-unknown-warning-option -p build/native "$KVO_ROOT/(model|interface|loader|runtime|settings|tests|host|sim|fmu|bench|bridge|check|trace|sweep|examples)/" \
  >build/native/clang-tidy.log 2>&1 || failed=1
run-clang-tidy -quiet -j "$KVO_JOBS" -p build/fuzz "$KVO_ROOT/fuzz/" >>build/native/clang-tidy.log 2>&1 || failed=1
sed 's/\x1b\[[0-9;]*m//g' build/native/clang-tidy.log | grep -E '(warning|error):' | sort -u || true

echo "--- cppcheck"
mkdir -p build/native/cppcheck
cppcheck --project=build/native/compile_commands.json --cppcheck-build-dir=build/native/cppcheck \
  --std=c++20 --library=googletest --enable=warning,style,performance,portability \
  --suppressions-list=scripts/cppcheck-suppressions.txt --inline-suppr --error-exitcode=1 -q -j "$KVO_JOBS" \
  --template='{file}:{line}: {severity} [{id}] {message}' || failed=1

echo "--- shellcheck"
mapfile -t scripts < <(find scripts fuzz bench packaging tests/sweep tests/bridge -name '*.sh' -type f | sort)
shellcheck .ci/run "${scripts[@]}" || failed=1

[ "$failed" -eq 0 ] || { echo "static analysis findings" >&2; exit 1; }
