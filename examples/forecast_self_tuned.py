"""Forecast a chaotic system end to end with the self-tuning path: a raw series and a time
budget in, a tuned forecaster out.

    .venv/bin/python examples/forecast_self_tuned.py [--budget SECONDS]

The series is Lorenz-63 in its own units (no standardisation by hand: the estimator does
it). `tune(ESNRegressor(), None, X, None, timeout=...)` searches the built-in space for
the parameters whose closed-loop forecasts stay valid longest on validation blocks of X,
refits the best on all of X, and returns a model whose `forecast(n)` continues after X.
The forecast is then scored on the 2 000 steps that follow, against the untuned defaults.
"""

from __future__ import annotations

import argparse

import numpy as np

from ilvar import datasets, metrics
from ilvar.estimators import ESNRegressor
from ilvar.tuning import tune

DT = 0.01
LYAPUNOV_TIME = 1 / 0.9056


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--budget", type=float, default=60.0, help="search time in seconds")
    args = parser.parse_args()

    data = datasets.lorenz63(10_000 + 2_000, dt=DT, discard=1000)
    history, future = data[:10_000], data[10_000:]
    variance = float(np.var(history))

    def vpt(forecast: np.ndarray) -> float:
        return metrics.valid_prediction_time(future, forecast, dt=DT,
                                             lyapunov_time=LYAPUNOV_TIME, variance=variance)

    # The defaults: fit X[t] -> X[t + 1], then run on from the last row.
    default = ESNRegressor().fit(history[:-1], history[1:])
    default.predict_online(history[-1:])
    print(f"defaults: valid for {vpt(default.forecast(len(future))):.1f} Lyapunov times")

    result = tune(ESNRegressor(), None, history, None, timeout=args.budget, n_trials=None)
    print(f"tuned in {len(result.trials)} trials: {result.best_params}")
    forecast = result.best_estimator.forecast(len(future))
    print(f"tuned: valid for {vpt(forecast):.1f} Lyapunov times")


if __name__ == "__main__":
    main()
