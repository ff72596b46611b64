"""Tune an echo-state network with ilvar.tuning, then compare it with the untuned defaults.

    python examples/tune_esn.py                      # Mackey-Glass, one-step NRMSE
    python examples/tune_esn.py --task lorenz63      # Lorenz-63, valid prediction time
    python examples/tune_esn.py --scheduler tcp://host:8786   # the same search on a cluster

By default the trials run on a local Dask cluster of one single-threaded worker process
per core (``--workers 0`` runs them in this process). With ``--storage
sqlite:///tune_esn.db`` the search is resumable: run the same command again after an
interruption and it continues where it stopped. The best parameters, the held-out score
of the tuned model against ``ESNRegressor``'s defaults, and a plot of the search
(``--plot``) are the output.

Mackey-Glass (tau = 17): one-step-ahead prediction, NRMSE on a held-out stretch.

Lorenz-63 (dt = 0.025, 500 units): closed-loop forecasting. The search scores each trial
by the valid prediction time (normalised error within 0.4) of forecasts on validation
trajectories; the tuned model is then judged on held-out windows that follow the training
data: each window is primed on the 100 rows before it and forecast for 25 Lyapunov times,
and the median valid prediction time is reported in Lyapunov times (1 / 0.906 time units).
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
from sklearn.model_selection import KFold

from ilvar import datasets, metrics
from ilvar.estimators import ESNRegressor
from ilvar.tuning import ValidPredictionTime, tune

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

LORENZ_DT = 0.025
LYAPUNOV_TIME = 1.0 / 0.906  # time units
WASHOUT = 100
N_CHUNKS, CHUNK = 6, 1100

# A task: the estimator with its fixed parameters, the search space, the data and
# validation arguments of the search, the held-out judge of a fitted model, and what the
# judge reports.
Task = tuple[ESNRegressor, dict[str, Any], dict[str, Any], Callable[[ESNRegressor], float], str]


def mackey_glass_task() -> Task:
    series = datasets.mackey_glass(4100, discard=500)
    train, test = series[:3000], series[3000:]
    estimator = ESNRegressor(n_neurons=300, washout=WASHOUT)
    space: dict[str, Any] = {
        "spectral_radius": (0.1, 1.5),
        "leak_rate": (0.05, 1.0),
        "input_scaling": (0.05, 2.0, "log"),
        "sparsity": (0.01, 0.3, "log"),
        "alpha": (1e-12, 1e-3, "log"),
        "reservoir_bias": [False, True],
    }

    def heldout(model: ESNRegressor) -> float:
        # Warm up on the last training rows, score the test rows only.
        inputs = np.concatenate([train[-WASHOUT:], test[:-1]])
        prediction = model.predict(inputs)[WASHOUT:]
        return metrics.nrmse(test[1:], prediction)

    search: dict[str, Any] = dict(X=train[:-1], y=train[1:], cv=3, scoring="nrmse")
    return estimator, space, search, heldout, "held-out one-step NRMSE"


def lorenz63_task() -> Task:
    data = datasets.lorenz63(N_CHUNKS * CHUNK + 13 * 1200 + WASHOUT)
    n_train = N_CHUNKS * CHUNK
    mean, std = data[:n_train].mean(axis=0), data[:n_train].std(axis=0)
    scaled = (data - mean) / std  # every component at unit scale for the reservoir
    # The training stretch as trajectories of CHUNK steps; folds validate on whole ones,
    # long enough for a forecast of 20 Lyapunov times after the warm-up.
    chunks = [scaled[k * CHUNK : (k + 1) * CHUNK] for k in range(N_CHUNKS)]
    estimator = ESNRegressor(n_neurons=500, washout=WASHOUT)
    space: dict[str, Any] = {
        "spectral_radius": (0.05, 1.5, "log"),
        "leak_rate": (0.05, 1.0),
        "input_scaling": (0.02, 2.0, "log"),
        "sparsity": (0.005, 0.2, "log"),
        "alpha": (1e-14, 1e-4, "log"),
        "reservoir_bias": [False, True],
    }
    scoring = ValidPredictionTime(threshold=0.4, dt=LORENZ_DT, lyapunov_time=LYAPUNOV_TIME)
    reference_variance = float(np.var(data[:n_train]))
    horizon = int(round(25 * LYAPUNOV_TIME / LORENZ_DT))

    def heldout(model: ESNRegressor) -> float:
        vpts = []
        for k in range(13):
            start = n_train + WASHOUT + k * 1200
            forecast = model.forecast(horizon, prime=scaled[start - WASHOUT : start + 1])
            truth = data[start + 1 : start + 1 + horizon]
            vpts.append(
                metrics.valid_prediction_time(
                    truth, forecast * std + mean, dt=LORENZ_DT,
                    lyapunov_time=LYAPUNOV_TIME, variance=reference_variance,
                )
            )
        return float(np.median(vpts))

    search: dict[str, Any] = dict(
        X=[c[:-1] for c in chunks], y=[c[1:] for c in chunks],
        cv=KFold(3), scoring=scoring,
    )
    return estimator, space, search, heldout, "held-out median valid prediction time (Lyapunov times)"


TASKS: dict[str, Callable[[], Task]] = {
    "mackey-glass": mackey_glass_task, "lorenz63": lorenz63_task}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--task", choices=sorted(TASKS), default="mackey-glass")
    parser.add_argument("--trials", type=int, default=48, help="number of trials")
    parser.add_argument("--batch-size", type=int, default=8)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--scheduler", help="address of a Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="local worker processes when no --scheduler is given (0: this process)")
    parser.add_argument("--storage", help="Optuna storage URL, e.g. sqlite:///tune_esn.db")
    parser.add_argument("--plot", default="tune_esn.png", help="where to write the plot")
    parser.add_argument("--no-progress", action="store_true")
    args = parser.parse_args()

    estimator, space, search, heldout, what = TASKS[args.task]()
    n_trials = args.trials

    client: Client | None = None
    cluster: LocalCluster | None = None
    if args.scheduler:
        from distributed import Client

        client = Client(args.scheduler)
    elif args.workers > 0:
        from distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        started = time.perf_counter()
        result = tune(
            estimator, space, n_trials=n_trials, batch_size=args.batch_size, seed=args.seed,
            client=client, storage=args.storage, study_name=f"tune_esn-{args.task}",
            progress=not args.no_progress, **search,
        )
        elapsed = time.perf_counter() - started
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()

    failed = sum(t.state == "FAIL" for t in result.trials)
    print(f"{len(result.trials)} trials ({failed} failed) in {elapsed:.1f} s")
    print("best parameters:")
    for name, value in sorted(result.best_params.items()):
        print(f"  {name} = {value:.4g}" if isinstance(value, float) else f"  {name} = {value}")
    print(f"best cross-validated score: {result.best_score:.4g}")

    untuned = estimator.fit(search["X"], search["y"])
    print(f"{what}: tuned {heldout(result.best_estimator):.4g}, untuned defaults {heldout(untuned):.4g}")
    result.plot(args.plot)
    print(f"plot written to {args.plot}")


if __name__ == "__main__":
    main()
