"""ilvar demo: forecast two chaotic systems, plot the forecasts, and check save/reload.

1. An echo-state network (RandomSparseReservoir + RidgeReadout) learns the
   Mackey-Glass series (tau = 17, unit sampling step).
2. A nonlinear vector autoregression (NvarReservoir + RidgeReadout) learns
   Lorenz-63 (dt = 0.025).

Each model is trained to predict the next sample from the current one, then
scored two ways on the data after the training window:

- open loop: one-step-ahead predictions from the true inputs, as NRMSE
  (normalised by the pooled variance of the target, see ilvar.metrics);
- closed loop: an autonomous forecast (predictGenerative feeds every
  prediction back as the next input), as the valid prediction time, the time
  until the normalised error first exceeds 0.4.

The trained models are saved, loaded back, and both copies must continue the
forecast bit for bit identically. Everything goes into the output folder
(default: output/ at the repository root): a PNG of truth against forecast and
the two model files.

Run: make demo (or: .venv/bin/python examples/demo.py [--output DIR]).
"""

import argparse
import functools
import pathlib
import sys
import time
from collections.abc import Callable, Sequence

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import ilvar  # noqa: E402
from ilvar import datasets, metrics  # noqa: E402

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
LORENZ_LYAPUNOV_TIME = 1.104  # 1 / 0.906, the largest Lyapunov exponent of Lorenz-63
VPT_THRESHOLD = 0.4
CONTINUATION_STEPS = 500  # steps compared after reloading


class Task:
    """One forecasting experiment: a series, its split and a model recipe."""

    def __init__(self, name: str, model_name: str, file_name: str, series: NDArray[np.float64],
                 n_train: int, washout: int, horizon: int, dt: float,
                 build: Callable[[], ilvar.Model], lyapunov_time: float | None = None) -> None:
        self.name = name
        self.model_name = model_name
        self.file_name = file_name
        self.series = series  # (n, d), original units
        self.n_train = n_train  # training pairs: inputs rows 0..n_train-1
        self.washout = washout
        self.horizon = horizon
        self.dt = dt
        self.build = build
        self.lyapunov_time = lyapunov_time
        train = series[: n_train + 1]
        # Models see z-scores: every component on the same scale, so one ridge
        # penalty suits them all. Statistics come from the training part only.
        self.mean = train.mean(axis=0)
        self.std = train.std(axis=0)
        self.train_variance = float(train.var())  # pooled, for the valid time

    def to_model(self, values: NDArray[np.float64]) -> NDArray[np.float64]:
        return (values - self.mean) / self.std

    def from_model(self, values: NDArray[np.float64]) -> NDArray[np.float64]:
        return values * self.std + self.mean


def build_esn() -> ilvar.Model:
    model = ilvar.Model()
    model.addReservoir(
        ilvar.RandomSparseReservoir(
            n_neurons=500, spectral_radius=1.25, sparsity=0.02, leak_rate=0.3,
            input_scaling=0.5, include_bias=True, seed=42,
        ),
        "serial",
    )
    model.setReadout(ilvar.RidgeReadout(alpha=1e-7, include_bias=True))
    return model


def build_nvar() -> ilvar.Model:
    # Two lags (the current and the previous sample) and every monomial of
    # degree 1 to 3 of those 6 values: 6 + 21 + 56 = 83 features plus the bias.
    model = ilvar.Model()
    model.addReservoir(ilvar.NvarReservoir(num_lags=2, polynomial_order=3), "serial")
    model.setReadout(ilvar.RidgeReadout(alpha=1e-8, include_bias=True))
    return model


class Stages:
    """Prints one line per stage with its duration."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.index = 0
        self.start = time.perf_counter()

    def run[T](self, label: str, action: Callable[[], T]) -> T:
        self.index += 1
        print(f"[{self.index}/{self.total}] {label} ...", end="", flush=True)
        began = time.perf_counter()
        result = action()
        print(f" {time.perf_counter() - began:.2f} s", flush=True)
        return result


def train_and_forecast(task: Task) -> tuple[ilvar.Model, NDArray[np.float64]]:
    z = task.to_model(task.series)
    n = task.n_train
    model = task.build()
    model.fit(z[:n], z[1 : n + 1], washout_len=task.washout)
    # The reservoirs now hold the state after input row n-1; priming with the
    # true sample n makes the first generated row the forecast of sample n+1.
    forecast = task.from_model(model.predictGenerative(z[n : n + 1], task.horizon))
    return model, forecast


def score(task: Task, model: ilvar.Model, forecast: NDArray[np.float64]) -> tuple[float, float]:
    z = task.to_model(task.series)
    n, h, w = task.n_train, task.horizon, task.washout
    truth = task.series[n + 1 : n + 1 + h]
    # Open loop: restart the reservoirs, warm them up on the last w training
    # inputs, then predict every test sample from the true previous one.
    one_step = task.from_model(model.predict(z[n - w : n + h], reset_state_before_predict=True))[w:]
    open_loop = metrics.nrmse(truth, one_step)
    valid_time = metrics.valid_prediction_time(
        truth, forecast, threshold=VPT_THRESHOLD, dt=task.dt, variance=task.train_variance
    )
    return open_loop, valid_time


def save_and_reload(task: Task, model: ilvar.Model, folder: pathlib.Path) -> tuple[pathlib.Path, bool]:
    """Saves the model, loads it back and compares the continuations bit for bit."""
    path = folder / task.file_name
    model.save(str(path))
    loaded = ilvar.Model.load(str(path))
    empty = np.empty((0, task.series.shape[1]))
    original = model.predictGenerative(empty, CONTINUATION_STEPS)
    reloaded = loaded.predictGenerative(empty, CONTINUATION_STEPS)
    return path, bool(np.array_equal(original, reloaded))


def add_legend(ax: Axes) -> None:
    # Headroom above the curves keeps the legend off the data.
    low, high = ax.get_ylim()
    ax.set_ylim(low, high + 0.3 * (high - low))
    ax.legend(loc="upper right", ncols=3, fontsize="small")


def plot(tasks: tuple[Task, Task], forecasts: Sequence[NDArray[np.float64]], valid_times: Sequence[float],
         path: pathlib.Path) -> None:
    mg, lorenz = tasks
    fig = plt.figure(figsize=(11, 10), constrained_layout=True)
    grid = fig.add_gridspec(4, 1, height_ratios=[1.3, 1, 1, 1])

    ax = fig.add_subplot(grid[0])
    steps = np.arange(1, mg.horizon + 1) * mg.dt
    ax.plot(steps, mg.series[mg.n_train + 1 : mg.n_train + 1 + mg.horizon, 0], color="black", lw=1.2,
            label="truth")
    ax.plot(steps, forecasts[0][:, 0], color="tab:red", lw=1.0, ls="--", label="ESN forecast")
    ax.axvline(valid_times[0], color="gray", ls=":", label=f"valid time {valid_times[0]:.0f}")
    ax.set_title("Mackey-Glass (tau = 17): echo-state network, closed loop")
    ax.set_xlabel("time after the training window")
    ax.set_ylabel("x")
    add_legend(ax)

    assert lorenz.lyapunov_time is not None  # the Lorenz-63 task always has one
    lyap = np.arange(1, lorenz.horizon + 1) * lorenz.dt / lorenz.lyapunov_time
    truth = lorenz.series[lorenz.n_train + 1 : lorenz.n_train + 1 + lorenz.horizon]
    vpt_lyap = valid_times[1] / lorenz.lyapunov_time
    for component, label in enumerate("xyz"):
        ax = fig.add_subplot(grid[1 + component])
        ax.plot(lyap, truth[:, component], color="black", lw=1.2, label="truth")
        ax.plot(lyap, forecasts[1][:, component], color="tab:blue", lw=1.0, ls="--",
                label="NVAR forecast")
        ax.axvline(vpt_lyap, color="gray", ls=":", label=f"valid time {vpt_lyap:.1f} Lyapunov times")
        ax.set_ylabel(label)
        if component == 0:
            ax.set_title("Lorenz-63 (dt = 0.025): NVAR, closed loop")
            add_legend(ax)
    ax.set_xlabel("Lyapunov times after the training window")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=pathlib.Path, default=REPO_ROOT / "output",
                        help="folder for the figure and the model files (default: output/ at the repo root)")
    args = parser.parse_args(argv)
    folder = args.output.resolve()
    folder.mkdir(parents=True, exist_ok=True)
    print(f"ilvar demo; output folder: {folder}")

    stages = Stages(total=7)
    started = time.perf_counter()

    def make_tasks() -> tuple[Task, Task]:
        mg_train, mg_horizon = 4000, 2000
        lz_train, lz_horizon = 2000, round(25 * LORENZ_LYAPUNOV_TIME / 0.025)
        mg = Task(
            "Mackey-Glass tau=17", "ESN 500 units + ridge", "esn_mackey_glass.ilvar",
            datasets.mackey_glass(mg_train + 1 + mg_horizon, tau=17, discard=500),
            n_train=mg_train, washout=200, horizon=mg_horizon, dt=1.0, build=build_esn,
        )
        lorenz = Task(
            "Lorenz-63 dt=0.025", "NVAR 2 lags, order 3 + ridge", "nvar_lorenz63.ilvar",
            datasets.lorenz63(lz_train + 1 + lz_horizon, dt=0.025),
            n_train=lz_train, washout=1, horizon=lz_horizon, dt=0.025, build=build_nvar,
            lyapunov_time=LORENZ_LYAPUNOV_TIME,
        )
        return mg, lorenz

    tasks = stages.run("generating Mackey-Glass and Lorenz-63 data", make_tasks)
    trained: list[tuple[ilvar.Model, NDArray[np.float64]]] = []
    for task in tasks:
        trained.append(stages.run(
            f"training {task.model_name} on {task.name} ({task.n_train} steps) and forecasting "
            f"{task.horizon} steps", functools.partial(train_and_forecast, task)))
    scores = [stages.run(f"scoring {task.name}", functools.partial(score, task, *tr))
              for task, tr in zip(tasks, trained)]
    figure_path = folder / "forecasts.png"
    stages.run("plotting truth against forecast", lambda: plot(
        tasks, [tr[1] for tr in trained], [s[1] for s in scores], figure_path))
    reloads = stages.run("saving, reloading and comparing continuations", lambda: [
        save_and_reload(task, tr[0], folder) for task, tr in zip(tasks, trained)])

    print()
    header = f"{'task':<20} {'model':<30} {'open-loop NRMSE':>16}  closed-loop valid prediction time"
    print(header)
    print("-" * len(header))
    for task, (open_loop, valid_time) in zip(tasks, scores):
        reached_end = valid_time >= task.horizon * task.dt
        bound = ">= " if reached_end else ""
        if task.lyapunov_time:
            valid = f"{bound}{valid_time / task.lyapunov_time:.1f} Lyapunov times ({valid_time:.1f} time units)"
        else:
            valid = f"{bound}{valid_time:.0f} time units"
            if task.dt != 1.0:
                valid += f" ({valid_time / task.dt:.0f} steps)"
        print(f"{task.name:<20} {task.model_name:<30} {open_loop:>16.2e}  {valid}")
    print(f"(valid time: first step whose error, normalised by the pooled training variance, exceeds {VPT_THRESHOLD})")
    print()
    print(f"figure: {figure_path}")
    all_equal = True
    for task, (path, equal) in zip(tasks, reloads):
        verdict = "identical" if equal else "DIFFERENT"
        print(f"reload check {task.name}: saved {path.name} ({path.stat().st_size} bytes), "
              f"reloaded model continues {CONTINUATION_STEPS} generated steps bit for bit {verdict}")
        all_equal &= equal
    print(f"total {time.perf_counter() - started:.1f} s")
    return 0 if all_equal else 1


if __name__ == "__main__":
    sys.exit(main())
