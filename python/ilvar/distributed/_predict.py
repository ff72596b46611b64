"""Predictions of a fitted estimator over the series of a dask bag, partition by partition,
with the estimator shipped once."""

from __future__ import annotations

import pickle
from typing import Any

from sklearn.utils.validation import check_is_fitted

from ._cluster import ship_lazily
from ._estimator import count_param


def _predict_partition(partition: Any, fitted: bytes) -> list[Any]:
    # Each task unpickles its own estimator: a model's reservoirs hold the state of the
    # series being run, so two tasks of one worker must not share one.
    estimator = pickle.loads(fitted)
    return [estimator.predict(X) for X in partition]


def _forecast_partition(partition: Any, fitted: bytes, n_steps: int) -> list[Any]:
    estimator = pickle.loads(fitted)
    return [estimator.forecast(n_steps, prime=prime) for prime in partition]


def _shipped(estimator: Any, data: Any) -> Any:
    from dask.bag import Bag

    if not isinstance(data, Bag):
        raise TypeError(f"expected a dask.bag.Bag of series, got {type(data).__name__}.")
    check_is_fitted(estimator)
    # One key of the graph holds the pickled estimator: every worker fetches it once.
    return ship_lazily(estimator)


def predict(estimator: Any, data: Any) -> Any:
    """``estimator.predict`` of every series of a dask bag (each an array of shape
    (n_steps, n_features), run from reset reservoirs), as a bag in the same partitions:
    lazy, computed where the series are. The predictions have the bits of
    ``estimator.predict`` on one machine."""
    return data.map_partitions(_predict_partition, _shipped(estimator, data))


def forecast(estimator: Any, primes: Any, n_steps: int) -> Any:
    """``estimator.forecast(n_steps, prime=prime)`` for every prime series of a dask bag, as
    a bag in the same partitions (lazy): closed-loop continuations of each prime."""
    steps = count_param(n_steps, "n_steps")
    return primes.map_partitions(_forecast_partition, _shipped(estimator, primes), steps)
