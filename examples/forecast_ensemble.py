"""An ensemble forecast of Lorenz-63 with its nominal 90 % interval.

Eight echo-state networks, each with its own seed and its own spectral radius, leak rate,
input scaling and ridge penalty around the defaults (``EnsembleRegressor``'s ``diversity``),
are fitted on the same standardised series; the mean averages those best one step ahead on
the last rows, and the spread's factor is read off the same rows. From several origins after the training data, their mean forecast
and ``mean ± 1.645 std`` are compared with the truth: the valid time of the mean and of the
first member alone, and the share of the truth inside the interval up to the mean's valid time
and from there to twice it.

    .venv/bin/python examples/forecast_ensemble.py [--origins N] [--plot PATH]

With --plot, draws the first origin's forecast of x with its interval (the figure of
docs/forecasting.md, "Ensembles and intervals").
"""

import argparse
import warnings

import numpy as np
from numpy.typing import NDArray

from ilvar import datasets, metrics
from ilvar.estimators import ESNRegressor, EnsembleRegressor

TRAIN = 6000
PRIME = 200
HORIZON = 600
DT = 0.025
LYAPUNOV_TIME = 1 / 0.906  # Lorenz-63's largest exponent is 0.906 per time unit


def plot(path: str, truth: NDArray[np.float64], mean: NDArray[np.float64],
         std: NDArray[np.float64], member: NDArray[np.float64], valid: float) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    lyapunov = np.arange(truth.shape[0]) * DT / LYAPUNOV_TIME
    figure, axis = plt.subplots(figsize=(9, 4))
    axis.fill_between(lyapunov, mean[:, 0] - 1.645 * std[:, 0], mean[:, 0] + 1.645 * std[:, 0],
                      color="tab:blue", alpha=0.25, lw=0, label="nominal 90 % interval")
    axis.plot(lyapunov, truth[:, 0], color="black", lw=1.2, label="truth")
    axis.plot(lyapunov, mean[:, 0], color="tab:blue", lw=1.2, label="mean of 8 members")
    axis.plot(lyapunov, member[:, 0], color="tab:orange", lw=0.8, ls="--", label="one member")
    axis.axvline(valid, color="grey", lw=0.8, ls=":")
    axis.annotate("valid time of the mean", (valid, axis.get_ylim()[1]), xytext=(4, -12),
                  textcoords="offset points", fontsize=8, color="grey")
    axis.set_xlabel("Lyapunov times from the origin")
    axis.set_ylabel("x (standardised)")
    axis.set_title("Lorenz-63: EnsembleRegressor(ESNRegressor(n_neurons=500), n_estimators=8)")
    axis.legend(loc="lower left", fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--origins", type=int, default=6, help="forecast origins after the training data")
    parser.add_argument("--plot", metavar="PATH", help="also draw the first origin's forecast")
    args = parser.parse_args()
    data = datasets.lorenz63(TRAIN + 1 + args.origins * (PRIME + HORIZON), dt=DT)
    data = (data - data[:TRAIN].mean(axis=0)) / data[:TRAIN].std(axis=0)
    variance = float(data[:TRAIN].var())
    ensemble = EnsembleRegressor(ESNRegressor(n_neurons=500), n_estimators=8, n_jobs=2)
    ensemble.fit(data[:TRAIN], data[1:TRAIN + 1])
    print(f"Lorenz-63, dt = {DT}, {TRAIN} training rows, {args.origins} origins; "
          "valid times in Lyapunov times")
    for k in range(args.origins):
        start = TRAIN + 1 + k * (PRIME + HORIZON)
        prime, truth = data[start:start + PRIME], data[start + PRIME:start + PRIME + HORIZON]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            mean, std = ensemble.forecast(HORIZON, prime=prime, return_std=True)
            member = ensemble.estimators_[0].forecast(HORIZON, prime=prime)
        def valid_time(forecast: NDArray[np.float64]) -> float:
            return metrics.valid_prediction_time(truth, forecast, dt=DT,
                                                 lyapunov_time=LYAPUNOV_TIME, variance=variance)

        valid = valid_time(mean)
        rows = max(1, int(round(valid * LYAPUNOV_TIME / DT)))
        inside = np.abs(truth - mean) <= 1.645 * std
        # A forecast valid to the horizon leaves nothing beyond its valid time.
        beyond = f"{inside[rows:2 * rows].mean():.2f}" if rows < HORIZON else "n/a"
        print(f"  origin {k}: mean {valid:5.2f}, first member "
              f"{valid_time(member):5.2f}; inside the 90 % "
              f"interval: {inside[:rows].mean():.2f} up to the valid time, "
              f"{beyond} from there to twice it")
        if k == 0 and args.plot:
            plot(args.plot, truth, mean, std, member, valid)


if __name__ == "__main__":
    main()
