"""ilvar against ReservoirPy at equal size, each side's time split (bench/RESULTS.md,
"Defaults of 2026-12-18"): the panel's Lorenz, the very same W_in_/W_res_/bias_ on both sides.

    python bench/peers_profile.py 1980            # wall time
    CPU_CLOCK=1 OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 python bench/peers_profile.py 1980

CPU_CLOCK=1 times the process's CPU time instead of the wall clock: on one thread it moves far
less with the machine's load (it does not count processes ReservoirPy waits for).
"""
import os
import resource
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import forecast_panel as fp  # noqa: E402
from ilvar import _ext  # noqa: E402
from ilvar.estimators import ESNRegressor  # noqa: E402


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


CLOCK = cpu_seconds if os.environ.get("CPU_CLOCK") else time.perf_counter
units = int(sys.argv[1]) if len(sys.argv) > 1 else 1980
system = fp.System("Lorenz", fp.attractor_data()["Lorenz"])
X, Y = system.train[:-1], system.train[1:]
windows = system.windows()
steps = sum(truth.shape[0] for _, truth in windows)
print(f"Lorenz: {X.shape[0]} rows, {len(windows)} windows, {steps} loop steps; {units} units")
load_start = os.getloadavg()[0]

# The states alone: the model ReservoirPy builds from the same matrices.
p = dict(ESNRegressor().get_params(), standardize=False, n_neurons=units, nvar_lags=0)
source = ESNRegressor(**p).fit(X, Y)
p.update(alpha=source.alpha_, washout=source.washout_)
W_in, W_res, bias = source.W_in_, source.W_res_, source.bias_

from reservoirpy.nodes import Reservoir, Ridge  # noqa: E402


def reservoirpy_times() -> dict[str, float]:
    def reservoir() -> Reservoir:
        return Reservoir(units=units, lr=p["leak_rate"], W=W_res.T.tocsr(), Win=np.asarray(W_in.T),
                         bias=np.asarray(bias), input_dim=system.dim)

    out = {}
    start = CLOCK()
    nodes = reservoir()
    model = nodes >> Ridge(ridge=p["alpha"])
    model.fit(X, Y, warmup=p["washout"])
    out["fit"] = CLOCK() - start
    start = CLOCK()
    states = reservoir().run(X)
    out["states"] = CLOCK() - start
    start = CLOCK()
    kept = np.hstack([np.ones((states.shape[0] - p["washout"], 1)), states[p["washout"]:]])
    kept.T @ kept
    out["gram(numpy)"] = CLOCK() - start
    start = CLOCK()
    for prime, truth in windows:
        nodes.reset()
        last = model.run(prime)[-1]
        for _ in range(truth.shape[0]):
            last = model(last)
    out["loop"] = CLOCK() - start
    return out


def ilvar_times() -> dict[str, float]:
    out = {}
    estimator = ESNRegressor(**p)
    start = CLOCK()
    estimator.fit(X, Y)
    out["fit"] = CLOCK() - start
    model, washout = estimator.model_, estimator.washout_
    start = CLOCK()
    _ext.stacked_series_states(model, [X], washout)
    out["states"] = CLOCK() - start
    start = CLOCK()
    statistics = _ext.series_statistics(model, [X], [Y], washout)
    out["states+gram"] = CLOCK() - start
    start = CLOCK()
    _ext.solve_statistics(model, statistics)
    out["solve"] = CLOCK() - start
    start = CLOCK()
    _ext.solve_report(model, statistics)
    out["check"] = CLOCK() - start
    estimator.fit(X, Y)
    start = CLOCK()
    for prime, truth in windows:
        estimator.forecast(truth.shape[0], prime=prime)
    out["loop"] = CLOCK() - start
    return out


ours, theirs = ilvar_times(), reservoirpy_times()
print(f"load {load_start:.2f} -> {os.getloadavg()[0]:.2f}; clock {'cpu' if os.environ.get('CPU_CLOCK') else 'wall'}")
for name, times in (("ilvar", ours), ("reservoirpy", theirs)):
    split = ", ".join(f"{key} {value:.3f}" for key, value in times.items())
    print(f"{name:12s} {split} | {times['loop'] / steps * 1e6:.1f} us/step")
ratio = (theirs["fit"] + theirs["loop"]) / (ours["fit"] + ours["loop"])
print(f"ratio fit {theirs['fit'] / ours['fit']:.2f}, loop {theirs['loop'] / ours['loop']:.2f}, fit+loop {ratio:.2f}")
