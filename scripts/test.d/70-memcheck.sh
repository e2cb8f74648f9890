#!/usr/bin/env bash
# One run of the black-box tests under valgrind memcheck: any memory error or
# leak fails the stage. Every test loads its own copy of the library and
# unloads it again, blocks still held at unload included.
set -euo pipefail
cd "$KVO_ROOT"
cmake --preset native >/dev/null
cmake --build --preset native -j "$KVO_JOBS" --target kvo_controller kvo_blackbox_tests
cd build/native
GSI_LIBRARY="$PWD/kvo_controller.so" valgrind --tool=memcheck --error-exitcode=99 \
  --leak-check=full --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
  --track-origins=yes --quiet \
  tests/blackbox/kvo_blackbox_tests --gtest_brief=1
