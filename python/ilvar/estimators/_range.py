"""The plausible range of a forecast: the training targets' range, widened by ``range_margin``
times its span on each side. A forecast that leaves it is returned, with a warning."""

from __future__ import annotations

import math
import numbers
import warnings
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..exceptions import ForecastRangeWarning


def _check_margin(value: Any) -> float | None:
    if value is None:
        return None
    real = isinstance(value, numbers.Real) and not isinstance(value, bool)
    if not real or not math.isfinite(value) or value < 0:
        raise ValueError(f"range_margin must be None or a finite number >= 0, got {value!r}.")
    return float(value)


def _training_range(targets: list[NDArray[np.float64]],
                    previous: NDArray[np.float64] | None = None) -> NDArray[np.float64]:
    """Row 0 the smallest, row 1 the largest value of each output column (widening
    ``previous``, the range of earlier training data)."""
    low = np.min([target.min(axis=0) for target in targets], axis=0)
    high = np.max([target.max(axis=0) for target in targets], axis=0)
    if previous is not None:
        low, high = np.minimum(low, previous[0]), np.maximum(high, previous[1])
    return np.vstack([low, high]).astype(np.float64)


def _plausible_bounds(target_range: NDArray[np.float64], margin: float
                      ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    low, high = target_range[0], target_range[1]
    span = high - low
    # A constant column: its magnitude (or 1 around zero) stands for the span.
    span = np.where(span > 0, span, np.maximum(np.abs(high), 1.0))
    return low - margin * span, high + margin * span


def outside_range(estimator: Any, forecast: NDArray[np.float64]) -> int | None:
    """The first row of `forecast` that is not finite or leaves the estimator's plausible
    range with a margin of at least 3 (its own, when larger); None when every row stays."""
    target_range = getattr(estimator, "target_range_", None)
    if target_range is None or forecast.size == 0:
        return None
    margin = _check_margin(getattr(estimator, "range_margin", None))
    lower, upper = _plausible_bounds(target_range, max(3.0, margin or 0.0))
    rows = np.asarray(forecast, dtype=np.float64).reshape(forecast.shape[0], -1)
    with np.errstate(invalid="ignore"):
        bad = ~np.all(np.isfinite(rows), axis=1) | np.any((rows < lower) | (rows > upper), axis=1)
    return int(np.argmax(bad)) if bad.any() else None


def warn_outside_range(estimator: Any, forecast: NDArray[np.float64], stacklevel: int = 3
                       ) -> None:
    """Warn with :class:`ilvar.ForecastRangeWarning` when a forecast value leaves the
    estimator's plausible range (``forecast`` holds the rows in the data's units). A diverged
    forecast (NaN rows) is reported by its divergence warning alone."""
    target_range = getattr(estimator, "target_range_", None)
    margin = _check_margin(getattr(estimator, "range_margin", None))
    if target_range is None or margin is None or forecast.size == 0:
        return
    rows = np.asarray(forecast, dtype=np.float64).reshape(forecast.shape[0], -1)
    if not np.all(np.isfinite(rows)):
        return
    lower, upper = _plausible_bounds(target_range, margin)
    outside = np.any((rows < lower) | (rows > upper), axis=1)
    if not outside.any():
        return
    step = int(np.argmax(outside))
    name = type(estimator).__name__
    warnings.warn(ForecastRangeWarning(
        f"The forecast of {name} leaves its plausible range at step {step} of "
        f"{rows.shape[0]}: the training range widened by range_margin={margin:g} times its "
        f"span on each side ({np.array2string(lower, precision=4)} to "
        f"{np.array2string(upper, precision=4)}). The values are returned as computed; "
        "a larger alpha or a longer history usually helps (range_margin=None turns this "
        "check off).", step), stacklevel=stacklevel)
