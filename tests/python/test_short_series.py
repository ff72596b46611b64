"""Short, trended and seasonal series: sizes that follow the data, the seasonal delay line,
the plausible range of a forecast, and the search on short series."""

import warnings

import numpy as np
import pytest

import ilvar
from ilvar import datasets
from ilvar.estimators import ESNRegressor, NVARRegressor

# A monthly-like series: trend, a 12-step cycle and a little noise (fixed seed).
T = np.arange(120)
SEASONAL = (100 + 0.8 * T + 10 * np.sin(2 * np.pi * T / 12)
            + np.random.default_rng(0).normal(0, 0.5, T.size))[:, None]


def fitted_on(estimator, series):
    estimator.fit(series[:-1], series[1:])
    estimator.predict_online(series[-1:])
    return estimator


def between(rows, short, long):
    """The penalty log-linear between 100 rows (short) and 2 000 rows (long)."""
    share = np.log(rows / 100) / np.log(20)
    return float(np.exp(np.log(short) + share * np.log(long / short)))


@pytest.mark.parametrize(
    "rows, washout, units, alpha, monomials",
    [
        # nothing refused, and never 500 units on 6 rows; too few rows to tell a flow
        (7, 1, 20, 0.1, 0),
        # a flow from 30 rows on: the cubic monomials of 2 lags of 1 column beside the states
        (30, 6, 20, 0.1, 9),
        (501, 100, 200, between(401, 0.1, 1e-7), 9),
        (3001, 100, 580, 1e-7, 9),  # long series: the values chosen on the chaotic panel
    ],
)
def test_auto_sizes_follow_the_rows(rows, washout, units, alpha, monomials):
    series = np.sin(0.3 * np.arange(rows + 1))[:, None]
    esn = ESNRegressor().fit(series[:-1], series[1:])
    assert (esn.washout_, esn.n_neurons_) == (washout, units)
    assert esn.alpha_ == pytest.approx(alpha, rel=1e-9)
    assert esn.increment_ == (monomials > 0)
    assert esn.W_out_.shape[0] == units + monomials + 1


def test_monomials_follow_the_form_and_the_width_of_the_data():
    # A measured series (rough increments) keeps the states alone, in the direct form.
    noisy = np.cumsum(np.random.default_rng(0).normal(size=(301, 1)), axis=0)
    esn = ESNRegressor(n_neurons=20).fit(noisy[:-1], noisy[1:])
    assert (esn.nvar_lags_, esn.nvar_order_, esn.increment_) == (0, 0, False)
    # A flow of 7 columns: cubes of 14 lagged values would be 679 features, squares are 119.
    t = 0.05 * np.arange(401)[:, None] + np.arange(7)[None, :]
    wide = np.sin(t)
    esn = ESNRegressor(n_neurons=20).fit(wide[:-1], wide[1:])
    assert (esn.nvar_lags_, esn.nvar_order_, esn.increment_) == (2, 2, True)
    assert esn.W_out_.shape == (20 + 119 + 1, 7)


def test_given_sizes_are_kept_and_auto_counts_every_series():
    series = np.sin(0.3 * np.arange(400))[:, None]
    esn = ESNRegressor(n_neurons=30, washout=7, alpha=1e-3).fit(series[:-1], series[1:])
    assert (esn.n_neurons_, esn.washout_, esn.alpha_) == (30, 7, 1e-3)
    # Many series: the washout from the shortest, the size from all training rows.
    pieces = [series[:50], series[50:400]]
    many = ESNRegressor().fit([p[:-1] for p in pieces], [p[1:] for p in pieces])
    assert many.washout_ == 49 // 5
    assert many.n_neurons_ == (49 - 9 + 349 - 9) // 2
    # NVAR resolves its penalty only; a long series keeps its chosen 1e-3.
    nvar = NVARRegressor().fit(series[:-1], series[1:])
    assert (nvar.washout_, nvar.alpha_) == (1, pytest.approx(between(398, 0.1, 1e-3)))
    assert NVARRegressor().fit(np.tile(series, (6, 1))[:-1], np.tile(series, (6, 1))[1:]).alpha_ == 1e-3


def test_partial_fit_sizes_a_stream_as_a_long_series():
    series = np.sin(0.3 * np.arange(300))[:, None]
    esn = ESNRegressor(readout="rls", n_neurons="auto").partial_fit(series[:-1], series[1:])
    assert (esn.washout_, esn.n_neurons_) == (100, 500)


@pytest.mark.parametrize("estimator", [ESNRegressor(sp=12), NVARRegressor(sp=12),
                                       ESNRegressor(), NVARRegressor()],
                         ids=["esn", "nvar", "esn-auto", "nvar-auto"])
def test_a_seasonal_period_forecasts_trend_and_cycle(estimator):
    history, future = SEASONAL[:108], SEASONAL[108:, 0]
    model = fitted_on(estimator, history)
    assert model.increment_ == isinstance(model, NVARRegressor) and model.washout_ >= 12
    assert model.sp_ == 12
    forecast = model.forecast(12).ravel()
    naive_scale = np.mean(np.abs(history[12:, 0] - history[:-12, 0]))
    naive = np.mean(np.abs(future - history[-12:, 0])) / naive_scale
    assert np.mean(np.abs(future - forecast)) / naive_scale < naive / 2
    # A prime must fill the delay line.
    with pytest.raises(ValueError, match=f"needs at least {max(13, model.washout_)} "):
        model.forecast(3, prime=history[:12])


def lorenz_x(rows, dt):
    return datasets.lorenz63(rows, dt=dt, discard=500)[:, :1]


@pytest.mark.parametrize(
    "series, period, flow",
    [
        (SEASONAL, 12, False),
        (SEASONAL[:35], None, False),                                # under three cycles
        (np.random.default_rng(1).normal(size=(200, 1)), None, False),  # white noise
        (np.cumsum(np.random.default_rng(2).normal(size=(300, 1)), axis=0), None, False),
        (np.sin(0.3 * np.arange(400))[:, None], None, True),         # a finely sampled flow
        (lorenz_x(3000, 0.02), None, True),
        (datasets.lorenz63(3000, dt=0.02, discard=500), None, True),
    ],
    ids=["trend-and-cycle", "short", "noise", "walk", "fine-sine", "lorenz-x", "lorenz"],
)
def test_the_seasonal_period_is_read_from_the_data(series, period, flow):
    from ilvar.estimators._seasonality import seasonal_period

    assert seasonal_period([series]) == period
    esn = ESNRegressor(n_neurons=20).fit(series[:-1], series[1:])
    assert esn.sp_ == (period or 1)
    # Given, or turned off, the period is the user's.
    assert ESNRegressor(n_neurons=20, sp=None).fit(series[:-1], series[1:]).sp_ == 1
    assert ESNRegressor(n_neurons=20, sp=5).fit(series[:-1], series[1:]).sp_ == 5
    # NVAR's cubic monomials for a flow, quadratic ones for a measured series.
    assert NVARRegressor().fit(series[:-1], series[1:]).polynomial_order_ == (3 if flow else 2)


def test_a_stream_has_no_period_read_from_the_data():
    esn = ESNRegressor(readout="rls", n_neurons=20).partial_fit(SEASONAL[:-1], SEASONAL[1:])
    assert esn.sp_ == 1


@pytest.mark.parametrize(
    "params, message",
    [
        ({"sp": 0}, "sp must be an integer >= 1, got 0."),
        ({"sp": "weekly"}, "sp must be an integer, got 'weekly'."),
        ({"sp": 2.5}, "sp must be an integer, got 2.5."),
        ({"range_margin": -1.0}, "range_margin must be None or a finite number >= 0, got -1.0."),
        ({"range_margin": float("nan")}, "range_margin must be None or a finite number >= 0, got nan."),
        ({"n_neurons": "many"}, "n_neurons must be an integer, got 'many'."),
        ({"alpha": "big"}, "alpha must be a real number, got 'big'."),
    ],
)
def test_bad_new_parameters_are_refused_before_any_work(params, message):
    esn = fitted_on(ESNRegressor(n_neurons=20), SEASONAL)
    before = esn.forecast(3)
    esn.set_params(**params)
    with pytest.raises(ValueError) as caught:
        esn.fit(SEASONAL[:-1], SEASONAL[1:])
    assert str(caught.value) == message
    assert esn.n_neurons_ == 20 and esn.washout_ == 23
    np.testing.assert_array_equal(esn.predict(SEASONAL[:5]), esn.set_params(
        **{name: ESNRegressor().get_params()[name] for name in params}).predict(SEASONAL[:5]))
    assert before.shape == (3, 1)


# x -> 1.2 x: a geometric series; its forecast runs on beyond anything seen.
GROWTH = 1.2 ** np.arange(30.0)[:, None]


def growth_model(**params):
    return NVARRegressor(num_lags=1, polynomial_order=1, increment=False, alpha=0.0,
                         standardize=False, **params).fit(GROWTH[:-1], GROWTH[1:])


def test_a_forecast_that_leaves_the_plausible_range_warns_at_its_first_step_outside():
    model = growth_model()
    np.testing.assert_array_equal(model.target_range_, [[1.2], [1.2**29]])
    with pytest.warns(ilvar.ForecastRangeWarning) as caught:
        forecast = model.forecast(30, prime=GROWTH[-1:])
    upper = 1.2**29 + 3 * (1.2**29 - 1.2)
    step = int(np.argmax(forecast[:, 0] > upper))
    assert caught[0].message.step == step > 0
    assert str(caught[0].message).startswith(
        f"The forecast of NVARRegressor leaves its plausible range at step {step} of 30: the "
        "training range widened by range_margin=3 times its span on each side")
    assert isinstance(caught[0].message, ilvar.IlvarWarning)
    # The rows are returned as computed.
    np.testing.assert_allclose(forecast[:, 0], GROWTH[-1, 0] * 1.2 ** np.arange(1, 31), rtol=1e-8)


@pytest.mark.parametrize("margin, warns", [(None, False), (1e6, False), (0.0, True)])
def test_the_range_can_be_widened_or_turned_off(margin, warns):
    model = growth_model(range_margin=margin)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.forecast(30, prime=GROWTH[-1:])
    assert any(isinstance(w.message, ilvar.ForecastRangeWarning) for w in caught) == warns


def test_a_chaotic_forecast_on_its_attractor_stays_in_range():
    data = datasets.lorenz63(3000, dt=0.02, discard=500)
    esn = ESNRegressor().fit(data[:2000], data[1:2001])
    with warnings.catch_warnings():
        warnings.simplefilter("error", ilvar.ForecastRangeWarning)
        forecast = esn.forecast(3000, prime=data[1800:2000])
    assert np.all(np.isfinite(forecast))


def test_the_search_budget_runs_past_fifty_trials(monkeypatch):
    from ilvar.tuning import search, tune

    ticks = iter(range(10**6))  # a clock that moves one second per look
    monkeypatch.setattr(search.time, "monotonic", lambda: float(next(ticks)))
    result = tune(NVARRegressor(), {"alpha": (1e-3, 1.0, "log")}, SEASONAL[:40], None,
                  timeout=70, progress=False)
    assert 50 < len(result.trials) < 70
    assert len(tune(NVARRegressor(), {"alpha": (1e-3, 1.0, "log")}, SEASONAL[:40], None,
                    progress=False).trials) == 50


@pytest.mark.parametrize("estimator", [ESNRegressor(), ESNRegressor(sp=12), NVARRegressor()],
                         ids=["esn", "esn-sp", "nvar"])
def test_the_search_runs_on_24_rows_with_rolling_origins_and_mase(estimator):
    from ilvar.tuning import tune

    series = SEASONAL[:24]
    result = tune(estimator, None, series, None, n_trials=6, progress=False)
    assert result.direction == "minimize"
    # Trials may fail (a loop that leaves the plausible range), never for the fold sizes.
    assert not any("washout" in (t.error or "") for t in result.trials)
    # The first trial is the estimator as it resolves on these rows.
    assert result.trials[0].params["alpha"] == pytest.approx(0.1)
    assert np.isfinite(result.best_estimator.forecast(6)).all()


@pytest.mark.parametrize("estimator", [ESNRegressor(n_neurons=20), NVARRegressor()],
                         ids=["esn", "nvar"])
def test_the_search_reads_the_period_once_and_keeps_it_for_the_refit(estimator):
    from ilvar.tuning import tune

    result = tune(estimator, None, SEASONAL, None, n_trials=2, progress=False)
    # Scored by MASE over the season the data show, and the refit forecasts with that season.
    assert result.direction == "minimize"
    assert result.best_estimator.sp == 12 and result.best_estimator.sp_ == 12
    assert estimator.sp == "auto"  # the caller's estimator is not touched


def test_mase_ranks_on_short_series():
    from ilvar.tuning import evaluate

    series = SEASONAL[:60]
    good = evaluate(ESNRegressor(sp=12), series[:-1], series[1:], scoring="mase")
    poor = evaluate(ESNRegressor(sp=None), series[:-1], series[1:], scoring="mase")
    assert 0 < good < 1 < poor
    # A loop that leaves the plausible range after the block fails the setting.
    with pytest.raises(ValueError, match="leaves its plausible range"):
        evaluate(NVARRegressor(sp=12, polynomial_order=3), series[:-1], series[1:],
                 scoring="mase")
