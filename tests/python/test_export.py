"""Exported estimators: a plain model file that predicts and forecasts like the estimator."""

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

import ilvar
from ilvar.estimators import ESNRegressor, NVARRegressor

# Relative to the largest value compared: folding the transforms into the weights changes
# the rounding, nothing else.
TOLERANCE = 1e-12


def _waves(n, phase, offset):
    """Two columns around `offset` (mean far from 0, scale far from 1), rows are steps."""
    t = np.arange(n + 1)[:, None] * 0.07 + phase
    return offset + np.hstack([2.0 * np.sin(t), 0.5 * np.cos(0.7 * t) + 0.3 * np.sin(1.3 * t)])


def _relative_error(actual, expected):
    return float(np.max(np.abs(actual - expected)) / np.max(np.abs(expected)))


# Two training series; for NVAR with standardize, the second is the first negated, so that
# the inputs' mean is exactly 0 (the only case its monomials fold into).
def _training(zero_mean):
    first = _waves(400, 0.0, 0.0 if zero_mean else 3.0)
    second = -first if zero_mean else _waves(300, 1.5, 3.0)
    return [first[:-1], second[:-1]], [first[1:], second[1:]]


CASES = [
    # name, estimator, zero-mean data
    ("esn", ESNRegressor(n_neurons=60, standardize=False, washout=20), False),
    ("esn-standardized", ESNRegressor(n_neurons=60, washout=20, nvar_lags=0), False),
    ("esn-standardized-2-reservoirs", ESNRegressor(n_neurons=30, n_reservoirs=2, washout=20,
                                                   nvar_lags=0), False),
    ("esn-standardized-rls", ESNRegressor(n_neurons=30, readout="rls", washout=20,
                                          nvar_lags=0), False),
    # These waves are a flow: monomials beside the states, in the increment form.
    ("esn-monomials", ESNRegressor(n_neurons=60, standardize=False, washout=20), False),
    ("esn-standardized-monomials", ESNRegressor(n_neurons=60, washout=20), True),
    ("esn-no-intercept", ESNRegressor(n_neurons=60, fit_intercept=False, standardize=False,
                                      washout=20), False),
    ("nvar", NVARRegressor(standardize=False, increment=False), True),
    ("nvar-increment", NVARRegressor(standardize=False), True),
    ("nvar-standardized", NVARRegressor(increment=False), True),
    ("nvar-standardized-increment", NVARRegressor(), True),
    ("nvar-standardized-increment-lms", NVARRegressor(
        readout="lms", learning_rate=1e-3, polynomial_order=2, fit_intercept=False), True),
]


@pytest.mark.parametrize("name, estimator, zero_mean", CASES, ids=[case[0] for case in CASES])
def test_exported_model_predicts_and_forecasts_like_the_estimator(name, estimator, zero_mean,
                                                                   tmp_path):
    X, y = _training(zero_mean)
    estimator.fit(X, y)
    before = estimator.model_.dumps()
    estimator.export_model(tmp_path / "model.ilvar")
    assert estimator.model_.dumps() == before  # the estimator is not changed
    model = ilvar.Model.load(str(tmp_path / "model.ilvar"))

    # Closed loop from the end of the last series seen (the state in the file).
    steps = 30
    expected = estimator.forecast(steps)
    actual = model.predictGenerative(np.empty((0, 2)), steps)
    assert _relative_error(actual, expected) <= TOLERANCE

    # Open loop, from reset reservoirs, on unseen rows (the first rows fill NVAR's lags).
    test = _waves(200, 4.0, 0.0 if zero_mean else 3.0)
    assert _relative_error(model.predict(test), estimator.predict(test)) <= TOLERANCE

    # Closed loop from a prime, as forecast(prime=...) runs it: from reset reservoirs.
    model.resetReservoirs()
    actual = model.predictGenerative(test[:50], steps)
    assert _relative_error(actual, estimator.forecast(steps, prime=test[:50])) <= TOLERANCE


def test_exported_rls_readout_keeps_learning_like_the_estimator():
    # RLS is invariant to the folded output transform: partialFit on raw rows continues as
    # the estimator's partial_fit does on standardised ones.
    X, y = _training(False)
    estimator = ESNRegressor(n_neurons=30, readout="rls", washout=20, nvar_lags=0).fit(X, y)
    model = estimator.export_model()
    more = _waves(100, 2.0, 3.0)
    estimator.partial_fit(more[:-1], more[1:])
    model.partialFit(more[:-1], more[1:])
    test = _waves(100, 5.0, 3.0)
    assert _relative_error(model.predict(test), estimator.predict(test)) <= 1e-10


@pytest.mark.parametrize("estimator, match", [
    (NVARRegressor(), "NVARRegressor with standardize=True cannot be exported: its features"),
    (ESNRegressor(n_neurons=20, washout=20),
     "ESNRegressor with standardize=True cannot be exported: its features"),
    (ESNRegressor(n_neurons=20, fit_intercept=False, washout=20, nvar_lags=0),
     "ESNRegressor with fit_intercept=False and standardize=True cannot be exported"),
], ids=["nvar-offset", "esn-monomials-offset", "no-intercept-for-target-mean"])
def test_settings_that_cannot_be_folded_are_refused(estimator, match, tmp_path):
    X, y = _training(False)
    estimator.fit(X, y)
    with pytest.raises(ValueError, match=match):
        estimator.export_model(tmp_path / "model.ilvar")
    assert not (tmp_path / "model.ilvar").exists()


def test_export_needs_a_fitted_estimator():
    with pytest.raises(NotFittedError):
        ESNRegressor().export_model()


def test_folded_model_checks_its_arguments():
    from ilvar import _ext
    X, y = _training(False)
    estimator = NVARRegressor(standardize=False).fit(X, y)
    ones, zeros = np.ones((1, 2)), np.zeros((1, 2))
    with pytest.raises(ValueError, match="NvarReservoir cannot fold a non-zero input offset"):
        _ext.folded_model(estimator.model_, ones, ones, ones, zeros, False)
    with pytest.raises(ValueError, match="finite and non-zero"):
        _ext.folded_model(estimator.model_, zeros, zeros, ones, zeros, False)
    with pytest.raises(ValueError, match="rows of one value per input column"):
        _ext.folded_model(estimator.model_, np.zeros((1, 3)), np.ones((1, 3)), ones, zeros, False)
    untrained = ilvar.Model()
    untrained.addReservoir(ilvar.NvarReservoir(2, 2), "serial")
    untrained.setReadout(ilvar.RidgeReadout(1e-6, True))
    with pytest.raises(RuntimeError):
        _ext.folded_model(untrained, zeros, ones, ones, zeros, False)
