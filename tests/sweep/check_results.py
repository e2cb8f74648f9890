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


def changes_of(study, values):
    """The times the run's inputs change: each step's time, a ramp's start and end."""
    times = []
    for signal in study.get("inputs", {}).values():
        for name, value in values.items():
            signal = signal.replace("${" + name + "}", repr(float(value)))
        fields = signal.split(":")
        if fields[0] == "step":
            times.append(float(fields[1]))
        elif fields[0] == "ramp":
            times += [float(fields[1]), float(fields[2])]
    return sorted(set(times))


def responses(y, t, changes):
    """(start, from, to, rows) of each response: the rows from one change
    inside the run (or the start) up to the next (or the end), the value
    before the change and at the last row; steps of 0 or under a millionth
    of the largest are none."""
    inside = [c for c in changes if t[0] < c < t[-1]]
    out = []
    k = 0
    for start, end in zip([t[0]] + inside, inside + [math.inf]):
        rows = []
        while k < len(t) and t[k] < end:
            rows.append(k)
            k += 1
        if rows:
            out.append((start, y[max(rows[0] - 1, 0)], y[rows[-1]], rows))
    largest = max((abs(b - a) for _, a, b, _ in out if math.isfinite(b - a)), default=0.0)
    return [r for r in out if math.isfinite(r[2] - r[1]) and r[2] != r[1] and abs(r[2] - r[1]) >= 1e-6 * largest]


def quantities(study, y, t, changes):
    """The quantities of one output y(t), as the sweep's README defines them."""
    out = {}
    finite = y[np.isfinite(y)]
    out["final"] = y[-1]
    out["min"] = finite.min() if finite.size else math.nan
    out["max"] = finite.max() if finite.size else math.nan
    band = 0.02
    for k in study.get("keep", []):
        if k.startswith("settling:"):
            band = float(k.split(":", 1)[1])
    overshoots, settlings = [], []
    for start, a, b, rows in responses(y, t, changes):
        step = b - a
        part = y[rows]
        beyond = (part - b) if step > 0 else (b - part)
        overshoots.append(max(0.0, np.nanmax(np.where(np.isfinite(part), beyond, 0.0))) / abs(step) * 100.0)
        outside = [k for k in rows if not abs(y[k] - b) <= band * abs(step)]
        settled = min(outside[-1] + 1, rows[-1]) if outside else rows[0]
        settlings.append(t[settled] - start)
    out["overshoot"] = max(overshoots) if overshoots else math.nan
    out["settling"] = max(settlings) if settlings else math.nan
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
                changes = changes_of(study, {name: runs[name][i] for name in study.get("vary", {})})
                for name in runs:
                    if "." not in name:
                        continue
                    output, quantity = name.split(".")
                    y = r[:, columns.index(output)]
                    want = quantities(study, y, r[:, 0], changes)[quantity]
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
