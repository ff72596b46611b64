"""The data as lists of series, and the folds a search cross-validates on."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

from ._common import _is_integer

# Shuffles of the stratified folds of a classifier's search (cv=k gives k x this many fits).
CLASSIFIER_REPEATS = 3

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


def _prepare_labelled(X: Any, y: Any) -> tuple[list[Any], np.ndarray, bool]:
    """A classifier's series (as given: the estimator reads their layout) and their labels,
    and whether X was one array (folds then hand the estimator arrays again)."""
    if y is None:
        raise ValueError("A classifier is tuned on labelled series: y must hold one label per series.")
    stacked = not isinstance(X, (list, tuple))
    series = list(np.asarray(X)) if stacked else [np.asarray(entry) for entry in X]
    labels = np.asarray(y)
    if labels.ndim != 1:
        raise ValueError(f"y must hold one label per series (1-D), got shape {labels.shape}.")
    if len(series) != labels.shape[0]:
        raise ValueError(f"X holds {len(series)} series but y holds {labels.shape[0]} labels.")
    return series, labels, stacked


def _runs(indices: np.ndarray) -> list[tuple[int, int]]:
    """Maximal runs of consecutive indices, as [start, stop) pairs in ascending order."""
    idx = np.unique(np.asarray(indices, dtype=np.int64))
    if idx.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(idx) != 1) + 1
    return [(int(run[0]), int(run[-1]) + 1) for run in np.split(idx, breaks)]


def _make_folds(
    xs: list[np.ndarray], many: bool, cv: Any, labels: np.ndarray | None = None, seed: int = 0
) -> list[tuple[list[_Segment], list[_Segment]]]:
    from sklearn.model_selection import RepeatedStratifiedKFold, TimeSeriesSplit

    if _is_integer(cv):
        if cv < 2:
            raise ValueError(f"cv must be at least 2 folds, got {cv}.")
        # Labelled series are independent: folds keep the class shares and are shuffled
        # (archive files are often sorted by class), and repeated with other shuffles, so
        # that a search does not chase the luck of one split of a small training set.
        splitter = (TimeSeriesSplit(n_splits=int(cv)) if labels is None
                    else RepeatedStratifiedKFold(n_splits=int(cv), n_repeats=CLASSIFIER_REPEATS,
                                                 random_state=seed))
    elif hasattr(cv, "split"):
        splitter = cv
    else:
        raise TypeError(f"cv must be an int or a scikit-learn splitter, got {type(cv).__name__}.")

    n_units = len(xs) if many else xs[0].shape[0]
    folds = []
    for train, val in splitter.split(np.zeros((n_units, 1)), labels):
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
