"""ilvar.estimators: many series, online training, closed loop, classification,
validation, pickling and reproducibility."""

import copy
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import joblib
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import r2_score
from sklearn.model_selection import GridSearchCV, TimeSeriesSplit

import ilvar
from ilvar import _ext
from ilvar.estimators import ESNClassifier, ESNRegressor, NVARRegressor


def _wave(n_steps, phase=0.0, width=1):
    t = np.arange(n_steps)[:, None] * 0.1 + phase + np.arange(width)[None, :]
    return np.sin(t) * np.cos(0.31 * t)


def _next_step_pairs(lengths, width=1):
    """Series of the given lengths from different phases, with next-step targets."""
    series = [_wave(n + 1, phase=0.7 * i, width=width) for i, n in enumerate(lengths)]
    return [s[:-1] for s in series], [s[1:] for s in series]


def _same_model(estimator):
    """An independent copy of the fitted model: same reservoirs, readout and states."""
    return ilvar.Model.loads(estimator.model_.dumps())


def _states(reservoir, inputs):
    """Reservoir states of `inputs` from a reset state, stepped row by row."""
    reservoir.resetState()
    return np.vstack([reservoir.advance(row[None, :]) for row in inputs])


# Small configurations of every readout kind (and a parallel pair of reservoirs, and
# monomials of the inputs beside the states).
REGRESSORS = {
    "esn-ridge": lambda: ESNRegressor(nvar_lags=0, n_neurons=30, sparsity=0.2, washout=5,
                                      standardize=False),
    "esn-ridge-dual": lambda: ESNRegressor(nvar_lags=0, n_neurons=30, sparsity=0.2, washout=5,
                                           solver="dual_cholesky", alpha=1e-3, standardize=False),
    "esn-rls": lambda: ESNRegressor(nvar_lags=0, n_neurons=30, sparsity=0.2, washout=5,
                                    readout="rls", standardize=False),
    "esn-lms": lambda: ESNRegressor(nvar_lags=0, n_neurons=30, sparsity=0.2, washout=5,
                                    readout="lms", learning_rate=0.05, standardize=False),
    "esn-parallel": lambda: ESNRegressor(nvar_lags=0, n_neurons=15, sparsity=0.2, washout=5,
                                         n_reservoirs=2, standardize=False),
    "esn-monomials": lambda: ESNRegressor(n_neurons=30, sparsity=0.2, washout=5, nvar_lags=2,
                                          increment=False, standardize=False),
    "nvar-ridge": lambda: NVARRegressor(num_lags=3, increment=False, standardize=False),
    "nvar-rls": lambda: NVARRegressor(num_lags=2, readout="rls", washout=4, increment=False,
                                      standardize=False),
}


@pytest.fixture(params=sorted(REGRESSORS))
def regressor(request):
    return REGRESSORS[request.param]()


# --- one series equals the core model, several series stay apart -----------------------

def test_one_series_is_bit_for_bit_model_fit_and_predict(regressor):
    (x,), (y,) = _next_step_pairs([120])
    x_test = _wave(60, phase=3.0)
    regressor.fit(x, y)
    reference = _same_model(regressor)
    reference.fit(x, y, washout_len=regressor._washout_rows())
    # the reservoirs stand where Model.fit left them: the same closed-loop continuation
    np.testing.assert_array_equal(regressor.forecast(7), reference.predictGenerative(x[:0], 7))
    np.testing.assert_array_equal(regressor.predict(x_test), reference.predict(x_test))


def test_nvar_needs_no_copy_of_the_model_to_match_a_fresh_one():
    (x,), (y,) = _next_step_pairs([80], width=2)
    estimator = NVARRegressor(num_lags=3, polynomial_order=2, alpha=1e-4, increment=False,
                              standardize=False).fit(x, y)
    model = ilvar.Model()
    model.addReservoir(ilvar.NvarReservoir(3, 2), "serial")
    model.setReadout(ilvar.RidgeReadout(1e-4, True))
    model.fit(x, y, washout_len=2)  # washout=None drops num_lags - 1 rows
    np.testing.assert_array_equal(estimator.predict(x), model.predict(x))


@pytest.mark.parametrize("lengths", [[6], [6, 6, 6], [30, 6, 17], [6, 40], [12, 9, 6, 25]])
def test_every_series_starts_from_a_reset_state_and_drops_its_own_washout(lengths):
    # washout 5: a series of 6 steps gives one training row
    inputs, targets = _next_step_pairs(lengths, width=2)
    estimator = ESNRegressor(n_neurons=25, sparsity=0.2, washout=5, alpha=1e-5, standardize=False,
                             nvar_lags=0)
    estimator.fit(inputs, targets)

    reservoir = _same_model(estimator).getReservoir(0)
    states = np.vstack([_states(reservoir, x)[5:] for x in inputs])
    rows = np.vstack([y[5:] for y in targets])
    readout = ilvar.RidgeReadout(1e-5, True)
    readout.fit(states, rows)
    # equal to rounding: the fit sums each series' rows on its own, then the series' sums
    expected = readout.getWeights()
    np.testing.assert_allclose(estimator.model_.getReadout().getWeights(), expected,
                               rtol=0, atol=1e-8 * np.abs(expected).max())

    predictions = estimator.predict(inputs)
    assert isinstance(predictions, list) and len(predictions) == len(inputs)
    for x, prediction in zip(inputs, predictions):
        np.testing.assert_array_equal(prediction,
                                      estimator.model_.getReadout().predict(_states(reservoir, x)))
        np.testing.assert_array_equal(prediction, estimator.predict(x))


def test_a_3d_array_is_the_list_of_its_series_and_comes_back_3d():
    inputs, targets = _next_step_pairs([40, 40, 40], width=2)
    as_list = NVARRegressor(num_lags=3).fit(inputs, targets)
    as_array = NVARRegressor(num_lags=3).fit(np.stack(inputs), np.stack(targets))
    np.testing.assert_array_equal(as_list.model_.getReadout().getWeights(),
                                  as_array.model_.getReadout().getWeights())
    predicted = as_array.predict(np.stack(inputs))
    assert predicted.shape == (3, 40, 2)
    np.testing.assert_array_equal(predicted, np.stack(as_array.predict(inputs)))
    assert as_list.n_features_in_ == as_array.n_features_in_ == 2
    assert as_list.n_outputs_ == as_array.n_outputs_ == 2


def test_one_output_targets_come_back_in_their_own_shape():
    inputs, targets = _next_step_pairs([30, 25])
    flat = [y[:, 0] for y in targets]
    estimator = NVARRegressor().fit(inputs, flat)
    assert [p.shape for p in estimator.predict(inputs)] == [(30,), (25,)]
    assert estimator.predict(inputs[0]).shape == (30,)
    column = NVARRegressor().fit(inputs, targets)
    assert column.predict(inputs[0]).shape == (30, 1)
    np.testing.assert_array_equal(column.predict(inputs[0])[:, 0], estimator.predict(inputs[0]))
    stacked = NVARRegressor().fit(np.stack([inputs[0][:25], inputs[1]]),
                                  np.stack([flat[0][:25], flat[1]]))
    assert stacked.predict(np.stack([inputs[1]] * 3)).shape == (3, 25)
    # R² over all time steps of all series
    assert estimator.score(inputs, flat) == r2_score(np.concatenate(flat),
                                                     np.concatenate(estimator.predict(inputs)))


def _nvar_model(readout=True):
    model = ilvar.Model()
    model.addReservoir(ilvar.NvarReservoir(2), "serial")
    if readout:
        model.setReadout(ilvar.RidgeReadout(1e-3, True))
    return model


def _esn_model(units):
    model = ilvar.Model()
    model.addReservoir(ilvar.RandomSparseReservoir(units, 0.9, 0.1, 1.0, 0.5, seed=1), "serial")
    model.setReadout(ilvar.RidgeReadout(1e-3, True, ilvar.RidgeReadout.CHOLESKY))
    return model


def _trained_nvar():
    model = _nvar_model()
    model.fit(_column(10), _column(10))
    return model


def _column(n, width=1):
    return np.arange(float(n * width)).reshape(n, width)


EXT_MISUSE = [
    (lambda: _ext.fit_series(ilvar.Model(), [_column(3)], [_column(3)], 0), RuntimeError,
     "Model is not fully configured. Add at least one reservoir and a readout."),
    (lambda: _ext.fit_series(_nvar_model(False), [_column(3)], [_column(3)], 0), RuntimeError,
     "Model is not fully configured. Add at least one reservoir and a readout."),
    (lambda: _ext.fit_series(_nvar_model(), [], [], 0), ValueError,
     "at least one series is required."),
    (lambda: _ext.fit_series(_nvar_model(), [_column(3)], [_column(3)], -1), ValueError,
     "washout must be non-negative."),
    (lambda: _ext.pooled_states(_nvar_model(), [_column(3)], -1, "mean"), ValueError,
     "washout must be non-negative."),
    (lambda: _ext.series_representations(_nvar_model(), [_column(3)], -1, "mean"), ValueError,
     "washout must be non-negative."),
    (lambda: _ext.series_statistics(_nvar_model(), [_column(3)], [_column(3)], -1), ValueError,
     "washout must be non-negative."),
    (lambda: _ext.fit_series(_nvar_model(), [_column(3), _column(2)], [_column(3)] * 2, 2),
     ValueError, "every series must have at least washout + 1 rows; series 1 has 2."),
    (lambda: _ext.fit_series(_nvar_model(), [_column(3), _column(3) * np.nan], [_column(3)] * 2, 0),
     ValueError, "series 1 holds a value that is not finite."),
    (lambda: _ext.predict_series(_trained_nvar(), [np.full((3, 1), np.inf)]), ValueError,
     "series 0 holds a value that is not finite."),
    (lambda: _ext.pooled_states(_nvar_model(), [_column(3) * np.nan], 0, "mean"), ValueError,
     "series 0 holds a value that is not finite."),
    (lambda: _ext.advance_states(_nvar_model(), _column(3) * np.nan), ValueError,
     "series 0 holds a value that is not finite."),
    (lambda: _ext.fit_series(_nvar_model(), [_column(3)], [_column(3) * np.nan], 0), ValueError,
     "the targets of series 0 hold a value that is not finite."),
    (lambda: _ext.solve_statistics(_esn_model(100), _ext.series_statistics(
        _esn_model(50), [_column(30)], [_column(30)], 0)), ValueError,
     "the statistics hold 50 state features, but the model's reservoirs output 100."),
    (lambda: _ext.fit_series(_nvar_model(), [_column(0)], [_column(0)], 0), ValueError,
     "every series must be a non-empty 2D matrix."),
    (lambda: _ext.fit_series(_nvar_model(), [_column(3), _column(3, 2)], [_column(3)] * 2, 0),
     ValueError, "all series must have the same number of columns."),
    (lambda: _ext.fit_series(_nvar_model(), [_column(3)], [], 0), ValueError,
     "targets must hold one matrix per input series."),
    (lambda: _ext.fit_series(_nvar_model(), [_column(3)], [_column(2)], 0), ValueError,
     "targets must have the same number of rows as inputs."),
    (lambda: _ext.fit_series(_nvar_model(), [_column(3)] * 2, [_column(3), _column(3, 2)], 0),
     ValueError, "all targets must have the same, non-zero number of columns."),
    (lambda: _ext.pooled_states(_nvar_model(), [_column(3)], 0, "max"), ValueError,
     "pooling must be 'last' or 'mean'."),
    (lambda: _ext.pooled_states(_nvar_model(), [_column(3)], 3, "mean"), ValueError,
     "every series must have at least washout + 1 rows; series 0 has 3."),
    (lambda: _ext.advance_states(ilvar.Model(), _column(3)), RuntimeError,
     "Model is not fully configured. Add at least one reservoir and a readout."),
]


@pytest.mark.parametrize("call, kind, message", EXT_MISUSE)
def test_the_series_helpers_refuse_bad_calls_before_touching_the_model(call, kind, message):
    with pytest.raises(kind) as error:
        call()
    assert str(error.value) == message


def test_pooled_states_are_the_last_or_the_mean_state_after_the_washout():
    model = _nvar_model(False)  # NVAR(2 lags, order 1): state row (x_t, x_t-1)
    series = [_column(3), _column(5) + 10]
    np.testing.assert_array_equal(_ext.pooled_states(model, series, 1, "last"),
                                  [[2, 1], [14, 13]])
    np.testing.assert_array_equal(_ext.pooled_states(model, series, 1, "mean"),
                                  [[1.5, 0.5], [12.5, 11.5]])


# --- online training and closed loop --------------------------------------------------

@pytest.mark.parametrize("make", [REGRESSORS["esn-rls"], REGRESSORS["esn-lms"],
                                  REGRESSORS["nvar-rls"]], ids=["esn-rls", "esn-lms", "nvar-rls"])
def test_partial_fit_continues_the_stream_like_model_partial_fit(make):
    x = _wave(201, width=1)
    inputs, targets = x[:-1], x[1:]
    estimator = make().fit(inputs[:100], targets[:100])
    reference = _same_model(estimator)
    estimator.partial_fit(inputs[100:150], targets[100:150])
    reference.partialFit(inputs[100:150], targets[100:150])
    np.testing.assert_array_equal(estimator.predict_online(inputs[150:]),
                                  reference.predictOnline(inputs[150:]))

    # the first call starts a stream: reset reservoirs, washout rows only warm them up
    fresh = make()
    fresh.partial_fit(inputs[:100], targets[:100])
    refit = clone(fresh)
    refit.model_ = _same_model(fresh)
    washout = fresh._washout_rows()
    fresh.partial_fit([inputs[100:]], [targets[100:]])  # a listed series: a new stream too
    model = refit.model_
    model.resetReservoirs()
    if washout:
        model.predictOnline(inputs[100:100 + washout])
    model.partialFit(inputs[100 + washout:], targets[100 + washout:])
    np.testing.assert_array_equal(fresh.predict(inputs), model.predict(inputs))


def test_partial_fit_exists_only_for_online_readouts():
    assert not hasattr(ESNRegressor(), "partial_fit")
    assert not hasattr(NVARRegressor(readout="ridge"), "partial_fit")
    assert hasattr(ESNRegressor(readout="rls"), "partial_fit")
    assert hasattr(NVARRegressor(readout="lms"), "partial_fit")

    (x,), (y,) = _next_step_pairs([30])
    batch = NVARRegressor().fit(x, y)
    saved = batch.model_.dumps()
    with pytest.raises(ValueError) as error:
        batch.set_params(readout="rls").partial_fit(x, y)
    assert str(error.value) == ("partial_fit continues the readout of the last fit, a ridge "
                                "readout, which trains in batch only: fit again with "
                                "readout='rls' or 'lms'.")
    assert batch.model_.dumps() == saved


def test_predict_online_row_by_row_equals_one_call():
    (x,), (y,) = _next_step_pairs([150])
    estimator = ESNRegressor(n_neurons=30, washout=10).fit(x[:100], y[:100])
    copy_ = pickle.loads(pickle.dumps(estimator))
    whole = estimator.predict_online(x[100:])
    rows = np.vstack([copy_.predict_online(x[i:i + 1]) for i in range(100, 150)])
    # The states are the same; the readout's product of many rows and of one row may round
    # differently (matrix and vector kernels), as Model.predictOnline's do.
    np.testing.assert_allclose(whole, rows, rtol=0, atol=1e-13)


def test_forecast_continues_from_the_last_series_seen_or_from_a_prime():
    inputs, targets = _next_step_pairs([80, 60])
    estimator = ESNRegressor(n_neurons=30, washout=10, standardize=False,
                             nvar_lags=0).fit(inputs, targets)
    after_fit = _same_model(estimator)

    # after fit: from the end of the last fitted series; a second call continues the loop
    first, second = estimator.forecast(5), estimator.forecast(4)
    np.testing.assert_array_equal(np.vstack([first, second]),
                                  after_fit.predictGenerative(inputs[1][:0], 9))

    # after predict: from the end of the last predicted series, as if primed on it
    estimator.predict([inputs[1], inputs[0]])
    from_predict = estimator.forecast(6)
    np.testing.assert_array_equal(from_predict, estimator.forecast(6, prime=inputs[0]))
    after_fit.resetReservoirs()
    np.testing.assert_array_equal(from_predict, after_fit.predictGenerative(inputs[0], 6))
    assert estimator.forecast(0).shape == (0, 1)


def test_forecast_needs_as_many_outputs_as_inputs():
    inputs, _ = _next_step_pairs([50], width=2)
    estimator = NVARRegressor().fit(inputs[0], inputs[0][:, 0])
    with pytest.raises(ValueError) as error:
        estimator.forecast(3)
    assert str(error.value) == (
        "forecast feeds every prediction back as the next input, so it needs as many outputs "
        "as input features, or targets that are the next step of the first input columns (the "
        "others being drivers); NVARRegressor was fitted with 2 input features and 1 outputs "
        "that are not.")
    with pytest.raises(ValueError, match=r"^n_steps must be an integer in \[0, 2147483647\], got -1\.$"):
        NVARRegressor().fit(inputs[0], inputs[0]).forecast(-1)


# --- validation -----------------------------------------------------------------------

def _good():
    return _next_step_pairs([30, 20], width=2)


def _with_nan():
    x, y = _good()
    x[1] = x[1].copy()
    x[1][3, 1] = np.nan
    return x, y


def _with_inf_target():
    x, y = _good()
    y[0] = y[0].copy()
    y[0][0, 0] = np.inf
    return x, y


BAD_FIT_INPUTS = [
    ("nan in a series", _with_nan, "series 1 of X: Input X contains NaN."),
    ("inf in a target", _with_inf_target,
     "series 0 of y: Input y contains infinity or a value too large for dtype('float64')."),
    ("nan in one series", lambda: (np.array([[1.0], [np.nan], [2.0]]), np.ones(3)),
     "Input X contains NaN."),
    ("1-D X", lambda: (np.arange(5.0), np.arange(5.0)), "Expected 2D array, got 1D array instead:"),
    ("4-D X", lambda: (np.zeros((2, 3, 4, 1)), np.zeros((2, 3, 4, 1))),
     "Found array with dim 4"),
    ("no series", lambda: ([], []), "X holds no series: give at least one."),
    ("empty series", lambda: ([np.zeros((20, 2)), np.zeros((0, 2))], [np.zeros(20), np.zeros(0)]),
     "series 1 of X: Found array with 0 sample(s) (shape=(0, 2)) while a minimum of 1 is "
     "required by ESNRegressor."),
    ("shorter than the washout", lambda: ([np.zeros((20, 2)), np.zeros((5, 2))],
                                          [np.zeros(20), np.zeros(5)]),
     "series 1 of X has 5 sample(s) (time steps), but the washout drops the first 5: each "
     "series needs at least 6."),
    ("one series too short", lambda: (np.zeros((5, 1)), np.zeros(5)),
     "X has 5 sample(s) (time steps), but the washout drops the first 5: each series needs "
     "at least 6."),
    ("lengths differ", lambda: ([np.zeros((20, 2)), np.zeros((9, 2))], [np.zeros(20), np.zeros(8)]),
     "series 1 of y has 8 time steps, but series 1 of X has 9."),
    ("lengths differ in one series", lambda: (np.zeros((20, 2)), np.zeros(19)),
     "Found input variables with inconsistent numbers of samples: [20, 19]"),
    ("series counts differ", lambda: ([np.zeros((20, 2))] * 3, [np.zeros(20)] * 2),
     "X holds 3 series, but y holds 2."),
    ("feature counts differ", lambda: ([np.zeros((20, 2)), np.zeros((20, 3))],
                                       [np.zeros(20)] * 2),
     "series 1 of X has 3 features, but series 0 has 2."),
    ("output counts differ", lambda: ([np.zeros((20, 2))] * 2,
                                      [np.zeros((20, 1)), np.zeros((20, 2))]),
     "y series have different numbers of outputs: [1, 2]."),
    ("1-D and 2-D targets", lambda: ([np.zeros((20, 2))] * 2, [np.zeros((20, 1)), np.zeros(20)]),
     "y mixes 1-D and 2-D target series: give every series the same number of dimensions."),
    ("3-D target series", lambda: ([np.zeros((20, 2))] * 2, [np.zeros((20, 1, 1))] * 2),
     "series 0 of y: Found array with dim 3"),
    ("no target", lambda: (np.zeros((20, 2)), None),
     "ESNRegressor requires y to be passed, but the target y is None."),
]


@pytest.mark.parametrize("make_data, message", [case[1:] for case in BAD_FIT_INPUTS],
                         ids=[case[0] for case in BAD_FIT_INPUTS])
def test_bad_inputs_raise_a_value_error_that_names_the_problem(make_data, message):
    X, y = make_data()
    estimator = ESNRegressor(n_neurons=10, washout=5)
    with pytest.raises(ValueError) as error:
        estimator.fit(X, y)
    assert str(error.value).startswith(message)
    assert not hasattr(estimator, "n_features_in_") and not hasattr(estimator, "model_")


BAD_PARAMETERS = [
    (ESNRegressor, {"n_neurons": 0}, "n_neurons must be an integer >= 1, got 0."),
    (ESNRegressor, {"n_neurons": 10.0}, "n_neurons must be an integer, got 10.0."),
    (ESNRegressor, {"seed": -1}, "seed must be an integer in [0, 4294967295], got -1."),
    (ESNRegressor, {"washout": -1}, "washout must be an integer >= 0, got -1."),
    (ESNRegressor, {"n_reservoirs": 0}, "n_reservoirs must be an integer >= 1, got 0."),
    (ESNRegressor, {"sparsity": 1.5}, "sparsity must be in [0, 1]."),
    (ESNRegressor, {"spectral_radius": "big"}, "spectral_radius must be a real number, got 'big'."),
    (ESNRegressor, {"reservoir_bias": "yes"}, "reservoir_bias must be True or False, got 'yes'."),
    (ESNRegressor, {"readout": "lasso"},
     "readout must be one of 'ridge', 'rls', 'lms', got 'lasso'."),
    (ESNRegressor, {"solver": "qr"}, "solver must be one of 'auto', 'cholesky', "
     "'dual_cholesky', 'conjugate_gradient', 'conjugate_gradient_implicit', got 'qr'."),
    (ESNRegressor, {"readout": "rls", "solver": "cholesky"}, "solver 'cholesky' does not apply "
     "to readout='rls': choose 'auto', 'rank1_update' or 'rank_k_update'."),
    (ESNRegressor, {"readout": "lms", "solver": "cholesky"},
     "solver 'cholesky' does not apply to readout='lms': it has only 'auto'."),
    (ESNRegressor, {"readout": "rls", "forgetting": 1.5}, "lambda must be in (0, 1]."),
    (ESNRegressor, {"readout": "lms", "learning_rate": 0.0},
     "learning_rate must be finite and positive."),
    (ESNRegressor, {"alpha": -1.0}, "alpha must be finite and non-negative."),
    (ESNRegressor, {"fit_intercept": None}, "fit_intercept must be True or False, got None."),
    (ESNRegressor, {"nvar_lags": -1}, "nvar_lags must be an integer >= 0, got -1."),
    (ESNRegressor, {"nvar_lags": 2, "nvar_order": 0},
     "nvar_order must be an integer in [1, 32], got 0."),
    (ESNRegressor, {"increment": "yes"}, "increment must be True, False or 'auto', got 'yes'."),
    (NVARRegressor, {"num_lags": 0}, "num_lags must be an integer >= 1, got 0."),
    (NVARRegressor, {"polynomial_order": 33},
     "polynomial_order must be an integer in [1, 32], got 33."),
    (ESNClassifier, {"representation": "median"}, "representation must be one of 'last', "
     "'mean', 'max', 'ppv', 'mpv', 'mipv', 'lspv', 'output_model', 'reservoir_model', or "
     "several of them joined by '+', got 'median'."),
]


@pytest.mark.parametrize("kind, params, message", BAD_PARAMETERS)
def test_bad_parameters_raise_at_fit_and_leave_the_fitted_estimator_unchanged(kind, params,
                                                                              message):
    X = [_wave(30, phase=i * 0.5) for i in range(4)]
    y = [0, 1, 0, 1] if kind is ESNClassifier else [x[:, 0] for x in X]
    estimator = kind(**({"n_neurons": 10, "washout": 2} if kind is not NVARRegressor else {}))
    estimator.fit(X, y)
    fitted = estimator.__dict__.copy()
    with pytest.raises(ValueError) as error:
        estimator.set_params(**params).fit(X, y)
    assert str(error.value) == message
    assert estimator.__dict__.keys() - {*params} == fitted.keys() - {*params}
    assert all(estimator.__dict__[key] is value for key, value in fitted.items()
               if key not in params)


def test_predict_checks_the_feature_count_with_scikit_learns_message():
    inputs, targets = _next_step_pairs([30], width=2)
    estimator = NVARRegressor().fit(inputs, targets)
    with pytest.raises(ValueError) as error:
        estimator.predict([np.zeros((10, 3))])
    assert str(error.value) == "X has 3 features, but NVARRegressor is expecting 2 features as input."
    with pytest.raises(ValueError, match="predict_online continues one stream: give one 2-D array."):
        estimator.predict_online(inputs)
    with pytest.raises(ValueError, match=r"^prime must be one 2-D series"):
        estimator.forecast(2, prime=inputs + inputs)


# --- pickling -------------------------------------------------------------------------

def _predict_copy(estimator, inputs):
    return estimator.predict(inputs)


@pytest.mark.parametrize("make", [REGRESSORS["esn-rls"], REGRESSORS["nvar-ridge"],
                                  lambda: ESNClassifier(n_neurons=20)],
                         ids=["esn-rls", "nvar-ridge", "esn-classifier"])
def test_estimators_pickle_and_copy_with_their_model(make):
    inputs = [_wave(40, phase=0.4 * i) for i in range(6)]
    labels = [0, 1, 2, 0, 1, 2]
    targets = labels if isinstance(make(), ESNClassifier) else [x[:, 0] ** 2 for x in inputs]
    estimator = make()
    # unfitted estimators copy their parameters
    assert pickle.loads(pickle.dumps(estimator)).get_params() == estimator.get_params()
    estimator.fit(inputs, targets)
    expected = estimator.predict(inputs)

    copies = [pickle.loads(pickle.dumps(estimator)), copy.deepcopy(estimator)]
    for twin in copies:
        assert twin.model_ is not estimator.model_
        assert twin.model_.dumps() == estimator.model_.dumps()
        np.testing.assert_array_equal(np.asarray(twin.predict(inputs)), np.asarray(expected))
    in_workers = joblib.Parallel(n_jobs=2, backend="loky")(
        joblib.delayed(_predict_copy)(estimator, inputs) for _ in range(2))
    for predictions in in_workers:
        np.testing.assert_array_equal(np.asarray(predictions), np.asarray(expected))

    # the bound classes themselves still refuse pickling
    with pytest.raises(TypeError):
        pickle.dumps(estimator.model_)


def test_an_unpickled_estimator_continues_online_training_identically():
    x = _wave(301, width=2)
    estimator = ESNRegressor(n_neurons=30, readout="rls", forgetting=0.99, washout=10)
    estimator.fit(x[:150], x[1:151])
    twin = pickle.loads(pickle.dumps(estimator))
    for start in (150, 200, 250):
        estimator.partial_fit(x[start:start + 50], x[start + 1:start + 51])
        twin.partial_fit(x[start:start + 50], x[start + 1:start + 51])
    np.testing.assert_array_equal(twin.forecast(20), estimator.forecast(20))
    np.testing.assert_array_equal(twin.model_.dumps(), estimator.model_.dumps())


# --- classification -------------------------------------------------------------------

def _chirps(n_series, n_steps, rng):
    """Rising and falling chirps of random frequency range and phase: each falling chirp is
    a rising one reversed in time, so both classes hold the same values."""
    t = np.arange(n_steps)
    series, labels = [], []
    for i in range(n_series):
        low, high = rng.uniform(0.01, 0.04), rng.uniform(0.08, 0.15)
        phase = rng.uniform(0, 2 * np.pi)
        rising = np.sin(phase + 2 * np.pi * (low * t + (high - low) * t**2 / (2 * n_steps)))
        label = i % 2
        series.append((rising if label == 0 else rising[::-1])[:, None])
        labels.append(["rising", "falling"][label])
    return series, np.array(labels)


def _summary_statistics(series):
    return np.array([[s.mean(), s.std(), s.min(), s.max(), *np.percentile(s, [10, 25, 50, 75, 90])]
                     for s in series])


def test_classifier_tells_chirps_apart_by_their_order_in_time():
    rng = np.random.default_rng(5)
    x_train, y_train = _chirps(160, 80, rng)
    x_test, y_test = _chirps(100, 80, rng)
    baseline = LogisticRegression(max_iter=1000).fit(_summary_statistics(x_train), y_train)
    baseline_accuracy = baseline.score(_summary_statistics(x_test), y_test)
    # The unit bias makes the states even functions of the input too, so that the readout
    # can see the local frequency; the end of a series (its last state, or the mean over
    # its second half) tells a rising chirp from a falling one.
    for pooling, washout in (("last", 0), ("mean", 40)):
        classifier = ESNClassifier(n_neurons=100, leak_rate=0.5, alpha=1e-3, reservoir_bias=True,
                                   representation=pooling, washout=washout).fit(x_train, y_train)
        accuracy = classifier.score(x_test, y_test)
        assert accuracy >= 0.95 and accuracy > baseline_accuracy + 0.25, (pooling, accuracy,
                                                                         baseline_accuracy)
    assert baseline_accuracy < 0.7


def test_classifier_scores_labels_and_forms():
    series = [_wave(20 + 3 * i, phase=0.5 * i) for i in range(9)]
    labels = np.array(["a", "b", "c"] * 3)
    classifier = ESNClassifier(n_neurons=20, washout=3, representation="mean").fit(series, labels)
    np.testing.assert_array_equal(classifier.classes_, ["a", "b", "c"])
    scores = classifier.decision_function(series)
    assert scores.shape == (9, 3)
    np.testing.assert_array_equal(classifier.predict(series),
                                  classifier.classes_[scores.argmax(axis=1)])

    # univariate series: a list of 1-D arrays, a 2-D array (series x steps), a 3-D array
    equal = [s[:20, 0] for s in series]
    binary = classifier.set_params(washout=0).fit(equal, labels == "a")
    decision = binary.decision_function(np.array(equal))
    assert decision.shape == (9,)
    np.testing.assert_array_equal(decision, binary.decision_function(np.array(equal)[:, :, None]))
    np.testing.assert_array_equal(binary.predict(equal), decision > 0)

    with pytest.raises(ValueError, match=r"^ESNClassifier can't train when only one class is "
                                         r"present: y holds the single class 'a'\.$"):
        ESNClassifier(n_neurons=10).fit(series, ["a"] * 9)
    with pytest.raises(ValueError, match=r"^X holds 9 series, but y holds 8\.$"):
        ESNClassifier(n_neurons=10).fit(series, labels[:8])
    several = ("X must hold several series: a list of series, a 3-D array (series x time steps "
               "x features) or a 2-D array of univariate series (series x time steps)")
    for X, end in ((np.zeros((4, 3, 2, 1)), "; got an array of 4 dimension(s)."),
                   (np.zeros(4), "; got a 1-D array. Reshape your data: X.reshape(1, -1) holds "
                                 "it as one univariate series."),
                   ([np.zeros((3, 1)), np.zeros(3)], None)):
        with pytest.raises(ValueError) as error:
            ESNClassifier(n_neurons=10).fit(X, labels[:len(X)])
        assert str(error.value) == (several + end if end else
                                    "X mixes 2-D series with entries of other dimensions: give "
                                    "every series as a 2-D array (time steps x features).")


# --- parameter search, parallel reservoirs, seeds, import cost --------------------------

def test_grid_search_over_process_workers_picks_parameters_on_mackey_glass():
    series = ilvar.datasets.mackey_glass(1201, discard=200)
    x, y = series[:-1], series[1:]
    # Each test fold is predicted from reset reservoirs, its first steps included: a tiny
    # ridge penalty magnifies that transient (mean R² below 0), a slow leak smooths too much.
    search = GridSearchCV(ESNRegressor(n_neurons=50, sparsity=0.1, washout=50),
                          {"leak_rate": [0.05, 1.0], "alpha": [1e-8, 1e-2]},
                          cv=TimeSeriesSplit(3), n_jobs=2)
    search.fit(x, y)
    assert search.best_params_ == {"alpha": 1e-2, "leak_rate": 1.0}
    assert search.best_score_ > 0.8
    assert search.best_estimator_.score(x, y) > 0.9


def test_parallel_reservoirs_are_seeded_two_apart():
    inputs, targets = _next_step_pairs([40])
    estimator = ESNRegressor(n_neurons=12, n_reservoirs=3, seed=4294967294, washout=5,
                             nvar_lags=0)
    model = estimator.fit(inputs, targets).model_
    assert model.getConnectionType() == "parallel" and model.getNumReservoirs() == 3
    assert [model.getReservoir(i).getSeed() for i in range(3)] == [4294967294, 0, 2]
    single = ESNRegressor(n_neurons=12, washout=5, nvar_lags=0).fit(inputs, targets)
    assert single.model_.getConnectionType() == "serial" and single.model_.getNumReservoirs() == 1


_SEEDED_PREDICTIONS = """
    import numpy as np
    from ilvar.estimators import ESNRegressor
    t = np.arange(400)[:, None] * 0.1
    x = np.sin(t) * np.cos(0.31 * t)
    estimator = ESNRegressor(n_neurons=200, sparsity=0.05).fit(x[:-1], x[1:])
    print(estimator.predict(x[:200]).tobytes().hex())
"""


def test_the_same_parameters_and_data_predict_the_same_in_any_process():
    # Earlier work in this process: other reservoirs and fits.
    for seed in range(3):
        ESNRegressor(n_neurons=150, seed=seed, washout=5).fit(*_next_step_pairs([30])[0:2])
    here = subprocess.run([sys.executable, "-c", textwrap.dedent(_SEEDED_PREDICTIONS)],
                          capture_output=True, text=True, timeout=120)
    assert here.returncode == 0, here.stderr
    t = np.arange(400)[:, None] * 0.1
    x = np.sin(t) * np.cos(0.31 * t)
    estimator = ESNRegressor(n_neurons=200, sparsity=0.05).fit(x[:-1], x[1:])
    assert estimator.predict(x[:200]).tobytes().hex() == here.stdout.strip()


def test_importing_ilvar_does_not_import_scikit_learn():
    result = subprocess.run(
        [sys.executable, "-c", "import sys, ilvar; print('sklearn' in sys.modules); "
                               "ilvar.estimators.ESNRegressor; print('sklearn' in sys.modules)"],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "True"]


# --- the documentation runs -------------------------------------------------------------

_REPOSITORY = Path(__file__).resolve().parents[2]


def test_the_readme_example_runs():
    readme = (_REPOSITORY / "README.md").read_text()
    section = readme.split("## scikit-learn estimators", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    namespace = {}
    exec(compile(code, "README.md", "exec"), namespace)
    assert [p.shape for p in namespace["predictions"]] == [(1500, 1), (900, 1), (1200, 1)]
    assert namespace["continuation"].shape == namespace["primed"].shape == (200, 1)


def test_the_sequence_classification_example_runs():
    result = subprocess.run([sys.executable, str(_REPOSITORY / "examples/classify_sequences.py")],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    accuracy = float(result.stdout.split("ESNClassifier test accuracy:")[1].split()[0])
    assert accuracy >= 0.95


@pytest.mark.parametrize("estimator", [ESNRegressor(n_neurons=40, washout=5),
                                       NVARRegressor(num_lags=2)], ids=["esn", "nvar"])
def test_n_jobs_gives_the_same_bits_as_one_job(estimator):
    rng = np.random.default_rng(3)
    series = [np.cumsum(rng.normal(size=(n, 2)), axis=0) * 0.1 for n in (60, 45, 80, 52)]
    X, y = [s[:-1] for s in series], [s[1:] for s in series]
    one = clone(estimator).fit(X, y)
    several = clone(estimator).set_params(n_jobs=2).fit(X, y)
    np.testing.assert_array_equal(several.W_out_, one.W_out_)
    for ours, theirs in zip(several.predict(X), one.predict(X)):
        np.testing.assert_array_equal(ours, theirs)
    # Both leave the reservoirs at the end of the last series.
    np.testing.assert_array_equal(several.forecast(5), one.forecast(5))


@pytest.mark.parametrize("n_jobs, message", [
    (0, "n_jobs must be None or a non-zero integer, got 0."),
    (1.5, "n_jobs must be None or a non-zero integer, got 1.5."),
])
def test_n_jobs_is_checked(n_jobs, message):
    with pytest.raises(ValueError) as caught:
        ESNRegressor(n_neurons=10, washout=2, n_jobs=n_jobs).fit(np.ones((20, 1)), np.ones(20))
    assert str(caught.value) == message


def test_progress_shows_a_bar_over_the_rows(capsys):
    X = np.sin(np.arange(400) * 0.1)[:, None]
    ESNRegressor(n_neurons=20, washout=10, progress=True).fit(X[:-1], X[1:])
    assert "fit" in capsys.readouterr().err
