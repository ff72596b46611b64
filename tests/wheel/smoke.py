"""Smoke test of an installed wheel: run by tools/test-wheel.sh in a fresh environment."""

import os
import shutil
import sys
import tempfile
from importlib.metadata import version

import numpy as np

import ilvar

assert not any(shutil.which(tool) for tool in ("cc", "c++", "gcc", "g++", "clang")), "a compiler is on PATH"
assert os.path.dirname(ilvar.__file__).startswith(sys.prefix), f"ilvar imported from {ilvar.__file__}"
assert ilvar.__version__ == version("ilvar")

series = ilvar.datasets.mackey_glass(1200)
x, y = series[:-1], series[1:]
model = ilvar.Model()
model.addReservoir(ilvar.RandomSparseReservoir(100, 0.9, 0.05, 0.5, 1.0, seed=3), "serial")
model.setReadout(ilvar.RidgeReadout(alpha=1e-6, include_bias=True))
model.fit(x[:1000], y[:1000], washout_len=100)
prediction = model.predict(x[1000:], reset_state_before_predict=False)
error = ilvar.metrics.nrmse(y[1000:], prediction)
assert error < 0.05, error

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "model.ilvar")
    model.save(path)
    loaded = ilvar.Model.load(path)
assert loaded.dumps() == model.dumps()
assert np.array_equal(loaded.predictGenerative(x[1000:1010], 20), model.predictGenerative(x[1000:1010], 20))

try:
    from ilvar.estimators import ESNRegressor
except ImportError:  # a package without the estimators layer
    ESNRegressor = None
if ESNRegressor is not None:
    estimator = ESNRegressor(n_neurons=100, alpha=1e-7, seed=3).fit([x[:500], x[500:1000]], [y[:500], y[500:1000]])
    # predict starts from reset reservoirs: score the rows after the washout.
    held_out = estimator.predict(x[900:])[estimator.washout_:]
    assert ilvar.metrics.nrmse(y[1000:], held_out) < 0.05

print(f"ilvar {ilvar.__version__} wheel smoke test passed (open-loop NRMSE {error:.2e})")
