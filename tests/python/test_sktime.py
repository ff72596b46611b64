"""The sktime forecasters: sktime's own estimator checks, then what they cannot see (the
closed loop's values, the exogenous columns, update). Run by `make test-integrations`."""

import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import clone

pytest.importorskip("sktime")  # make test-integrations installs it

import pandas as pd  # noqa: E402
from sktime.utils.estimator_checks import check_estimator, parametrize_with_checks  # noqa: E402

import test_docs  # noqa: E402

from ilvar.estimators import ESNRegressor, NVARRegressor  # noqa: E402
from ilvar.sktime import ESNForecaster, NVARForecaster  # noqa: E402

# Every check of sktime's suite, none skipped, for each set of get_test_params.
@parametrize_with_checks([ESNForecaster, NVARForecaster])
def test_sktime_estimator_checks(obj, test_name):
    check_estimator(obj, tests_to_run=test_name, raise_exceptions=True)


def _wave(n, start=0.0, columns=("a",)):
    t = start + 0.3 * np.arange(n)[:, None] + np.arange(len(columns))[None, :]
    return pd.DataFrame(np.sin(t) * np.cos(0.31 * t), columns=list(columns))


_ESN = ESNRegressor(n_neurons=30, washout=5, spectral_radius=0.5)


@pytest.mark.parametrize("forecaster_class, regressor", [(ESNForecaster, _ESN),
                                                         (NVARForecaster, NVARRegressor())])
@pytest.mark.parametrize("columns", [("a",), ("a", "b")], ids=["univariate", "multivariate"])
def test_forecast_is_the_regressors_closed_loop_after_the_whole_series(
        forecaster_class, regressor, columns):
    y = _wave(80, columns=columns)
    forecaster = forecaster_class(regressor).fit(y)
    expected = clone(regressor).fit(y.to_numpy()[:-1], y.to_numpy()[1:]).forecast(
        5, prime=y.to_numpy())
    predicted = forecaster.predict(fh=[1, 2, 3, 4, 5])
    np.testing.assert_allclose(predicted.to_numpy(), expected, rtol=1e-12, atol=1e-12)
    assert list(predicted.columns) == list(columns)
    assert list(predicted.index) == [80, 81, 82, 83, 84]
    # Another horizon picks the same rows; the fitted forecaster stays as it was.
    again = forecaster.predict(fh=[5, 2])
    np.testing.assert_array_equal(again.to_numpy(), predicted.to_numpy()[[1, 4]])


@pytest.mark.parametrize("index", [pd.period_range("2000-01", periods=60, freq="M"),
                                   pd.date_range("2000-01-01", periods=60, freq="D")],
                         ids=["period", "datetime"])
def test_absolute_horizon_on_time_indexes(index):
    y = _wave(60)["a"].set_axis(index)
    forecaster = ESNForecaster(_ESN).fit(y)
    relative = forecaster.predict(fh=[1, 3])
    absolute = forecaster.predict(fh=relative.index)
    assert isinstance(relative, pd.Series)
    assert relative.index.equals(index[-1:].shift(1).append(index[-1:].shift(3)))
    pd.testing.assert_series_equal(absolute, relative)


def test_in_sample_horizon_raises():
    forecaster = NVARForecaster().fit(_wave(40))
    with pytest.raises(NotImplementedError, match="can not perform in-sample prediction"):
        forecaster.predict(fh=[-1, 0, 1])


def test_update_extends_the_series_and_refits_when_asked():
    y = _wave(90)
    kept = ESNForecaster(_ESN).fit(y[:70])
    kept.update(y[70:], update_params=False)
    refit = ESNForecaster(_ESN).fit(y[:70])
    refit.update(y[70:])
    # Without a refit: the weights of the first 70 points, run over all 90.
    regressor = clone(_ESN).fit(y.to_numpy()[:69], y.to_numpy()[1:70])
    np.testing.assert_allclose(kept.predict(fh=[1, 2]).to_numpy(),
                               regressor.forecast(2, prime=y.to_numpy()), rtol=1e-12)
    pd.testing.assert_frame_equal(refit.predict(fh=[1, 2]),
                                  ESNForecaster(_ESN).fit(y).predict(fh=[1, 2]))


@pytest.mark.parametrize("make, error, message", [
    (lambda: ESNForecaster(NVARRegressor()), TypeError, "wraps an ilvar ESNRegressor"),
    (lambda: NVARForecaster(on_divergence="ignore"), ValueError, "on_divergence"),
    (lambda: NVARForecaster(bound=-1.0), ValueError, "bound must be positive"),
])
def test_settings_are_checked_at_fit(make, error, message):
    forecaster = make()
    with pytest.raises(error, match=message):
        forecaster.fit(_wave(40))
    assert not forecaster.is_fitted


def _driven(n):
    """A series that follows its driver, which the series alone cannot foresee."""
    t = np.arange(n)
    drive = pd.DataFrame({"u": np.sign(np.sin(0.21 * t)) + 0.3 * np.cos(0.05 * t)})
    y = pd.DataFrame({"y": np.zeros(n)})
    for i in range(1, n):
        y.iloc[i, 0] = 0.7 * y.iloc[i - 1, 0] + 0.5 * drive.iloc[i - 1, 0]
    return y, drive


def test_exogenous_columns_are_fed_in_the_closed_loop():
    y, X = _driven(120)
    forecaster = NVARForecaster(NVARRegressor(num_lags=1, polynomial_order=1, alpha=1e-9))
    forecaster.fit(y[:100], X[:100])
    predicted = forecaster.predict(fh=np.arange(1, 11), X=X[100:110])
    # y follows its driver by a linear rule the regressor learns exactly.
    np.testing.assert_allclose(predicted.to_numpy(), y[100:110].to_numpy(), atol=1e-6)
    assert forecaster.n_drivers_ == 1
    # The values at fh's last step are fed in only after the last forecast.
    pd.testing.assert_frame_equal(forecaster.predict(fh=np.arange(1, 11), X=X[100:109]),
                                  predicted)


@pytest.mark.parametrize("with_X, message", [(False, "at least 2 time points, got 1"),
                                              (True, "at least 3 time points with exogenous X")])
def test_too_short_a_series_is_refused(with_X, message):
    y, X = _driven(3)
    n = 2 if with_X else 1
    with pytest.raises(ValueError, match=message):
        NVARForecaster(NVARRegressor(num_lags=1)).fit(y[:n], X[:n] if with_X else None)


@pytest.mark.parametrize("X_future, message", [
    (None, "predict needs their future values"),
    ("gap", "X lacks values at 1 time point"),
    ("renamed", r"lacks the exogenous columns \['u'\]"),
])
def test_missing_exogenous_values_raise(X_future, message):
    y, X = _driven(60)
    forecaster = ESNForecaster(_ESN).fit(y[:50], X[:50])
    if X_future == "gap":
        X_future = X[50:55].drop(index=52)
    elif X_future == "renamed":
        X_future = X[50:55].rename(columns={"u": "v"})
    with pytest.raises(ValueError, match=message):
        forecaster.predict(fh=[1, 2, 3, 4, 5], X=X_future)


def test_importing_ilvar_imports_neither_framework():
    result = subprocess.run(
        [sys.executable, "-c", "import sys, ilvar; from ilvar.estimators import ESNRegressor; "
                               "print([m for m in ('sktime', 'aeon') if m in sys.modules])"],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_the_integrations_chapter_runs(tmp_path, monkeypatch):
    # test_docs skips the chapter where sktime and aeon are missing, as in .venv.
    test_docs.test_python_blocks_run(test_docs.ROOT / "docs" / "integrations.md", tmp_path,
                                     monkeypatch)
