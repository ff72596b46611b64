"""Forecasting a driven system, with its driver known ahead: two Duffing oscillators.

- The forced Duffing oscillator: its state (x, v) is chaotic, and the force that drives it is
  periodic, u(t) = gamma cos(omega t).
- A controlled Duffing oscillator (the same double well), driven by a control input: a smooth
  random signal (a cubic spline through random values every 2 time units) that nothing in the
  past of the series predicts, as with a valve, a heater or a thrust command.

A forecaster fitted on inputs (x, v, u) whose targets are the next (x, v) feeds its predictions
back into x and v and takes u from the future drivers. The alternative, treating every column
as fed back, has to predict u as well: slowly wrong for a periodic force, at once for a control
input.

Prints, for several forecast origins, the valid prediction time of both forecasters (time
until the normalised error of (x, v) first exceeds 0.4, in the system's time units).

    .venv/bin/python examples/forecast_driven.py [--origins N] [--plot PATH]

With --plot, also draws the first origin's forecasts of the controlled oscillator by the
echo-state network (the figure of docs/forecasting.md, "Driver inputs").
"""

import argparse
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray
from scipy.integrate import solve_ivp
from scipy.interpolate import CubicSpline

from ilvar import datasets, metrics
from ilvar.estimators import ESNRegressor, NVARRegressor

TRAIN = 4000
HORIZON = 3000
DT = 0.1


def controlled_duffing(n_timesteps: int, *, knot_spacing: float = 2.0, amplitude: float = 0.5,
                       seed: int = 0, discard: int = 1000
                       ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(x, v) of x'' = -0.3 x' + x - x^3 + u(t) and the control input u, sampled every DT."""
    rng = np.random.default_rng(seed)
    times = np.arange(n_timesteps + discard) * DT
    knots = np.arange(0.0, times[-1] + 2 * knot_spacing, knot_spacing)
    control = CubicSpline(knots, amplitude * rng.standard_normal(knots.size))

    def field(t: float, state: NDArray[np.float64]) -> list[float]:
        x, v = state
        return [v, -0.3 * v + x - x**3 + float(control(t))]

    solution = solve_ivp(field, (0.0, times[-1]), [0.5, 0.0], t_eval=times, method="DOP853",
                         rtol=1e-10, atol=1e-10)
    return solution.y.T[discard:], control(times[discard:])[:, None]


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
        with warnings.catch_warnings():
            # A fed-back control input soon leaves its range: the warning is the point here.
            warnings.simplefilter("ignore")
            forecast = closed.forecast(HORIZON, prime=prime)[:, :2]
        free.append(metrics.valid_prediction_time(truth, forecast, dt=DT, variance=variance))
    return np.array(fed), np.array(free)


def plot_first_origin(path: str, states: NDArray[np.float64], driver: NDArray[np.float64],
                      origin: int, steps: int = 1000) -> None:
    """x of the truth, of the driver-fed forecast and of the fully fed-back one, and the
    driver below, from one origin."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    inputs = np.hstack([states, driver])
    driven = ESNRegressor().fit(inputs[:TRAIN - 1], states[1:TRAIN])
    closed = ESNRegressor().fit(inputs[:TRAIN - 1], inputs[1:TRAIN])
    prime = inputs[origin - 200:origin]
    fed = driven.forecast(steps, prime=prime, drivers=driver[origin:origin + steps])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        free = closed.forecast(steps, prime=prime)
    time = np.arange(steps) * DT
    figure, (top, bottom) = plt.subplots(2, 1, figsize=(9, 5), sharex=True,
                                         gridspec_kw={"height_ratios": [3, 1]})
    top.plot(time, states[origin:origin + steps, 0], color="black", lw=1.2, label="truth")
    top.plot(time, fed[:, 0], color="tab:blue", lw=1, ls="--", label="drivers given")
    top.plot(time, free[:, 0], color="tab:red", lw=1, alpha=0.8, label="every column fed back")
    top.set_ylim(-2.5, 2.5)
    top.set_ylabel("x")
    top.legend(loc="upper right", fontsize=8)
    top.set_title("Controlled Duffing oscillator, ESNRegressor(): closed-loop forecasts")
    bottom.plot(time, driver[origin:origin + steps, 0], color="tab:green", lw=1,
                label="control input u (known ahead)")
    bottom.plot(time, free[:, 2], color="tab:red", lw=1, alpha=0.8, label="u as fed back")
    bottom.set_ylim(-2, 2)
    bottom.set_xlabel("time units from the origin")
    bottom.set_ylabel("u")
    bottom.legend(loc="upper right", fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--origins", type=int, default=10, help="forecast origins after the training data")
    parser.add_argument("--plot", metavar="PATH", help="also draw the first origin's forecasts")
    args = parser.parse_args()
    n_timesteps = TRAIN + 200 + args.origins * HORIZON + HORIZON
    origins = [TRAIN + 200 + k * HORIZON for k in range(args.origins)]
    systems = [("forced Duffing oscillator (periodic force)", datasets.forced_duffing(n_timesteps, dt=DT)),
               ("controlled Duffing oscillator (random control input)", controlled_duffing(n_timesteps))]
    makers: list[tuple[str, Callable[[], Any]]] = [("ESNRegressor()", ESNRegressor),
                                                   ("NVARRegressor()", NVARRegressor)]
    for title, (states, driver) in systems:
        print(f"{title}, dt = {DT}, {TRAIN} training rows, {len(origins)} origins")
        print("valid prediction time (time units), median over the origins:")
        for name, make in makers:
            fed, free = valid_times(make, states, driver, origins)
            print(f"  {name:16s} drivers given: {np.median(fed):6.1f}   every column fed back: "
                  f"{np.median(free):6.1f}   ({np.median(fed) / max(np.median(free), DT):.1f}x)")
    if args.plot:
        states, driver = systems[1][1]
        plot_first_origin(args.plot, states, driver, origins[0])


if __name__ == "__main__":
    main()
