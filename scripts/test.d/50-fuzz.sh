#!/usr/bin/env bash
# A fixed run of every fuzz target (clang, libFuzzer, with ASan and UBSan in
# the library, the host's parsers, the bridge's codec, the trace reader and
# the fuzzers): each runs its kept seeds and every regression input, then a
# fixed number of inputs made from them with a fixed seed, from an empty
# corpus of its own. Nothing in it depends on time or on the machine, so a
# tree gets the same verdict wherever it is tested. KVO_JOBS targets run side
# by side. Any finding fails the stage and leaves the input that caused it in
# build/fuzz/artifacts/. Fuzzing for longer, with any seed, is
# fuzz/explore.sh; fuzz/README.md describes the targets and their corpora.
set -euo pipefail
cd "$KVO_ROOT"
# The seed of every target's mutations.
seed=1
# The targets run in the same address space on every machine: no
# randomisation of its layout, the same environment (what a target explores
# follows addresses: where a buffer lies, where the stack begins). A bounded
# quarantine of freed blocks keeps the in-process target's memory flat.
fixed=(env -i PATH=/usr/bin:/bin TMPDIR=/tmp GSI_LIBRARY=build/fuzz/kvo_controller.so
       ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:quarantine_size_mb=64
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
if setarch -R true 2>/dev/null; then
  fixed=(setarch -R "${fixed[@]}")
else
  echo "fuzz stage: this machine does not let a process turn off address randomisation (setarch -R);" \
    "the targets may explore differently from elsewhere" >&2
fi

# target, inputs, (the corpus of exploration), seed folders: fuzz/targets.txt.
targets=()
while read -r target runs _ seeds; do targets+=("$target $runs $seeds"); done < <(grep -v '^#' fuzz/targets.txt)
# The fuzz targets and the library they load, nothing else of the build.
cmake --preset fuzz >/dev/null
build_targets=(kvo_controller)
for entry in "${targets[@]}"; do build_targets+=("${entry%% *}"); done
cmake --build --preset fuzz -j "$KVO_JOBS" --target "${build_targets[@]}"

# One target: its seeds named in a list in the order of their paths (a
# folder's own order is the file system's), its corpus new and empty, no
# reloading of it, no use of compared values (they hold addresses, which
# differ from run to run).
run_target() {
  local target=$1 runs=$2
  shift 2
  local out="build/fuzz/ci/$target"
  rm -rf "$out" && mkdir -p "$out/corpus"
  find "$@" -type f 2>/dev/null | LC_ALL=C sort | paste -sd, > "$out/seeds.txt"
  local status=0
  "${fixed[@]}" build/fuzz/fuzz/"$target" -runs="$runs" -seed="$seed" -seed_inputs=@"$out/seeds.txt" -reload=0 -use_cmp=0 \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$target-" \
    "$out/corpus" >"$out/log" 2>&1 || status=$?
  echo "$status" >"$out/status"
}

mkdir -p build/fuzz/artifacts build/fuzz/ci
running=0
for entry in "${targets[@]}"; do
  read -r target runs seeds <<<"$entry"
  existing=()
  for dir in $seeds; do [ -d "$dir" ] && existing+=("$dir"); done
  run_target "$target" "$runs" "${existing[@]}" &
  # At most KVO_JOBS at once.
  if [ $((++running)) -ge "$KVO_JOBS" ]; then wait -n; running=$((running - 1)); fi
done
wait

failed=0
for entry in "${targets[@]}"; do
  read -r target _ <<<"$entry"
  log="build/fuzz/ci/$target/log"
  status=$(cat "build/fuzz/ci/$target/status" 2>/dev/null || echo missing)
  # The progress lines stay in the log; the totals and any finding are shown.
  echo "--- $target"
  grep -v -e '^#[0-9]*[[:space:]]*\(NEW\|REDUCE\|pulse\|RELOAD\)' -e 'NEW_FUNC' -e '# Uses:' -e 'INFO:' \
    -e 'dictionary' "$log" || true
  if [ "$status" != 0 ]; then
    echo "$target: finding (exit $status), input in build/fuzz/artifacts/$target-*" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ]
