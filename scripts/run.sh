#!/usr/bin/env bash
# The quick-start run: installs what running needs (the base and host package
# lists of scripts/deps/, not the cross and analysis tools), builds natively
# and simulates the built controller library with a scenario that shows it
# at work. Results go to out/ (CSV and PNG plot); extra arguments are passed
# on to gsi-host simulate.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh base host
cmake --preset native >/dev/null
cmake --build --preset native -j "${KVO_JOBS:-4}" --target gsi-host kvo_controller >/dev/null
mkdir -p out
# A unit step of input 1 (spring) at 0.01 s: the output settles at
# k_stiffness = -8 within a millisecond; then a step of input 3 (damper) to
# 100 at 0.1 s adds c_damping * 100 = -3.3.
build/native/host/gsi-host simulate build/native/kvo_controller.so \
  --stop-time 0.25 \
  --input 1=step:0.01:0:1 \
  --input 3=step:0.1:0:100 \
  --signals model/kvo_controller.signals \
  --output out/run.csv --plot out/run.png "$@"
