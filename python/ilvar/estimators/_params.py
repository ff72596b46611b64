"""Checks of the estimators' constructor parameters, made when a model is built."""

from __future__ import annotations

import numbers
import operator
from collections.abc import Sequence
from typing import Any

from .._ilvar import RidgeReadout, RlsReadout

_RIDGE_SOLVERS = {
    "auto": RidgeReadout.AUTO,
    "cholesky": RidgeReadout.CHOLESKY,
    "dual_cholesky": RidgeReadout.DUAL_CHOLESKY,
    "conjugate_gradient": RidgeReadout.CONJUGATE_GRADIENT,
    "conjugate_gradient_implicit": RidgeReadout.CONJUGATE_GRADIENT_IMPLICIT,
}
# RLS has no automatic choice; "auto" is the rank-1 update, the readout's own default.
_RLS_SOLVERS = {
    "auto": RlsReadout.RANK1_UPDATE,
    "rank1_update": RlsReadout.RANK1_UPDATE,
    "rank_k_update": RlsReadout.RANK_K_UPDATE,
}
_SEED_RANGE = 2**32


# --- parameter checks -----------------------------------------------------------------

def _int_param(value: Any, name: str, minimum: int, maximum: int | None = None) -> int:
    # bool is an int subclass, but True as a size is always a mistake.
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, got {value!r}.")
    index = operator.index(value)
    if index < minimum or (maximum is not None and index > maximum):
        bounds = f">= {minimum}" if maximum is None else f"in [{minimum}, {maximum}]"
        raise ValueError(f"{name} must be an integer {bounds}, got {index}.")
    return index


def _option_param(value: Any, name: str, options: Sequence[str]) -> str:
    if not isinstance(value, str) or value not in options:
        choices = ", ".join(repr(option) for option in options)
        raise ValueError(f"{name} must be one of {choices}, got {value!r}.")
    return value


def _float_param(value: Any, name: str) -> float:
    # Ranges are the components' own (their constructors raise ValueError naming the
    # parameter); only the type is checked here.
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a real number, got {value!r}.")
    return float(value)


def _season_param(value: Any) -> int | str | None:
    """The seasonal period ``sp``: "auto" (read from the data), None (no season) or an
    integer >= 1 (1: none either)."""
    if value is None or (isinstance(value, str) and value == "auto"):
        return value
    return _int_param(value, "sp", 1)
