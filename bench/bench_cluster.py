"""The cluster fit against the local one: the same job (200 series x 5,000 steps x 500
units by default) fitted by ilvar.distributed.fit on a 2-worker LocalCluster (process
workers, one thread each) and by _ext.fit_series(..., n_threads=2) on this process. Goal:
the cluster within 1.3x of the local time, the same weights to rounding (other grouping).

Also measures fit_chunks (one Lorenz-63 series in chunks, warmed up on the previous chunk's
tail) against the exact fit: relative weight difference and one-step NRMSE.

    python bench/bench_cluster.py [--small] [--results bench/RESULTS.md]
"""

from __future__ import annotations

import argparse
import os
import re
import time
from pathlib import Path

import numpy as np


def _load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f}, {five:.2f}, {fifteen:.2f}"


def _series(count: int, steps: int, seed: int = 0) -> list[tuple[np.ndarray, np.ndarray]]:
    rng = np.random.default_rng(seed)
    pairs = []
    for _ in range(count):
        walk = np.cumsum(rng.normal(size=steps + 1)) * 0.02
        series = np.sin(walk)[:, None]
        pairs.append((np.asfortranarray(series[:-1]), series[1:, 0].copy()))
    return pairs


def bench_fit(count: int, steps: int, units: int, partitions: int, repeats: int) -> list[str]:
    import dask.bag
    from distributed import Client, LocalCluster

    import ilvar.distributed
    from ilvar import _ext
    from ilvar.estimators import ESNRegressor

    def estimator() -> ESNRegressor:
        # alpha pinned: the text below explains the weights' distance at this penalty (the
        # default, chosen for forecasting, is smaller and magnifies rounding further).
        return ESNRegressor(n_neurons=units, washout=100, seed=1, standardize=False, alpha=1e-6)

    pairs = _series(count, steps)
    inputs = [X for X, _ in pairs]
    targets = [y[:, None] for _, y in pairs]
    local_times = []
    for _ in range(repeats):
        model = estimator()._new_model()
        start = time.perf_counter()
        _ext.fit_series(model, inputs, targets, 100, n_threads=2)
        local_times.append(time.perf_counter() - start)
    local_weights = model.getReadout().getWeights()
    load_local = _load()

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        start = time.perf_counter()
        bag = dask.bag.from_sequence(pairs, npartitions=partitions).persist()
        client.wait_for_workers(2)
        from distributed import wait
        wait(bag)
        scatter_time = time.perf_counter() - start
        cluster_times = []
        for _ in range(repeats):
            start = time.perf_counter()
            fitted = ilvar.distributed.fit(estimator(), bag, client=client, progress=False)
            cluster_times.append(time.perf_counter() - start)
    load_cluster = _load()
    # The estimator's own fit of the same series on 2 threads: the model timed above.
    local_estimator = estimator().set_params(n_jobs=2).fit(inputs, [y for _, y in pairs])
    assert np.array_equal(local_estimator.model_.getReadout().getWeights(), local_weights)
    held_out = _series(1, steps, seed=1)[0]
    spread = float(np.std(held_out[1]))
    prediction_gap = float(np.abs(fitted.predict(held_out[0])
                                  - local_estimator.predict(held_out[0])).max()) / spread
    weights = fitted.model_.getReadout().getWeights()
    relative = np.linalg.norm(weights - local_weights) / np.linalg.norm(local_weights)
    local, remote = min(local_times), min(cluster_times)
    return [
        f"Job: {count} series x {steps} steps x {units} units (ESN, ridge alpha 1e-6, washout 100), "
        f"{partitions} partitions; best of {repeats}.",
        "",
        "| fit | time (s) | load average (1, 5, 15 min) |",
        "|---|---|---|",
        f"| local `_ext.fit_series(..., n_threads=2)` | {local:.2f} | {load_local} |",
        f"| `ilvar.distributed.fit`, 2-worker LocalCluster | {remote:.2f} | {load_cluster} |",
        "",
        f"Cluster / local: {remote / local:.2f} (goal: at most 1.3). Moving the data into the "
        f"workers first (bag persisted): {scatter_time:.2f} s, not counted."
        + (" The machine was shared (load average above 1): both times are slowed by other "
           "work, and their ratio is only indicative." if os.getloadavg()[0] > 1 else ""),
        f"Weights: relative difference (Frobenius) {relative:.1e}, largest absolute "
        f"{np.abs(weights - local_weights).max():.1e}: the local fit sums each series' row "
        "blocks, then adds the series' sums in order; the cluster does so within each "
        "partition, then adds the partitions' sums in a tree; bit for bit equal with one "
        "partition. The sums are the same sums added in "
        "another order (relative differences of a few 1e-15 in the tests); alpha = 1e-6 leaves "
        "the Gram matrix of 500 units badly conditioned, which magnifies that in the weights. "
        "Predictions on a held-out series differ by at most "
        f"{prediction_gap:.1e} of the targets' standard deviation.",
    ]


def bench_chunks(steps: int, chunks: int, units: int, warmups: list[int]) -> list[str]:
    from dask import delayed
    from distributed import Client, LocalCluster

    import ilvar.distributed
    from ilvar import datasets, metrics
    from ilvar.estimators import ESNRegressor

    test = 5000
    data = datasets.lorenz63(steps + test + 1)[:, :1]
    X, y = data[:steps], data[1:steps + 1, 0]
    X_test, y_test = data[steps:-1], data[steps + 1:, 0]

    def estimator() -> ESNRegressor:
        # alpha pinned: the text below explains the weights' distance at this penalty (the
        # default, chosen for forecasting, is smaller and magnifies rounding further).
        return ESNRegressor(n_neurons=units, washout=100, seed=1, standardize=False, alpha=1e-6)

    def nrmse(fitted: ESNRegressor) -> float:
        # The test segment continues the training series: predicted from reset reservoirs,
        # its first 100 steps are left out.
        predicted = fitted.predict(np.vstack([X, X_test]))[steps:]
        return float(metrics.nrmse(y_test[100:], predicted[100:]))

    exact = estimator().fit(X, y)
    exact_weights = exact.model_.getReadout().getWeights()
    size = steps // chunks
    rows = [f"| exact fit | 0 | {nrmse(exact):.3e} |"]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        pieces = [delayed(tuple)((X[i:i + size], y[i:i + size])) for i in range(0, steps, size)]
        for warmup in warmups:
            fitted = ilvar.distributed.fit_chunks(estimator(), pieces, warmup=warmup,
                                                  client=client, progress=False)
            weights = fitted.model_.getReadout().getWeights()
            relative = np.linalg.norm(weights - exact_weights) / np.linalg.norm(exact_weights)
            rows.append(f"| {warmup} | {relative:.1e} | {nrmse(fitted):.3e} |")
    return [
        f"Lorenz-63 `x`, one-step prediction: {steps} training steps in {chunks} chunks, "
        f"`ESNRegressor(n_neurons={units}, washout=100)`, NRMSE on the next {test} steps.",
        "",
        "| warmup | relative weight difference | one-step NRMSE |",
        "|---|---|---|",
        *rows,
    ]


def _replace_section(path: Path, name: str, title: str, lines: list[str]) -> None:
    begin, end = f"<!-- {name} -->", f"<!-- /{name} -->"
    block = "\n".join([begin, *lines, end])
    text = path.read_text() if path.exists() else ""
    if begin in text:
        text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: block, text,
                      flags=re.DOTALL)
    else:
        text = text.rstrip("\n") + f"\n\n## {title} (`make bench-cluster`)\n\n{block}\n"
    path.write_text(text)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="20 series x 1,000 steps x 100 units")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--results", type=Path, help="write the sections into this markdown file")
    arguments = parser.parse_args()
    if arguments.small:
        fit_lines = bench_fit(20, 1000, 100, 4, arguments.repeats)
        chunk_lines = bench_chunks(4000, 4, 50, [0, 20, 100])
    else:
        fit_lines = bench_fit(200, 5000, 500, 20, arguments.repeats)
        chunk_lines = bench_chunks(20000, 10, 200, [0, 10, 50, 200, 1000])
    print("\n".join(fit_lines + [""] + chunk_lines))
    if arguments.results:
        _replace_section(arguments.results, "bench-cluster", "Cluster fit", fit_lines)
        _replace_section(arguments.results, "bench-cluster-chunks", "One long series in chunks",
                         chunk_lines)


if __name__ == "__main__":
    main()
