"""Hyperparameter search for ilvar estimators, in one process or on a Dask cluster.

:func:`tune` drives an Optuna study through its ask-and-tell interface: it asks
for a batch of ``batch_size`` trials, has every trial cross-validated (here, or
as tasks on the workers of a ``dask.distributed.Client``), and tells the
results back in trial-number order, never in the order they finished. With a
seeded sampler the parameters sampled for batch k then depend only on the
results of batches 0 .. k-1, and every trial runs on one OpenMP/Eigen/BLAS
thread, so a search with the same ``seed`` and ``batch_size`` samples the same
parameters and obtains the same scores, bit for bit, whether its trials run in
this process, in local worker processes or on a cluster of any size.

Optuna, Dask, tqdm and threadpoolctl are optional dependencies (``pip install
ilvar[tune]``); they are imported when a search needs them, never by
``import ilvar``.

Validation protocol. ``cv`` splits the time steps of one series (or, for many
series given as a list or a 3-D array, the series themselves) into folds. A
fold's model is fitted on its training rows and scored on its validation rows:

- ``"nrmse"`` and ``"r2"`` score the open-loop prediction of the validation
  block. Because ``predict`` starts every series from a reset reservoir, the
  ``washout`` rows before the block (the estimator's own ``washout``
  parameter) are fed first and not scored; when fewer rows precede the block
  (e.g. a validation series of its own), the first rows of the block make up
  the warm-up instead. The scores of all validation rows of a fold are
  pooled.
- ``"valid_prediction_time"`` (or a :class:`ValidPredictionTime` with its
  threshold and horizon) scores a closed-loop forecast (``forecast``). When
  the validation block directly follows the training block, the loop runs on
  from the end of the fit: its first output stands for the block's first
  input row and is fed back unscored, and output k + 1 is compared with
  target row k of the block. Otherwise the forecast is primed, from reset
  reservoirs, on the warm-up rows as above. Forecasting needs targets that
  are the next input rows (``y[t] == X[t + 1]``).
- A callable ``scoring(estimator, X_val, y_val) -> float`` gets the fitted
  estimator and the raw validation block (lists of blocks when a fold
  validates on several); state its ``direction``.

A trial's score is the mean of its fold scores. A trial that raises (for
instance a fit that diverges) or scores NaN is told to Optuna as failed, with
its error in the trial's user attribute ``"error"``; the search goes on.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
import threading
import time
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:  # pragma: no cover - imported for annotations only
    import optuna
    from distributed import Client

__all__ = [
    "tune",
    "evaluate",
    "TuningResult",
    "TrialRecord",
    "ValidPredictionTime",
]

DEFAULT_STUDY_NAME = "ilvar-tune"

# One trial at a time per process: a worker started with several threads would
# otherwise run trials side by side that only queue for the interpreter lock
# (the core never releases it) and race on the process-wide BLAS thread limit.
_TRIAL_LOCK = threading.Lock()


def _require(module: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"ilvar.tuning needs the optional dependency '{module.split('.')[0]}'; "
            "install it with: pip install 'ilvar[tune]'"
        ) from error


# --------------------------------------------------------------------------- argument checks


# The checks take `object`: callers pass anything, and the type checker's numbers
# ABCs know nothing of int, float or bool being registered with them.
def _is_integer(value: object) -> bool:
    """An integer of any kind (Python's, NumPy's), but not a bool."""
    return not isinstance(value, bool) and isinstance(value, numbers.Integral)


def _is_finite_positive(value: object) -> bool:
    """A finite real number (Python's, NumPy's, any numbers.Real) above zero."""
    if not isinstance(value, numbers.Real) or not math.isfinite(value):
        return False
    return not value <= 0  # finite, so this is value > 0 (Real declares only < and <=)


# --------------------------------------------------------------------------- scoring


@dataclasses.dataclass(frozen=True)
class ValidPredictionTime:
    """Closed-loop forecast score: how long the forecast stays within ``threshold``.

    Parameters
    ----------
    threshold : float, default 0.4
        Largest admissible normalised error of a forecast row (see
        :func:`ilvar.metrics.valid_prediction_time`). Errors are normalised
        by the pooled variance of the fold's training targets, so that every
        validation window is measured on the same scale.
    horizon : int, optional
        Longest forecast, in rows; by default the whole validation block. A
        forecast that stays valid over the whole horizon scores the horizon.
    dt : float, default 1.0
        Time between rows.
    lyapunov_time : float, optional
        When given, scores are in Lyapunov times instead of time units.
    """

    threshold: float = 0.4
    horizon: int | None = None
    dt: float = 1.0
    lyapunov_time: float | None = None

    direction = "maximize"

    def __post_init__(self) -> None:
        for name in ("threshold", "dt"):
            value = getattr(self, name)
            if not _is_finite_positive(value):
                raise ValueError(f"{name} must be finite and positive, got {value!r}.")
        if self.lyapunov_time is not None and not _is_finite_positive(self.lyapunov_time):
            raise ValueError(
                f"lyapunov_time must be finite and positive, got {self.lyapunov_time!r}."
            )
        if self.horizon is not None and (not _is_integer(self.horizon) or self.horizon < 1):
            raise ValueError(f"horizon must be a positive integer, got {self.horizon!r}.")


_DIRECTIONS = {"nrmse": "minimize", "r2": "maximize", "valid_prediction_time": "maximize"}


@dataclasses.dataclass(frozen=True)
class _Scoring:
    """What a trial computes on a fold: a named metric, a forecast score or a callable."""

    kind: str  # "nrmse", "r2", "vpt" or "callable"
    direction: str
    vpt: ValidPredictionTime | None = None  # set for kind "vpt" only
    func: Callable[[Any, Any, Any], float] | None = None  # set for kind "callable" only


def _resolve_scoring(scoring: Any, direction: str | None) -> _Scoring:
    if direction is not None and direction not in ("minimize", "maximize"):
        raise ValueError(f"direction must be 'minimize' or 'maximize', got {direction!r}.")
    if isinstance(scoring, str):
        if scoring not in _DIRECTIONS:
            raise ValueError(
                "scoring must be 'nrmse', 'r2', 'valid_prediction_time', a ValidPredictionTime "
                f"or a callable, got {scoring!r}."
            )
        natural = _DIRECTIONS[scoring]
        kind = "vpt" if scoring == "valid_prediction_time" else scoring
        vpt = ValidPredictionTime() if kind == "vpt" else None
    elif isinstance(scoring, ValidPredictionTime):
        natural, kind, vpt = "maximize", "vpt", scoring
    elif callable(scoring):
        if direction is None:
            raise ValueError(
                "A callable scoring needs a stated direction: pass direction='minimize' "
                "or direction='maximize'."
            )
        return _Scoring("callable", direction, func=scoring)
    else:
        raise TypeError(
            "scoring must be 'nrmse', 'r2', 'valid_prediction_time', a ValidPredictionTime "
            f"or a callable, got {type(scoring).__name__}."
        )
    if direction is not None and direction != natural:
        raise ValueError(
            f"scoring {scoring!r} is to {natural}, but direction={direction!r} was given."
        )
    return _Scoring(kind, natural, vpt=vpt)


# --------------------------------------------------------------------------- data and folds


@dataclasses.dataclass(frozen=True)
class _Segment:
    """Rows [start, stop) of series ``series``."""

    series: int
    start: int
    stop: int


def _as_2d(values: Any, name: str, *, flat_ok: bool) -> np.ndarray:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 1 and flat_ok:  # targets of one output
        array = array.reshape(-1, 1)
    if array.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array (rows are time steps), got {array.ndim}-D.")
    return array


def _holds_many(data: Any) -> bool:
    """Many series: a list of 2-D series or a 3-D array, as the estimators take them."""
    if isinstance(data, (list, tuple)):
        return len(data) > 0 and np.ndim(data[0]) == 2
    return np.ndim(data) == 3


def _prepare_data(X: Any, y: Any) -> tuple[list[np.ndarray], list[np.ndarray], bool]:
    """The data as lists of series, and whether the caller gave many series."""
    many = _holds_many(X)
    if many:
        xs = [_as_2d(series, "each series of X", flat_ok=False) for series in X]
        if not (isinstance(y, (list, tuple)) or np.ndim(y) >= 2):
            raise ValueError("X holds many series, so y must hold one target series per series.")
        ys = [_as_2d(series, "each series of y", flat_ok=True) for series in y]
        if len(xs) != len(ys):
            raise ValueError(f"X holds {len(xs)} series but y holds {len(ys)}.")
    else:
        xs, ys = [_as_2d(X, "X", flat_ok=False)], [_as_2d(y, "y", flat_ok=True)]
    for k, (xk, yk) in enumerate(zip(xs, ys)):
        if xk.shape[0] != yk.shape[0]:
            where = f"series {k}" if many else "X and y"
            raise ValueError(
                f"{where}: X has {xk.shape[0]} rows but y has {yk.shape[0]}; rows are time steps."
            )
    return xs, ys, many


def _runs(indices: np.ndarray) -> list[tuple[int, int]]:
    """Maximal runs of consecutive indices, as [start, stop) pairs in ascending order."""
    idx = np.unique(np.asarray(indices, dtype=np.int64))
    if idx.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(idx) != 1) + 1
    return [(int(run[0]), int(run[-1]) + 1) for run in np.split(idx, breaks)]


def _make_folds(
    xs: list[np.ndarray], many: bool, cv: Any
) -> list[tuple[list[_Segment], list[_Segment]]]:
    from sklearn.model_selection import TimeSeriesSplit

    if _is_integer(cv):
        if cv < 2:
            raise ValueError(f"cv must be at least 2 folds, got {cv}.")
        splitter = TimeSeriesSplit(n_splits=int(cv))
    elif hasattr(cv, "split"):
        splitter = cv
    else:
        raise TypeError(f"cv must be an int or a scikit-learn splitter, got {type(cv).__name__}.")

    n_units = len(xs) if many else xs[0].shape[0]
    folds = []
    for train, val in splitter.split(np.zeros((n_units, 1))):
        if many:
            # Series are split whole: one segment per series.
            train_seg = [_Segment(int(s), 0, xs[int(s)].shape[0]) for s in train]
            val_seg = [_Segment(int(s), 0, xs[int(s)].shape[0]) for s in val]
        else:
            # A splitter may leave gaps in a single series (KFold trains around the
            # validation block): each contiguous run is fitted as a series of its own.
            train_seg = [_Segment(0, a, b) for a, b in _runs(train)]
            val_seg = [_Segment(0, a, b) for a, b in _runs(val)]
        if not train_seg or not val_seg:
            raise ValueError("cv produced a fold with no training or no validation data.")
        folds.append((train_seg, val_seg))
    if not folds:
        raise ValueError("cv produced no folds.")
    return folds


# --------------------------------------------------------------------------- one trial


def _washout_of(estimator: Any) -> int:
    """Rows a model needs to forget its reset state: the estimator's ``washout``."""
    try:
        washout = estimator.get_params().get("washout", 0)
    except AttributeError:
        return 0
    if washout is None:  # NVAR: its lag buffer fills after num_lags - 1 rows
        washout = max(0, int(estimator.get_params().get("num_lags", 1)) - 1)
    return max(0, int(washout))


def _pack(parts: list[np.ndarray]) -> np.ndarray | list[np.ndarray]:
    return parts[0] if len(parts) == 1 else parts


def _score_fold(
    estimator: Any,
    xs: list[np.ndarray],
    ys: list[np.ndarray],
    train: list[_Segment],
    val: list[_Segment],
    scoring: _Scoring,
    washout: int,
) -> float:
    from ilvar import metrics

    train_x = [xs[s.series][s.start : s.stop] for s in train]
    train_y = [ys[s.series][s.start : s.stop] for s in train]
    estimator.fit(_pack(train_x), _pack(train_y))

    if scoring.func is not None:  # a callable scoring
        val_x = [xs[s.series][s.start : s.stop] for s in val]
        val_y = [ys[s.series][s.start : s.stop] for s in val]
        return float(scoring.func(estimator, _pack(val_x), _pack(val_y)))

    # Warm-up rows for each validation block: up to `washout` rows before it in its
    # series, the rest taken from the start of the block (and not scored).
    plans = []
    for seg in val:
        before = min(washout, seg.start)
        skip = washout - before
        if seg.stop - seg.start <= skip:
            raise ValueError(
                f"A validation block of {seg.stop - seg.start} rows is too short for a "
                f"warm-up of {washout} rows (the estimator's washout)."
            )
        plans.append((seg, before, skip))

    vpt = scoring.vpt
    if vpt is not None:  # a forecast score
        variance = float(np.var(np.concatenate([t.ravel() for t in train_y])))
        last = train[-1]
        fold_scores = []
        for seg, before, skip in plans:
            x_series, y_series = xs[seg.series], ys[seg.series]
            if seg.series == last.series and seg.start == last.stop:
                # The fit ended on the row before this block, so the loop continues from
                # there: its first output stands for the block's first input row (the last
                # training target) and is fed back; the next ones are scored.
                truth = y_series[seg.start : seg.stop][: vpt.horizon]
                forecast = np.asarray(estimator.forecast(truth.shape[0] + 1))[1:]
            else:
                # Primed from reset reservoirs on the warm-up rows and the block's row
                # `first`: output k stands for target row first + k.
                first = seg.start + skip
                truth = y_series[first : seg.stop][: vpt.horizon]
                prime = x_series[seg.start - before : first + 1]
                forecast = np.asarray(estimator.forecast(truth.shape[0], prime=prime))
            fold_scores.append(
                metrics.valid_prediction_time(
                    truth,
                    forecast.reshape(truth.shape),
                    threshold=vpt.threshold,
                    dt=vpt.dt,
                    lyapunov_time=vpt.lyapunov_time,
                    variance=variance,
                )
            )
        return float(np.mean(fold_scores))

    truths, preds = [], []
    for seg, before, skip in plans:
        x_block = xs[seg.series][seg.start - before : seg.stop]
        prediction = np.asarray(estimator.predict(x_block))
        prediction = prediction.reshape(x_block.shape[0], -1)
        preds.append(prediction[before + skip :])
        truths.append(ys[seg.series][seg.start + skip : seg.stop])
    truth, pred = np.concatenate(truths), np.concatenate(preds)
    if scoring.kind == "nrmse":
        return metrics.nrmse(truth, pred)
    from sklearn.metrics import r2_score

    if not np.all(np.isfinite(pred)):
        raise ValueError("y_pred contains non-finite values (NaN or infinity).")
    return float(r2_score(truth, pred))


@dataclasses.dataclass(frozen=True)
class _Problem:
    """Everything a trial needs besides its parameters; sent to each Dask worker once."""

    estimator: Any
    xs: list[np.ndarray]
    ys: list[np.ndarray]
    many: bool
    folds: list[tuple[list[_Segment], list[_Segment]]]
    scoring: _Scoring

    def configured(self, params: Mapping[str, Any]) -> Any:
        from sklearn.base import clone

        return clone(self.estimator).set_params(**params)

    def cross_validate(self, params: Mapping[str, Any]) -> list[float]:
        scores = []
        for train, val in self.folds:
            estimator = self.configured(params)
            scores.append(
                _score_fold(
                    estimator, self.xs, self.ys, train, val, self.scoring, _washout_of(estimator)
                )
            )
        return scores

    def fit_all(self, params: Mapping[str, Any]) -> Any:
        if self.many:
            return self.configured(params).fit(self.xs, self.ys)
        return self.configured(params).fit(self.xs[0], self.ys[0])


def _worker_name() -> str:
    # Only a process that has imported distributed can be a Dask worker; a local
    # search never pays for the import.
    import sys

    if "distributed" in sys.modules:
        try:
            address: str = sys.modules["distributed"].get_worker().address
            return address
        except ValueError:
            pass
    return "local"


def _failure(error: BaseException, worker: str, duration: float | None = None) -> dict[str, Any]:
    return {
        "score": None,
        "fold_scores": [],
        "error": f"{type(error).__name__}: {error}",
        "worker": worker,
        "duration": duration,
        "model": None,
    }


def _run_trial(problem: _Problem, params: dict[str, Any], return_model: bool) -> dict[str, Any]:
    """Cross-validate one parameter set on one thread; never raises for a failing trial."""
    from threadpoolctl import threadpool_limits

    worker = _worker_name()
    with _TRIAL_LOCK, threadpool_limits(limits=1):
        start = time.perf_counter()
        try:
            fold_scores = problem.cross_validate(params)
            score = float(np.mean(fold_scores))
            if not math.isfinite(score):
                raise FloatingPointError(f"The score is not finite ({score}).")
            model = problem.fit_all(params).model_.dumps() if return_model else None
        except Exception as error:  # a failed trial is a result, not a crash of the search
            return _failure(error, worker, time.perf_counter() - start)
        return {
            "score": score,
            "fold_scores": fold_scores,
            "error": None,
            "worker": worker,
            "duration": time.perf_counter() - start,
            "model": model,
        }


# --------------------------------------------------------------------------- runners


_Batch = list[tuple[int, dict[str, Any]]]
_OnDone = Callable[[dict[str, Any]], None]


class _LocalRunner:
    def __init__(self, problem: _Problem) -> None:
        self.problem = problem

    def run(self, batch: _Batch, return_models: bool, on_done: _OnDone) -> list[dict[str, Any]]:
        results = []
        for _, params in batch:
            results.append(_run_trial(self.problem, params, return_models))
            on_done(results[-1])
        return results

    def close(self) -> None:
        pass


class _DaskRunner:
    def __init__(self, client: Client, problem: _Problem) -> None:
        self.client = client
        # Sent to every worker once; trials then carry only their parameters.
        [self.problem] = client.scatter([problem], broadcast=True)

    def run(self, batch: _Batch, return_models: bool, on_done: _OnDone) -> list[dict[str, Any]]:
        import uuid

        from distributed import as_completed

        tag = uuid.uuid4().hex
        futures = [
            self.client.submit(
                _run_trial, self.problem, params, return_models, key=f"ilvar-trial-{number}-{tag}"
            )
            for number, params in batch
        ]
        results: dict[Any, dict[str, Any]] = {}
        for future in as_completed(futures):
            try:
                results[future.key] = future.result()
            except Exception as error:  # the worker died or the task was lost
                results[future.key] = _failure(error, "unknown")
            on_done(results[future.key])
        return [results[future.key] for future in futures]

    def close(self) -> None:
        self.problem.release()


# --------------------------------------------------------------------------- search space


def _distribution(name: str, bounds: Any) -> Any:
    from optuna.distributions import (
        BaseDistribution,
        CategoricalDistribution,
        FloatDistribution,
        IntDistribution,
    )

    if isinstance(bounds, BaseDistribution):
        return bounds
    if isinstance(bounds, range):
        if len(bounds) == 0 or bounds.step < 0:
            raise ValueError(f"space[{name!r}]: the range {bounds} is empty or descending.")
        return IntDistribution(bounds.start, bounds[-1], step=bounds.step)
    if isinstance(bounds, list):
        if not bounds:
            raise ValueError(f"space[{name!r}]: the list of choices is empty.")
        return CategoricalDistribution(bounds)
    if isinstance(bounds, tuple) and len(bounds) in (2, 3):
        low, high = bounds[0], bounds[1]
        log = len(bounds) == 3
        if log and bounds[2] != "log":
            raise ValueError(f"space[{name!r}]: the third entry must be 'log', got {bounds[2]!r}.")
        for bound in (low, high):
            real = isinstance(bound, numbers.Real) and not isinstance(bound, bool)
            if not (real and math.isfinite(bound)):
                raise ValueError(f"space[{name!r}]: bounds must be finite numbers, got {bounds!r}.")
        if low > high:
            raise ValueError(f"space[{name!r}]: low {low} is above high {high}.")
        if log and low <= 0:
            raise ValueError(f"space[{name!r}]: a log range needs a positive low bound, got {low}.")
        if isinstance(low, numbers.Integral) and isinstance(high, numbers.Integral):
            return IntDistribution(int(low), int(high), log=log)
        return FloatDistribution(float(low), float(high), log=log)
    raise TypeError(
        f"space[{name!r}] must be (low, high), (low, high, 'log'), a range or a list of "
        f"choices, got {bounds!r}."
    )


def _distributions(estimator: Any, space: Mapping[str, Any]) -> dict[str, Any]:
    if not isinstance(space, Mapping) or not space:
        raise ValueError("space must be a non-empty dict from parameter name to range.")
    known = estimator.get_params()
    unknown = sorted(set(space) - set(known))
    if unknown:
        raise ValueError(
            f"space names parameters that {type(estimator).__name__} does not have: "
            f"{', '.join(unknown)}."
        )
    return {name: _distribution(name, bounds) for name, bounds in space.items()}


# --------------------------------------------------------------------------- results


@dataclasses.dataclass
class TrialRecord:
    """One trial of a search.

    ``state`` is ``"COMPLETE"``, ``"FAIL"`` or another Optuna state name;
    ``score`` is None and ``error`` says why for a failed trial. ``duration`` is
    the trial's wall time in seconds where it ran, ``worker`` the Dask worker's
    address (``"local"`` in this process). ``model`` holds ``Model.dumps()``
    bytes of the trial's parameters fitted on all data, when asked for.
    """

    number: int
    params: dict[str, Any]
    score: float | None
    state: str
    duration: float | None
    worker: str | None
    error: str | None
    fold_scores: list[float]
    model: bytes | None = None


@dataclasses.dataclass
class TuningResult:
    """Outcome of :func:`tune`.

    Attributes
    ----------
    best_params : dict
        Parameters of the best completed trial (a set that was actually tried).
    best_score : float
        Its cross-validated score.
    best_estimator : estimator or None
        A clone of the estimator with ``best_params``, fitted on all data
        (None with ``refit=False``).
    trials : list of TrialRecord
        Every trial of the study, in trial-number order, including those of
        earlier runs of a resumed study.
    study : optuna.Study
        The Optuna study.
    direction : str
        ``"minimize"`` or ``"maximize"``.
    log_params : frozenset of str
        The parameters searched on a log scale (plotted on log axes).
    """

    best_params: dict[str, Any]
    best_score: float
    best_estimator: Any
    trials: list[TrialRecord]
    study: optuna.Study
    direction: str
    log_params: frozenset[str] = frozenset()

    def plot(self, path: str | os.PathLike[str]) -> None:
        """Write a PNG: the best score against trial number, and the score
        against each searched parameter (log axes for log ranges)."""
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        done = [(t, t.score) for t in self.trials if t.score is not None]
        scores = [score for _, score in done]
        names = sorted({name for t in self.trials for name in t.params})
        n_panels = 1 + len(names)
        n_cols = min(3, n_panels)
        n_rows = math.ceil(n_panels / n_cols)
        figure = Figure(figsize=(4.2 * n_cols, 3.4 * n_rows), layout="constrained")
        FigureCanvasAgg(figure)
        axes = figure.subplots(n_rows, n_cols, squeeze=False).ravel()

        history = axes[0]
        if done:
            numbers_ = [t.number for t, _ in done]
            pick = min if self.direction == "minimize" else max
            best = [pick(scores[: k + 1]) for k in range(len(scores))]
            history.scatter(numbers_, scores, s=12, alpha=0.5, label="trial")
            history.step(numbers_, best, where="post", color="C3", label="best so far")
            history.legend(fontsize="small")
        history.set_xlabel("trial number")
        history.set_ylabel("score")
        history.set_title(f"best score ({self.direction})")

        for ax, name in zip(axes[1:], names):
            points = [(t.params[name], score) for t, score in done if name in t.params]
            values = [p[0] for p in points]
            numeric = all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in values)
            if values and numeric:
                ax.scatter(values, [p[1] for p in points], s=12, alpha=0.6)
                if name in self.log_params:
                    ax.set_xscale("log")
            elif values:  # categorical choices: one column per choice
                labels = sorted({repr(v) for v in values})
                ax.scatter([labels.index(repr(v)) for v in values], [p[1] for p in points], s=12)
                ax.set_xticks(range(len(labels)), labels)
            ax.set_xlabel(name)
            ax.set_ylabel("score")
        if scores and min(scores) > 0 and max(scores) > 100 * min(scores):
            for ax in axes[:n_panels]:  # errors spread over decades
                ax.set_yscale("log")
        for ax in axes[n_panels:]:
            ax.set_visible(False)
        figure.savefig(os.fspath(path), format="png", dpi=100)


def _records(study: optuna.Study, models: Mapping[int, bytes]) -> list[TrialRecord]:
    records = []
    for trial in sorted(study.get_trials(deepcopy=False), key=lambda t: t.number):
        attrs = trial.user_attrs
        records.append(
            TrialRecord(
                number=trial.number,
                params=dict(trial.params),
                score=trial.value if trial.state.name == "COMPLETE" else None,
                state=trial.state.name,
                duration=attrs.get("duration"),
                worker=attrs.get("worker"),
                error=attrs.get("error"),
                fold_scores=list(attrs.get("fold_scores", [])),
                model=models.get(trial.number),
            )
        )
    return records


# --------------------------------------------------------------------------- the search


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


def evaluate(
    estimator: Any,
    X: Any,
    y: Any,
    *,
    cv: Any = 3,
    scoring: Any = "nrmse",
    direction: str | None = None,
) -> float:
    """Cross-validated score of ``estimator`` as :func:`tune` computes it for a trial.

    The same folds, warm-up and scoring as a trial with the estimator's
    current parameters, on one thread; raises what the trial would record
    as its error. ``tune(...).best_estimator`` evaluated on the same data and
    ``cv`` reproduces ``best_score`` bit for bit.
    """
    from threadpoolctl import threadpool_limits

    xs, ys, many = _prepare_data(X, y)
    folds = _make_folds(xs, many, cv)
    problem = _Problem(estimator, xs, ys, many, folds, _resolve_scoring(scoring, direction))
    with _TRIAL_LOCK, threadpool_limits(limits=1):
        return float(np.mean(problem.cross_validate({})))


def tune(
    estimator: Any,
    space: Mapping[str, Any],
    X: Any,
    y: Any,
    *,
    n_trials: int = 50,
    cv: Any = 3,
    scoring: Any = "nrmse",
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
    estimator : scikit-learn estimator
        E.g. ``ilvar.estimators.ESNRegressor()``; its current parameters are
        the fixed ones, ``space`` says which to search. It is not modified.
    space : dict
        Parameter name to range: ``(low, high)`` (an int range when both are
        ints, a float range otherwise), ``(low, high, "log")`` (log-uniform),
        ``range(start, stop, step)`` (ints), a list of choices, or an Optuna
        distribution.
    X, y : array of shape (n_steps, n_features) / (n_steps, n_outputs), or lists of them
        One series (rows are time steps) or many series (a list, or a 3-D
        array of series x steps x features).
    n_trials : int, default 50
        Total number of finished trials the study should hold; a resumed study
        runs only the ones missing.
    cv : int or scikit-learn splitter, default 3
        An int k gives k expanding-window folds (scikit-learn's
        ``TimeSeriesSplit``): each validation block lies strictly after its
        training block. Many series are split by series.
    scoring : str, ValidPredictionTime or callable, default "nrmse"
        ``"nrmse"`` (minimised), ``"r2"``, ``"valid_prediction_time"``
        (maximised), a :class:`ValidPredictionTime` for its threshold and
        horizon, or ``callable(estimator, X_val, y_val) -> float`` together
        with ``direction``. See the module documentation for the protocol.
    seed : int, default 0
        Seed of the default sampler (Optuna's TPE).
    batch_size : int, default 8
        Trials asked for, run concurrently and told (in trial-number order)
        per round. Part of the determinism contract together with ``seed``.
    client : dask.distributed.Client, optional
        Run trials as tasks on its workers. The data are scattered to every
        worker once; each worker process runs one trial at a time on one
        thread. Without a client, trials run one after another here.
    progress : bool, default True
        Show a tqdm progress bar (trials done, best score so far, ETA) on
        standard error. Nothing is printed when false.
    storage : str or optuna storage, optional
        Where the study lives; in memory by default. With a storage URL such
        as ``"sqlite:///search.db"`` a search is resumable: running ``tune``
        again with the same storage and ``study_name`` continues where it
        stopped, repeats no finished trial, and runs the trials that an
        interruption left unfinished. A study should be driven by one
        ``tune`` call at a time.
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
    """
    optuna = _require("optuna")
    _require("threadpoolctl")
    from optuna.trial import TrialState

    n_trials = _check_count(n_trials, "n_trials", 1)
    batch_size = _check_count(batch_size, "batch_size", 1)
    if not _is_integer(seed) or seed < 0:
        raise ValueError(f"seed must be a non-negative integer, got {seed!r}.")
    scoring_ = _resolve_scoring(scoring, direction)
    distributions = _distributions(estimator, space)
    xs, ys, many = _prepare_data(X, y)
    folds = _make_folds(xs, many, cv)
    from sklearn.base import clone

    problem = _Problem(clone(estimator), xs, ys, many, folds, scoring_)
    callbacks = list(callbacks)

    with _QuietOptuna(optuna):
        study = optuna.create_study(
            storage=storage,
            study_name=study_name or DEFAULT_STUDY_NAME,
            direction=scoring_.direction,
            load_if_exists=True,
        )
        if study.direction.name.lower() != scoring_.direction:
            raise ValueError(
                f"The stored study {study.study_name!r} is to {study.direction.name.lower()}, "
                f"but scoring {scoring!r} is to {scoring_.direction}."
            )
        existing = study.get_trials(deepcopy=False)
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

        # Trials asked but never told: an earlier run was interrupted while they ran.
        # (`_trial_id` is the storage's key of a trial; Optuna offers no public accessor.)
        unfinished = [
            (t.number, dict(t.params), t._trial_id)
            for t in existing
            if t.state == TrialState.RUNNING
        ]
        n_finished = sum(1 for t in existing if t.state.is_finished())
        to_ask = max(0, n_trials - n_finished - len(unfinished))

        runner = _DaskRunner(client, problem) if client is not None else _LocalRunner(problem)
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

            while unfinished or to_ask:
                if unfinished:
                    batch, unfinished = unfinished[:batch_size], unfinished[batch_size:]
                else:
                    asked = [study.ask(distributions) for _ in range(min(batch_size, to_ask))]
                    to_ask -= len(asked)
                    batch = [(t.number, dict(t.params), t._trial_id) for t in asked]
                results = runner.run([(n, p) for n, p, _ in batch], return_models, on_done)
                told = []
                in_order = sorted(zip(batch, results), key=lambda pair: pair[0][0])
                for (number, _, trial_id), result in in_order:
                    attrs = {
                        "duration": result["duration"],
                        "worker": result["worker"],
                        "fold_scores": result["fold_scores"],
                    }
                    if result["error"] is not None:
                        attrs["error"] = result["error"]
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
    best_params = dict(best_trial.params)
    best_estimator = None
    if refit:
        # An ordinary fit on the caller's own X and y (predictions come in the form they
        # gave), with the process's thread settings: the refit is not a trial.
        best_estimator = problem.configured(best_params).fit(X, y)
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
