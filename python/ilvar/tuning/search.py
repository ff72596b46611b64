"""The search itself: :func:`tune` drives an Optuna study, :func:`evaluate` scores one setting."""

from __future__ import annotations

import contextlib
import dataclasses
import time
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from ._common import _TRIAL_LOCK, _is_finite_positive, _is_integer, _require
from .folds import _holds_many, _make_folds, _prepare_data, _prepare_labelled
from .families import (
    FAMILY,
    _FamilyAsker,
    _Families,
    default_families,
    _contains,
    extra_starts,
    family_params,
    member_base,
    prefixed,
    start_points,
)
from .selection import RESCORED_LEADERS, family_rescored_best, guarded_best, rescored_best
from .results import TuningResult, _records
from .runners import ClusterLostError, _DaskRunner, _LocalRunner
from .scoring import ValidPredictionTime, _resolve_scoring
from .space import _distributions, _own_point, default_space
from .storage import _check_space, _Lease, _unfinished
from .trial import _Problem

if TYPE_CHECKING:  # pragma: no cover - imported for annotations only
    from distributed import Client

DEFAULT_STUDY_NAME = "ilvar-tune"

def _check_count(value: Any, name: str, minimum: int) -> int:
    if not _is_integer(value) or value < minimum:
        raise ValueError(f"{name} must be an integer of at least {minimum}, got {value!r}.")
    return int(value)


class _QuietOptuna:
    """Optuna logs every trial at INFO level; a search reports through its progress bar."""

    def __init__(self, optuna_module: Any) -> None:
        self.logging = optuna_module.logging

    def __enter__(self) -> None:
        self.previous = self.logging.get_verbosity()
        self.logging.set_verbosity(self.logging.ERROR)

    def __exit__(self, *exc_info: object) -> None:
        self.logging.set_verbosity(self.previous)


def _is_classifier(estimator: Any) -> bool:
    from sklearn.base import is_classifier

    if isinstance(estimator, _Families):
        return False
    return bool(is_classifier(estimator))


def _problem(estimator: Any, X: Any, y: Any, cv: Any, scoring: Any, direction: str | None,
             seed: int) -> _Problem:
    """The data, folds and scoring of a search; a classifier's series stay whole, with
    folds stratified by label."""
    classifier = _is_classifier(estimator)
    scoring_ = _resolve_scoring(scoring, direction, classifier)
    if classifier:
        xs, labels, stacked = _prepare_labelled(X, y)
        folds = _make_folds(xs, True, cv, labels, seed)
        return _Problem(estimator, xs, [], True, folds, scoring_, labels, stacked)
    xs, ys, many = _prepare_data(X, y)
    return _Problem(estimator, xs, ys, many, _make_folds(xs, many, cv), scoring_,
                    season=_season(estimator) or 1)


def evaluate(
    estimator: Any,
    X: Any,
    y: Any,
    *,
    cv: Any = 3,
    scoring: Any = None,
    direction: str | None = None,
    seed: int = 0,
) -> float:
    """Cross-validated score of ``estimator`` as :func:`tune` computes it for a trial.

    The same folds, warm-up and scoring as a trial with the estimator's
    current parameters, on one thread; raises what the trial would record
    as its error. ``tune(...).best_estimator`` evaluated on the same data and
    ``cv`` reproduces ``best_score`` bit for bit.
    """
    from threadpoolctl import threadpool_limits

    problem = _problem(estimator, X, y, cv, scoring, direction, seed)
    with _TRIAL_LOCK, threadpool_limits(limits=1):
        return float(np.mean(problem.cross_validate({})))


def _next_steps(X: Any) -> tuple[Any, Any]:
    """Inputs and targets of one-step-ahead forecasting: every row but the last, and every
    row but the first, per series."""
    if _holds_many(X):
        xs = [np.asarray(series, dtype=np.float64) for series in X]
        for k, series in enumerate(xs):
            if series.ndim != 2 or series.shape[0] < 3:
                raise ValueError(f"series {k} of X must be 2-D with at least 3 rows to "
                                 "forecast its next steps.")
        return [series[:-1] for series in xs], [series[1:] for series in xs]
    array = np.asarray(X, dtype=np.float64)
    if array.ndim != 2 or array.shape[0] < 3:
        raise ValueError("X must be a 2-D array (rows are time steps) of at least 3 rows to "
                         "forecast its next steps.")
    return array[:-1], array[1:]


def _check_next_steps(X: Any, y: Any, scoring: Any) -> None:
    """A forecasting score feeds predictions back as inputs: y must be X one step on."""
    pairs = zip(X, y) if _holds_many(X) else [(X, y)]
    for k, (inputs, targets) in enumerate(pairs):
        inputs = np.asarray(inputs, dtype=np.float64)
        targets = np.asarray(targets, dtype=np.float64)
        if targets.ndim == 1:
            targets = targets[:, None]
        if (inputs.ndim != 2 or targets.shape != inputs.shape
                or not np.array_equal(inputs[1:], targets[:-1])):
            where = f"series {k}: " if _holds_many(X) else ""
            raise ValueError(
                f"{where}scoring={scoring!r} forecasts in closed loop, feeding each prediction "
                "back as the next input, so y must be X one step on (y[t] == X[t + 1], the "
                "same width). Pass y=None to let tune build it from X.")


# Series shorter than this are forecast-scored by their error over the validation block
# (MASE): their blocks are too short for the valid time to take more than a few values.
SHORT_SERIES = 1000


def _rows_of(X: Any) -> int:
    """Rows of the shortest series."""
    if _holds_many(X):
        return min(int(np.shape(series)[0]) for series in X)
    return int(np.shape(X)[0])


def _width_of(X: Any) -> int:
    """Columns of the (first) series."""
    first = X[0] if _holds_many(X) else X
    return int(np.shape(first)[-1])


def _season(estimator: Any) -> int | None:
    """The seasonal period ``sp`` of an estimator (an ensemble's members'; the longest of a
    family search's), None without one."""
    if isinstance(estimator, _Families):
        seasons = [_season(base) for base in estimator.bases.values()]
        return max((sp for sp in seasons if sp is not None), default=None)
    base = member_base(estimator)
    sp: Any = base.get_params().get("sp") if hasattr(base, "get_params") else None
    return int(sp) if _is_integer(sp) and sp >= 2 else None


def _with_forecasters(estimator: Any, settle: Callable[[Any], None]) -> Any:
    """The estimator (a clone; a family search's bases in place) with ``settle`` run on every
    forecaster it holds: itself, each family's base, an ensemble's member (made explicit
    when it was the default)."""
    from sklearn.base import clone

    from ..estimators import EnsembleRegressor, ESNRegressor

    def visit(one: Any) -> None:
        if isinstance(one, EnsembleRegressor):
            if one.estimator is None:
                one.set_params(estimator=ESNRegressor())
            visit(one.estimator)
        else:
            settle(one)

    if isinstance(estimator, _Families):
        for base in estimator.bases.values():
            visit(base)
        return estimator
    if not hasattr(estimator, "get_params"):
        return estimator
    estimator = clone(estimator)
    visit(estimator)
    return estimator


def _is_auto(one: Any, name: str) -> bool:
    value = one.get_params(deep=False).get(name)
    return isinstance(value, str) and value == "auto"


def _resolve_data_form(estimator: Any, X: Any) -> Any:
    """The estimator with what "auto" reads from the data read once from X: the seasonal
    period ``sp``, NVAR's degree and the echo-state network's lags of monomials. The scores,
    the folds, the space and every trial then see the form the refit will use."""
    from ..estimators import _seasonality, _sizing

    series = [np.asarray(rows, dtype=np.float64) for rows in (X if _holds_many(X) else [X])]
    series = [rows.reshape(-1, 1) if rows.ndim == 1 else rows for rows in series]
    found: dict[str, Any] = {}

    def read(name: str) -> Any:
        if name not in found:
            if name == "sp":
                found[name] = _seasonality.seasonal_period(series)
            else:
                if "flow" not in found:
                    found["flow"] = _seasonality.is_flow(series)
                flow = found["flow"]
                found[name] = ((_sizing.ESN_NVAR_LAGS if flow else 0) if name == "nvar_lags"
                               else _sizing.FLOW_ORDER if flow else _sizing.MEASURED_ORDER)
        return found[name]

    def resolve(one: Any) -> None:
        for name in ("sp", "polynomial_order", "nvar_lags"):
            if _is_auto(one, name):
                one.set_params(**{name: read(name)})

    return _with_forecasters(estimator, resolve)


def _fix_units(estimator: Any, X: Any) -> Any:
    """The estimator with an echo-state ``n_neurons="auto"`` fixed at the size the refit on
    all of X resolves it to, so that every trial validates the size the search returns.
    (Left to resolve per fold, the trials ran a third fewer units than the refit: on one
    held-out chaotic system a penalty of 4e-11 validated at 1 333 units and the refit of
    1 980 left its range at once.)"""
    lengths = [np.shape(rows)[0] for rows in (X if _holds_many(X) else [X])]

    def fix(one: Any) -> None:
        if not _is_auto(one, "n_neurons"):
            return
        one._data_rows = (min(lengths), sum(lengths), len(lengths))
        try:
            units = one._fitted_settings()["n_neurons_"]
        finally:
            del one._data_rows
        one.set_params(n_neurons=int(units))

    return _with_forecasters(estimator, fix)


def _forecast_scoring(estimator: Any, X: Any) -> str:
    """MASE for short or seasonal series, the valid time of the closed loop otherwise."""
    if _season(estimator) is not None or _rows_of(X) < SHORT_SERIES:
        return "mase"
    return "valid_prediction_time"


# Valid-time folds of one series: contiguous blocks, each validated by a model fitted on the
# others (False: expanding windows).
BLOCKED_VALID_TIME = True
# A fold of a long series (LONG_ROWS rows or more) scored by MASE validates on up to this
# many horizons, one forecast each, as long as the validation blocks of all folds take at
# most a third of the series.
MAX_WINDOWS = 8


def _forecast_folds(estimator: Any, X: Any, cv: Any, scoring: Any) -> tuple[Any, int | None]:
    """cv=k on one series scored by MASE: k rolling origins, each validated on the horizons
    that follow it (a season with sp, else an eighth of the series per origin), so that
    every fold trains on most of the series; other cases keep expanding-window blocks.
    Also the horizon of one validation forecast (None: the whole block)."""
    from sklearn.model_selection import KFold, TimeSeriesSplit

    from ..estimators._sizing import LONG_ROWS

    if not _is_integer(cv) or cv < 2 or _holds_many(X):
        return cv, None
    if BLOCKED_VALID_TIME and (scoring == "valid_prediction_time"
                               or isinstance(scoring, ValidPredictionTime)):
        # k contiguous blocks, each validated by a model fitted on all the others: every
        # fold trains on (k - 1) / k of the rows, as the refit will nearly, and the blocks
        # are a third longer than expanding windows' (k + 1)-ths.
        return KFold(n_splits=int(cv)), None
    if scoring != "mase":
        return cv, None

    rows = _rows_of(X)
    sp = _season(estimator)
    horizon = sp if sp is not None else rows // (2 * (int(cv) + 1))
    # The first fold keeps at least half the rows for training.
    horizon = max(1, min(horizon, rows // (2 * int(cv))))
    # Long histories validate each origin on several horizons: on half-hourly demand one
    # day per origin let settings win that forecast the next days at MASE 2 to 4; 8 days
    # per origin halved the search's test error. On short series the longer validation
    # took rows from the fits and did worse (quarterly consumption: 0.76 against 0.64).
    windows = 1
    if rows >= LONG_ROWS:
        windows = max(1, min(MAX_WINDOWS, rows // (3 * int(cv) * horizon)))
    return TimeSeriesSplit(n_splits=int(cv), test_size=windows * horizon), horizon


def _sized(estimator: Any, problem: _Problem) -> Any:
    """The estimator with its "auto" sizes as they resolve on the last fold's training rows,
    the values the first trial of a built-in space starts from (an ensemble's: its
    members')."""
    from sklearn.base import clone

    estimator = clone(estimator)
    target = member_base(estimator)
    if problem.labels is not None or not hasattr(target, "_fitted_settings"):
        return estimator
    lengths = [s.stop - s.start for s in problem.folds[-1][0]]
    target._data_rows = (min(lengths), sum(lengths), len(lengths))
    try:
        settings = target._fitted_settings()
    finally:
        del target._data_rows
    prefix = "" if target is estimator else "estimator__"
    params = {prefix + name: settings[f"{name}_"] for name in ("alpha", "n_neurons")
              if f"{name}_" in settings}
    return estimator.set_params(**params)


def _family_space(families: _Families, space: Any, n_rows: int | None,
                  n_features: int | None) -> dict[str, Any]:
    """The distributions of a family search: ``"family"`` and each family's own, prefixed."""
    from optuna.distributions import CategoricalDistribution

    if space is not None and (not isinstance(space, Mapping)
                              or set(space) - set(families.labels)):
        raise ValueError(
            "space of a search over families must be None or a dict from family label "
            f"({', '.join(families.labels)}) to that family's space (None: its default).")
    distributions: dict[str, Any] = {FAMILY: CategoricalDistribution(families.labels)}
    for label, base in families.bases.items():
        own = None if space is None else space.get(label)
        own = default_space(base, n_rows=n_rows, n_features=n_features) if own is None else own
        distributions.update(prefixed(label, _distributions(base, own)))
    return distributions


def _rescored(problem: _Problem, trials: list[Any], cv: int, seed: int,
              client: Client | None) -> dict[int, list[float] | None]:
    """The trials' fold scores on the search's data, folded afresh (the same number of folds
    and shuffles, another seed drawn from the search's), where the trials ran; None for a
    trial that failed or that the cluster lost."""
    fresh_seed = int(np.random.SeedSequence([seed, 1]).generate_state(1)[0])
    return _scored_on(problem, _make_folds(problem.xs, True, cv, problem.labels, fresh_seed),
                      trials, client)


def _reblocked(problem: _Problem, trials: list[Any], blocks: int,
               client: Client | None) -> dict[int, list[float] | None]:
    """The trials' fold scores on one series cut into ``blocks`` contiguous blocks (each
    validated by a model fitted on the others), where the trials ran."""
    from sklearn.model_selection import KFold

    return _scored_on(problem, _make_folds(problem.xs, problem.many, KFold(n_splits=blocks)),
                      trials, client)


def _scored_on(problem: _Problem, folds: Any, trials: list[Any],
               client: Client | None) -> dict[int, list[float] | None]:
    """The trials' fold scores on ``folds``; None for a trial that failed or that the
    cluster lost."""
    fresh = dataclasses.replace(problem, folds=folds)
    runner = _DaskRunner(client, fresh) if client is not None else _LocalRunner(fresh)
    try:
        results = runner.run([(t.number, dict(t.params)) for t in trials], False,
                             lambda _: None)
    finally:
        runner.close()
    return {t.number: (None if r is None or r["error"] is not None else list(r["fold_scores"]))
            for t, r in zip(trials, results)}


class _StartsFirst:
    """Asks for the start points one at a time (none is left waiting when the search ends
    early), then for the sampler's."""

    def __init__(self, distributions: Mapping[str, Any], starts: list[dict[str, Any]]) -> None:
        self.distributions = distributions
        self.starts = list(starts)

    def __call__(self, study: Any) -> Any:
        if self.starts:
            study.enqueue_trial(self.starts.pop(0), skip_if_exists=False)
        return study.ask(self.distributions)


def _consume(estimator: Any, rows: Any) -> None:
    """Run the rows through a fitted forecaster (every member of an ensemble), so that its
    forecast continues after them."""
    for member in getattr(estimator, "estimators_", None) or [estimator]:
        member.predict_online(rows)


def tune(
    estimator: Any,
    space: Mapping[str, Any] | None,
    X: Any,
    y: Any,
    *,
    n_trials: int | None = None,
    timeout: float | None = None,
    cv: Any = 3,
    scoring: Any = None,
    seed: int = 0,
    batch_size: int = 8,
    client: Client | None = None,
    progress: bool = True,
    storage: str | Any | None = None,
    study_name: str | None = None,
    direction: str | None = None,
    sampler: Any = None,
    refit: bool = True,
    return_models: bool = False,
    callbacks: Iterable[Callable[[Any, Any], None]] = (),
) -> TuningResult:
    """Search hyperparameters of an ilvar estimator with Optuna, locally or on Dask.

    Parameters
    ----------
    estimator : scikit-learn estimator, list of estimators, or None
        E.g. ``ilvar.estimators.ESNRegressor()``; its current parameters are
        the fixed ones, ``space`` says which to search. It is not modified.
        A list of forecasters (or None: ``ESNRegressor()``, ``NVARRegressor()``
        and ``EnsembleRegressor(ESNRegressor())``) searches the family too:
        each trial runs one of them, named by the parameter ``"family"``
        (``"esn"``, ``"nvar"``, ``"ensemble"``; a second estimator of a kind
        gets ``"esn2"``), with that family's parameters prefixed by its name
        (``"nvar__alpha"``). The search starts from each family's own values
        and a few cheap alternatives, then spends the budget on the family
        that leads, keeping a quarter for the others, and once half the
        budget is spent tries an ensemble of the best echo-state setting if
        it fits in what is left (see docs/tuning.md).
    space : dict or None
        Parameter name to range: ``(low, high)`` (an int range when both are
        ints, a float range otherwise), ``(low, high, "log")`` (log-uniform),
        ``range(start, stop, step)`` (ints), a list of choices, or an Optuna
        distribution. None: the estimator kind's built-in space
        (:func:`ilvar.tuning.default_space`: for the regressors the ranges that
        forecast well on the development panel of chaotic systems, for
        ``ESNClassifier`` those that classified well on the benchmark sets);
        the first trial of a new study then runs the estimator's own values of
        those parameters. For a search over families: None, or a dict from
        family name to that family's space (a family left out, or None, takes
        its built-in space). A classifier's search
        with cv an int scores its three best trials and its first trial again
        on fresh shuffles of the folds (another seed; the time this takes comes
        out of ``timeout``) and returns the best of those three on the fresh
        scores only where it beats the first trial there, fold by fold, by more
        than one standard error of the mean gain, and the first trial
        otherwise (with a splitter as cv, the same rule on the search's own
        folds, for its best trial); ``best_score`` is the returned trial's
        score in the search.
    X, y : array of shape (n_steps, n_features) / (n_steps, n_outputs), or lists of them
        One series (rows are time steps) or many series (a list, or a 3-D
        array of series x steps x features). For a regressor, y None means
        forecasting: y is X one step on (the model learns X[t + 1] from X[t],
        rows up to the last); the scoring then defaults to ``"mase"`` for a
        series under 1 000 rows or an estimator with a seasonal period ``sp``, to
        the closed-loop valid prediction time otherwise, and the refitted ``best_estimator`` has also consumed
        the last row of X, so that its ``forecast(n)`` continues after X. With
        a forecasting scoring a given y must be X one step on (checked). For a
        classifier, X holds the series in any form and layout its ``fit``
        takes, and y one label per series.
    n_trials : int or None, default None
        Total number of finished trials the study should hold; a resumed study
        runs only the ones missing. None: as many as the ``timeout`` allows, or
        50 without a timeout.
    timeout : float, optional
        Wall-clock budget in seconds: no trial starts after it has run out (the
        trials running then finish). Without a Dask client, trials are then
        asked one at a time, so that the budget is not spent on a batch.
    cv : int or scikit-learn splitter, default 3
        An int k gives k expanding-window folds (scikit-learn's
        ``TimeSeriesSplit``): each validation block lies strictly after its
        training block. Many series are split by series. A single series of n
        rows gets validation blocks of n // (k + 1) rows. Forecasting one
        series (y None), the folds follow the score: scored by valid
        prediction time, k contiguous blocks of n // k rows, each validated by
        a model fitted on the other blocks (a forecast cannot outlast its
        block, so give enough rows: 10 000 rows of a system sampled 100 times a
        period leave 3 333-row blocks, 12 to 105 Lyapunov times for the
        forecasting panel's systems); scored by ``"mase"``, k rolling
        origins, each validated on the horizon after it (``sp`` rows, else
        n // (2k + 2)); from 2 000 rows on, on up to 8 horizons, one forecast
        each from the truth before it, as many as leave the validation a
        third of the series at most. For a classifier, an int k
        gives ``RepeatedStratifiedKFold(n_splits=k, n_repeats=3,
        random_state=seed)`` over whole series (3 k fits per trial); a splitter
        gets the labels as its y.
    scoring : str, ValidPredictionTime or callable, optional
        For a classifier: the name of any scikit-learn scorer (maximised),
        ``"accuracy"`` by default, or a callable. For a regressor (default
        ``"nrmse"``, with y None ``"valid_prediction_time"``): ``"nrmse"``
        (minimised), ``"r2"``, ``"valid_prediction_time"``
        (maximised), ``"mase"`` (the closed loop's error over the validation
        block, minimised), a :class:`ValidPredictionTime` for its threshold and
        horizon, or ``callable(estimator, X_val, y_val) -> float`` together
        with ``direction``. See the module documentation for the protocol.
    seed : int, default 0
        Seed of the default sampler (Optuna's TPE).
    batch_size : int, default 8
        Trials asked for, run concurrently and told (in trial-number order)
        per round. Part of the determinism contract together with ``seed``.
    client : dask.distributed.Client, optional
        Run trials as tasks on its workers. The data go to the cluster once,
        as a task that the trials depend on; each worker process runs one
        trial at a time on one thread. A trial lost to the cluster (a worker
        died) runs again. Without a client, trials run one after another here.
    progress : bool, default True
        Show a tqdm progress bar (trials done, best score so far, ETA) on
        standard error. Nothing is printed when false.
    storage : str or optuna storage, optional
        Where the study lives; in memory by default. With a storage URL such
        as ``"sqlite:///search.db"`` a search is resumable: running ``tune``
        again with the same storage and ``study_name`` continues where it
        stopped, repeats no finished trial, and runs the trials that an
        interruption or a lost cluster left unfinished. A second ``tune`` on a
        study that one is running is refused.
    study_name : str, optional
        Name of the study in ``storage`` (default ``"ilvar-tune"``).
    direction : {"minimize", "maximize"}, optional
        Needed for a callable ``scoring``; must agree with a named one.
    sampler : optuna sampler, optional
        Replaces the seeded TPE sampler; determinism is then the sampler's.
    refit : bool, default True
        Fit ``best_estimator`` on all data.
    return_models : bool, default False
        Also fit every successful trial's parameters on all data, on the
        worker, and return the fitted model as ``Model.dumps()`` bytes in its
        ``TrialRecord.model``.
    callbacks : iterable of callables, default ()
        Each called as ``callback(study, frozen_trial)`` after every trial is
        told, in trial-number order.

    Returns
    -------
    TuningResult

    Raises
    ------
    ValueError, TypeError
        Invalid arguments (checked before any trial runs).
    RuntimeError
        Every trial of the study failed; the message gives the first error.
        Or another ``tune`` is running on the stored study.
    ClusterLostError
        The Dask cluster lost trials for good (no scheduler or no worker for
        the Dask config's ``ilvar.cluster-timeout`` seconds, 60 by default);
        the finished ones are recorded, the lost ones left for a resume.
    """
    optuna = _require("optuna")
    _require("threadpoolctl")
    from optuna.trial import TrialState

    if timeout is not None and not _is_finite_positive(timeout):
        raise ValueError(f"timeout must be a positive number of seconds, got {timeout!r}.")
    if n_trials is None:
        # With a budget the search runs until it ends; without one, a fixed count.
        n_trials = 50 if timeout is None else 2**62
    n_trials = _check_count(n_trials, "n_trials", 1)
    batch_size = _check_count(batch_size, "batch_size", 1)
    if timeout is not None and client is None:
        batch_size = 1
    deadline = None if timeout is None else time.monotonic() + float(timeout)
    families = None
    if estimator is None or isinstance(estimator, (list, tuple)):
        families = _Families.of(default_families() if estimator is None else list(estimator))
        estimator = families
    # Without targets a regressor forecasts the series' own next step.
    forecasting = y is None and not _is_classifier(estimator)
    window: int | None = None
    if forecasting:
        X, y = _next_steps(X)
        estimator = _resolve_data_form(estimator, X)
        if scoring is None:
            scoring = _forecast_scoring(estimator, X)
        if scoring == "valid_prediction_time" or isinstance(scoring, ValidPredictionTime):
            estimator = _fix_units(estimator, X)
        cv, window = _forecast_folds(estimator, X, cv, scoring)
    if not _is_integer(seed) or seed < 0:
        raise ValueError(f"seed must be a non-negative integer, got {seed!r}.")
    n_rows = _rows_of(X) if forecasting else None
    n_features = _width_of(X) if forecasting else None
    if families is not None:
        start_from_estimator = True
        distributions = _family_space(families, space, n_rows, n_features)
    else:
        from sklearn.base import clone

        from ..estimators import EnsembleRegressor, ESNRegressor

        estimator = clone(estimator)
        if isinstance(estimator, EnsembleRegressor) and estimator.estimator is None:
            # Its default member, made explicit so that its parameters can be searched.
            estimator.set_params(estimator=ESNRegressor())
        start_from_estimator = space is None
        if space is None:
            space = default_space(estimator, n_rows=n_rows, n_features=n_features)
        distributions = _distributions(estimator, space)

    problem = _problem(estimator, X, y, cv, scoring, direction, int(seed))
    # A classifier's search from its own settings re-scores its leaders on fresh folds
    # (a splitter given as cv cannot be shuffled afresh: its choice keeps the search's folds).
    rescoring = problem.labels is not None and start_from_estimator and _is_integer(cv)
    # A family search on one series validated on contiguous blocks re-scores each family's
    # leader on the series cut into one block more (new block boundaries, new windows).
    from sklearn.model_selection import KFold

    family_blocks = (cv.get_n_splits() + 1 if families is not None and forecasting
                     and not problem.many and type(cv) is KFold and not cv.shuffle else None)
    if forecasting and window is not None and problem.scoring.kind == "mase":
        problem = dataclasses.replace(
            problem, scoring=dataclasses.replace(problem.scoring, window=window))
    scoring_ = problem.scoring
    if scoring_.kind in ("vpt", "mase") and not forecasting:
        _check_next_steps(X, y, scoring)
    callbacks = list(callbacks)

    with _QuietOptuna(optuna), contextlib.ExitStack() as release:
        study = optuna.create_study(
            storage=storage,
            study_name=study_name or DEFAULT_STUDY_NAME,
            direction=scoring_.direction,
            load_if_exists=True,
        )
        if study.direction.name.lower() != scoring_.direction:
            raise ValueError(
                f"The stored study {study.study_name!r} is to {study.direction.name.lower()}, "
                f"but scoring {scoring if scoring is not None else scoring_.kind!r} is to "
                f"{scoring_.direction}."
            )
        _check_space(study, distributions)  # a refused resume leaves the storage as it was
        lease = _Lease.acquire(study)
        if lease is not None:
            release.callback(lease.release)
        existing = study.get_trials(deepcopy=False)
        starts: list[dict[str, Any]] = []
        if families is not None and not existing:
            # Each family's defaults (its "auto" sizes resolved), then cheap alternatives.
            own = {label: _own_point(_sized(base, problem), family_params(label, distributions))
                   for label, base in families.bases.items()}
            long_series = problem.scoring.kind == "vpt"
            starts = start_points(families, own, distributions, long_series)
        elif start_from_estimator and not existing:
            # The built-in space's first trial is the estimator as given (its defaults were
            # chosen by measurement): a short budget then never returns worse than those.
            first = _own_point(_sized(estimator, problem), distributions)
            if first:
                starts = [first]
                # Then the kind's measured alternatives, within the space.
                for extra in extra_starts(estimator, problem.scoring.kind == "vpt"):
                    point = {**first, **extra}
                    if (all(_contains(distributions.get(name), value)
                            for name, value in point.items()) and point not in starts):
                        starts.append(point)
        if sampler is None:
            # A resumed study draws a fresh stream, so that it does not replay the
            # samples of its first run; a new one starts from `seed` itself.
            sampler_seed = (
                int(seed)
                if not existing
                else int(np.random.SeedSequence([int(seed), len(existing)]).generate_state(1)[0])
            )
            sampler = optuna.samplers.TPESampler(seed=sampler_seed)
        study.sampler = sampler

        # Trials asked but never told: an earlier run was interrupted while they ran, or
        # the cluster lost them.
        unfinished = _unfinished(
            study, existing, distributions,
            None if families is None else lambda params: families.names_of(params, distributions))
        existing = study.get_trials(deepcopy=False)
        n_finished = sum(1 for t in existing if t.state.is_finished())
        to_ask = max(0, n_trials - n_finished - len(unfinished))

        runner = _DaskRunner(client, problem) if client is not None else _LocalRunner(problem)
        ask: Callable[[Any], Any] = (
            _StartsFirst(distributions, starts) if families is None
            else _FamilyAsker(families, distributions, scoring_.direction, deadline, timeout,
                              n_trials, starts))
        bar: Any = None  # a tqdm progress bar when asked for
        models: dict[int, bytes] = {}
        best: list[float | None] = [None]
        pick = min if scoring_.direction == "minimize" else max
        try:
            if any(t.state == TrialState.COMPLETE for t in existing):
                best[0] = study.best_value
            if progress:
                from tqdm.auto import tqdm

                bar = tqdm(total=len(unfinished) + to_ask, desc="tune", unit="trial")

            def on_done(result: dict[str, Any]) -> None:
                if result["score"] is not None:
                    best[0] = result["score"] if best[0] is None else pick(best[0], result["score"])
                if bar is not None:
                    if best[0] is not None:
                        bar.set_postfix(best=f"{best[0]:.6g}", refresh=False)
                    bar.update(1)

            durations: list[float] = []
            family_durations: dict[Any, list[float]] = {}

            def reserve() -> float:
                # The re-scoring of the leaders and the first trial comes out of the budget:
                # as many trials as that takes, at the trials' mean duration so far.
                if family_blocks is not None:
                    # One trial of each family, on one block more.
                    return float(sum(float(np.mean(d)) for d in family_durations.values())
                                 * family_blocks / (family_blocks - 1))
                if not rescoring or not durations:
                    return 0.0
                rounds = (-(-(RESCORED_LEADERS + 1) // batch_size) if client is not None
                          else RESCORED_LEADERS + 1)
                return rounds * float(np.mean(durations))

            while unfinished or to_ask:
                if deadline is not None and time.monotonic() >= deadline - reserve():
                    break
                if unfinished:
                    batch, unfinished = unfinished[:batch_size], unfinished[batch_size:]
                else:
                    asked = [ask(study) for _ in range(min(batch_size, to_ask))]
                    to_ask -= len(asked)
                    batch = [(t.number, dict(t.params), t._trial_id) for t in asked]
                results = runner.run([(n, p) for n, p, _ in batch], return_models, on_done)
                told = []
                in_order = sorted(zip(batch, results), key=lambda pair: pair[0][0])
                for (number, trial_params, trial_id), result in in_order:
                    if result is None:
                        continue  # lost by the cluster: left unfinished, for a resume
                    attrs = {
                        "duration": result["duration"],
                        "worker": result["worker"],
                        "fold_scores": result["fold_scores"],
                    }
                    if result["error"] is not None:
                        attrs["error"] = result["error"]
                    if result["duration"] is not None:
                        durations.append(float(result["duration"]))
                        family_durations.setdefault(trial_params.get(FAMILY), []).append(
                            float(result["duration"]))
                    for key, value in attrs.items():
                        # The storage call reaches trials of an interrupted earlier run too.
                        study._storage.set_trial_user_attr(trial_id, key, value)
                    if result["error"] is None:
                        study.tell(number, result["score"])
                        if result["model"] is not None:
                            models[number] = result["model"]
                    else:
                        study.tell(number, state=TrialState.FAIL)
                    told.append(number)
                if callbacks:
                    frozen = {t.number: t for t in study.get_trials(deepcopy=False)}
                    for number in told:
                        for callback in callbacks:
                            callback(study, frozen[number])
                if runner.lost is not None:
                    raise ClusterLostError(runner.lost)
        finally:
            if bar is not None:
                bar.close()
            runner.close()

        records = _records(study, models)

    complete = [t for t in records if t.state == "COMPLETE"]
    if not complete:
        first_error = next((t.error for t in records if t.error), "no error recorded")
        raise RuntimeError(
            f"All {len(records)} trials of the search failed; the first error was: {first_error}"
        )
    best_trial = study.best_trial
    if rescoring:
        best_trial = rescored_best(study, scoring_.direction,
                                   lambda trials: _rescored(problem, trials, cv, int(seed), client))
    elif start_from_estimator and families is None and (forecasting
                                                          or problem.labels is not None):
        # The same guard on a forecaster's search from its own settings (measured: it kept
        # the defaults on one held-out chaotic system of ten where the pick tested worse,
        # and changed no other).
        best_trial = guarded_best(study, best_trial, scoring_.direction)
    elif family_blocks is not None:
        best_trial = family_rescored_best(
            study, scoring_.direction,
            lambda trials: _reblocked(problem, trials, family_blocks, client))
    best_params = dict(best_trial.params)
    best_estimator = None
    if refit:
        # An ordinary fit on the caller's own X and y (predictions come in the form they
        # gave), with the process's thread settings: the refit is not a trial.
        best_estimator = problem.configured(best_params).fit(X, y)
        if forecasting:
            # The fit ends on the row before the last of the original series; consume
            # that row too, so that forecast() continues after the data.
            last_rows = [series[-1:] for series in y] if problem.many else y[-1:]
            _consume(best_estimator, last_rows[-1] if problem.many else last_rows)
    log_params = frozenset(
        name for name, dist in distributions.items() if getattr(dist, "log", False)
    )
    return TuningResult(
        best_params=best_params,
        best_score=float(best_trial.value),
        best_estimator=best_estimator,
        trials=records,
        study=study,
        direction=scoring_.direction,
        log_params=log_params,
    )
