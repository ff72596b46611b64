"""What a trial scores: a named metric, a closed-loop forecast score or a callable."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from typing import Any

from ._common import _is_finite_positive, _is_integer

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


_DIRECTIONS = {"nrmse": "minimize", "r2": "maximize", "valid_prediction_time": "maximize",
               "mase": "minimize"}


@dataclasses.dataclass(frozen=True)
class _Scoring:
    """What a trial computes on a fold: a named metric, a forecast score or a callable."""

    kind: str  # "nrmse", "r2", "vpt", "mase" or "callable"
    direction: str
    vpt: ValidPredictionTime | None = None  # set for kind "vpt" only
    func: Callable[[Any, Any, Any], float] | None = None  # set for kind "callable" only
    # Kind "mase": a validation block longer than this is scored as consecutive forecasts
    # of this many rows, each from the truth before it (None: the block in one forecast).
    window: int | None = None


def _resolve_scoring(scoring: Any, direction: str | None, classifier: bool = False) -> _Scoring:
    if direction is not None and direction not in ("minimize", "maximize"):
        raise ValueError(f"direction must be 'minimize' or 'maximize', got {direction!r}.")
    if classifier and (scoring is None or isinstance(scoring, str)):
        # Any scikit-learn scorer name (accuracy by default); all are greater-is-better.
        from sklearn.metrics import get_scorer

        scorer = get_scorer("accuracy" if scoring is None else scoring)
        if direction == "minimize":
            raise ValueError(f"scikit-learn scorers are to maximize, but direction={direction!r} "
                             "was given.")
        return _Scoring("callable", "maximize", func=scorer)
    if scoring is None:
        scoring = "nrmse"
    if isinstance(scoring, str):
        if scoring not in _DIRECTIONS:
            raise ValueError(
                "scoring must be 'nrmse', 'r2', 'valid_prediction_time', 'mase', a "
                f"ValidPredictionTime or a callable, got {scoring!r}."
            )
        natural = _DIRECTIONS[scoring]
        kind = "vpt" if scoring == "valid_prediction_time" else scoring
        vpt = ValidPredictionTime() if kind == "vpt" else None  # "mase" scores the forecast too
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
            "scoring must be 'nrmse', 'r2', 'valid_prediction_time', 'mase', a "
            f"ValidPredictionTime or a callable, got {type(scoring).__name__}."
        )
    if direction is not None and direction != natural:
        raise ValueError(
            f"scoring {scoring!r} is to {natural}, but direction={direction!r} was given."
        )
    return _Scoring(kind, natural, vpt=vpt)
