"""The C++ example outside the main build, linked against the installed package, continues
a forecast exported from Python as the estimator does."""

import os
import subprocess

import numpy as np
import pytest

from ilvar.estimators import ESNRegressor, NVARRegressor

CONSUMER = os.environ.get("ILVAR_CPP_CONSUMER")
pytestmark = pytest.mark.skipif(
    not CONSUMER, reason="make test-consumer installs the C++ package, builds "
    "examples/cpp_consumer against it and runs this file with ILVAR_CPP_CONSUMER set")


def _waves(n, phase):
    t = np.arange(n + 1)[:, None] * 0.07 + phase
    return 3.0 + np.hstack([2.0 * np.sin(t), 0.5 * np.cos(0.7 * t) + 0.3 * np.sin(1.3 * t)])


@pytest.mark.parametrize("estimator", [
    ESNRegressor(n_neurons=60, washout=20, nvar_lags=0),
    # These waves are a flow: monomials of the inputs beside the states, in the increment form.
    ESNRegressor(n_neurons=60, washout=20, standardize=False),
    NVARRegressor(standardize=False),
], ids=["esn-standardized", "esn-monomials-increment", "nvar-increment"])
def test_installed_core_continues_the_python_forecast(estimator, tmp_path):
    series = [_waves(400, 0.0), _waves(300, 1.5)]
    estimator.fit([s[:-1] for s in series], [s[1:] for s in series])
    path = tmp_path / "model.ilvar"
    estimator.export_model(path)
    expected = estimator.forecast(30)

    result = subprocess.run([str(CONSUMER), str(path), "30"], capture_output=True, text=True,
                            check=True, timeout=60)
    actual = np.array([[float(v) for v in line.split()] for line in result.stdout.splitlines()])
    assert actual.shape == expected.shape
    # The package is a portable build and the Python module a native one: they agree to
    # rounding.
    assert np.max(np.abs(actual - expected)) <= 1e-12 * np.max(np.abs(expected))
