"""Fitting an estimator on many series against one Model.fit on the same rows.

ESNRegressor.fit on 10 series of 1,000 steps (300 units, washout 100 per series) runs each
series from reset reservoirs in C++ (ilvar._ext) and fits the readout once; the reference
is one Model.fit on the 10,000 rows concatenated (washout 100). The estimator's time
includes its validation and building its reservoir; the model is built outside the timed
call. The two are timed alternately, so that load on the machine hits both alike, and the
ratio of medians is reported. The bound is 1.3.

Run: make bench-estimators (or .venv/bin/python bench/bench_estimators.py [repeats]).
"""

import statistics
import sys
import time

import numpy as np

import ilvar
from ilvar.estimators import ESNRegressor

N_SERIES, N_STEPS, N_NEURONS, WASHOUT = 10, 1000, 300, 100
BOUND = 1.3


def main(repeats: int) -> int:
    series = ilvar.datasets.mackey_glass(N_SERIES * N_STEPS + 1, discard=500)
    inputs = [series[i * N_STEPS:(i + 1) * N_STEPS] for i in range(N_SERIES)]
    targets = [series[i * N_STEPS + 1:(i + 1) * N_STEPS + 1] for i in range(N_SERIES)]
    concatenated_x, concatenated_y = np.vstack(inputs), np.vstack(targets)

    estimator = ESNRegressor(n_neurons=N_NEURONS, washout=WASHOUT)
    model = ilvar.Model()
    model.addReservoir(ilvar.RandomSparseReservoir(N_NEURONS, 0.9, 0.05, 0.3, 1.0, False, 42),
                       "serial")
    model.setReadout(ilvar.RidgeReadout(1e-6, True))

    def time_estimator() -> float:
        start = time.perf_counter()
        estimator.fit(inputs, targets)
        return time.perf_counter() - start

    def time_model() -> float:
        start = time.perf_counter()
        model.fit(concatenated_x, concatenated_y, washout_len=WASHOUT)
        return time.perf_counter() - start

    time_estimator(), time_model()  # warm-up: first-touch of memory, numpy import paths
    estimator_times, model_times = [], []
    for _ in range(repeats):
        estimator_times.append(time_estimator())
        model_times.append(time_model())
    estimator_median = statistics.median(estimator_times)
    model_median = statistics.median(model_times)
    ratio = estimator_median / model_median
    print(f"{N_SERIES} series x {N_STEPS} steps, {N_NEURONS} units, {repeats} alternating runs")
    print(f"  ESNRegressor.fit (10 series):        median {estimator_median * 1e3:8.2f} ms")
    print(f"  Model.fit (10,000 rows concatenated): median {model_median * 1e3:8.2f} ms")
    print(f"  ratio {ratio:.3f} (bound {BOUND})  {'ok' if ratio <= BOUND else 'ABOVE BOUND'}")
    return 0 if ratio <= BOUND else 1


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 15))
