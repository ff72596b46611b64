"""A fitted estimator shared and copied: calls from many threads give the serial results,
calls that move state never interleave, fitted settings outlive set_params, every kind and
readout pickles and deep-copies, and an unreliable ridge solve is reported by our layer."""

import copy
import pickle
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from sklearn.base import clone

import ilvar
from ilvar import datasets
from ilvar.estimators import ESNClassifier, ESNRegressor, NVARRegressor


def _wave(n_steps, phase=0.0, width=2):
    t = np.arange(n_steps)[:, None] * 0.1 + phase + np.arange(width)[None, :]
    return np.sin(t) * np.cos(0.31 * t)


def _regression_data():
    series = [_wave(n + 1, phase=0.7 * i) for i, n in enumerate([160, 120, 200, 140])]
    return [s[:-1] for s in series], [s[1:] for s in series]


def _labelled_series(count=24, length=60, seed=0):
    """Two classes told apart by their frequency."""
    rng = np.random.default_rng(seed)
    labels = np.arange(count) % 2
    t = np.arange(length)[:, None] * 0.2
    series = [np.sin((1.0 + 0.8 * label) * t + rng.uniform(0, 6)) + 0.1 * rng.normal(size=(length, 1))
              for label in labels]
    return series, labels


def _regressor(kind, **params):
    if kind == "esn":
        return ESNRegressor(n_neurons=60, washout=10, **params)
    return NVARRegressor(**params)


def _fitted(kind, n_jobs=None, **params):
    if kind == "classifier":
        X, y = _labelled_series()
        return ESNClassifier(n_neurons=100, n_jobs=n_jobs, **params).fit(X, y)
    X, y = _regression_data()
    return _regressor(kind, n_jobs=n_jobs, **params).fit(X, y)


def _reading_calls(kind, estimator, variants=1):
    """Calls that read a fitted estimator, on data of their own (``variants`` sets)."""
    if kind == "classifier":
        calls = []
        for seed in range(1, variants + 1):
            X, y = _labelled_series(count=10, length=150, seed=seed)
            calls += [lambda X=X: estimator.predict(X[:6]),
                      lambda X=X: estimator.decision_function(X[3:]),
                      lambda X=X, y=y: estimator.score(X, y)]
            if estimator.readout_ is not None:
                calls.append(lambda X=X: estimator.predict_proba(X))
        return calls
    X, y = _regression_data()
    return [lambda: estimator.predict(X), lambda: estimator.predict(X[1]),
            lambda: estimator.score(X[2:], y[2:]),
            lambda: estimator.forecast(30, prime=X[0][:40]),
            lambda: estimator.forecast(30, prime=X[3][-50:])]


def _same(first, second):
    if isinstance(first, (list, tuple)):
        return len(first) == len(second) and all(_same(a, b) for a, b in zip(first, second))
    return np.array_equal(np.asarray(first), np.asarray(second))


@pytest.mark.parametrize("n_jobs", [None, 2])
@pytest.mark.parametrize("kind", ["esn", "nvar", "classifier"])
def test_calls_from_eight_threads_give_the_serial_results(kind, n_jobs):
    estimator = _fitted(kind, n_jobs)
    calls = _reading_calls(kind, estimator, variants=6)
    serial = [call() for call in calls]
    order = [i % len(calls) for i in range(4 * len(calls))]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda i: calls[i](), order))
    for index, result in zip(order, results):
        assert _same(result, serial[index])
    # The serial results again afterwards: nothing was left half-moved.
    assert all(_same(call(), expected) for call, expected in zip(calls, serial))


@pytest.mark.parametrize("kind", ["esn", "nvar"])
def test_forecasts_that_move_the_state_never_interleave(kind):
    estimator = _fitted(kind)
    twin = copy.deepcopy(estimator)
    chunks = [twin.forecast(5) for _ in range(8)]  # one trajectory, chunk after chunk
    assert np.all(np.isfinite(chunks))
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda _: estimator.forecast(5), range(8)))
    # Each call continued the trajectory where the one before it ended, whole.
    remaining = list(chunks)
    for result in results:
        match = next(i for i, chunk in enumerate(remaining) if np.array_equal(chunk, result))
        remaining.pop(match)


@pytest.mark.parametrize("kind", ["esn", "nvar"])
def test_online_calls_from_many_threads_are_serialised(kind):
    estimator = _fitted(kind, readout="rls")
    twin = copy.deepcopy(estimator)
    X, y = _regression_data()
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(lambda _: estimator.partial_fit([X[1]], [y[1]]), range(8)))
    for _ in range(8):
        twin.partial_fit([X[1]], [y[1]])
    # Eight whole updates, one after another (each from a new stream: order does not matter).
    np.testing.assert_array_equal(estimator.W_out_, twin.W_out_)


def test_clone_pickle_and_deepcopy_of_an_estimator_in_use():
    estimator = _fitted("esn")
    from ilvar.estimators._locking import call_lock

    with call_lock(estimator).exclusive():  # another thread's forecast, say
        copies = [clone(estimator), copy.deepcopy(estimator),
                  pickle.loads(pickle.dumps(estimator))]
    X, _ = _regression_data()
    for twin in copies[1:]:
        np.testing.assert_array_equal(twin.predict(X[0]), estimator.predict(X[0]))
    assert copies[0].get_params() == estimator.get_params()


# --- fitted settings --------------------------------------------------------------------

SETTING_CHANGES = [
    ("classifier", {}, {"representation": "last"}),
    ("classifier", {}, {"bidirectional": False}),
    ("classifier", {"washout": 5}, {"washout": 20}),
    ("classifier", {}, {"normalize": None}),
    ("classifier", {}, {"differences": False, "n_thresholds": 1}),
    ("classifier", {}, {"model_alpha": 0.01}),
    ("classifier", {"n_components": 5}, {"n_components": 2}),
    ("classifier", {}, {"readout": "ridge"}),
    ("classifier", {"layout": "time_first"}, {"layout": "channels_first"}),
    ("esn", {}, {"standardize": False, "washout": 50, "n_neurons": 10}),
    ("esn", {"readout": "rls"}, {"readout": "ridge"}),
    ("nvar", {}, {"increment": False, "num_lags": 4, "washout": 30, "standardize": False}),
]


@pytest.mark.parametrize("kind, fitted_with, changed", SETTING_CHANGES)
def test_set_params_after_fit_changes_nothing_until_the_next_fit(kind, fitted_with, changed):
    estimator = _fitted(kind, **fitted_with)
    calls = _reading_calls(kind, estimator)
    before = [call() for call in calls]
    estimator.set_params(**changed)
    assert all(_same(call(), expected) for call, expected in zip(calls, before))
    if kind == "esn" and fitted_with:
        X, y = _regression_data()
        estimator.partial_fit(X[0], y[0])  # still the fitted online readout


def test_the_fitted_settings_are_recorded():
    classifier = _fitted("classifier", washout=3, bidirectional=False, representation="mean")
    assert (classifier.washout_, classifier.bidirectional_, classifier.representation_,
            classifier.normalize_) == (3, False, "mean", "series+level")  # "auto" on univariate
    nvar = _fitted("nvar", num_lags=3)
    assert (nvar.washout_, nvar.num_lags_, nvar.standardize_, nvar.increment_) == (2, 3, True, True)


# --- pickling and copies ----------------------------------------------------------------

KINDS_AND_READOUTS = [("esn", "ridge"), ("esn", "rls"), ("esn", "lms"), ("nvar", "ridge"),
                      ("nvar", "rls"), ("nvar", "lms"), ("classifier", "logistic"),
                      ("classifier", "ridge"), ("classifier", "ridge_cv")]


@pytest.mark.parametrize("kind, readout", KINDS_AND_READOUTS)
def test_every_kind_and_readout_pickles_and_deep_copies(kind, readout):
    params = {"readout": readout}
    if kind != "classifier" and readout == "lms":
        params["learning_rate"] = 1e-3
    estimator = _fitted(kind, **params)
    for twin in (pickle.loads(pickle.dumps(estimator)), copy.deepcopy(estimator)):
        assert _same([call() for call in _reading_calls(kind, twin)],
                     [call() for call in _reading_calls(kind, estimator)])
        if kind != "classifier":  # the running state came along: forecasts continue alike
            np.testing.assert_array_equal(twin.forecast(20), copy.deepcopy(estimator).forecast(20))


# --- unreliable solves ------------------------------------------------------------------

def _few_rows():
    """Fewer rows than state features."""
    X, y = _regression_data()
    return X[0][:80], y[0][:80]


def _lorenz():
    data = datasets.lorenz63(3000, dt=0.02, discard=500)
    return data[:-1], data[1:]


UNRELIABLE = [
    ("singular cholesky", lambda: ESNRegressor(n_neurons=200, alpha=0.0, solver="cholesky",
                                               washout=10), _few_rows, "singular or ill-conditioned"),
    ("cg at its limit", lambda: ESNRegressor(n_neurons=500, washout=100, alpha=1e-10,
                                             solver="conjugate_gradient"),
     _lorenz,
     "stopped at its iteration limit"),
]
RELIABLE = [
    ("dual form", lambda: ESNRegressor(n_neurons=200, alpha=0.0, washout=10), _few_rows),
    ("cholesky", lambda: ESNRegressor(solver="cholesky"), _lorenz),
    ("cg", lambda: ESNRegressor(alpha=1e-2, solver="conjugate_gradient", nvar_lags=0), _lorenz),
    ("cg implicit", lambda: ESNRegressor(n_neurons=100, alpha=1e-2,
                                         solver="conjugate_gradient_implicit"), _lorenz),
    ("nvar", lambda: NVARRegressor(), _lorenz),
]


@pytest.mark.parametrize("name, make, data, message", UNRELIABLE, ids=[c[0] for c in UNRELIABLE])
def test_an_unreliable_solve_is_reported(name, make, data, message):
    X, y = data()
    with pytest.warns(ilvar.SolveUnreliableWarning, match=message) as caught:
        make().fit(X, y)
    assert caught[0].filename == __file__  # pointed at the caller's fit
    # The compiled model stays silent on the same rows.
    estimator = make()
    model = estimator._new_model()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.fit(X, y, washout_len=estimator.washout)


@pytest.mark.parametrize("name, make, data", RELIABLE, ids=[c[0] for c in RELIABLE])
def test_a_sound_solve_is_not_reported(name, make, data):
    X, y = data()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ilvar.SolveUnreliableWarning)
        make().fit(X, y)


def test_the_classifier_ridge_readout_is_checked_too():
    X, y = _labelled_series()
    with pytest.warns(ilvar.SolveUnreliableWarning):
        ESNClassifier(n_neurons=40, readout="ridge", alpha=0.0, solver="cholesky",
                      representation="mean", bidirectional=False).fit(X, y)


def test_a_search_reports_the_unreliable_solves_of_its_trials_once():
    pytest.importorskip("optuna")
    from ilvar.tuning import tune

    X, y = _few_rows()
    with pytest.warns(ilvar.SolveUnreliableWarning) as caught:
        tune(ESNRegressor(n_neurons=150, alpha=0.0, solver="cholesky", washout=5),
             {"leak_rate": (0.1, 1.0)}, X, y, n_trials=3, cv=2, seed=0, progress=False)
    messages = [str(w.message) for w in caught]
    # One for the search, naming its trials, and one for the refit of the best.
    assert len(messages) == 2
    assert messages[0].startswith("3 trial(s) of the search made unreliable ridge solves "
                                  "(trials 0, 1, 2); trial 0: The ridge solve of ESNRegressor")
    assert caught[0].filename == __file__
