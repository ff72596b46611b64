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
    "TrainingDivergedError",
    "SolveUnreliableWarning",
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


class TrainingDivergedError(IlvarError, FloatingPointError):
    """Training left the readout with non-finite weights (an LMS learning rate too large,
    for instance); the estimator is left as it was before the call."""


class SolveUnreliableWarning(IlvarWarning, RuntimeWarning):
    """A ridge solve of an estimator, a cluster fit or a search trial cannot be trusted: the
    system is singular or ill-conditioned to working precision, or a conjugate gradient
    stopped at its iteration limit. ``solver`` is the solver that ran, ``relative_residual``
    how far its weights miss their normal equations and ``reciprocal_condition`` an estimate
    of the system's reciprocal condition number (NaN where none was made)."""

    def __init__(self, message: str, solver: str, relative_residual: float,
                 reciprocal_condition: float) -> None:
        super().__init__(message)
        self.solver = solver
        self.relative_residual = relative_residual
        self.reciprocal_condition = reciprocal_condition
