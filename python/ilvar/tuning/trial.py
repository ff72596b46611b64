"""One trial: fit and score every fold of one parameter set, on one thread."""

from __future__ import annotations

import dataclasses
import math
import time
import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np

from ._common import _TRIAL_LOCK
from .folds import _Segment
from .scoring import _Scoring

def _washout_of(estimator: Any) -> int:
    """Rows a model needs to forget its reset state: the washout its fit used (``washout_``),
    else its ``washout`` parameter; an ensemble's, the longest of its members'."""
    members = getattr(estimator, "estimators_", None)
    if members:
        return max(_washout_of(member) for member in members)
    fitted = getattr(estimator, "washout_", None)
    if fitted is not None:
        return int(fitted)
    try:
        washout = estimator.get_params().get("washout", 0)
    except AttributeError:
        return 0
    if washout is None:  # NVAR: its lag buffer fills after num_lags - 1 rows
        washout = max(0, int(estimator.get_params().get("num_lags", 1)) - 1)
    if isinstance(washout, str):  # "auto", resolved by a fit
        return 0
    return max(0, int(washout))


def _naive_scale(train_y: list[np.ndarray], lag: int) -> float:
    """Mean absolute error of the naive forecast `lag` rows back over the training targets
    (lag 1 where a series is too short for it); 1 for series that never change."""
    errors = []
    for target in train_y:
        step = lag if target.shape[0] > lag else 1
        if target.shape[0] > step:
            errors.append(np.abs(target[step:] - target[:-step]).ravel())
    scale = float(np.mean(np.concatenate(errors))) if errors else 0.0
    return scale if scale > 0 and math.isfinite(scale) else 1.0


def _quiet_forecast(estimator: Any, n_steps: int, **kwargs: Any) -> np.ndarray:
    """A closed-loop forecast for scoring: a diverged one is scored (its NaN rows count as
    invalid), not reported as a warning per trial."""
    from ilvar.exceptions import ForecastDivergedWarning, ForecastRangeWarning

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ForecastDivergedWarning)
        warnings.simplefilter("ignore", ForecastRangeWarning)
        return np.asarray(estimator.forecast(n_steps, **kwargs))


def _check_plausible(estimator: Any, forecast: np.ndarray) -> None:
    """Raises when a forecast is not finite or leaves the estimator's plausible range."""
    from ilvar.estimators._range import outside_range

    # An ensemble's members share the training targets, and so the range.
    members = getattr(estimator, "estimators_", None)
    step = outside_range(members[0] if members else estimator, forecast)
    if step is not None:
        raise ValueError(f"The forecast leaves its plausible range at step {step} (or is not "
                         "finite).")


def _pack(parts: list[np.ndarray]) -> np.ndarray | list[np.ndarray]:
    return parts[0] if len(parts) == 1 else parts


def _score_fold(
    estimator: Any,
    xs: list[np.ndarray],
    ys: list[np.ndarray],
    train: list[_Segment],
    val: list[_Segment],
    scoring: _Scoring,
    season: int = 1,
) -> float:
    """One fold's score; ``season`` is the lag of the naive forecast that scales a MASE (the
    problem's, so that the families of a search are scored alike)."""
    from ilvar import metrics

    train_x = [xs[s.series][s.start : s.stop] for s in train]
    train_y = [ys[s.series][s.start : s.stop] for s in train]
    estimator.fit(_pack(train_x), _pack(train_y))
    washout = _washout_of(estimator)

    if scoring.func is not None:  # a callable scoring
        val_x = [xs[s.series][s.start : s.stop] for s in val]
        val_y = [ys[s.series][s.start : s.stop] for s in val]
        return float(scoring.func(estimator, _pack(val_x), _pack(val_y)))

    # Warm-up rows for each validation block: up to `washout` rows before it in its
    # series, the rest taken from the start of the block (and not scored). A MASE block
    # of several horizons is forecast once per horizon, each from the truth before it.
    if scoring.kind == "mase" and scoring.window is not None:
        val = [_Segment(seg.series, start, min(start + scoring.window, seg.stop))
               for seg in val for start in range(seg.start, seg.stop, scoring.window)]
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
    if vpt is not None or scoring.kind == "mase":  # a forecast score
        horizon = None if vpt is None else vpt.horizon
        variance = float(np.var(np.concatenate([t.ravel() for t in train_y])))
        scale = _naive_scale(train_y, season)
        last = train[-1]
        fold_scores: list[float] = []
        for seg, before, skip in plans:
            x_series, y_series = xs[seg.series], ys[seg.series]
            # MASE runs the loop on for twice the block again: a setting whose forecast
            # leaves the plausible range soon after the block fails, as it would have on
            # the next horizon (short blocks otherwise reward settings that explode later).
            further = 1 if vpt is not None else 3
            if seg.series == last.series and seg.start == last.stop:
                # The fit ended on the row before this block, so the loop continues from
                # there: its first output stands for the block's first input row (the last
                # training target) and is fed back; the next ones are scored.
                truth = y_series[seg.start : seg.stop][:horizon]
                forecast = _quiet_forecast(estimator, further * truth.shape[0] + 1)[1:]
            else:
                # Primed from reset reservoirs on the warm-up rows and the block's row
                # `first`: output k stands for target row first + k.
                first = seg.start + skip
                truth = y_series[first : seg.stop][:horizon]
                prime = x_series[seg.start - before : first + 1]
                forecast = _quiet_forecast(estimator, further * truth.shape[0], prime=prime)
            if vpt is None:
                _check_plausible(estimator, forecast)
                forecast = forecast[: truth.shape[0]].reshape(truth.shape)
                fold_scores.append(float(np.mean(np.abs(truth - forecast))) / scale)
                continue
            forecast = forecast.reshape(truth.shape)
            fold_scores.append(
                metrics.valid_prediction_time(
                    truth,
                    forecast,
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


def _score_labelled_fold(
    estimator: Any,
    xs: list[np.ndarray],
    labels: np.ndarray,
    stacked: bool,
    train: list[_Segment],
    val: list[_Segment],
    scoring: _Scoring,
) -> float:
    """A classifier's fold: whole series in, one label per series."""
    assert scoring.func is not None  # classifiers are scored by a scorer

    def subset(segments: list[_Segment]) -> tuple[Any, np.ndarray]:
        chosen = [s.series for s in segments]
        series = [xs[i] for i in chosen]
        return (np.stack(series) if stacked else series), labels[chosen]

    estimator.fit(*subset(train))
    return float(scoring.func(estimator, *subset(val)))


@dataclasses.dataclass(frozen=True)
class _Problem:
    """Everything a trial needs besides its parameters; sent to each Dask worker once."""

    estimator: Any
    xs: list[np.ndarray]
    ys: list[np.ndarray]
    many: bool
    folds: list[tuple[list[_Segment], list[_Segment]]]
    scoring: _Scoring
    labels: np.ndarray | None = None  # a classifier's: one label per series
    stacked: bool = False  # a classifier's series came as one array
    season: int = 1  # the lag of the naive forecast that scales a MASE

    def configured(self, params: Mapping[str, Any]) -> Any:
        from sklearn.base import clone

        from .families import _Families

        if isinstance(self.estimator, _Families):
            return self.estimator.configured(params)
        return clone(self.estimator).set_params(**params)

    def cross_validate(self, params: Mapping[str, Any]) -> list[float]:
        scores = []
        for train, val in self.folds:
            estimator = self.configured(params)
            if self.labels is not None:
                scores.append(_score_labelled_fold(estimator, self.xs, self.labels, self.stacked,
                                                   train, val, self.scoring))
                continue
            scores.append(
                _score_fold(estimator, self.xs, self.ys, train, val, self.scoring, self.season)
            )
        return scores

    def fit_all(self, params: Mapping[str, Any]) -> Any:
        if self.labels is not None:
            series = np.stack(self.xs) if self.stacked else self.xs
            return self.configured(params).fit(series, self.labels)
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


class _SolveWarnings:
    """Keeps the unreliable-solve warnings of a trial (they would be lost on a Dask worker,
    and repeated once per fold here) for the driver to issue once per trial; any other
    warning passes on as it came."""

    def __init__(self) -> None:
        self.kept: list[tuple[str, str, float, float]] = []  # the first of the trial's
        self.count = 0
        self._catcher = warnings.catch_warnings(record=True)

    def __enter__(self) -> _SolveWarnings:
        self._caught = self._catcher.__enter__()
        warnings.simplefilter("always")
        return self

    def __exit__(self, *exc_info: Any) -> None:
        from ilvar.exceptions import SolveUnreliableWarning

        self._catcher.__exit__(*exc_info)
        for caught in self._caught or []:
            message = caught.message
            if isinstance(message, SolveUnreliableWarning):
                self.count += 1
                if not self.kept:
                    self.kept.append((str(message), message.solver, message.relative_residual,
                                      message.reciprocal_condition))
            else:
                warnings.warn_explicit(message, caught.category, caught.filename, caught.lineno)


    def report(self) -> list[tuple[str, str, float, float]]:
        if not self.kept:
            return []
        message, solver, residual, reciprocal = self.kept[0]
        if self.count > 1:
            message += f" (Unreliable in {self.count} fits of this trial.)"
        return [(message, solver, residual, reciprocal)]


def _run_trial(problem: _Problem, params: dict[str, Any], return_model: bool) -> dict[str, Any]:
    """Cross-validate one parameter set on one thread; never raises for a failing trial.
    The unreliable ridge solves it met come back under "warnings"."""
    from threadpoolctl import threadpool_limits

    worker = _worker_name()
    with _TRIAL_LOCK, threadpool_limits(limits=1):
        start = time.perf_counter()
        solve_warnings = _SolveWarnings()
        try:
            with solve_warnings:
                fold_scores = problem.cross_validate(params)
                score = float(np.mean(fold_scores))
                if not math.isfinite(score):
                    raise FloatingPointError(f"The score is not finite ({score}).")
                model = None
                if return_model:
                    # An ensemble has no one model to return.
                    fitted = getattr(problem.fit_all(params), "model_", None)
                    model = None if fitted is None else fitted.dumps()
        except Exception as error:  # a failed trial is a result, not a crash of the search
            return {**_failure(error, worker, time.perf_counter() - start),
                    "warnings": solve_warnings.report()}
        return {
            "score": score,
            "fold_scores": fold_scores,
            "error": None,
            "worker": worker,
            "duration": time.perf_counter() - start,
            "model": model,
            "warnings": solve_warnings.report(),
        }
