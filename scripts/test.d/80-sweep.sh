#!/usr/bin/env bash
# gsi-host sweep: studies run locally and through a single-node Slurm cluster
# started here on localhost (stopped at the end, whatever happens). Checks the
# results against an independent reading of their time series (h5py), that a
# seed gives the same file byte for byte, that a crashing, failing or hanging
# run is recorded while the others complete, that an interrupted study resumes
# with only its missing runs, and that Slurm's results equal the local ones.
set -euo pipefail
cd "$KVO_ROOT"
cmake --preset native >/dev/null
cmake --build --preset native -j "$KVO_JOBS" --target gsi-host kvo_controller fixture_faulty fixture_stop_request >/dev/null

build="$KVO_ROOT/build/native"
host="$build/host/gsi-host"
fixtures="$build/tests/host/fixtures"
check="$KVO_ROOT/tests/sweep/check_results.py"
# Debian's python3 has h5py; one earlier on PATH may not.
python=python3
python3 -c 'import h5py' 2>/dev/null || python=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/kvo-sweep.XXXXXX")
cluster="$work/cluster"
# shellcheck source=tests/sweep/slurm_cluster.sh
source "$KVO_ROOT/tests/sweep/slurm_cluster.sh"
cleanup() { slurm_cluster_stop "$cluster"; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"

fail() { echo "sweep stage: $*" >&2; exit 1; }
# expect CODE COMMAND...: runs it, its standard error in last.err, and checks its exit code.
expect() {
  local want=$1 got=0; shift
  "$@" 2>last.err || got=$?
  [ "$got" -eq "$want" ] || { cat last.err >&2; fail "exit $got, not $want: $*"; }
}

cat > mc.json <<JSON
{"library": "$build/kvo_controller.so", "stop_time": 0.25,
 "inputs": {"1": "step:0.01:0:1", "3": "step:0.1:0:100"},
 "vary": {"k_stiffness": {"normal": [-4, 0.4]}, "c_damping": {"uniform": [0.02, 0.05]}},
 "runs": 120, "seed": 11,
 "keep": ["series", "final", "min", "max", "overshoot", "settling:0.05"]}
JSON

# Many short runs, for a stop signal that meets them.
sed -e 's/"runs": 120/"runs": 100000/' -e 's/"stop_time": 0.25/"stop_time": 0.01/' -e 's/"series", //' mc.json > big-short.json

echo "--- Bad studies: a clear error, nothing written"
lib="\"library\": \"$build/kvo_controller.so\", \"stop_time\": 0.1"
while IFS='|' read -r code text study; do
  printf '%s\n' "$study" > bad.json
  expect "$code" "$host" sweep bad.json -o bad.h5 --quiet
  grep -qF "$text" last.err || { cat last.err; fail "bad study $study: the message lacks '$text'"; }
  if [ -e bad.h5 ] || [ -e bad.csv ] || [ -e bad.h5.parts ]; then fail "bad study $study left files behind"; fi
done <<CASES
2|not valid JSON|{"library": 
2|unknown key 'stoptime'|{$lib, "stoptime": 1}
2|runs: needed for the random variables|{$lib, "vary": {"k_stiffness": {"uniform": [1, 2]}}, "seed": 1}
2|seed: needed|{$lib, "vary": {"k_stiffness": {"uniform": [1, 2]}}, "runs": 3}
2|runs: only a study with random variables|{$lib, "vary": {"k_stiffness": {"grid": [1, 2]}}, "runs": 3}
2|the spread must be greater than zero|{$lib, "vary": {"k_stiffness": {"normal": [1, 0]}}, "runs": 3, "seed": 1}
2|must have the same length|{$lib, "vary": {"k_stiffness": {"values": [1, 2]}, "c_damping": {"values": [1]}}}
2|\${amp} names no variable|{$lib, "inputs": {"1": "step:0.01:0:\${amp}"}}
2|stop_time: given twice|{$lib, "stop_time": 0.2}
2|vary.k_stiffness.grid: given twice|{$lib, "vary": {"k_stiffness": {"grid": [1], "grid": [2]}}}
2|params: nested deeper than 32 levels|{$lib, "params": $(printf '[%.0s' $(seq 100000))$(printf ']%.0s' $(seq 100000))}
2|a number beyond the range of double|{$lib, "timeout": 1e400}
2|unknown parameter|{$lib, "vary": {"stiffness": {"grid": [1, 2]}}}
2|names a column of the results|{$lib, "vary": {"run": {"grid": [1, 2]}}}
2|y5 is no output|{$lib, "outputs": ["y5"]}
3|cannot load|{"library": "$work/none.so", "stop_time": 0.1}
CASES

echo "--- Monte Carlo: quantities against the series, the seed gives the same bytes"
expect 0 "$host" sweep mc.json -o mc.h5 --quiet
"$python" "$check" mc.h5
expect 0 "$host" sweep mc.json -o again.h5 --quiet --jobs 3 --chunk-runs 7
{ cmp mc.h5 again.h5 && cmp mc.csv again.csv; } || fail "the same study gave different results with other jobs and chunks"
sed 's/"seed": 11/"seed": 12/' mc.json > other-seed.json
expect 0 "$host" sweep other-seed.json -o other.h5 --quiet
! cmp -s mc.csv other.csv || fail "another seed gave the same runs"

echo "--- Latin hypercube: one run in each stratum"
sed -e 's/"seed": 11/"seed": 11, "sampling": "latin_hypercube"/' -e 's/"runs": 120/"runs": 50/' mc.json > lhs.json
expect 0 "$host" sweep lhs.json -o lhs.h5 --quiet
"$python" "$check" lhs.h5 --lhs 50

echo "--- A grid over input amplitudes, and the model's stop request"
cat > grid.json <<JSON
{"library": "$build/kvo_controller.so", "stop_time": 0.05,
 "inputs": {"1": "step:0.01:0:\${amplitude}", "3": "sine:\${sine}:50"},
 "vary": {"amplitude": {"grid": [0.5, 1, 2]}, "sine": {"grid": [0, 10]}},
 "keep": ["series", "final", "min", "max"]}
JSON
expect 0 "$host" sweep grid.json -o grid.h5 --quiet
"$python" "$check" grid.h5
[ "$(cut -d, -f2,3 grid.csv | tail -n +2 | paste -sd' ')" = "0.5,0 0.5,10 1,0 1,10 2,0 2,10" ] ||
  fail "the grid's runs are not its full factorial in order: $(cut -d, -f2,3 grid.csv | paste -sd' ')"
cat > stop.json <<JSON
{"library": "$fixtures/fixture_stop_request.so", "stop_time": 0.2,
 "vary": {"slope": {"values": [1, 2]}}, "keep": ["series", "final", "stop_time"]}
JSON
expect 0 "$host" sweep stop.json -o stop.h5 --quiet
"$python" "$check" stop.h5
grep -q '^0,1,.*,0.05,4,"the model asked to stop at t = 0.05' stop.csv || { cat stop.csv; fail "the stop request is not recorded"; }

echo "--- Runs that crash, fail or hang are recorded; the others complete"
cat > faults.json <<JSON
{"library": "$fixtures/fixture_faulty.so", "stop_time": 0.05, "timeout": 1,
 "vary": {"slope": {"grid": [1, 2, 3, 4]}}, "keep": ["series", "final", "max"]}
JSON
for fault in "FIXTURE_CRASH=segv|3|crashed with SIGSEGV in GSI_GetDX" \
             "FIXTURE_CRASH=exit|3|ended the process in GSI_GetDX" \
             "FIXTURE_FAIL=GSI_GetDX|3|GSI_GetDX failed with status 1" \
             "FIXTURE_HANG=1|143|did not finish within 1 s (timeout)"; do
  IFS='|' read -r setting code text <<<"$fault"
  expect 1 env "$setting" FIXTURE_FAULT_ABOVE=2.5 "$host" sweep faults.json -o faults.h5 --quiet
  "$python" "$check" faults.h5 >/dev/null
  [ "$(cut -d, -f1,5 faults.csv | tail -n +2 | paste -sd' ')" = "0,0 1,0 2,$code 3,$code" ] ||
    { cat faults.csv; fail "$setting: runs 2 and 3 should have failed with $code, the others completed"; }
  grep -q "$text" faults.csv || { cat faults.csv; fail "$setting: the message lacks '$text'"; }
done

echo "--- A run's end is its exit: a long timeout, a library that leaves a process holding the pipes"
sed 's/"timeout": 1/"timeout": 1e10/' faults.json > long-timeout.json
expect 0 "$host" sweep long-timeout.json -o long-timeout.h5 --quiet
expect 0 env FIXTURE_LOAD=daemon "$host" sweep faults.json -o daemon.h5 --quiet
[ "$(cut -d, -f1,5 daemon.csv | tail -n +2 | paste -sd' ')" = "0,0 1,0 2,0 3,0" ] || { cat daemon.csv; fail "the library's own process made the runs time out"; }
! pgrep -f "sweep faults.json -o daemon.h5" >/dev/null || fail "the process the library started outlived its run"
# Few descriptors: the runs at a time are bounded by them, not an internal error.
expect 0 bash -c "ulimit -n 64 && exec \"\$0\" sweep faults.json -o few-fds.h5 --quiet --jobs 500" "$host"

echo "--- The largest study allowed: its bookkeeping within 1 GiB, its stop as any other's"
sed 's/"runs": 100000,/"runs": 1000000000000,/' big-short.json > largest.json
(ulimit -v 1048576 && exec "$host" sweep largest.json -o largest.h5 --quiet --jobs 2) & pid=$!
sleep 1.5
kill -INT "$pid"
code=0
wait "$pid" || code=$?
[ "$code" -eq 130 ] || fail "the largest study ended with $code, not 130 at SIGINT"
rm -rf largest.h5.parts

echo "--- A stop signal meeting short runs leaves no private folder"
mkdir -p private
for signal in INT TERM HUP INT TERM; do
  TMPDIR="$work/private" "$host" sweep big-short.json -o stopped.h5 --quiet --jobs 4 2>/dev/null & pid=$!
  sleep 0.3
  kill "-$signal" "$pid"
  code=0
  wait "$pid" || code=$?
  [ "$code" -ge 129 ] || fail "SIG$signal ended the study with $code"
  [ -z "$(ls -A private)" ] || fail "SIG$signal left $(ls private) in the temporary folder"
done
rm -rf stopped.h5.parts

echo "--- A damaged work folder is refused as it is; a torn tail is made again"
cat > resume.json <<JSON
{"library": "$fixtures/fixture_faulty.so", "stop_time": 0.05, "timeout": 100,
 "vary": {"slope": {"grid": [1, 2, 3, 4]}}, "keep": ["series", "final", "max"]}
JSON
expect 0 "$host" sweep resume.json -o resume-whole.h5 --quiet --chunk-runs 2
# Runs 0 to 2 recorded, run 3 hangs until SIGINT: a work folder to damage.
FIXTURE_HANG=1 FIXTURE_FAULT_ABOVE=3.5 "$host" sweep resume.json -o resume.h5 --quiet --jobs 1 --chunk-runs 2 & pid=$!
for _ in $(seq 200); do
  [ "$(cat resume.h5.parts/chunk-00000001-*.rec 2>/dev/null | wc -c)" -gt 24 ] && break
  sleep 0.05
done
kill -INT "$pid"
wait "$pid" || true
mv resume.h5.parts resume-base.parts
# What the folder holds: every entry, and the bytes of its regular files (a planted FIFO is not read).
listing() { (cd "$1" && find . -printf '%p %s %y\n' | sort && find . -type f -exec md5sum {} + | sort); }
while read -r want how; do
  rm -rf resume.h5 resume.csv resume.h5.parts
  cp -a resume-base.parts resume.h5.parts
  "$python" "$KVO_ROOT/tests/sweep/damage_work_folder.py" resume.h5.parts "$how"
  before=$(listing resume.h5.parts)
  expect "$want" timeout 60 "$host" sweep resume.json -o resume.h5 --quiet --jobs 1 --chunk-runs 2
  if [ "$want" -eq 0 ]; then
    cmp resume.csv resume-whole.csv || fail "$how: the resumed study differs from one made in one go"
  else
    grep -q "remove" last.err || { cat last.err; fail "$how: the refusal does not say what to do"; }
    [ "$(listing resume.h5.parts)" = "$before" ] || fail "$how: the refused work folder was changed"
    [ ! -e resume.h5 ] || fail "$how: results were written from a damaged work folder"
  fi
done <<CASES
6 chunk-runs-0
6 chunk-runs-text
6 chunk-runs-other
6 runs-other
6 layout-text
6 meta-not-json
6 length-huge
6 length-short
6 checksum
6 other-study
6 other-chunk
6 quantities
6 run-of-other-chunk
6 exit-code
6 series-layout
6 fifo-journal
6 fifo-meta
6 directory-journal
0 torn-tail
0 zero-tail
CASES
rm -rf resume.h5.parts

echo "--- Scheduler commands that fail, hang or answer nonsense (stand-ins on PATH)"
mkdir -p fake
# fake/NAME notes its pid in fake/NAME.pids and runs what fake/NAME.body says.
for name in sbatch squeue sacct scancel; do
  printf '#!/bin/sh\necho $$ >> "%s/fake/%s.pids"\n. "%s/fake/%s.body"\n' "$work" "$name" "$work" "$name" > "fake/$name"
  chmod +x "fake/$name"
  : > "fake/$name.body"
done
fake_slurm=(env PATH="$work/fake:$PATH" "$host" sweep grid.json -o fake-slurm.h5 --slurm --quiet)
echo 'echo "sbatch: error: invalid partition specified"; exit 1' > fake/sbatch.body
expect 2 "${fake_slurm[@]}"
grep -q "invalid partition" last.err || { cat last.err; fail "the refusal of sbatch is not shown"; }
echo 'echo 4242' > fake/sbatch.body
echo 'echo "99999999999999999999999 COMPLETED"' > fake/squeue.body
echo 'echo "4242_99999999999999999999999|COMPLETED"' > fake/sacct.body
rm -rf fake-slurm.h5*
expect 6 "${fake_slurm[@]}"
grep -q "still lack runs after 4 submissions" last.err || { cat last.err; fail "oversized task indices"; }
# Hung: SIGINT ends the study at once, and the hung command with it.
for hung in sbatch squeue; do
  echo 'echo 4242' > fake/sbatch.body
  echo 'echo "0 RUNNING"' > fake/squeue.body
  echo 'exec sleep 300' > "fake/$hung.body"
  rm -f fake/*.pids
  rm -rf fake-slurm.h5*
  "${fake_slurm[@]}" 2>/dev/null & pid=$!
  for _ in $(seq 100); do [ -s "fake/$hung.pids" ] && break; sleep 0.05; done
  sleep 0.2
  kill -INT "$pid"
  code=0
  wait "$pid" || code=$?
  [ "$code" -eq 130 ] || fail "a hung $hung: SIGINT ended the study with $code"
  while read -r left; do
    ! kill -0 "$left" 2>/dev/null || fail "a hung $hung outlived the study"
  done < "fake/$hung.pids"
done

echo "--- Interrupted (SIGINT, then SIGKILL), resumed with only the missing runs"
sed 's/"runs": 120/"runs": 3000/' mc.json > big.json
expect 0 "$host" sweep big.json -o whole.h5 --quiet
interrupt() {
  local signal=$1
  "$host" sweep big.json -o part.h5 --quiet --jobs 2 --chunk-runs 100 2>interrupt.err & local pid=$!
  for _ in $(seq 200); do
    [ "$(cat part.h5.parts/chunk-*.rec 2>/dev/null | wc -c)" -gt 200000 ] && break
    sleep 0.02
  done
  kill "-$signal" "$pid"
  local code=0
  wait "$pid" || code=$?
  echo "$code"
}
[ "$(interrupt INT)" = 130 ] || { cat interrupt.err; fail "SIGINT did not end the study with 130"; }
grep -q "the same command again makes only the other" interrupt.err || { cat interrupt.err; fail "no resume note"; }
[ "$(interrupt KILL)" = 137 ] || fail "SIGKILL"
expect 6 "$host" sweep other-seed.json -o part.h5 --quiet
grep -q "belongs to another study" last.err || { cat last.err; fail "another study was let into the work folder"; }
expect 0 "$host" sweep big.json -o part.h5 --jobs 4
done_before=$(sed -n 's/.*resuming: \([0-9]*\) of 3000 runs.*/\1/p' last.err)
if [ -z "$done_before" ] || [ "$done_before" -eq 0 ] || [ "$done_before" -ge 3000 ]; then
  cat last.err; fail "the resumed study did not start from its records"
fi
{ cmp whole.h5 part.h5 && cmp whole.csv part.csv; } || fail "the resumed study differs from one made in one go"
[ ! -e part.h5.parts ] || fail "the work folder stayed after the study completed"

echo "--- The same studies through Slurm"
slurm_cluster_start "$cluster" 4
expect 0 "$host" sweep mc.json -o slurm.h5 --slurm --chunk-runs 30 --time 5 --jobs 2
{ cmp mc.h5 slurm.h5 && cmp mc.csv slurm.csv; } || fail "Slurm's results differ from the local ones"
expect 1 env FIXTURE_CRASH=segv FIXTURE_FAULT_ABOVE=2.5 "$host" sweep faults.json -o slurm-faults.h5 --slurm --chunk-runs 1
env FIXTURE_CRASH=segv FIXTURE_FAULT_ABOVE=2.5 "$host" sweep faults.json -o local-faults.h5 --quiet || true
cmp local-faults.h5 slurm-faults.h5 || fail "Slurm's crashing study differs from the local one"
# A task that ends without its runs (cancelled here, as a failed node would
# leave it) has its chunk submitted again.
"$host" sweep mc.json -o resubmit.h5 --slurm --chunk-runs 30 --array-limit 1 2>resubmit.err & pid=$!
for _ in $(seq 100); do
  job=$(squeue -h -r -o "%F %K %T" | awk '$2 == 3 && $3 == "PENDING" {print $1}')
  [ -n "$job" ] && break
  sleep 0.1
done
[ -n "$job" ] || fail "the array's last task never showed as pending"
scancel "${job}_3"
wait "$pid" || { cat resubmit.err; fail "the study with a cancelled task failed"; }
grep -q "attempt 2" resubmit.err || { cat resubmit.err; fail "the cancelled task's chunk was not submitted again"; }
cmp mc.h5 resubmit.h5 || fail "the resubmitted study differs from the local one"
echo "sweep stage: all checks passed"
