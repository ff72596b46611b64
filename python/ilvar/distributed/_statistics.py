"""The work of one partition (run on a worker) and the fixed, in-order reduction of the
partitions' statistics. Every function here is pure: a task that the cluster runs again
(after a worker died) gives the same bits."""

from __future__ import annotations

import copy
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray

from .. import _ext
from .._ilvar import Model
from ._estimator import check_finite_sums, checked_pair, feature_names

T = TypeVar("T")


@dataclass(frozen=True)
class PartitionStatistics:
    """The ridge statistics of consecutive partitions [first, last], with what the client
    needs to check and finish the fit. ``statistics`` is None where they held no series."""

    first: int
    last: int
    statistics: _ext.RidgeStatistics | None = None
    series: int = 0
    n_features: int = 0
    n_outputs: int = 0
    flat: bool = False
    feature_names: NDArray[Any] | None = None
    # The model after the last series (its reservoirs where that series left them).
    end_state: bytes | None = None
    # The estimator's class name, for the errors of the merges.
    name: str = "the estimator"


@dataclass(frozen=True)
class FitPayload:
    """Shipped once to every worker: the estimator (for its checks), the model built on the
    client (as bytes: every task loads its own copy) and the washout."""

    estimator: Any
    model: bytes
    washout: int


def partition_pairs(partition: Any, label: str) -> list[tuple[Any, Any]]:
    """The (X, y) pairs of a partition: one pair (a tuple), or a sequence of pairs."""
    items = [partition] if isinstance(partition, tuple) else list(partition)
    for index, item in enumerate(items):
        if not isinstance(item, (tuple, list)) or len(item) != 2:
            raise ValueError(f"{label}, item {index}: expected an (X, y) pair, got "
                             f"{type(item).__name__}.")
    return [(item[0], item[1]) for item in items]


def statistics_of(payload: FitPayload, pairs: Sequence[tuple[Any, Any]], index: int,
                  label: str, washout: int | None = None) -> PartitionStatistics:
    """Checks every pair, then streams the series into statistics on this thread (with the
    payload's washout unless one is given)."""
    if not pairs:
        return PartitionStatistics(index, index)
    washout = payload.washout if washout is None else washout
    estimator = copy.copy(payload.estimator)  # the checks record the feature count on it
    inputs, targets, flats = [], [], []
    for position, (X, y) in enumerate(pairs):
        try:
            series, target, flat = checked_pair(estimator, X, y, washout, position == 0)
        except ValueError as error:
            raise ValueError(f"{label}, series {position}: {error}") from None
        inputs.append(series)
        targets.append(target)
        flats.append(flat)
    if len(set(flats)) > 1 or len({target.shape[1] for target in targets}) > 1:
        raise ValueError(f"{label}: its y series differ in outputs or dimensions; give every "
                         "series the same.")
    model = Model.loads(payload.model)
    # One thread per task: a worker runs as many tasks at once as it has threads.
    statistics = _ext.series_statistics(model, inputs, targets, washout, n_threads=1)
    check_finite_sums(statistics, type(estimator).__name__)
    return PartitionStatistics(index, index, statistics, len(inputs), inputs[0].shape[1],
                               targets[0].shape[1], flats[0], feature_names(estimator),
                               model.dumps(), type(estimator).__name__)


def fit_partition(payload: FitPayload, partition: Any, index: int) -> PartitionStatistics:
    """The task of partition ``index`` of a cluster fit."""
    label = f"partition {index}"
    return statistics_of(payload, partition_pairs(partition, label), index, label)


def merge_partitions(earlier: PartitionStatistics, later: PartitionStatistics
                     ) -> PartitionStatistics:
    """The statistics of earlier's rows followed by later's (adjacent partitions)."""
    span = replace(earlier, last=later.last)
    if later.statistics is None:
        return span
    if earlier.statistics is None:
        return replace(later, first=earlier.first)
    where = f"partitions {earlier.first}-{earlier.last} and {later.first}-{later.last}"
    name = later.name
    if (earlier.n_features, earlier.n_outputs) != (later.n_features, later.n_outputs):
        raise ValueError(f"{where} differ in shape: {earlier.n_features} features and "
                         f"{earlier.n_outputs} outputs against {later.n_features} and "
                         f"{later.n_outputs}.")
    if earlier.flat != later.flat:
        raise ValueError(f"{where} mix 1-D and 2-D target series: give every series the same "
                         "number of dimensions.")
    first, second = earlier.feature_names, later.feature_names
    if not (first is None and second is None or first is not None and second is not None
            and np.array_equal(first, second)):
        raise ValueError(f"{where} have different feature names.")
    merged = _ext.merge_statistics(earlier.statistics, later.statistics)
    check_finite_sums(merged, name)
    return replace(later, first=earlier.first, statistics=merged,
                   series=earlier.series + later.series)


def reduce_in_order(items: Sequence[T], merge: Callable[[T, T], T]) -> T:
    """A fixed binary tree over the items in order: neighbours (0, 1), (2, 3), ... are
    merged level by level, an odd last item goes up as it is. The result depends on the
    number of items only, never on which merge finishes first."""
    if not items:
        raise ValueError("nothing to reduce.")
    level = list(items)
    while len(level) > 1:
        paired = [merge(level[i], level[i + 1]) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            paired.append(level[-1])
        level = paired
    return level[0]
