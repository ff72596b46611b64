"""Training that outgrows one machine (issue 24): memory, one fit path, cores, a shared machine.

Each case runs in a child process of its own, so that its peak resident memory (ru_maxrss of
the child) is its own. Figures are printed as a Markdown table; `--results bench/RESULTS.md`
replaces the section "Training at scale" there.

Cases (the issue's goals in brackets):
- memory: Model.fit of a 1000-unit echo-state model on --steps steps (2,000,000 by default)
  against the same fit on 50,000 steps: peak RSS [< 400 MB] and time per step [within 10 %];
  a 500-unit fit on --long-steps steps (10,000,000 by default) [completes].
- one path: ESNRegressor.fit on one series (10,000 x 3, 500 units) against Model.fit on the
  same rows with a model built beforehand [within 1.1x]. The estimator builds its reservoir
  in the timed call (that is the estimator's own business).
- cores: ilvar._ext.fit_series on 200 series x 5,000 steps x 500 units with n_threads=1 and
  n_threads=2 [2 at least 1.8x faster].
- shared machine: Model.fit of 2000 units (washout 100) on 20,000 x 1 steps, quiet and with one
  busy process on the machine [within 1.5x of quiet].

Run: make bench-scale (or .venv/bin/python bench/bench_scale.py [--quick] [--results FILE]).
"""

import argparse
import json
import multiprocessing
import os
import re
import resource
import subprocess
import sys
import time

CHILD = r"""
import json, sys, time
import numpy as np
import ilvar
from ilvar import _ext
case = json.loads(sys.argv[1])

def echo_model(units, seed=1):
    model = ilvar.Model()
    model.addReservoir(ilvar.RandomSparseReservoir(units, 0.9, case.get("sparsity", 0.01), 0.3, 1.0,
                                                   True, seed), "serial")
    model.setReadout(ilvar.RidgeReadout(1e-6, True))
    return model

rng = np.random.default_rng(0)
kind = case["kind"]
if kind == "model_fit":
    x = rng.uniform(-1, 1, (case["steps"], case["inputs"]))
    y = rng.uniform(-1, 1, (case["steps"], 1))
    model = echo_model(case["units"])
    start = time.perf_counter()
    model.fit(x, y, washout_len=case.get("washout", 100))
    seconds = time.perf_counter() - start
elif kind == "estimator_fit":
    from ilvar.estimators import ESNRegressor
    x = rng.uniform(-1, 1, (case["steps"], 3))
    y = rng.uniform(-1, 1, (case["steps"], 1))
    model = echo_model(case["units"])
    start = time.perf_counter()
    model.fit(x, y, washout_len=100)
    model_seconds = time.perf_counter() - start
    start = time.perf_counter()
    ESNRegressor(n_neurons=case["units"], sparsity=0.01, washout=100).fit(x, y)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "model_seconds": model_seconds}))
    sys.exit(0)
elif kind == "series_fit":
    inputs = [rng.uniform(-1, 1, (case["steps"], 1)) for _ in range(case["series"])]
    targets = [rng.uniform(-1, 1, (case["steps"], 1)) for _ in range(case["series"])]
    model = echo_model(case["units"])
    start = time.perf_counter()
    _ext.fit_series(model, inputs, targets, 100, n_threads=case["threads"])
    seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds}))
"""


def run_case(case: dict) -> dict:
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    output = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], check=True, capture_output=True,
                            text=True).stdout
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    result = json.loads(output.strip().splitlines()[-1])
    # ru_maxrss of the children is the largest of any child so far: cases run from the
    # smallest footprint up, or the figure is marked as a bound.
    result["peak_mb"] = peak / 1024 if peak > before else None
    return result


def busy() -> None:
    while True:
        pass


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes (a smoke run)")
    parser.add_argument("--steps", type=int, default=2_000_000)
    parser.add_argument("--long-steps", type=int, default=10_000_000)
    parser.add_argument("--results", help="RESULTS.md whose 'Training at scale' section is replaced")
    args = parser.parse_args()
    if args.quick:
        args.steps, args.long_steps = 200_000, 400_000
    rows = []

    baseline = run_case({"kind": "model_fit", "units": 1000, "steps": 50_000, "inputs": 1})
    large = run_case({"kind": "model_fit", "units": 1000, "steps": args.steps, "inputs": 1})
    per_step = large["seconds"] / args.steps / (baseline["seconds"] / 50_000)
    rows.append(("Model.fit 1000 units, 50,000 steps", f"{baseline['seconds']:.2f} s", "reference"))
    rows.append((f"Model.fit 1000 units, {args.steps:,} steps",
                 f"{large['seconds']:.1f} s, peak RSS {large['peak_mb']:.0f} MB"
                 if large["peak_mb"] else f"{large['seconds']:.1f} s",
                 f"per step {per_step:.2f}x the 50,000-step fit [<= 1.10x]; RSS [< 400 MB]"))
    longest = run_case({"kind": "model_fit", "units": 500, "steps": args.long_steps, "inputs": 1})
    rows.append((f"Model.fit 500 units, {args.long_steps:,} steps", f"{longest['seconds']:.1f} s",
                 f"peak RSS {longest['peak_mb']:.0f} MB" if longest["peak_mb"] else "completes"))

    path = run_case({"kind": "estimator_fit", "units": 500, "steps": 10_000})
    rows.append(("ESNRegressor.fit vs Model.fit, 10,000 x 3, 500 units",
                 f"{path['seconds']:.3f} s vs {path['model_seconds']:.3f} s",
                 f"{path['seconds'] / path['model_seconds']:.2f}x [<= 1.1x]"))

    series = 40 if args.quick else 200
    one = run_case({"kind": "series_fit", "units": 500, "steps": 5000, "series": series, "threads": 1})
    two = run_case({"kind": "series_fit", "units": 500, "steps": 5000, "series": series, "threads": 2})
    rows.append((f"_ext.fit_series {series} x 5,000 x 500 units, n_threads 1 / 2",
                 f"{one['seconds']:.2f} s / {two['seconds']:.2f} s",
                 f"{one['seconds'] / two['seconds']:.2f}x [>= 1.8x]"))

    shared = {"kind": "model_fit", "units": 2000, "steps": 20_000, "inputs": 1, "sparsity": 0.1}
    quiet = run_case(shared)
    competitor = multiprocessing.Process(target=busy, daemon=True)
    competitor.start()
    try:
        loaded = run_case(shared)
    finally:
        competitor.terminate()
        competitor.join()
    rows.append(("Model.fit 2000 units, 20,000 x 1, quiet / one busy process",
                 f"{quiet['seconds']:.2f} s / {loaded['seconds']:.2f} s",
                 f"{loaded['seconds'] / quiet['seconds']:.2f}x [<= 1.5x]"))

    table = ["| case | measured | against the goal |", "|---|---|---|"]
    table += [f"| {a} | {b} | {c} |" for a, b, c in rows]
    text = "\n".join(table)
    print(text)
    if args.results:
        with open(args.results) as f:
            document = f.read()
        section = ("## Training at scale\n\n`make bench-scale` (bench/bench_scale.py), "
                   f"{os.cpu_count()} cores{', --quick' if args.quick else ''}.\n\n" + text + "\n")
        if "## Training at scale" in document:
            document = re.sub(r"## Training at scale\n.*?(?=\n## |\Z)", section, document, flags=re.S)
        else:
            document = document.rstrip("\n") + "\n\n" + section
        with open(args.results, "w") as f:
            f.write(document)
    return 0


if __name__ == "__main__":
    sys.exit(main())
