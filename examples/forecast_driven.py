"""Forecasting a driven system: the forced Duffing oscillator, with its driver known ahead.

The oscillator's state (x, v) is chaotic, but the force u(t) = gamma cos(omega t) that drives
it is known at every future time. A forecaster fitted on inputs (x, v, u) whose targets are the
next (x, v) feeds its predictions back into x and v and takes u from the future drivers; the
alternative, treating every column as fed back, has to predict u as well and loses it.

Prints, for several forecast origins, the valid prediction time of both forecasters (time
until the normalised error of (x, v) first exceeds 0.4, in the system's time units).

    .venv/bin/python examples/forecast_driven.py [--origins N]
"""

import argparse
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ilvar import datasets, metrics
from ilvar.estimators import ESNRegressor, NVARRegressor

TRAIN = 4000
HORIZON = 3000
DT = 0.1


def valid_times(make: Callable[[], Any], states: NDArray[np.float64], driver: NDArray[np.float64],
                origins: list[int]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Valid times of the driver-fed forecast and of the fully fed-back one."""
    inputs = np.hstack([states, driver])
    variance = float(states[:TRAIN].var())
    driven = make().fit(inputs[:TRAIN - 1], states[1:TRAIN])
    closed = make().fit(inputs[:TRAIN - 1], inputs[1:TRAIN])
    fed, free = [], []
    for origin in origins:
        prime = inputs[origin - 200:origin]
        truth = states[origin:origin + HORIZON]
        forecast = driven.forecast(HORIZON, prime=prime, drivers=driver[origin:origin + HORIZON])
        fed.append(metrics.valid_prediction_time(truth, forecast, dt=DT, variance=variance))
        forecast = closed.forecast(HORIZON, prime=prime)[:, :2]
        free.append(metrics.valid_prediction_time(truth, forecast, dt=DT, variance=variance))
    return np.array(fed), np.array(free)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--origins", type=int, default=10, help="forecast origins after the training data")
    args = parser.parse_args()
    states, driver = datasets.forced_duffing(TRAIN + 200 + args.origins * HORIZON + HORIZON, dt=DT)
    origins = [TRAIN + 200 + k * HORIZON for k in range(args.origins)]
    print(f"forced Duffing oscillator, dt = {DT}, {TRAIN} training rows, {len(origins)} origins")
    print("valid prediction time (time units), median over the origins:")
    makers: list[tuple[str, Callable[[], Any]]] = [("ESNRegressor()", ESNRegressor),
                                                   ("NVARRegressor()", NVARRegressor)]
    for name, make in makers:
        fed, free = valid_times(make, states, driver, origins)
        print(f"  {name:16s} drivers given: {np.median(fed):6.1f}   every column fed back: "
              f"{np.median(free):6.1f}   ({np.median(fed) / max(np.median(free), DT):.1f}x)")


if __name__ == "__main__":
    main()
