"""A search that chooses the forecaster family: its start points, the parameters each trial
holds, the ensemble of the best echo-state setting, and the refit it returns."""

import numpy as np
import pytest

pytest.importorskip("optuna")

from ilvar import datasets
from ilvar.estimators import EnsembleRegressor, ESNClassifier, ESNRegressor, NVARRegressor
from ilvar.estimators import _sizing
from ilvar.tuning import tune

LORENZ = datasets.lorenz63(1300)
LORENZ = (LORENZ - LORENZ.mean(axis=0)) / LORENZ.std(axis=0)


def small_esn(**params):
    return ESNRegressor(**({"n_neurons": 30} | params))


def family_names(params):
    family = params["family"]
    return {name for name in params if name != "family" and not name.startswith(family + "__")}


@pytest.fixture(scope="module")
def family_search():
    families = [small_esn(), NVARRegressor(), EnsembleRegressor(small_esn(), n_estimators=2)]
    return tune(families, None, LORENZ, None, n_trials=14, cv=2, progress=False)


def test_the_search_starts_from_each_familys_defaults_cheapest_first(family_search):
    trials = family_search.trials
    assert family_search.direction == "maximize"  # a long series: the valid time
    # The defaults, their "auto" penalty resolved for the last fold's training rows.
    rows = LORENZ.shape[0] - 1 - (LORENZ.shape[0] - 1) // 2
    nvar = NVARRegressor().get_params()
    assert trials[0].params == {
        "family": "nvar", "nvar__num_lags": nvar["num_lags"],
        "nvar__polynomial_order": 3,  # "auto", read once from the data: Lorenz is a flow
        "nvar__alpha": _sizing.auto_alpha(rows - nvar["num_lags"] + 1, "nvar")}
    esn = small_esn().get_params()
    assert trials[1].params["family"] == "esn"
    for name in ("spectral_radius", "leak_rate", "input_scaling"):
        assert trials[1].params[f"esn__{name}"] == esn[name]
    # Every trial holds its own family's parameters and no other's.
    for trial in trials:
        assert family_names(trial.params) == set()
        assert trial.state == "COMPLETE", trial.error


def test_the_form_of_the_data_is_read_once_for_every_trial():
    from ilvar.tuning.search import _resolve_data_form

    walk = np.cumsum(np.random.default_rng(1).normal(size=(500, 1)), axis=0)
    for data, lags, order in [(LORENZ, 2, 3), (walk, 0, 2)]:
        assert _resolve_data_form(ESNRegressor(), data).get_params()["nvar_lags"] == lags
        nvar = _resolve_data_form(NVARRegressor(), data)
        assert nvar.get_params()["polynomial_order"] == order


def test_an_ensemble_of_the_best_echo_state_setting_is_tried_once(family_search):
    ensembles = [t for t in family_search.trials if t.params["family"] == "ensemble"]
    assert len(ensembles) == 1
    members = {name.removeprefix("ensemble__estimator__"): value
               for name, value in ensembles[0].params.items() if name != "family"}
    tried = [{name.removeprefix("esn__"): value for name, value in t.params.items()
              if name != "family"}
             for t in family_search.trials[: ensembles[0].number] if t.params["family"] == "esn"]
    assert members in tried


def test_the_refit_is_the_best_family_and_continues_after_the_data(family_search):
    best = family_search.best_params
    kinds = {"esn": ESNRegressor, "nvar": NVARRegressor, "ensemble": EnsembleRegressor}
    assert type(family_search.best_estimator) is kinds[best["family"]]
    assert family_search.best_score == max(t.score for t in family_search.trials
                                           if t.score is not None)
    bases = {"esn": small_esn(), "nvar": NVARRegressor(),
             "ensemble": EnsembleRegressor(small_esn(), n_estimators=2)}
    own = {name.split("__", 1)[1]: value for name, value in best.items() if name != "family"}
    # Fitted on X[t] -> X[t + 1], then the last row consumed (by every member).
    expected = bases[best["family"]].set_params(**own).fit(LORENZ[:-1], LORENZ[1:])
    for member in getattr(expected, "estimators_", [expected]):
        member.predict_online(LORENZ[-1:])
    np.testing.assert_array_equal(family_search.best_estimator.forecast(10),
                                  expected.forecast(10))


def test_no_estimator_searches_the_default_families():
    result = tune(None, None, LORENZ[:400], None, n_trials=3, cv=2, progress=False)
    assert result.direction == "minimize"  # a short series: MASE
    assert [t.params["family"] for t in result.trials] == ["nvar", "esn", "nvar"]
    assert set(result.study.trials[0].distributions["family"].choices) == {
        "esn", "nvar", "ensemble"}


def test_seasonal_families_share_the_seasons_scale():
    t = np.arange(120.0)
    monthly = (10 + 0.1 * t + np.sin(2 * np.pi * t / 12))[:, None]
    result = tune([ESNRegressor(sp=12), NVARRegressor(sp=12)], None, monthly, None,
                  n_trials=4, progress=False)
    assert result.best_estimator.sp == 12
    # The seasonal naive scale is the problem's: the trials' scores are comparable, and a
    # model that has the delay line forecasts this series far better than naive.
    assert result.best_score < 0.5


@pytest.mark.parametrize("estimator, space, error, message", [
    ([], None, ValueError, "estimator: the list of families to search is empty."),
    ([ESNClassifier()], None, ValueError,
     "estimator: a list of families is a search over forecasters; ESNClassifier is a "
     "classifier."),
    ([NVARRegressor()], {"esn": None}, ValueError,
     "space of a search over families must be None or a dict from family label (nvar) to "
     "that family's space (None: its default)."),
    ([np.ones(3)], None, TypeError,
     "estimator: every family must be a scikit-learn estimator, got ndarray."),
], ids=["empty", "classifier", "unknown-family", "not-an-estimator"])
def test_bad_families_fail_before_any_trial(estimator, space, error, message):
    with pytest.raises(error) as caught:
        tune(estimator, space, LORENZ[:200], None, n_trials=2, progress=False)
    assert str(caught.value) == message


@pytest.mark.parametrize("n_features, lags", [(1, (1, 5)), (3, (1, 5)), (4, (1, 4)), (6, (1, 3))])
def test_nvar_lags_reach_further_on_long_narrow_series(n_features, lags):
    from ilvar.tuning import default_space

    assert default_space(NVARRegressor(), n_rows=10_000, n_features=n_features)["num_lags"] == lags
    assert default_space(NVARRegressor(), n_rows=500, n_features=n_features)["num_lags"] == (1, 3)


@pytest.mark.parametrize("rows, sp, scoring, test_size, window", [
    (3887, 48, "mase", 8 * 48, 48),     # a long history: 8 horizons per origin
    (2127, 52, "mase", 4 * 52, 52),     # as many as keep the validation within a third
    (177, 4, "mase", 4, 4),             # a short one: one horizon
    (10_000, None, "valid_prediction_time", None, None),  # contiguous blocks
])
def test_forecasting_folds_follow_the_length_and_the_score(rows, sp, scoring, test_size, window):
    from sklearn.model_selection import KFold
    from ilvar.tuning.search import _forecast_folds

    cv, horizon = _forecast_folds(NVARRegressor(sp=sp), np.zeros((rows, 1)), 3, scoring)
    assert horizon == window
    if test_size is None:
        assert isinstance(cv, KFold) and cv.n_splits == 3
    else:
        assert cv.n_splits == 3 and cv.test_size == test_size


@pytest.mark.parametrize("estimator", [ESNRegressor(), EnsembleRegressor(n_estimators=2),
                                       [ESNRegressor(), NVARRegressor()]],
                         ids=["esn", "ensemble", "families"])
def test_a_valid_time_search_validates_the_size_it_returns(estimator, monkeypatch):
    # The folds train on half the rows, where "auto" would resolve fewer units than the
    # refit on all of them: every fit of the search must run the refit's size.
    sizes = []
    fit = ESNRegressor._fit_and_report  # what fit runs, and an ensemble for each member

    def recording(self, X, y, *args, **kwargs):
        sizes.append(self.get_params()["n_neurons"])
        return fit(self, X, y, *args, **kwargs)

    monkeypatch.setattr(ESNRegressor, "_fit_and_report", recording)
    rows = LORENZ.shape[0] - 1
    refit_units = _sizing.auto_units(rows - _sizing.auto_washout(rows))
    assert refit_units > _sizing.auto_units(rows // 2)  # the case in point
    space = {"esn": {"alpha": [1e-6]}, "nvar": {"alpha": [1e-3]}} if isinstance(estimator, list) \
        else {"estimator__alpha": [1e-6]} if isinstance(estimator, EnsembleRegressor) \
        else {"alpha": [1e-6]}
    result = tune(estimator, space, LORENZ, None, n_trials=2, cv=2, progress=False)
    assert sizes and set(sizes) == {refit_units}
    returned = getattr(result.best_estimator, "estimator", result.best_estimator)
    if isinstance(returned, ESNRegressor):
        assert returned.n_neurons == refit_units


class _Trial:
    def __init__(self, number, family, value, state="COMPLETE"):
        self.number, self.params, self.value = number, {"family": family}, value
        self.state = type("State", (), {"name": state})()


class _Study:
    def __init__(self, trials):
        self.trials = trials
        self.best_trial = max((t for t in trials if t.state.name == "COMPLETE"),
                              key=lambda t: t.value)

    def get_trials(self, deepcopy=False):
        return self.trials


@pytest.mark.parametrize("fresh, expected", [
    ({1: [9.0, 9.0, 9.0], 3: [12.0, 11.0, 13.0]}, 3),  # fresh blocks favour the echo-state leader
    ({1: [9.0, 9.0, 9.0], 3: [8.0, 9.0, 9.5]}, 1),     # the search's best confirms its lead
    ({1: [9.0], 3: [9.0]}, 1),                          # a tie keeps the search's best
    ({1: None, 3: None}, 1),                            # no fresh score: the search's best
])
def test_a_family_search_returns_the_leader_best_on_fresh_blocks(fresh, expected):
    from ilvar.tuning.selection import family_leaders, family_rescored_best

    study = _Study([_Trial(0, "nvar", 8.0), _Trial(1, "nvar", 10.0), _Trial(2, "esn", 7.0),
                    _Trial(3, "esn", 9.5), _Trial(4, "esn", 11.0, state="FAIL")])
    asked = []

    def rescore(trials):
        asked.extend(t.number for t in trials)
        return fresh

    assert [t.number for t in family_leaders(study, "maximize")] == [1, 3]
    assert family_rescored_best(study, "maximize", rescore).number == expected
    assert asked == [1, 3]  # one leader per family, the failed trial never
    one_family = _Study([_Trial(0, "nvar", 8.0), _Trial(1, "nvar", 10.0)])
    assert family_rescored_best(one_family, "maximize", rescore).number == 1
