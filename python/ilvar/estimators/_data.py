"""The forms series come in (one series, a list, a 3-D array) and their checks."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

Form = Literal["single", "list", "array"]


def _has_ndim(value: Any, ndim: int) -> bool:
    if hasattr(value, "ndim"):
        return bool(value.ndim == ndim)
    try:
        return np.asarray(value).ndim == ndim
    except (TypeError, ValueError):  # ragged nested lists, objects that are no arrays
        return False


def _split_series(data: Any, name: str) -> tuple[list[Any], Form]:
    """The series in `data` (not yet validated) and the form they came in.

    A list or tuple whose entries are all 2-D arrays holds one series per entry, and so
    does one whose entries are all 1-D numpy arrays (univariate series, read as one column
    each, as the classifier reads them); a 3-D array holds one series per first index;
    anything else is a single series (a nested list of numbers is a list of rows).
    """
    if isinstance(data, (list, tuple)):
        if len(data) == 0:
            raise ValueError(f"{name} holds no series: give at least one.")
        if all(isinstance(entry, np.ndarray) and entry.ndim == 1 for entry in data):
            return [entry[:, None] for entry in data], "list"
        # Only a list that starts with a series is looked at entry by entry (a nested list
        # of rows is converted once, as one array).
        if _has_ndim(data[0], 2):
            if not all(_has_ndim(entry, 2) for entry in data):
                raise ValueError(f"{name} mixes 2-D series with entries of other dimensions: "
                                 "give every series as a 2-D array (time steps x features).")
            return list(data), "list"
    if _has_ndim(data, 3):
        array = np.asarray(data)
        if array.shape[0] == 0:
            raise ValueError(f"{name} holds no series: give at least one.")
        return list(array), "array"
    return [data], "single"


def _series_label(name: str, index: int, form: Form) -> str:
    return name if form == "single" else f"series {index} of {name}"


def _checked(validate: Callable[[], NDArray[Any]], label: str, form: Form) -> NDArray[Any]:
    """Runs a scikit-learn validation, naming the series in the message of a failure."""
    try:
        return validate()
    except ValueError as error:
        if form == "single":
            raise
        raise ValueError(f"{label}: {error}") from error


def _check_length(rows: int, washout: int, label: str) -> None:
    if rows <= washout:
        raise ValueError(
            f"{label} has {rows} sample(s) (time steps), but the washout drops the first "
            f"{washout}: each series needs at least {washout + 1}.")


def _check_series_count(n_inputs: int, n_targets: int) -> None:
    if n_inputs != n_targets:
        raise ValueError(f"X holds {n_inputs} series, but y holds {n_targets}.")


def _as_form(outputs: list[NDArray[np.float64]], form: Form) -> Any:
    if form == "single":
        return outputs[0]
    if form == "list":
        return outputs
    return np.stack(outputs)
