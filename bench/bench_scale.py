"""Training that outgrows one machine: memory, one fit path, cores, a shared machine.

Each case runs in a child process of its own, so that its peak resident memory (ru_maxrss of
the child) is its own. Figures are printed as a Markdown table; `--results bench/RESULTS.md`
replaces the section "Training at scale" there.

Cases (the issue's goals in brackets):
- memory: Model.fit of a 1000-unit echo-state model on --steps steps (2,000,000 by default)
  against the same fit on 50,000 steps: peak RSS [< 400 MB] and time per step [within 10 %];
  a 500-unit fit on --long-steps steps (10,000,000 by default) [completes].
- one path: ESNRegressor.fit on one series (10,000 x 3, 500 units) against Model.fit on the
  same rows [within 1.1x], both with the model built in the timed call (as a user of either
  has to) and Model.fit alone (a model built beforehand). Best of 5.
- cores: ilvar._ext.fit_series on 200 series x 5,000 steps x 500 units with n_threads=1 and
  n_threads=2 [2 at least 1.8x faster].
- peers: the same job with ESNRegressor(n_jobs=2) and with ReservoirPy's ESN fitted with
  workers=2 (its parallel multi-sequence training, joblib worker processes) [at least 4x
  faster, at most a quarter of its peak memory]. Memory here is the summed resident memory
  of the process and all its children, sampled every 10 ms: the peak, and its growth over
  what the process held just before the fit (data, imports and model included).
- shared machine: Model.fit of 2000 units (washout 100) on 20,000 x 1 steps, quiet and with one
  busy process on the machine [within 1.5x of quiet].

Run: make bench-scale (or .venv/bin/python bench/bench_scale.py [--quick] [--only CASE ...]
[--results FILE]); the peers case needs requirements-peers.txt.
"""

import argparse
import json
import multiprocessing
import os
import re
import resource
import subprocess
import sys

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
    times = {"seconds": [], "model_seconds": [], "built_model_seconds": []}
    for _ in range(5):
        start = time.perf_counter()
        model = echo_model(case["units"])
        built = time.perf_counter()
        model.fit(x, y, washout_len=100)
        end = time.perf_counter()
        times["model_seconds"].append(end - built)
        times["built_model_seconds"].append(end - start)
        start = time.perf_counter()
        ESNRegressor(n_neurons=case["units"], sparsity=0.01, washout=100).fit(x, y)
        times["seconds"].append(time.perf_counter() - start)
    print(json.dumps({key: min(value) for key, value in times.items()}))
    sys.exit(0)
elif kind == "series_fit":
    inputs = [rng.uniform(-1, 1, (case["steps"], 1)) for _ in range(case["series"])]
    targets = [rng.uniform(-1, 1, (case["steps"], 1)) for _ in range(case["series"])]
    model = echo_model(case["units"])
    start = time.perf_counter()
    _ext.fit_series(model, inputs, targets, 100, n_threads=case["threads"])
    seconds = time.perf_counter() - start
elif kind == "peer_series_fit":
    # One job, two libraries: the same series, reservoir size, density, leak, spectral radius
    # and penalty; each library draws its own random weights.
    import threading
    import psutil
    inputs = [rng.uniform(-1, 1, (case["steps"], 1)) for _ in range(case["series"])]
    targets = [rng.uniform(-1, 1, (case["steps"], 1)) for _ in range(case["series"])]
    me = psutil.Process()
    def tree_rss():
        total = 0
        for process in [me] + me.children(recursive=True):
            try:
                total += process.memory_info().rss
            except psutil.Error:
                pass
        return total
    peak = [0]
    done = threading.Event()
    def sample():
        while not done.wait(0.01):
            peak[0] = max(peak[0], tree_rss())
    sampler = threading.Thread(target=sample, daemon=True)
    if case["library"] == "ilvar":
        from ilvar.estimators import ESNRegressor
        estimator = ESNRegressor(n_neurons=case["units"], sparsity=0.01, spectral_radius=0.9, leak_rate=0.3,
                                 input_scaling=1.0, reservoir_bias=False, alpha=1e-6, washout=100,
                                 standardize=False, n_jobs=2)
        before = peak[0] = tree_rss()
        sampler.start()
        start = time.perf_counter()
        estimator.fit(inputs, targets)
    else:
        from reservoirpy import ESN
        from reservoirpy.nodes import Reservoir, Ridge
        esn = ESN(reservoir=Reservoir(case["units"], lr=0.3, sr=0.9, input_scaling=1.0, input_connectivity=1.0,
                                      rc_connectivity=0.01, bias=0.0, seed=1),
                  readout=Ridge(ridge=1e-6, fit_bias=True))
        before = peak[0] = tree_rss()
        sampler.start()
        start = time.perf_counter()
        esn.fit(inputs, targets, warmup=100, workers=2)
    seconds = time.perf_counter() - start
    done.set()
    sampler.join()
    print(json.dumps({"seconds": seconds, "tree_peak_mb": max(peak[0], tree_rss()) / 2**20,
                      "growth_mb": (max(peak[0], tree_rss()) - before) / 2**20}))
    sys.exit(0)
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
    parser.add_argument("--only", nargs="+", choices=CASES, default=CASES, help="the cases to run")
    args = parser.parse_args()
    if args.quick:
        args.steps, args.long_steps = 200_000, 400_000
    rows = []
    if "memory" in args.only:
        rows += memory_rows(args)
    if "path" in args.only:
        rows += path_rows()
    series = 40 if args.quick else 200
    if "cores" in args.only:
        rows += cores_rows(series)
    if "peers" in args.only:
        rows += peer_rows(series)
    if "shared" in args.only:
        rows += shared_rows()
    write_table(rows, args)
    return 0


CASES = ["memory", "path", "cores", "peers", "shared"]


def memory_rows(args: argparse.Namespace) -> list:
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
    return rows


def path_rows() -> list:
    path = run_case({"kind": "estimator_fit", "units": 500, "steps": 10_000})
    return [("ESNRegressor.fit vs build + Model.fit (vs Model.fit alone), 10,000 x 3, 500 units",
             f"{path['seconds']:.3f} s vs {path['built_model_seconds']:.3f} s ({path['model_seconds']:.3f} s)",
             f"{path['seconds'] / path['built_model_seconds']:.2f}x [<= 1.1x] "
             f"({path['seconds'] / path['model_seconds']:.2f}x)")]


def cores_rows(series: int) -> list:
    one = run_case({"kind": "series_fit", "units": 500, "steps": 5000, "series": series, "threads": 1})
    two = run_case({"kind": "series_fit", "units": 500, "steps": 5000, "series": series, "threads": 2})
    return [(f"_ext.fit_series {series} x 5,000 x 500 units, n_threads 1 / 2",
             f"{one['seconds']:.2f} s / {two['seconds']:.2f} s",
             f"{one['seconds'] / two['seconds']:.2f}x [>= 1.8x]")]


def peer_rows(series: int) -> list:
    job = {"kind": "peer_series_fit", "units": 500, "steps": 5000, "series": series}
    ours = run_case({**job, "library": "ilvar"})
    theirs = run_case({**job, "library": "reservoirpy"})
    return [(f"{series} x 5,000 x 500 units on 2 workers: ESNRegressor(n_jobs=2) / ReservoirPy ESN(workers=2)",
             f"{ours['seconds']:.2f} s, peak {ours['tree_peak_mb']:.0f} MB (+{ours['growth_mb']:.0f} MB in the fit) / "
             f"{theirs['seconds']:.2f} s, peak {theirs['tree_peak_mb']:.0f} MB (+{theirs['growth_mb']:.0f} MB)",
             f"{theirs['seconds'] / ours['seconds']:.1f}x faster [>= 4x]; "
             f"{ours['tree_peak_mb'] / theirs['tree_peak_mb']:.2f} of its peak, "
             f"{ours['growth_mb'] / theirs['growth_mb']:.2f} of its growth [<= 0.25]")]


def shared_rows() -> list:
    shared = {"kind": "model_fit", "units": 2000, "steps": 20_000, "inputs": 1, "sparsity": 0.1}
    quiet = run_case(shared)
    competitor = multiprocessing.Process(target=busy, daemon=True)
    competitor.start()
    try:
        loaded = run_case(shared)
    finally:
        competitor.terminate()
        competitor.join()
    return [("Model.fit 2000 units, 20,000 x 1, quiet / one busy process",
             f"{quiet['seconds']:.2f} s / {loaded['seconds']:.2f} s",
             f"{loaded['seconds'] / quiet['seconds']:.2f}x [<= 1.5x]")]


def write_table(rows: list, args: argparse.Namespace) -> None:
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


if __name__ == "__main__":
    sys.exit(main())
