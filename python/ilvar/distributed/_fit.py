"""Fitting an estimator on series held by a Dask cluster: every partition's series are
streamed into ridge statistics on a worker, the statistics are summed in partition order
on the cluster, and the client solves once."""

from __future__ import annotations

from typing import Any, TypeVar

from sklearn.base import clone

from .. import _ext
from .._ilvar import Model
from ._cluster import get_client, partitions_of, ship, wait_for
from ._estimator import count_param, new_model, seconds_param, set_fitted
from ._statistics import (FitPayload, PartitionStatistics, fit_partition, merge_partitions,
                          partition_pairs, reduce_in_order, statistics_of)

Estimator = TypeVar("Estimator")


def _submit_reduction(client: Any, parts: list[Any]) -> Any:
    """The future of the partitions' statistics merged in the fixed tree of reduce_in_order."""
    return reduce_in_order(parts, lambda earlier, later: client.submit(
        merge_partitions, earlier, later, pure=False))


def _solve(estimator: Estimator, model: Model, total: PartitionStatistics) -> Estimator:
    if total.statistics is None:
        raise ValueError("the data held no series: every partition was empty.")
    # The model whose reservoirs stand where the last series left them, as after fit.
    fitted = Model.loads(total.end_state) if total.end_state is not None else model
    _ext.solve_statistics(fitted, total.statistics)
    set_fitted(estimator, fitted, total.n_features, total.n_outputs, total.flat,
               total.feature_names, _ext.solve_report(fitted, total.statistics))
    return estimator


def fit(estimator: Estimator, data: Any, *, client: Any = None, progress: bool = True,
        no_worker_timeout: float = 60.0) -> Estimator:
    """Fit a regressor on series held by a Dask cluster; the result is the estimator's own
    fit of those series, in partition order.

    Each partition's series are checked and streamed into ridge statistics on a worker
    (one thread per task, each series from reset reservoirs with its washout dropped), the
    statistics are summed on the cluster in a fixed binary tree over the partitions in
    order, and the client solves once. With one partition the weights are those of
    ``estimator.fit`` on the same series, bit for bit; with several, those of the
    partitions' statistics summed in the same tree on one machine (equal to the local fit
    to rounding): they depend on the partitioning, never on the workers or the schedule.

    Parameters
    ----------
    estimator : ESNRegressor or NVARRegressor
        With ``readout="ridge"`` and a solver that forms the Gram matrix ("auto",
        "cholesky", "conjugate_gradient"). Fitted in place; left as it was on failure.
    data : dask.bag.Bag or list of futures or delayed objects
        A bag of (X, y) pairs (one series each: X of shape (n_steps, n_features), y of
        shape (n_steps,) or (n_steps, n_outputs)), or one future or delayed object per
        partition, each giving an (X, y) pair or a list of pairs.
    client : distributed.Client, optional
        The cluster's client; by default the current one.
    progress : bool, default=True
        Show a tqdm bar over the partitions.
    no_worker_timeout : float, default=60
        Seconds a cluster without any worker is waited for before the fit fails.

    Returns
    -------
    estimator : the estimator, fitted
    """
    from dask.delayed import delayed

    timeout = seconds_param(no_worker_timeout, "no_worker_timeout")
    model, washout = new_model(estimator)
    client = get_client(client)
    partitions = partitions_of(data, "data")
    payload = ship(client, FitPayload(clone(estimator), model.dumps(), washout), "fit")
    parts = client.compute([delayed(fit_partition, pure=False)(payload, partition, index)
                            for index, partition in enumerate(partitions)])
    total = wait_for(client, parts, _submit_reduction(client, parts), progress=progress,
                     description="fit", no_worker_timeout=timeout)
    return _solve(estimator, model, total)


def _one_pair(chunk: Any, label: str) -> tuple[Any, Any]:
    pairs = partition_pairs(chunk, label)
    if len(pairs) != 1:
        raise ValueError(f"{label} holds {len(pairs)} (X, y) pairs: each chunk of the series is "
                         "one pair.")
    return pairs[0]


def _tail(chunk: Any, rows: int, index: int) -> tuple[Any, Any]:
    """The last ``rows`` rows of chunk ``index``'s (X, y)."""
    X, y = _one_pair(chunk, f"chunk {index}")
    if len(X) < rows:
        raise ValueError(f"chunk {index} has {len(X)} time steps, fewer than warmup={rows}.")
    return X[len(X) - rows:], y[len(y) - rows:]


def _chunk_partition(payload: FitPayload, chunk: Any, tail: tuple[Any, Any] | None, index: int,
                     warmup: int) -> PartitionStatistics:
    """Chunk ``index`` from reset reservoirs, warmed up on the tail of the chunk before it."""
    import numpy as np

    label = f"chunk {index}"
    X, y = _one_pair(chunk, label)
    if tail is None:
        return statistics_of(payload, [(X, y)], index, label)
    warm_X, warm_y = tail
    pair = (np.concatenate([np.asarray(warm_X), np.asarray(X)]),
            np.concatenate([np.asarray(warm_y), np.asarray(y)]))
    return statistics_of(payload, [pair], index, label, washout=warmup)


def fit_chunks(estimator: Estimator, chunks: Any, *, warmup: int, client: Any = None,
               progress: bool = True, no_worker_timeout: float = 60.0) -> Estimator:
    """Fit a regressor on one long series held by the cluster in consecutive chunks: an
    approximation of ``estimator.fit`` on the whole series.

    Chunk 0 is run as ``fit`` runs a series (reset reservoirs, washout dropped); every later
    chunk is run from reset reservoirs on the last ``warmup`` rows of the chunk before it
    (not trained on), then on its own rows, which are all trained on. So every row of the
    series after the washout is trained on once, and the chunks run in parallel; a chunk's
    first states differ from the exact ones by what ``warmup`` steps do not forget of the
    reset (nothing, for an NVAR with warmup >= num_lags - 1). The statistics are summed as
    in :func:`fit`.

    Parameters
    ----------
    estimator : ESNRegressor or NVARRegressor
        As for :func:`fit`.
    chunks : dask.bag.Bag with one (X, y) pair per partition, or list of futures or delayed
        objects, each one (X, y) pair: the series' consecutive pieces, in time order.
    warmup : int
        Rows of the previous chunk each chunk is warmed up on, >= 0 and at most the length
        of every chunk but the last.
    client, progress, no_worker_timeout
        As for :func:`fit`.

    Returns
    -------
    estimator : the estimator, fitted
    """
    from dask.delayed import delayed

    warm = count_param(warmup, "warmup")
    timeout = seconds_param(no_worker_timeout, "no_worker_timeout")
    model, washout = new_model(estimator)
    client = get_client(client)
    pieces = partitions_of(chunks, "chunks")
    payload = ship(client, FitPayload(clone(estimator), model.dumps(), washout), "fit-chunks")
    # Only the tail of a chunk travels to the task of the next one.
    tails = [None] + [delayed(_tail, pure=False)(piece, warm, index)
                      for index, piece in enumerate(pieces[:-1])]
    tasks = [delayed(_chunk_partition, pure=False)(payload, piece, tail, index, warm)
             for index, (piece, tail) in enumerate(zip(pieces, tails))]
    parts = client.compute(tasks)
    total = wait_for(client, parts, _submit_reduction(client, parts), progress=progress,
                     description="fit_chunks", no_worker_timeout=timeout)
    return _solve(estimator, model, total)
