#!/usr/bin/env python3
"""Reads a gsi-host sweep results file with h5py, as a user would, and checks it
against its own reading of the time series and the CSV beside it:

  check_results.py RESULTS.h5 [--lhs N]

- every kept quantity of every run that ran to its end (exit 0) or to the
  model's stop (exit 4) is computed again here from /series and must equal
  the stored value;
- the CSV holds the same table as /runs;
- with --lhs N: each uniform variable has exactly one run in each of the N
  strata of its range (a Latin hypercube).
Exits 1 with a message on the first difference."""
import csv
import json
import math
import sys

import h5py
import numpy as np


def fail(text):
    print("check_results: " + text, file=sys.stderr)
    sys.exit(1)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def quantities(study, y, t):
    """The quantities of one output y(t), as the sweep's README defines them."""
    out = {}
    finite = y[np.isfinite(y)]
    first, final = y[0], y[-1]
    step = final - first
    lo = finite.min() if finite.size else math.nan
    hi = finite.max() if finite.size else math.nan
    out["final"] = final
    out["min"] = lo
    out["max"] = hi
    if not math.isfinite(step) or step == 0:
        out["overshoot"] = math.nan
    else:
        out["overshoot"] = max(0.0, (hi - final) / step if step > 0 else (final - lo) / -step) * 100.0
    band = 0.02
    for k in study.get("keep", []):
        if k.startswith("settling:"):
            band = float(k.split(":", 1)[1])
    if not math.isfinite(step):
        out["settling"] = math.nan
    else:
        outside = np.nonzero(~(np.abs(y - final) <= band * abs(step)))[0]
        at = outside[-1] + 1 if outside.size else 0
        out["settling"] = t[at] if at < len(y) else math.nan
    return out


def main():
    path = sys.argv[1]
    lhs = int(sys.argv[sys.argv.index("--lhs") + 1]) if "--lhs" in sys.argv else 0
    with h5py.File(path, "r") as f:
        study = json.loads(f["study"][()])
        runs = {name: f["runs"][name][:] for name in f["runs"]}
        n = len(runs["run"])
        if list(runs["run"]) != list(range(n)):
            fail("/runs/run is not 0..n-1 in order")
        codes = runs["exit_code"]
        checked = 0
        if "series" in f:
            columns = list(f["series/columns"].asstr()[:])
            rows = f["series/rows"]
            first, count = f["series/first"][:], f["series/count"][:]
            for i in range(n):
                if codes[i] not in (0, 4):
                    continue
                r = rows[first[i]:first[i] + count[i]]
                for name in runs:
                    if "." not in name:
                        continue
                    output, quantity = name.split(".")
                    y = r[:, columns.index(output)]
                    want = quantities(study, y, r[:, 0])[quantity]
                    if not same(float(want), float(runs[name][i])):
                        fail(f"run {i}: {name} is {runs[name][i]!r} in the file, {want!r} from its series")
                    checked += 1
                if "stop_time" in runs:
                    want = r[-1, 0] if codes[i] == 4 else math.nan
                    if not same(float(want), float(runs["stop_time"][i])):
                        fail(f"run {i}: stop_time is {runs['stop_time'][i]!r}, its series ends at {r[-1, 0]!r}")
        messages = [m.decode() if isinstance(m, bytes) else m for m in runs["message"]]
    with open(path[:-3] + ".csv", newline="") as table:
        lines = list(csv.DictReader(table))
    if len(lines) != n:
        fail(f"the CSV has {len(lines)} rows for {n} runs")
    for i, line in enumerate(lines):
        for name, values in runs.items():
            if name == "message":
                if line[name] != messages[i]:
                    fail(f"run {i}: the CSV's message differs")
            elif not same(float(line[name]), float(values[i])):
                fail(f"run {i}: {name} is {line[name]} in the CSV, {values[i]!r} in the file")
    if lhs:
        for name, form in study["vary"].items():
            if "uniform" not in form:
                continue
            low, high = form["uniform"]
            strata = sorted(int((v - low) / (high - low) * lhs) for v in runs[name])
            if strata != list(range(lhs)):
                fail(f"{name}: the runs do not fill each of the {lhs} strata once")
    print(f"check_results: {path}: {n} runs, {checked} quantities equal to their series'")


main()
