"""Closed-loop forecasts of the regressors: the increment form, divergence reports, fitted
weights, prime checks, and the robustness of training and forecasting calls."""

import copy
import itertools
import math
import pickle
import re
import warnings

import numpy as np
import pytest
from scipy import sparse
from sklearn.base import clone
from sklearn.linear_model import Ridge

import ilvar
from ilvar import _ext, datasets
from ilvar.estimators import ESNClassifier, ESNRegressor, NVARRegressor
from ilvar.estimators import regressors as regressors_module

LORENZ = datasets.lorenz63(900)
LORENZ = (LORENZ - LORENZ.mean(axis=0)) / LORENZ.std(axis=0)
X, Y = LORENZ[:-1], LORENZ[1:]


def small_esn(**params):
    # The reservoir alone: these waves are a flow, where "auto" adds monomials.
    defaults = dict(n_neurons=40, sparsity=0.2, washout=20, seed=3, nvar_lags=0)
    return ESNRegressor(**{**defaults, **params})


def test_direct_closed_loop_is_predict_generative_bit_for_bit():
    for estimator in (small_esn(standardize=False), small_esn(n_reservoirs=2, standardize=False),
                      NVARRegressor(increment=False, standardize=False)):
        estimator.fit(X, Y)
        reference = ilvar.Model.loads(estimator.model_.dumps())
        prime = X[500:560]
        reference.resetReservoirs()
        expected = reference.predictGenerative(prime, 50)
        np.testing.assert_array_equal(estimator.forecast(50, prime=prime), expected)
        # Both continue the same trajectory afterwards.
        np.testing.assert_array_equal(estimator.forecast(7),
                                      reference.predictGenerative(np.empty((0, 3)), 7))


def test_increment_form_learns_the_step_and_adds_the_input_back():
    nvar = NVARRegressor(standardize=False).fit(X, Y)
    direct = NVARRegressor(increment=False).fit(X, Y)
    assert nvar.increment_ and not direct.increment_
    # The readout was fitted on the increments: the model alone predicts Y - X.
    states_prediction = nvar.model_.predict(X)
    np.testing.assert_allclose(nvar.predict(X), states_prediction + X, rtol=0, atol=0)
    np.testing.assert_allclose(nvar.predict(X)[1:], Y[1:], atol=1e-2)

    # The closed loop feeds x + readout(state) back; rebuilt step by step with predict_online.
    prime = X[600:610]
    forecast = nvar.forecast(30, prime=prime)
    stepper = ilvar.Model.loads(nvar.model_.dumps())
    stepper.resetReservoirs()
    row = prime[-1:] + stepper.predict(prime, reset_state_before_predict=False)[-1:]
    rebuilt = [row]
    for _ in range(29):
        row = row + stepper.predictOnline(row)
        rebuilt.append(row)
    np.testing.assert_allclose(forecast, np.vstack(rebuilt), rtol=1e-12, atol=1e-12)

    # Two forecasts in a row continue one trajectory, with or without a prime.
    whole = nvar.forecast(40, prime=prime)
    first = nvar.forecast(25, prime=prime)
    np.testing.assert_array_equal(np.vstack([first, nvar.forecast(15)]), whole)


@pytest.mark.parametrize("make", [small_esn, NVARRegressor], ids=["esn", "nvar"])
def test_standardize_makes_the_units_of_the_data_irrelevant(make):
    """Data around 300 with a spread of 50 (or around 1e-6 with a spread of 1e-7) give the
    forecast of the standardised data, in their own units."""
    reference = make().fit(X, Y)
    expected = reference.forecast(40, prime=X[500:560])
    for offset, spread in ((300.0, 50.0), (1e-6, 1e-7)):
        raw = LORENZ * spread + offset
        model = make().fit(raw[:-1], raw[1:])
        forecast = model.forecast(40, prime=raw[500:560])
        np.testing.assert_allclose((forecast - offset) / spread, expected, rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(model.input_mean_, raw[:-1].mean(axis=0))
        np.testing.assert_allclose(model.input_scale_, raw[:-1].std(axis=0))


def test_increment_auto_keeps_the_direct_form_for_other_targets():
    # Y[:, 1:2] is the next step of X's second column, not of its first: no forecast layout.
    nvar = NVARRegressor().fit(X, Y[:, 1:2])
    assert not nvar.increment_ and not nvar.feeds_back_
    with pytest.raises(ValueError) as caught:
        NVARRegressor(increment=True).fit(X, Y[:, 1:3])
    assert str(caught.value) == ("increment=True learns y - X, so y needs as many outputs as X "
                                 "has features, or to be the next step of X's first columns; got "
                                 "2 outputs for 3 features.")


def test_a_diverged_forecast_warns_naming_its_first_bad_step():
    # x -> 2 x**2 squares its way to overflow within a few dozen steps.
    esn = NVARRegressor(num_lags=1, increment=False, alpha=0.0).fit(X, 2 * X**2)
    with pytest.warns(ilvar.ForecastDivergedWarning) as caught:
        forecast = esn.forecast(5000, prime=X[:50])
    step = caught[0].message.step
    assert 0 < step < 100
    assert str(caught[0].message) == (
        f"The forecast of NVARRegressor diverged at step {step} of 5000: a value is not finite; "
        f"rows {step} onward are NaN.")
    assert np.all(np.isfinite(forecast[:step])) and np.all(np.isnan(forecast[step:]))

    with pytest.raises(ilvar.ForecastDivergedError) as error:
        esn.forecast(5000, prime=X[:50], on_divergence="raise")
    assert error.value.step == step and isinstance(error.value, FloatingPointError)

    # A bound stops it earlier, at the first value beyond it.
    with pytest.warns(ilvar.ForecastDivergedWarning) as caught:
        bounded = esn.forecast(5000, prime=X[:50], bound=1e3)
    bound_step = caught[0].message.step
    assert bound_step < step and "not finite or above 1000 in magnitude" in str(caught[0].message)
    assert np.all(np.abs(bounded[:bound_step]) <= 1e3)
    assert np.abs(forecast[bound_step]).max() > 1e3


def test_a_forecast_that_stays_finite_issues_no_warning():
    esn = small_esn().fit(X, Y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.all(np.isfinite(esn.forecast(300, prime=X[:50])))


def _monomials(lagged, order):
    """NvarReservoir's features of one lagged row: the values, then every monomial of
    degree 2 up to order."""
    return np.concatenate([lagged] + [
        np.array([np.prod(lagged[list(c)]) for c in
                  itertools.combinations_with_replacement(range(lagged.size), degree)])
        for degree in range(2, order + 1)])


@pytest.mark.parametrize("n_reservoirs, bias, nvar_lags", [(1, True, 0), (2, False, 0),
                                                           (1, True, 2)])
def test_fitted_weights_rebuild_the_forecast_in_numpy(n_reservoirs, bias, nvar_lags):
    esn = small_esn(n_reservoirs=n_reservoirs, reservoir_bias=bias, leak_rate=0.6,
                    nvar_lags="auto" if nvar_lags else 0).fit(X, Y)
    assert (esn.nvar_lags_, esn.increment_) == (nvar_lags, nvar_lags > 0)
    W_in, W_res, b, W_out = esn.W_in_, esn.W_res_, esn.bias_, esn.W_out_
    units = 40 * n_reservoirs
    monomials = 83 if nvar_lags else 0  # 2 lags of 3 columns, degree 3
    assert W_in.shape == (3, units) and b.shape == (units,)
    assert W_out.shape == (units + monomials + 1, 3)
    assert sparse.issparse(W_res) and W_res.shape == (units, units)
    assert bool(np.any(b != 0)) == bias
    for array in (W_in, b, W_out):
        assert not array.flags.writeable
    # A copy: changing it changes nothing in the model.
    W_res.data[:] = 0.0
    W_res = esn.W_res_
    assert W_res.nnz > 0

    prime = X[300:340]
    a = esn.leak_rate
    mean, scale = esn.input_mean_, esn.input_scale_
    assert np.all(esn.target_mean_ == mean) and np.all(esn.target_scale_ == scale)
    r = np.zeros(units)
    lags = [np.zeros(3)] * max(nvar_lags, 1)

    def step(x):
        nonlocal r, lags
        u = (x - mean) / scale
        r = (1 - a) * r + a * np.tanh(u @ W_in + b + r @ W_res)
        lags = [u, *lags[:-1]]

    def output():
        features = np.concatenate([r, _monomials(np.concatenate(lags), 3)]) if nvar_lags else r
        change = features @ W_out[:-1] + W_out[-1]
        return ((lags[0] + change) if nvar_lags else change) * scale + mean

    for x in prime:
        step(x)
    rows = []
    for _ in range(60):
        rows.append(output())
        step(rows[-1])
    np.testing.assert_allclose(esn.forecast(60, prime=prime), np.array(rows), rtol=1e-9, atol=1e-9)


def test_fitted_weights_need_a_fit():
    with pytest.raises(AttributeError):
        ESNRegressor().W_in_  # noqa: B018
    nvar = NVARRegressor().fit(X, Y)
    assert nvar.W_out_.shape == (nvar.model_.getReservoir(0).getOutputDim(3) + 1, 3)
    assert not hasattr(nvar, "W_in_")


@pytest.mark.parametrize(
    "estimator, prime, message",
    [
        (small_esn(), X[:10, 0],
         "prime must be a 2-D array (time steps x features), got a 1-D array of 10 values: use "
         "prime.reshape(-1, 1) for one feature or prime.reshape(1, -1) for one time step."),
        (small_esn(), X[:19],
         "prime has 19 time step(s), but ESNRegressor needs at least 20 to warm its reservoir "
         "up after the reset (the rows its training dropped as warm-up); give a longer prime, "
         "or none to continue from where the reservoirs are."),
        (NVARRegressor(num_lags=3), X[:2],
         "prime has 2 time step(s), but NVARRegressor needs at least 3 to warm its reservoir "
         "up after the reset (the rows its training dropped as warm-up); give a longer prime, "
         "or none to continue from where the reservoirs are."),
        (small_esn(), [X[:30], X[:30]], "prime must be one 2-D series (time steps x features)."),
    ],
    ids=["1-D", "esn-short", "nvar-short", "several"],
)
def test_bad_primes_fail_before_the_state_moves(estimator, prime, message):
    estimator.fit(X, Y)
    before = estimator.model_.dumps()
    with pytest.raises(ValueError) as caught:
        estimator.forecast(5, prime=prime)
    assert str(caught.value) == message
    assert estimator.model_.dumps() == before


# --- robustness of training and forecasting ------------------------------------------


def lms_diverges():
    esn = small_esn(readout="lms", learning_rate=1e6)
    with pytest.raises(ilvar.TrainingDivergedError) as caught:
        esn.fit(X, Y)
    assert "non-finite weights" in str(caught.value)
    assert not hasattr(esn, "model_")
    # A sound model whose next update diverges (targets near the largest double) stays.
    esn = small_esn(readout="lms", learning_rate=1e-3).partial_fit(X, Y)
    before = esn.model_.dumps()
    with pytest.raises(ilvar.TrainingDivergedError):
        esn.partial_fit(X[:200], Y[:200] * 1e307)
    assert esn.model_.dumps() == before


def huge_forecast():
    esn = small_esn().fit(X, Y[:, :3])
    before = esn.model_.dumps()
    for outputs_model in (esn,):
        with pytest.raises(MemoryError) as caught:
            outputs_model.forecast(2**31 - 1, prime=X[:40])
        assert "forecast fewer steps at a time" in str(caught.value)
    assert esn.model_.dumps() == before
    one = small_esn().fit(X[:, :1], Y[:, :1])
    one_before = one.model_.dumps()
    with pytest.raises(MemoryError):
        one.forecast(2**31 - 1, prime=X[:40, :1])
    assert one.model_.dumps() == one_before


def interrupted_partial_fit(monkeypatch):
    esn = small_esn(readout="rls").partial_fit(X, Y)
    before = esn.model_.dumps()
    calls = []
    real = regressors_module._ext.advance_states

    def interrupt(model, inputs):
        calls.append(1)
        if len(calls) == 3:
            raise KeyboardInterrupt
        real(model, inputs)

    monkeypatch.setattr(regressors_module._ext, "advance_states", interrupt)
    pieces = [X[k : k + 100] for k in range(0, 800, 100)]
    with pytest.raises(KeyboardInterrupt):
        esn.partial_fit(pieces, [Y[k : k + 100] for k in range(0, 800, 100)])
    assert esn.model_.dumps() == before


def no_series():
    with pytest.raises(ValueError) as caught:
        ESNRegressor().fit(np.empty((0, 50, 2)), np.empty((0, 50, 2)))
    assert str(caught.value) == "X holds no series: give at least one."


def univariate_list():
    # A list of 1-D arrays is a list of univariate series, for every estimator.
    xs = [np.sin(np.linspace(0, 6 + k, 60 + 10 * k)) for k in range(3)]
    regressor = small_esn(washout=5).fit(xs, [x * 2 for x in xs])
    assert regressor.n_features_in_ == 1
    predictions = regressor.predict(xs)
    assert [p.shape for p in predictions] == [(60,), (70,), (80,)]
    classifier = ESNClassifier(n_neurons=20).fit(xs, [0, 1, 0])
    assert classifier.n_features_in_ == 1


ROBUSTNESS_CASES = {
    "lms-diverges": lms_diverges,
    "huge-forecast": huge_forecast,
    "interrupted-partial-fit": interrupted_partial_fit,
    "no-series": no_series,
    "univariate-list": univariate_list,
}


@pytest.mark.parametrize("case", sorted(ROBUSTNESS_CASES))
def test_robustness(case, monkeypatch):
    function = ROBUSTNESS_CASES[case]
    if function.__code__.co_argcount:
        function(monkeypatch)
    else:
        function()


def test_closed_loop_checks_its_arguments():
    esn = small_esn().fit(X, Y)
    with pytest.raises(ValueError) as caught:
        esn.forecast(5, bound=-1.0)
    assert str(caught.value) == "bound must be positive, got -1.0."
    with pytest.raises(ValueError) as caught:
        esn.forecast(5, on_divergence="ignore")
    assert str(caught.value) == "on_divergence must be one of 'warn', 'raise', got 'ignore'."
    none = np.empty((0, 0))
    for args, message in [
        ((True, none, none, none), "The increment form needs the last input: give a prime or last_input."),
        ((False, none, np.full((1, 3), np.nan), np.ones((1, 3))), "lower and upper must not hold NaN."),
        ((False, none, np.ones((1, 2)), np.ones((1, 2))),
         "lower and upper must be empty or rows of one value per output."),
    ]:
        with pytest.raises(ValueError) as caught:
            _ext.closed_loop(esn.model_, np.empty((0, 3)), 5, 3, *args)
        assert str(caught.value) == message


# --- self-tuning ------------------------------------------------------------------------


def test_tune_with_defaults_returns_a_forecaster_that_continues_after_the_data():
    from ilvar.tuning import default_space, tune

    series = LORENZ[:600]
    result = tune(small_esn(), None, series, None, n_trials=3, cv=2, progress=False)
    assert set(result.best_params) == set(default_space(ESNRegressor(), n_rows=len(series) - 1))
    assert result.direction == "minimize"  # a short series: MASE of the closed loop
    # The refit learned X[t + 1] from X[t] and then consumed the last row of the series.
    expected = small_esn(**result.best_params).fit(series[:-1], series[1:])
    expected.predict_online(series[-1:])
    np.testing.assert_array_equal(result.best_estimator.forecast(20), expected.forecast(20))


def test_tune_stops_at_its_timeout():
    from ilvar.tuning import tune

    result = tune(NVARRegressor(), None, LORENZ[:400], None, n_trials=None, timeout=1.0, cv=2,
                  progress=False)
    assert len(result.trials) >= 1


@pytest.mark.parametrize(
    "estimator, space, y, kwargs, message",
    [
        (small_esn(), {"alpha": (1e-8, 1e-2, "log")}, X[:-1] * 2, {"scoring": "valid_prediction_time"},
         "scoring='valid_prediction_time' forecasts in closed loop, feeding each prediction back "
         "as the next input, so y must be X one step on (y[t] == X[t + 1], the same width). "
         "Pass y=None to let tune build it from X."),
        (Ridge(), None, None, {},
         "There is no default search space for Ridge: give space (built-in spaces: "
         "ESNClassifier, ESNRegressor, EnsembleRegressor, NVARRegressor)."),
        (small_esn(), None, None, {"timeout": 0},
         "timeout must be a positive number of seconds, got 0."),
    ],
    ids=["not-shifted", "no-default-space", "bad-timeout"],
)
def test_tune_checks_forecasting_arguments(estimator, space, y, kwargs, message):
    from ilvar.tuning import tune

    with pytest.raises(ValueError) as caught:
        tune(estimator, space, X[:-1], y, progress=False, **kwargs)
    assert str(caught.value) == message


def test_copy_model_is_a_deep_copy_with_the_same_state(trained_mixed_model):
    copy = _ext.copy_model(trained_mixed_model)
    assert copy.dumps() == trained_mixed_model.dumps()
    # Independent: stepping the copy leaves the original where it was.
    before = trained_mixed_model.dumps()
    copy.predictGenerative(np.empty((0, 1)), 5)
    assert trained_mixed_model.dumps() == before
    assert copy.dumps() != before


# --- driver inputs ----------------------------------------------------------------------

DUFFING, DRIVER = datasets.forced_duffing(1400)
DRIVEN = np.hstack([DUFFING, DRIVER])  # (x, v, u): x and v are fed back, u is known ahead


@pytest.mark.parametrize("make", [lambda: small_esn(n_neurons=60), NVARRegressor],
                         ids=["esn", "nvar"])
def test_drivers_complete_each_fed_back_row(make):
    train, n_steps = 1000, 40
    estimator = make().fit(DRIVEN[:train - 1], DUFFING[1:train])
    assert estimator.feeds_back_ and estimator.n_drivers_ == 1
    prime = DRIVEN[train - 100:train]
    drivers = DRIVER[train:train + n_steps]
    forecast = estimator.forecast(n_steps, prime=prime, drivers=drivers)

    # The same loop rebuilt with predict_online: each row fed back with that step's driver.
    stepper = copy.deepcopy(estimator)
    row = stepper.predict(prime)[-1:]
    rows = [row]
    for step in range(1, n_steps):
        row = stepper.predict_online(np.hstack([row, drivers[step - 1:step]]))[-1:]
        rows.append(row)
    np.testing.assert_allclose(forecast, np.vstack(rows), rtol=1e-10, atol=1e-10)
    # Known drivers keep the forecast on the system for a while.
    assert np.abs(forecast[:10] - DUFFING[train:train + 10]).max() < 0.2


@pytest.mark.parametrize("drivers, message", [
    (None, "NVARRegressor was fitted with 1 driver column(s): forecast needs drivers of shape "
           "(5, 1), their values at the times of the forecast rows."),
    (np.ones((5, 2)), "drivers must have shape (5, 1), got (5, 2)."),
    (np.ones((4, 1)), "drivers has 4 row(s), but a forecast of 5 steps needs one per step: (5, 1)."),
    (np.full((5, 1), np.nan), "drivers must be finite: it holds NaN or infinity."),
])
def test_bad_drivers_fail_before_any_work(drivers, message):
    nvar = NVARRegressor().fit(DRIVEN[:499], DUFFING[1:500])
    nvar.predict(DRIVEN[:500])
    before = copy.deepcopy(nvar).forecast(3, drivers=DRIVER[500:503])
    with pytest.raises(ValueError) as caught:
        nvar.forecast(5, drivers=drivers)
    assert str(caught.value) == message
    np.testing.assert_array_equal(nvar.forecast(3, drivers=DRIVER[500:503]), before)


def test_drivers_are_refused_where_every_column_is_fed_back():
    esn = small_esn().fit(X, Y)
    with pytest.raises(ValueError) as caught:
        esn.forecast(5, drivers=np.ones((5, 1)))
    assert str(caught.value) == ("ESNRegressor was fitted without driver columns: every input "
                                 "column is fed back, so drivers must be None.")


def test_a_forecast_that_raises_leaves_the_estimator_as_it_was():
    nvar = NVARRegressor(num_lags=1, increment=False, alpha=0.0).fit(X, 2 * X**2)
    nvar.predict(X[:50])
    expected = copy.deepcopy(nvar).forecast(3)
    with pytest.raises(ilvar.ForecastDivergedError):
        nvar.forecast(5000, on_divergence="raise")
    np.testing.assert_array_equal(nvar.forecast(3), expected)


# --- ensembles --------------------------------------------------------------------------

def test_an_ensemble_forecasts_its_members_mean_and_spread():
    from ilvar.estimators import EnsembleRegressor
    ensemble = EnsembleRegressor(small_esn(), n_estimators=3, diversity=0.3,
                                 closed_loop="members", n_jobs=2, weighting="equal")
    ensemble.fit(X, Y)
    members = [copy.deepcopy(member) for member in ensemble.estimators_]
    assert len({member.spectral_radius for member in members}) == 3
    assert len({member.alpha_ for member in members}) == 3
    # The base itself, and its penalty as it resolves on these rows.
    assert members[0].get_params() == {**small_esn().get_params(), "seed": 3}
    assert ensemble.std_scale_ == 0.8
    mean, std = ensemble.forecast(40, prime=X[500:560], return_std=True)
    forecasts = np.stack([member.forecast(40, prime=X[500:560]) for member in members])
    np.testing.assert_allclose(mean, forecasts.mean(axis=0), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(std, 0.8 * forecasts.std(axis=0), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(ensemble.predict(X[:100]),
                               np.mean([m.predict(X[:100]) for m in members], axis=0))


@pytest.mark.parametrize("closed_loop, reason", [
    ("members", "every member's forecast"),
    ("mean", "the members' mean, fed back to every member,"),
])
def test_an_ensemble_reports_when_its_forecast_diverged(closed_loop, reason):
    from ilvar.estimators import EnsembleRegressor
    base = NVARRegressor(num_lags=1, increment=False, alpha=0.0)
    ensemble = EnsembleRegressor(base, n_estimators=2, closed_loop=closed_loop).fit(X, 2 * X**2)
    ensemble.forecast(2, prime=X[:50])
    expected = copy.deepcopy(ensemble).forecast(3)
    with pytest.raises(ilvar.ForecastDivergedError) as caught:
        ensemble.forecast(5000, prime=X[:50], on_divergence="raise")
    step = caught.value.step
    assert str(caught.value) == (f"The forecast of EnsembleRegressor diverged at step {step} of "
                                 f"5000: {reason} left the finite values (or the bound); rows "
                                 f"{step} onward are NaN.")
    np.testing.assert_array_equal(ensemble.forecast(3), expected)  # as it was
    with pytest.warns(ilvar.ForecastDivergedWarning, match="^The forecast of EnsembleRegressor"):
        mean, std = ensemble.forecast(5000, prime=X[:50], return_std=True)
    assert np.isnan(mean[step:]).all() and np.isfinite(mean[:step]).all()
    assert np.isnan(std[step:]).all()


@pytest.mark.parametrize("diversity, lags, penalties", [
    (0.5, [2, 3, 2, 3], 4),   # every second member looks one lag further back
    (0.0, [2, 2, 2, 2], 1),   # seeds only
])
def test_echo_state_members_draw_their_penalty_and_every_second_a_lag_more(
        diversity, lags, penalties):
    from ilvar.estimators import EnsembleRegressor
    ensemble = EnsembleRegressor(small_esn(nvar_lags=2), n_estimators=4,
                                 diversity=diversity).fit(X, Y)
    members = ensemble.estimators_
    assert [member.nvar_lags_ for member in members] == lags
    base_alpha = small_esn(nvar_lags=2).fit(X, Y).alpha_
    assert members[0].alpha_ == base_alpha
    assert len({member.alpha_ for member in members}) == penalties
    # From 3 * diversity decades below the base's resolved penalty to diversity above it.
    decades = [np.log10(member.alpha_ / base_alpha) for member in members]
    assert all(-3 * diversity <= d <= diversity for d in decades)
    if diversity > 0:  # most of the span lies below the base
        assert sum(d < 0 for d in decades) >= 2
    mean, std = ensemble.forecast(20, prime=X[500:560], return_std=True)
    assert np.isfinite(mean).all() and (std[1:] > 0).all()


def test_an_ensemble_reports_its_members_unreliable_solves_in_one_warning():
    from ilvar.estimators import EnsembleRegressor
    twice = np.hstack([X, X])  # repeated columns: without a penalty, a singular system
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        EnsembleRegressor(NVARRegressor(alpha=0.0), n_estimators=3).fit(twice,
                                                                         np.hstack([Y, Y]))
    assert [type(warning.message) for warning in caught] == [ilvar.SolveUnreliableWarning]
    assert caught[0].filename == __file__
    message = str(caught[0].message)
    worst = re.match(r"^3 of 3 members of EnsembleRegressor report an unreliable ridge solve; "
                     r"the worst, member (\d), alpha_=0: The ridge solve of NVARRegressor is "
                     r"unreliable: ", message)
    assert worst, message


def test_the_mean_averages_the_members_best_on_the_last_rows(monkeypatch):
    from ilvar.estimators import EnsembleRegressor
    from ilvar.estimators import ensemble as ensemble_module
    ensemble = EnsembleRegressor(small_esn(nvar_lags=2), n_estimators=4).fit(X, Y)
    errors = ensemble.validation_errors_
    assert errors.shape == (4,) and np.isfinite(errors).all()
    # Every member's closed loop holds here, so the one-step errors alone choose.
    held = ensemble.validation_held_
    assert held.shape == (4,) and (held >= 0.5 * held.max()).all()
    assert ensemble.mean_members_ == tuple(np.flatnonzero(errors <= 1.5 * errors.min()))
    # Those loops ran on copies: the members continue from the end of the training rows, as
    # without the validation.
    equal = EnsembleRegressor(small_esn(nvar_lags=2), n_estimators=4, weighting="equal")
    np.testing.assert_array_equal(copy.deepcopy(ensemble.estimators_[1]).forecast(10),
                                  equal.fit(X, Y).estimators_[1].forecast(10))
    # Each error is a refit on the rows but the last 20 %, at the settings "auto" resolved
    # to on all of them.
    member = ensemble.estimators_[0]
    split = X.shape[0] - round(0.2 * X.shape[0])
    twin = clone(member).set_params(n_neurons=member.n_neurons, alpha=member.alpha_,
                                    washout=member.washout_, nvar_lags=member.nvar_lags_,
                                    nvar_order=member.nvar_order_, increment=member.increment_,
                                    sp=member.sp_).fit(X[:split], Y[:split])
    predicted = twin.predict(X[split - member.washout_:])[member.washout_:]
    assert errors[0] == np.sqrt(np.mean((predicted - Y[split:]) ** 2))
    # The spread's factor is read off the same rows, unless one is given.
    assert math.isfinite(ensemble.std_scale_) and ensemble.std_scale_ not in (0.0, 0.8)
    given = EnsembleRegressor(small_esn(nvar_lags=2), n_estimators=4, std_scale=0.5).fit(X, Y)
    assert given.std_scale_ == 0.5
    np.testing.assert_array_equal(given.validation_errors_, errors)
    chosen = [ensemble.estimators_[index] for index in ensemble.mean_members_]
    np.testing.assert_allclose(ensemble.predict(X[:100]),
                               np.mean([m.predict(X[:100]) for m in chosen], axis=0))
    # The best member alone: the mean it is fed is its own output, so the loop is its own;
    # the others are fed it too, and the forecast continues where it stopped.
    monkeypatch.setattr(ensemble_module, "_WITHIN_BEST", 1.0)
    best = EnsembleRegressor(small_esn(nvar_lags=2), n_estimators=4).fit(X, Y)
    (index,) = best.mean_members_
    alone = copy.deepcopy(best.estimators_[index])
    later = copy.deepcopy(best)
    mean, std = best.forecast(40, prime=X[500:560], return_std=True)
    np.testing.assert_array_equal(mean, alone.forecast(40, prime=X[500:560]))
    assert (std[1:] > 0).all()  # the spread of all the members
    np.testing.assert_array_equal(
        np.vstack([later.forecast(25, prime=X[500:560]), later.forecast(15)]), mean)
    # A prime long enough for the base but not for a member one lag further back.
    short = EnsembleRegressor(small_esn(nvar_lags=2, washout=0), n_estimators=2).fit(X, Y)
    with pytest.raises(ValueError, match="^prime has 2 time step"):
        short.forecast(5, prime=X[:2])
    assert short.forecast(5, prime=X[:3]).shape == (5, 3)


@pytest.mark.parametrize("errors, held, expected", [
    ([1.0, 1.2, 2.0, 1.4], None, (0, 1, 3)),                       # one-step errors alone
    ([1.0, 1.2, 2.0, 1.4], [10.0, 900.0, 1000.0, 800.0], (1, 3)),  # the best one's loop fails
    ([1.0, 1.2, 2.0, 1.4], [np.nan] * 4, (0, 1, 3)),               # loops not measured
    ([1.0, 1.2, 2.0, 1.4], [0.0] * 4, (0, 1, 3)),                  # every loop fails at once
])
def test_the_mean_leaves_out_members_whose_loop_fails_early(errors, held, expected):
    from ilvar.estimators.ensemble import _members_within_best
    held = None if held is None else np.array(held)
    assert _members_within_best(np.array(errors), 4, held) == expected


@pytest.mark.parametrize("spread, error, expected", [
    # members at -1 and +1 around the truth's mean: |error| / spread is |error|
    (1.0, np.linspace(0.0, 1.0, 11), 1.5 * 0.9 / 1.645),
    (0.0, np.zeros(11), 0.8),           # members agree with the truth: nothing to calibrate
    (0.0, np.full(11, 0.1), 0.8),       # members agree but miss: no spread to scale
])
def test_the_spread_is_calibrated_on_the_mean_s_one_step_errors(spread, error, expected):
    from ilvar.estimators.ensemble import _calibrated_std_scale
    truth = np.zeros((11, 1))
    predicted = np.stack([truth + error[:, None] - spread, truth + error[:, None] + spread])
    assert _calibrated_std_scale(predicted, truth, (0, 1), 0.8) == pytest.approx(expected)


@pytest.mark.parametrize("rows, validated", [
    (300, True),   # 60 rows to validate on: the rows before them warm the reservoirs up
    (240, False),  # 48: too few
])
def test_the_validation_rows_need_no_washout_of_their_own(rows, validated):
    from ilvar.estimators import EnsembleRegressor
    ensemble = EnsembleRegressor(small_esn(), n_estimators=3).fit(X[:rows], Y[:rows])
    assert (ensemble.validation_errors_ is not None) == validated


@pytest.mark.parametrize("fit_on, weighting", [
    ("all", "equal"),        # asked for
    ("short", "validation"),  # too few rows to split
    ("list", "validation"),   # several series
])
def test_the_mean_averages_every_member_without_a_validation(fit_on, weighting):
    from ilvar.estimators import EnsembleRegressor
    inputs, targets = {"all": (X, Y), "short": (X[:150], Y[:150]),
                       "list": ([X[:500], X[500:]], [Y[:500], Y[500:]])}[fit_on]
    ensemble = EnsembleRegressor(small_esn(), n_estimators=3, weighting=weighting)
    ensemble.fit(inputs, targets)
    assert ensemble.mean_members_ == (0, 1, 2) and ensemble.validation_errors_ is None
    assert ensemble.std_scale_ == 0.8  # nothing to calibrate the spread on


def test_ensemble_members_fed_their_mean_step_together():
    from ilvar.estimators import EnsembleRegressor
    # Two identical members: their mean is each one's output, so the loop is one member's.
    twins = EnsembleRegressor(NVARRegressor(), n_estimators=2, diversity=0.0).fit(X, Y)
    alone = NVARRegressor().fit(X, Y)
    np.testing.assert_array_equal(twins.forecast(40, prime=X[500:560]),
                                  alone.forecast(40, prime=X[500:560]))
    ensemble = EnsembleRegressor(small_esn(), n_estimators=3, diversity=0.3).fit(X, Y)
    free = EnsembleRegressor(small_esn(), n_estimators=3, diversity=0.3,
                             closed_loop="members").fit(X, Y)
    later = copy.deepcopy(ensemble)
    mean, std = ensemble.forecast(40, prime=X[500:560], return_std=True)
    free_mean, free_std = free.forecast(40, prime=X[500:560], return_std=True)
    np.testing.assert_array_equal(std, free_std)  # the members' own loops, on copies
    assert not np.array_equal(mean, free_mean)
    assert np.abs(mean - Y[560:600]).mean() < 0.5 * np.abs(Y[560:600]).mean()
    # The members' states moved with the lockstep loop only: it continues where it stopped.
    np.testing.assert_array_equal(
        np.vstack([later.forecast(25, prime=X[500:560]), later.forecast(15)]), mean)
    with pytest.raises(ValueError) as caught:
        EnsembleRegressor(small_esn(), noise=0.01).fit(X, Y)
    assert str(caught.value) == ("closed_loop='mean' feeds every member the same values, so "
                                 "the members must scale their data alike: with noise > 0, use "
                                 "closed_loop='members'.")


def test_ensemble_training_noise_gives_every_member_but_the_first_its_own_draw():
    from ilvar.estimators import EnsembleRegressor
    ensemble = EnsembleRegressor(small_esn(), n_estimators=3, diversity=0.0, noise=0.01,
                                 closed_loop="members")
    ensemble.fit(X, Y)
    alone = small_esn().fit(X, Y)
    np.testing.assert_array_equal(ensemble.estimators_[0].W_out_, alone.W_out_)
    # Same reservoir weights but the seed; the noise alone moves the readout.
    others = [member.input_mean_ for member in ensemble.estimators_[1:]]
    assert not np.array_equal(others[0], others[1])
    assert np.allclose(others[0], alone.input_mean_, atol=1e-2)
    with pytest.raises(ValueError, match=r"^noise must be a finite number >= 0, got -1.0.$"):
        EnsembleRegressor(small_esn(), noise=-1.0).fit(X, Y)
    with pytest.raises(ValueError, match="^noise needs targets as wide as the inputs"):
        EnsembleRegressor(small_esn(), noise=0.01, closed_loop="members").fit(X, Y[:, :2])


def test_nvar_members_draw_their_penalty_and_share_one_pass(monkeypatch):
    from ilvar import _ext
    from ilvar.estimators import EnsembleRegressor
    passes = []
    for name in ("fit_series", "series_statistics"):
        def counted(*args, _run=getattr(_ext, name), _name=name, **kwargs):
            passes.append(_name)
            return _run(*args, **kwargs)
        monkeypatch.setattr(_ext, name, counted)
    ensemble = EnsembleRegressor(NVARRegressor(), n_estimators=3).fit(X, Y)
    # One pass for the members' fits, one for their validation refits without the last rows.
    assert passes == ["series_statistics", "series_statistics"]
    monkeypatch.undo()
    members = ensemble.estimators_
    assert members[0].alpha == "auto"
    assert len({member.alpha_ for member in members}) == 3
    # Solved from the first member's statistics, each member is its own fit, bit for bit,
    # down to where its reservoirs stand (a forecast without prime continues from there).
    for member in members:
        alone = NVARRegressor(alpha=member.alpha).fit(X, Y)
        np.testing.assert_array_equal(member.W_out_, alone.W_out_)
        np.testing.assert_array_equal(member.forecast(5), alone.forecast(5))
    mean, std = ensemble.forecast(20, prime=X[500:560], return_std=True)
    assert (std[1:] > 0).all()  # identical members would report no spread at all
    same = EnsembleRegressor(NVARRegressor(), n_estimators=3, diversity=0.0).fit(X, Y)
    assert {member.alpha_ for member in same.estimators_} == {members[0].alpha_}
    assert ensemble.std_scale_ == 1.0  # NVAR members' spread as it is
    with pytest.raises(ValueError, match=r"^diversity must be a finite number >= 0, got -1.0.$"):
        EnsembleRegressor(NVARRegressor(), diversity=-1.0).fit(X, Y)
    with pytest.raises(ValueError) as caught:
        EnsembleRegressor(NVARRegressor(), std_scale=0.0).fit(X, Y)
    assert str(caught.value) == "std_scale must be a finite number > 0 or 'auto', got 0.0."
    with pytest.raises(ValueError) as caught:
        EnsembleRegressor(NVARRegressor(readout="rls")).fit(X, Y)
    assert str(caught.value) == (
        "NVARRegressor members differ only in their ridge penalty, which readout='rls' does "
        "not have: use readout='ridge', or diversity=0 for identical members.")


def test_an_echo_state_network_pickled_before_the_monomials_loads_as_it_was_fitted():
    esn = small_esn().fit(X, Y)
    expected = copy.deepcopy(esn).forecast(20, prime=X[500:560])
    state = pickle.loads(pickle.dumps(esn)).__getstate__()
    for name in ("nvar_lags", "nvar_order", "increment", "nvar_lags_", "nvar_order_"):
        del state[name]
    old = ESNRegressor.__new__(ESNRegressor)
    old.__setstate__(state)
    assert (old.get_params()["nvar_lags"], old.nvar_lags_, old.nvar_order_) == (0, 0, 0)
    np.testing.assert_array_equal(old.forecast(20, prime=X[500:560]), expected)
    # Refitted, its parameters still mean the states alone.
    assert clone(old).fit(X, Y).W_out_.shape == esn.W_out_.shape


def test_a_shared_ensemble_forecasts_from_many_threads_and_old_pickles_average_afterwards():
    from concurrent.futures import ThreadPoolExecutor
    from ilvar.estimators import EnsembleRegressor
    ensemble = EnsembleRegressor(small_esn(), n_estimators=3).fit(X, Y)
    expected = copy.deepcopy(ensemble).forecast(30, prime=X[500:560])
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: ensemble.forecast(30, prime=X[500:560]), range(8)))
    for result in results:
        np.testing.assert_array_equal(result, expected)
    # Pickled before the lockstep loop: no closed_loop, and forecasts averaged afterwards;
    # the spread, from before it was scaled, as it was.
    state = pickle.loads(pickle.dumps(ensemble)).__getstate__()
    del state["closed_loop"], state["closed_loop_"], state["std_scale"], state["std_scale_"]
    del state["weighting"], state["mean_members_"], state["validation_errors_"]
    old = EnsembleRegressor.__new__(EnsembleRegressor)
    old.__setstate__(state)
    assert old.get_params()["closed_loop"] == "members" and old.closed_loop_ == "members"
    assert old.get_params()["std_scale"] == 1.0 and old.std_scale_ == 1.0
    assert old.get_params()["weighting"] == "equal" and old.mean_members_ == (0, 1, 2)
    members = copy.deepcopy(old.estimators_)
    np.testing.assert_allclose(
        old.forecast(30, prime=X[500:560]),
        np.mean([member.forecast(30, prime=X[500:560]) for member in members], axis=0),
        rtol=1e-12, atol=1e-12)

