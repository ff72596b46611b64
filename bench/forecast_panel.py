"""Closed-loop forecasting on a panel of chaotic systems from dysts (`make bench-forecast`).

The job, as a practitioner would set it up: every system is integrated by dysts at 100
points per period (DOP853, tolerances 1e-10), standardised with the statistics of its
10 000 training rows, fitted to map row t to row t + 1, and forecast in closed loop from 6
held-out windows, each primed on the 200 rows before it. A forecast is valid while its
error, normalised by the training variance, stays within 0.4; valid prediction times (VPT)
are in Lyapunov times from dysts' own largest exponent. A system's figure is the median
over its windows, a model's figure the median over the systems.

Two panels: DEVELOPMENT chose the estimators' defaults and the default search spaces
(``--grid`` reruns that measurement); HELD_OUT was never looked at while choosing and
checks that the defaults generalise.

    python bench/forecast_panel.py                  # defaults on both panels (~10 min)
    python bench/forecast_panel.py --quick          # 4 systems of each panel
    python bench/forecast_panel.py --tune 60        # + tune(ESNRegressor(), ..., timeout=60)
    python bench/forecast_panel.py --tune 60 --tune-kinds auto,esn   # + tune(None, ...) too
    python bench/forecast_panel.py --peers          # + ReservoirPy, same parameters
    python bench/forecast_panel.py --grid esn       # the measurement behind the defaults

Trajectories are cached in build/forecast-panel/ (integration takes seconds per system).
"""

from __future__ import annotations

import argparse
import datetime
import io
import itertools
import json
import os
import statistics
import sys
import time
import warnings
from importlib import resources
from pathlib import Path
from typing import Any, Callable

import numpy as np

warnings.filterwarnings("ignore", message="Numba not installed")

import ilvar  # noqa: E402
from ilvar import metrics  # noqa: E402
from ilvar.estimators import ESNRegressor, NVARRegressor  # noqa: E402

# Dimension 3 to 6, well sampled at 100 points per period (0.3 to 3.5 Lyapunov exponents
# per period). DEVELOPMENT chose the defaults; HELD_OUT checks them.
DEVELOPMENT = [
    "Lorenz", "Rossler", "Chen", "Halvorsen", "Aizawa", "Thomas", "Rucklidge", "Arneodo",
    "Dadras", "Chua", "HyperLorenz", "LorenzStenflo", "Qi", "LorenzCoupled",
]
HELD_OUT = [
    "SprottB", "NewtonLiepnik", "GenesioTesi", "LuChen", "Sakarya", "HyperPang", "HyperXu",
    "Finance", "Duffing", "ArnoldBeltramiChildress",
]

N_TRAIN = 10_000
N_WINDOWS = 6
PRIME = 200
THRESHOLD = 0.4
HORIZON_LYAPUNOV = 20      # each window forecasts this many Lyapunov times ...
MAX_HORIZON_ROWS = 8_000   # ... but at most this many rows
CACHE = Path("build/forecast-panel")


def attractor_data() -> dict[str, Any]:
    text = (resources.files("dysts") / "data" / "chaotic_attractors.json").read_text()
    return dict(json.loads(text))


class System:
    """One system's standardised trajectory, split into training rows and test windows."""

    def __init__(self, name: str, info: dict[str, Any]) -> None:
        self.name = name
        self.dim = int(info["embedding_dimension"])
        self.lyapunov = float(info["maximum_lyapunov_estimated"])
        rows_per_lt = None
        data, dt = self._trajectory(name, info)
        self.dt = dt
        rows_per_lt = 1.0 / (self.lyapunov * dt)
        self.horizon = int(min(MAX_HORIZON_ROWS, np.ceil(HORIZON_LYAPUNOV * rows_per_lt)))
        train = data[: N_TRAIN + 1]
        mean, std = train.mean(axis=0), train.std(axis=0)
        self.data = (data - mean) / std
        self.train = self.data[: N_TRAIN + 1]
        self.variance = float(np.var(self.train))

    def _trajectory(self, name: str, info: dict[str, Any]) -> tuple[np.ndarray, float]:
        CACHE.mkdir(parents=True, exist_ok=True)
        path = CACHE / f"{name}.npz"
        if path.exists():
            stored = np.load(path)
            return stored["data"], float(stored["dt"])
        import dysts.flows

        rows_per_lt = 100.0 / (self.lyapunov * float(info["period"]))
        horizon = int(min(MAX_HORIZON_ROWS, np.ceil(HORIZON_LYAPUNOV * rows_per_lt)))
        n = N_TRAIN + 1 + N_WINDOWS * (PRIME + horizon) + 100
        system = getattr(dysts.flows, name)()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            times, data = system.make_trajectory(n, pts_per_period=100, method="DOP853",
                                                 rtol=1e-10, atol=1e-10, return_times=True)
        dt = float(times[1] - times[0])
        np.savez(path, data=data, dt=dt)
        return data, dt

    def windows(self) -> list[tuple[np.ndarray, np.ndarray]]:
        """(prime, truth) of every held-out window."""
        out = []
        start = N_TRAIN + 1
        for _ in range(N_WINDOWS):
            prime = self.data[start : start + PRIME]
            truth = self.data[start + PRIME : start + PRIME + self.horizon]
            out.append((prime, truth))
            start += PRIME + self.horizon
        return out

    def vpt(self, truth: np.ndarray, forecast: np.ndarray) -> float:
        return metrics.valid_prediction_time(truth, forecast, threshold=THRESHOLD,
                                             dt=self.dt, lyapunov_time=1.0 / self.lyapunov,
                                             variance=self.variance)


def score_estimator(system: System, estimator: Any, fit: bool = True) -> dict[str, Any]:
    """Median VPT over the windows, whether any forecast diverged, and the times."""
    start = time.perf_counter()
    if fit:
        estimator.fit(system.train[:-1], system.train[1:])
    fit_seconds = time.perf_counter() - start
    vpts, diverged, out_of_range = [], False, 0
    loop_seconds = 0.0
    for prime, truth in system.windows():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ilvar.IlvarWarning)
            start = time.perf_counter()
            forecast = estimator.forecast(truth.shape[0], prime=prime)
            loop_seconds += time.perf_counter() - start
        diverged |= any(issubclass(w.category, ilvar.ForecastDivergedWarning) for w in caught)
        # A forecast that stays on the attractor must never leave its plausible range.
        out_of_range += any(issubclass(w.category, ilvar.ForecastRangeWarning) for w in caught)
        vpts.append(system.vpt(truth, forecast))
    if out_of_range:
        print(f"{system.name}: {out_of_range} window(s) left the plausible range",
              file=sys.stderr)
    return {"vpt": float(np.median(vpts)), "diverged": diverged, "fit": fit_seconds,
            "loop": loop_seconds, "out_of_range": out_of_range}


# --- the measurement behind the defaults -------------------------------------------------

ESN_GRID = {
    "reservoir_bias": [True],
    "spectral_radius": [0.1, 0.4, 0.9],
    "leak_rate": [0.1, 0.3, 1.0],
    "input_scaling": [0.1, 0.5],
    "alpha": [1e-7, 1e-5],
}
NVAR_GRID = {
    "num_lags": [1, 2, 3],
    "polynomial_order": [2, 3],
    "alpha": [1e-8, 1e-6, 1e-4, 1e-2],
}


def grid(kind: str, systems: list[System], out: io.TextIOBase) -> None:
    space = ESN_GRID if kind == "esn" else NVAR_GRID
    if os.environ.get("GRID_SPACE"):  # a refinement: the grid given as JSON
        space = json.loads(os.environ["GRID_SPACE"])
    make: Callable[..., Any] = (lambda **p: ESNRegressor(**{"n_neurons": 500, **p})) \
        if kind == "esn" else (lambda **p: NVARRegressor(**p))
    names = list(space)
    rows = []
    raw = []
    only = os.environ.get("GRID_ONLY")  # "name=value": one slice of the grid per process
    suffix = f"-{only}" if only else ("-refined" if os.environ.get("GRID_SPACE") else "")
    for values in itertools.product(*(space[n] for n in names)):
        params = dict(zip(names, values))
        if only and str(params[only.split("=")[0]]) != only.split("=")[1]:
            continue
        vpts = []
        for system in systems:
            vpts.append(score_estimator(system, make(**params))["vpt"])
        row = (float(np.median(vpts)), float(np.percentile(vpts, 25)), min(vpts), params)
        rows.append(row)
        raw.append({"params": params, "vpt": dict(zip((s.name for s in systems), vpts))})
        print(f"{row[0]:6.2f} {row[1]:6.2f} {row[2]:6.2f} {params}", file=sys.stderr, flush=True)
        (CACHE / f"grid-{kind}{suffix}.json").write_text(json.dumps(raw, indent=1))
    rows.sort(key=lambda r: -r[0])
    print(f"\n### {kind.upper()} grid on the development panel (median VPT over "
          f"{len(systems)} systems; best 15)\n", file=out)
    print("| median | lower quartile | worst | " + " | ".join(names) + " |", file=out)
    print("|---:|---:|---:|" + "---|" * len(names), file=out)
    for median, q1, worst, params in rows[:15]:
        print(f"| {median:.2f} | {q1:.2f} | {worst:.2f} | "
              + " | ".join(f"{params[n]:g}" if not isinstance(params[n], bool) else str(params[n])
                           for n in names) + " |", file=out)


# --- ensembles: the mean against one member, and the interval's coverage ----------------

def score_ensemble(system: System, params: dict[str, Any]) -> dict[str, Any]:
    """Median over the windows of: the VPT of the first member (the base estimator alone),
    of the members' mean, and the share of the truth inside mean +- 1.645 std up to the
    mean's valid time and from there to twice it."""
    from ilvar.estimators import EnsembleRegressor

    start = time.perf_counter()
    ensemble = EnsembleRegressor(**params).fit(system.train[:-1], system.train[1:])
    fit_seconds = time.perf_counter() - start
    member = ensemble.estimators_[0]
    one, mean_vpts, inside, beyond = [], [], [], []
    rows_per_lt = 1.0 / (system.lyapunov * system.dt)
    for prime, truth in system.windows():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ilvar.IlvarWarning)
            mean, std = ensemble.forecast(truth.shape[0], prime=prime, return_std=True)
            single = member.forecast(truth.shape[0], prime=prime)
        one.append(system.vpt(truth, single))
        mean_vpts.append(system.vpt(truth, mean))
        valid = max(1, int(round(mean_vpts[-1] * rows_per_lt)))
        covered = np.abs(truth - mean) <= 1.645 * std
        inside.append(float(np.mean(covered[:valid])))
        if valid < truth.shape[0]:
            beyond.append(float(np.mean(covered[valid:2 * valid])))
    return {"one": float(np.median(one)), "mean": float(np.median(mean_vpts)),
            "coverage": float(np.mean(inside)),
            "beyond": float(np.mean(beyond)) if beyond else float("nan"),
            "fit": fit_seconds, "std_scale": float(ensemble.std_scale_)}


def ensembles(panels: list[tuple[str, list[str]]], info: dict[str, Any], settings: str,
              out: io.TextIOBase) -> None:
    params = json.loads(settings)
    if isinstance(params.get("estimator"), dict):  # {"estimator": {ESN parameters}}
        params["estimator"] = ESNRegressor(**params["estimator"])
    elif params.get("estimator") == "nvar":  # {"estimator": "nvar"}: the default NVAR
        params["estimator"] = NVARRegressor()
    print(f"\n### Ensembles: `EnsembleRegressor({settings})`\n", file=out)
    print("| panel | system | one member | mean of the members | gain | 90 % coverage up to "
          "the valid time | from there to twice it | `std_scale_` | fit s |", file=out)
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|", file=out)
    for panel, names in panels:
        gains, covers = [], []
        for name in names:
            scored = score_ensemble(System(name, info[name]), dict(params))
            gains.append(scored["mean"] - scored["one"])
            covers.append(scored["coverage"])
            line = (f"| {panel} | {name} | {scored['one']:.2f} | {scored['mean']:.2f} | "
                    f"{gains[-1]:+.2f} | {scored['coverage']:.2f} | {scored['beyond']:.2f} | "
                    f"{scored['std_scale']:.2f} | {scored['fit']:.1f} |")
            print(line, file=out)
            print(line, file=sys.stderr, flush=True)
        print(f"| {panel} | **median** | | | **{statistics.median(gains):+.2f}** | "
              f"**{statistics.median(covers):.2f}** | | | |", file=out)
        print(f"| {panel} | **lowest** | | | | **{min(covers):.2f}** | | | |", file=out)


# --- the benchmark -------------------------------------------------------------------------

TUNE_KINDS = {"esn": "ESN tune", "nvar": "NVAR tune", "auto": "tune(None)"}


def tuned(system: System, kind: str, seconds: float) -> dict[str, Any]:
    """`tune(estimator, None, X, None, timeout=seconds)` as a user calls it (the default
    score of a long series: the closed loop's valid time at threshold 0.4), its best
    estimator scored on the test windows. kind "auto": no estimator, the family searched."""
    from ilvar.tuning import tune

    estimator = {"esn": ESNRegressor(), "nvar": NVARRegressor(), "auto": None}[kind]
    start = time.perf_counter()
    result = tune(estimator, None, system.train, None, timeout=seconds, progress=False)
    elapsed = time.perf_counter() - start
    scored = score_estimator(system, result.best_estimator, fit=False)
    scored["seconds"] = elapsed
    scored["trials"] = len(result.trials)
    scored["family"] = result.best_params.get("family", kind)
    # Validation blocks the best forecasts outlasted: the search could not rank beyond them.
    from ilvar.tuning import search

    block = system.train.shape[0] // (3 if search.BLOCKED_VALID_TIME else 4)
    scores = [s for t in result.trials for s in t.fold_scores]
    scored["capped"] = sum(s >= block - 1 for s in scores) / max(1, len(scores))
    per_family: dict[str, int] = {}
    for t in result.trials:
        family = t.params.get("family", kind)
        per_family[family] = per_family.get(family, 0) + 1
    scored["per_family"] = per_family
    print(f"  {system.name} {kind}: best {result.best_params} validation "
          f"{result.best_score:.0f} rows; trials {per_family}; "
          f"{100 * scored['capped']:.0f}% of fold scores at the block length",
          file=sys.stderr, flush=True)
    return scored


def peers(system: System) -> dict[str, Any]:
    """ReservoirPy 0.4 with the default ESN's parameters on the same data, against ilvar."""
    from reservoirpy.nodes import Reservoir, Ridge

    # The data are standardised already: ilvar is told not to do it again, so that both
    # libraries see the same numbers; and the states alone, the model ReservoirPy builds.
    p = dict(ESNRegressor().get_params(), standardize=False, nvar_lags=0)
    weights_from = ESNRegressor(**p).fit(system.train[:-1], system.train[1:])
    # The sizes "auto" resolved to, for ReservoirPy and for the timed ilvar fit alike.
    p.update(n_neurons=weights_from.n_neurons_, alpha=weights_from.alpha_,
             washout=weights_from.washout_)
    # The very same matrices on both sides: ReservoirPy's node takes them as given.
    W_in, W_res, bias = weights_from.W_in_, weights_from.W_res_, weights_from.bias_
    start = time.perf_counter()
    reservoir = Reservoir(units=p["n_neurons"], lr=p["leak_rate"], W=W_res.T.tocsr(),
                          Win=np.asarray(W_in.T), bias=np.asarray(bias), input_dim=system.dim)
    readout = Ridge(ridge=p["alpha"])
    model = reservoir >> readout
    model.fit(system.train[:-1], system.train[1:], warmup=p["washout"])
    fit_seconds = time.perf_counter() - start
    vpts, loop_seconds = [], 0.0
    for prime, truth in system.windows():
        start = time.perf_counter()
        reservoir.reset()
        last = model.run(prime)[-1]
        out = np.empty((truth.shape[0], system.dim))
        for t in range(truth.shape[0]):
            out[t] = last
            last = model(last)
        loop_seconds += time.perf_counter() - start
        vpts.append(system.vpt(truth, out))
    ours = score_estimator(system, ESNRegressor(**p))
    return {"vpt": float(np.median(vpts)), "fit": fit_seconds, "loop": loop_seconds,
            "ilvar": ours}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="4 systems of each panel")
    parser.add_argument("--grid", choices=["esn", "nvar"], help="rerun a defaults grid")
    parser.add_argument("--tune", type=float, metavar="SECONDS",
                        help="also tune per system with this wall-clock budget")
    parser.add_argument("--tune-kinds", default="esn",
                        help="what --tune searches, comma-separated: esn, nvar, auto "
                             "(no estimator: the family too)")
    parser.add_argument("--peers", action="store_true", help="also run ReservoirPy")
    parser.add_argument("--panel", choices=["both", "development", "held-out"], default="both")
    parser.add_argument("--no-defaults", action="store_true",
                        help="skip the default estimators (with --tune or --peers)")
    parser.add_argument("--ensemble", metavar="JSON",
                        help="measure EnsembleRegressor(**JSON) against its first member (\"estimator\": {ESN parameters} or \"nvar\")")
    parser.add_argument("--results", type=Path, help="append the report to this file")
    args = parser.parse_args()

    info = attractor_data()
    dev = DEVELOPMENT[:4] if args.quick else DEVELOPMENT
    held = HELD_OUT[:4] if args.quick else HELD_OUT
    report = io.StringIO()

    if args.grid:
        systems = [System(name, info[name]) for name in dev]
        grid(args.grid, systems, report)
        print(report.getvalue())
        return

    if args.ensemble:
        chosen = [("development", dev), ("held out", held)]
        if args.panel != "both":
            chosen = [chosen[0] if args.panel == "development" else chosen[1]]
        print(f"load average {os.getloadavg()[0]:.2f} at start", file=report)
        ensembles(chosen, info, args.ensemble, report)
        print(f"load average {os.getloadavg()[0]:.2f} at the end", file=report)
        print(report.getvalue())
        if args.results:
            with open(args.results, "a", encoding="utf-8") as results:
                results.write(report.getvalue())
        return

    load = os.getloadavg()[0]
    print(f"\n## Forecasting panel ({datetime.date.today()}, load average {load:.2f} at start)\n",
          file=report)
    columns = [] if args.no_defaults else ["ESN default", "NVAR default"]
    tune_kinds = [kind.strip() for kind in args.tune_kinds.split(",")] if args.tune else []
    for kind in tune_kinds:
        columns.append(f"{TUNE_KINDS[kind]} {args.tune:g} s")
    if args.peers:
        columns += ["ReservoirPy VPT", "ilvar VPT (same)", "speed-up fit+loop"]
    medians: dict[str, dict[str, list[float]]] = {}
    panels = [("development", dev), ("held out", held)]
    if args.panel != "both":
        panels = [panels[0] if args.panel == "development" else panels[1]]
    for panel, names in panels:
        print(f"\n### {panel} panel\n", file=report)
        print("| system | dim | " + " | ".join(columns) + " |", file=report)
        print("|---|---:|" + "---:|" * len(columns), file=report)
        medians[panel] = {c: [] for c in columns}
        for name in names:
            system = System(name, info[name])
            cells = []
            if not args.no_defaults:
                esn = score_estimator(system, ESNRegressor())
                nvar = score_estimator(system, NVARRegressor())
                cells.append(f"{esn['vpt']:.2f}" + (" (diverged)" if esn["diverged"] else ""))
                cells.append(f"{nvar['vpt']:.2f}" + (" (diverged)" if nvar["diverged"] else ""))
                medians[panel]["ESN default"].append(esn["vpt"])
                medians[panel]["NVAR default"].append(nvar["vpt"])
            for kind in tune_kinds:
                t = tuned(system, kind, args.tune)
                chosen = f", {t['family']}" if kind == "auto" else ""
                cells.append(f"{t['vpt']:.2f} ({t['trials']} trials{chosen})")
                medians[panel][f"{TUNE_KINDS[kind]} {args.tune:g} s"].append(t["vpt"])
            if args.peers:
                peer = peers(system)
                ours = peer["ilvar"]
                ratio = (peer["fit"] + peer["loop"]) / (ours["fit"] + ours["loop"])
                cells += [f"{peer['vpt']:.2f}", f"{ours['vpt']:.2f}", f"{ratio:.1f}x"]
                medians[panel]["ReservoirPy VPT"].append(peer["vpt"])
                medians[panel]["ilvar VPT (same)"].append(ours["vpt"])
                medians[panel]["speed-up fit+loop"].append(ratio)
            print(f"| {name} | {system.dim} | " + " | ".join(cells) + " |", file=report)
            print(f"{name}: " + ", ".join(cells), file=sys.stderr, flush=True)
        print("| **median** | | " + " | ".join(
            f"**{statistics.median(v):.2f}**" if v else "" for v in medians[panel].values())
            + " |", file=report)
    print(f"\nLoad average at the end: {os.getloadavg()[0]:.2f}.", file=report)
    print(report.getvalue())
    if args.results:
        with open(args.results, "a", encoding="utf-8") as results:
            results.write(report.getvalue())


if __name__ == "__main__":
    main()
