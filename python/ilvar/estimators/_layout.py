"""Which axis of a classifier's series is time: our layout, aeon's and sktime's, and the rule
that tells them apart without guessing."""

from __future__ import annotations

from typing import Any, Literal

import numpy as np

Layout = Literal["time_first", "channels_first"]
LAYOUTS = ("auto", "time_first", "channels_first")


def from_channels_first(X: Any) -> Any:
    """Series stored channels first, as aeon and sktime hold them, in ilvar's layout.

    Parameters
    ----------
    X : array-like of shape (n_series, n_channels, n_steps), or list of array-likes of shape
        (n_channels, n_steps)
        aeon's and sktime's "numpy3D" arrays, or their lists of unequal-length series.

    Returns
    -------
    series : ndarray of shape (n_series, n_steps, n_channels), or list of ndarrays of shape
        (n_steps, n_channels)
        Rows are time steps, as every ilvar estimator takes them.
    """
    if isinstance(X, (list, tuple)):
        converted = []
        for index, entry in enumerate(X):
            array = np.asarray(entry)
            if array.ndim != 2:
                raise ValueError(f"series {index} of X must be 2-D (channels x time steps), got "
                                 f"{array.ndim} dimension(s).")
            converted.append(array.T)
        return converted
    array = np.asarray(X)
    if array.ndim != 3:
        raise ValueError("X must be a 3-D array (series x channels x time steps) or a list of "
                         f"2-D series (channels x time steps), got an array of {array.ndim} "
                         "dimension(s).")
    return np.swapaxes(array, 1, 2)


def _shapes(X: Any) -> list[tuple[int, ...]]:
    if isinstance(X, (list, tuple)):
        return [tuple(np.shape(entry)) for entry in X]
    shape = np.shape(X)
    return [tuple(shape[1:])] * shape[0]


def _decide_layout(X: Any, estimator: str) -> Layout:
    """The layout of multivariate series given with layout='auto'.

    Time is the axis whose length differs between series; with series of one shape, the
    axis of length 1 is the channel axis ((n, T, 1) and (n, 1, T) are both one channel of T
    steps). Anything else is ambiguous and raises: a (40, 6, 100) array is as likely 6
    channels of 100 steps (aeon, sktime) as 6 steps of 100 features.
    """
    shapes = _shapes(X)
    if not shapes or any(len(shape) != 2 for shape in shapes):
        return "time_first"  # not series of 2-D: the series checks name the fault
    rows = {shape[0] for shape in shapes}
    columns = {shape[1] for shape in shapes}
    if len(rows) > 1 and len(columns) == 1:
        return "time_first"
    if len(columns) > 1 and len(rows) == 1:
        return "channels_first"
    if len(rows) > 1:  # both axes vary: not a set of series of one width
        return "time_first"  # the per-series check then names the mismatched widths
    (first,), (second,) = rows, columns
    if second == 1:
        return "time_first"
    if first == 1:
        return "channels_first"
    held = ("a 3-D array of shape " + str((len(shapes), first, second))
            if not isinstance(X, (list, tuple)) else f"{len(shapes)} series of shape "
            f"{(first, second)}")
    raise ValueError(
        f"The layout of X cannot be told: it is {held}, which is {first} time steps of "
        f"{second} features each (layout='time_first', ilvar's own) or {first} channels of "
        f"{second} time steps each (layout='channels_first', as aeon and sktime store "
        f"series). Say which: pass {estimator}(layout='time_first') or "
        f"{estimator}(layout='channels_first').")


def _to_time_first(X: Any, layout: Layout) -> Any:
    return from_channels_first(X) if layout == "channels_first" else X


def _univariate(X: Any) -> bool:
    """A list of 1-D series, or a 2-D array of univariate series (one per row)."""
    if isinstance(X, (list, tuple)):
        return bool(X) and all(np.ndim(entry) == 1 for entry in X)
    return bool(np.ndim(X) == 2)

