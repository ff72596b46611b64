"""ilvar's own warning and error classes.

``IlvarWarning`` is the base of every warning ilvar issues, so that one filter
(``warnings.simplefilter("error", ilvar.IlvarWarning)``) turns them all into
errors or silences them; ``IlvarError`` is the base of ilvar's own errors.
"""

from __future__ import annotations

__all__ = [
    "IlvarWarning",
    "IlvarError",
    "ForecastDivergedWarning",
    "ForecastDivergedError",
    "ForecastRangeWarning",
    "TrainingDivergedError",
]


class IlvarWarning(UserWarning):
    """Base class of the warnings ilvar issues."""


class IlvarError(Exception):
    """Base class of ilvar's own errors."""


class ForecastDivergedWarning(IlvarWarning, RuntimeWarning):
    """A closed-loop forecast turned non-finite (or left its bound); ``step`` is the first
    bad row, from which the returned rows are NaN."""

    def __init__(self, message: str, step: int) -> None:
        super().__init__(message)
        self.step = step


class ForecastDivergedError(IlvarError, FloatingPointError):
    """Raised instead of :class:`ForecastDivergedWarning` when asked for
    (``on_divergence="raise"``); ``step`` is the first bad row."""

    def __init__(self, message: str, step: int) -> None:
        super().__init__(message)
        self.step = step


class ForecastRangeWarning(IlvarWarning, RuntimeWarning):
    """A closed-loop forecast left the range its training data make plausible (see the
    regressors' ``range_margin``); ``step`` is the first row outside it. The rows are
    returned as computed."""

    def __init__(self, message: str, step: int) -> None:
        super().__init__(message)
        self.step = step


class TrainingDivergedError(IlvarError, FloatingPointError):
    """Training left the readout with non-finite weights (an LMS learning rate too large,
    for instance); the estimator is left as it was before the call."""
