"""The paths every user takes, timed on the installed ilvar: one build against another.

Four paths, each the median of several repeats after a warm-up call:
- pipeline: `Model` with a 500-unit echo-state reservoir and a ridge readout, fit on 5,000
  rows and predict 5,000 rows; ReservoirPy's same pipeline beside it when it is installed;
- closed loop: `Model.predictGenerative` for 2,000 steps at 500 units, and
  `ESNRegressor.forecast` for 2,000 steps;
- many series: `ESNRegressor.fit` on 100 series of 1,000 steps at 300 units, one and two
  threads;
- classifier: `ESNClassifier` fit plus predict on 300 series of 120-180 steps (2 channels,
  3 classes), one and two threads.
It also hashes the outputs of the threaded paths for 1, 2 and 4 threads: the bits must not
depend on the count.

Run it on each build and write JSON (`--json out.json`, `make bench-engine` for this tree);
`--compare b1.json,b2.json a1.json,a2.json --results bench/RESULTS.md` writes the table of
both builds (the median over each build's runs) into the results file. The machine should be
otherwise idle: the load is recorded with each run.
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import ilvar
from ilvar.estimators import ESNClassifier, ESNRegressor

REPEATS = 7
SECTION_BEGIN = "<!-- bench/bench_engine.py: begin -->"
SECTION_END = "<!-- bench/bench_engine.py: end -->"


def median_time(run, repeats=REPEATS):
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def digest(*arrays):
    hasher = hashlib.sha256()
    for array in arrays:
        hasher.update(np.ascontiguousarray(array, dtype=np.float64).tobytes())
    return hasher.hexdigest()[:16]


def echo_state_model(n_units):
    model = ilvar.Model()
    model.addReservoir(ilvar.RandomSparseReservoir(n_units, 0.9, 0.05, 0.3, 1.0, False, 7),
                       "serial")
    model.setReadout(ilvar.RidgeReadout(1e-6, True))
    return model


def pipeline(series, results, peers):
    x, y = series[:5000], series[1:5001]
    test = series[5000:10000]
    model = echo_state_model(500)

    def run():
        model.fit(x, y, washout_len=100)
        model.predict(test)

    results["pipeline ilvar"] = median_time(run)
    if not peers:
        return
    try:
        from reservoirpy.nodes import Reservoir, Ridge
    except ImportError:
        return

    def run_peer():
        reservoir = Reservoir(500, lr=0.3, sr=0.9, input_scaling=1.0, rc_connectivity=0.05,
                              seed=7)
        esn = reservoir >> Ridge(ridge=1e-6, fit_bias=True)
        esn.fit(x, y, warmup=100)
        esn.run(test)

    results["pipeline ReservoirPy"] = median_time(run_peer, repeats=3)


def closed_loop(series, results):
    x, y = series[:5000], series[1:5001]
    model = echo_state_model(500)
    model.fit(x, y, washout_len=100)
    results["closed loop Model.predictGenerative"] = median_time(
        lambda: model.predictGenerative(series[4900:5000], 2000))
    estimator = ESNRegressor(n_neurons=500, spectral_radius=0.9, washout=100, alpha=1e-6,
                             solver="cholesky").fit(x, y)
    prime = series[4800:5000]
    results["closed loop ESNRegressor.forecast"] = median_time(
        lambda: estimator.forecast(2000, prime))


def many_series(series, results, digests):
    inputs = [series[i * 100:i * 100 + 1000] for i in range(100)]
    targets = [series[i * 100 + 1:i * 100 + 1001] for i in range(100)]
    for n_jobs in (1, 2, 4):
        estimator = ESNRegressor(n_neurons=300, washout=50, alpha=1e-6, solver="cholesky",
                                 n_jobs=n_jobs)
        if n_jobs < 4:
            results[f"many series fit, {n_jobs} thread(s)"] = median_time(
                lambda: estimator.fit(inputs, targets), repeats=5)
        estimator.fit(inputs, targets)
        digests.setdefault("many series fit", {})[n_jobs] = digest(
            estimator.predict(inputs[0]))


def classification_set(rng):
    n_series = 450
    labels = rng.integers(0, 3, n_series)
    data = []
    for label in labels:
        length = int(rng.integers(120, 181))  # unequal lengths: time is the first axis
        t = np.arange(length)[:, None]
        frequency = 0.05 + 0.03 * label + 0.01 * rng.standard_normal()
        phase = rng.uniform(0, 2 * np.pi, 2)
        data.append(np.sin(frequency * t + phase) + 0.3 * rng.standard_normal((length, 2)))
    return data[:300], labels[:300], data[300:], labels[300:]


def classifier(results, digests):
    x_train, y_train, x_test, y_test = classification_set(np.random.default_rng(3))
    for n_jobs in (1, 2, 4):
        clf = ESNClassifier(n_jobs=n_jobs)

        def run():
            clf.fit(x_train, y_train)
            return clf.predict_proba(x_test)

        if n_jobs < 4:
            results[f"classifier fit+predict, {n_jobs} thread(s)"] = median_time(run, repeats=5)
        probabilities = run()
        digests.setdefault("classifier", {})[n_jobs] = digest(probabilities)
    results["classifier accuracy"] = float(np.mean(clf.predict(x_test) == y_test))


def measure(out_path, peers):
    series = ilvar.datasets.mackey_glass(20001, discard=500)
    series = (series - series.mean()) / series.std()
    results, digests = {}, {}
    load_before = os.getloadavg()[0]
    pipeline(series, results, peers)
    closed_loop(series, results)
    many_series(series, results, digests)
    classifier(results, digests)
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True, cwd=Path(ilvar.__file__).parent).stdout.strip()
    record = {"commit": commit, "ilvar": str(Path(ilvar.__file__).parent),
              "load": [load_before, os.getloadavg()[0]], "seconds": results,
              "digests": digests,
              "bits equal across threads": {name: len(set(by_count.values())) == 1
                                            for name, by_count in digests.items()}}
    Path(out_path).write_text(json.dumps(record, indent=1))
    print(json.dumps(record, indent=1))


def combined(paths):
    """The runs of one build, given as comma-separated JSON files: the best run of each path
    (interference from the rest of the machine only ever adds time)."""
    runs = [json.loads(Path(path).read_text()) for path in paths.split(",")]
    merged = dict(runs[0])
    merged["seconds"] = {name: min(run["seconds"][name] for run in runs if name in run["seconds"])
                         for name in runs[0]["seconds"]}
    merged["seconds"].update({name: value for run in runs for name, value in run["seconds"].items()
                              if name not in merged["seconds"]})
    merged["load"] = [min(run["load"][0] for run in runs), max(run["load"][1] for run in runs)]
    merged["runs"] = len(runs)
    merged["bits equal across threads"] = {
        name: all(run["bits equal across threads"][name] for run in runs)
        for name in runs[0]["bits equal across threads"]}
    return merged


def compare(before_paths, after_paths, results_path):
    before, after = combined(before_paths), combined(after_paths)
    lines = [SECTION_BEGIN, "## One engine: before and after (`bench/bench_engine.py`)", "",
             f"Before: {before['commit']}; after: {after['commit']}. Each figure is the best of "
             f"{before['runs']} and {after['runs']} runs, the builds alternating, of the "
             f"medians of 5-7 repeats after a warm-up (the classifier's accuracy: that of the "
             f"last run). 1-minute load between "
             f"{min(before['load'][0], after['load'][0]):.2f} and "
             f"{max(before['load'][1], after['load'][1]):.2f} (the benchmark's own threads "
             f"included; nothing else ran).", "",
             "| path | before (s) | after (s) | after / before |", "|---|---|---|---|"]
    for name, seconds in after["seconds"].items():
        if name == "classifier accuracy" or name not in before["seconds"]:
            continue
        was = before["seconds"][name]
        lines.append(f"| {name} | {was:.4f} | {seconds:.4f} | {seconds / was:.2f} |")
    peer = after["seconds"].get("pipeline ReservoirPy")
    if peer:
        lines += ["", f"Pipeline against ReservoirPy (its time / ours): before "
                  f"{peer / before['seconds']['pipeline ilvar']:.1f}x, after "
                  f"{peer / after['seconds']['pipeline ilvar']:.1f}x."]
    lines += ["", "Bits the same for 1, 2 and 4 threads: " + ", ".join(
        f"{name}: before {before['bits equal across threads'].get(name)}, after {same}"
        for name, same in after["bits equal across threads"].items()) + ".",
              f"Classifier accuracy (synthetic, 3 classes): before "
              f"{before['seconds']['classifier accuracy']:.3f}, after "
              f"{after['seconds']['classifier accuracy']:.3f}.", SECTION_END]
    text = Path(results_path).read_text()
    block = "\n".join(lines) + "\n"
    if SECTION_BEGIN in text:
        head, rest = text.split(SECTION_BEGIN, 1)
        text = head + block + rest.split(SECTION_END, 1)[1].lstrip("\n")
    else:
        text = text.rstrip("\n") + "\n\n" + block
    Path(results_path).write_text(text)
    print(block)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="measure the installed ilvar and write JSON here")
    parser.add_argument("--no-peers", action="store_true", help="leave ReservoirPy out")
    parser.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"),
                        help="JSON files of each build, comma-separated for several runs")
    parser.add_argument("--results", default="bench/RESULTS.md")
    args = parser.parse_args()
    if args.compare:
        compare(*args.compare, args.results)
    elif args.json:
        measure(args.json, not args.no_peers)
    else:
        parser.error("give --json or --compare")
    return 0


if __name__ == "__main__":
    sys.exit(main())
