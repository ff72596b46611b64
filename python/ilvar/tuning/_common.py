"""Helpers shared by the search's modules: optional imports, argument checks, the trial lock."""

from __future__ import annotations

import math
import numbers
import threading
from typing import Any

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
