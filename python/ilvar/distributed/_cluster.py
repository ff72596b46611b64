"""The client side of a cluster job: finding the client, turning the caller's data into
one dask object per partition, and waiting for a result with a progress bar and a bound on
how long a cluster without workers is waited for."""

from __future__ import annotations

import time
from typing import Any

# How often the wait looks at the tasks and the workers.
_POLL_SECONDS = 0.2


def get_client(client: Any) -> Any:
    """The given client, or the one this process (or task) is working with."""
    from distributed import Client, get_client as current_client

    if client is not None:
        if not isinstance(client, Client):
            raise TypeError(f"client must be a distributed.Client, got {type(client).__name__}.")
        return client
    try:
        return current_client()
    except ValueError:
        raise ValueError("no Dask client: pass client=, or create a distributed.Client first (a "
                         "LocalCluster for one machine).") from None


def partitions_of(data: Any, name: str) -> list[Any]:
    """One Delayed or Future per partition of a dask bag, or the caller's list of them."""
    from dask.bag import Bag
    from dask.delayed import Delayed
    from distributed import Future

    if isinstance(data, Bag):
        bag: Any = data
        return list(bag.to_delayed())
    if isinstance(data, (list, tuple)):
        if not data:
            raise ValueError(f"{name} holds no partitions.")
        for index, item in enumerate(data):
            if not isinstance(item, (Delayed, Future)):
                raise TypeError(f"{name}[{index}] is a {type(item).__name__}: give futures or "
                                "delayed objects (each an (X, y) pair or a list of pairs).")
        return list(data)
    raise TypeError(f"{name} must be a dask.bag.Bag of (X, y) pairs, or a list of futures or "
                    f"delayed objects; got {type(data).__name__}.")


def shipped(value: Any) -> Any:
    """``value`` as one key of the task graph: every worker that runs a task needing it
    fetches it once (from the scheduler or another worker)."""
    from dask.delayed import delayed

    return delayed(value, pure=False, traverse=False)


def wait_for(client: Any, parts: list[Any], result: Any, *, progress: bool, description: str,
             no_worker_timeout: float) -> Any:
    """The value of the future ``result``, while a tqdm bar counts the finished ``parts``.

    A cluster that keeps no worker for ``no_worker_timeout`` seconds ends the wait with a
    RuntimeError (the scheduler would wait for a worker forever). A task that failed raises
    its own error; one whose workers kept dying raises RuntimeError. The caller's dropping
    of the futures releases what is still queued."""
    from distributed import KilledWorker
    from distributed import wait as wait_futures
    from tqdm.auto import tqdm

    bar = tqdm(total=len(parts), desc=description, unit="partition", disable=not progress)
    shown = 0
    alone_since: float | None = None
    try:
        while True:
            try:
                wait_futures([result], timeout=_POLL_SECONDS)
            except TimeoutError:
                pass
            done = sum(part.done() for part in parts)
            bar.update(done - shown)
            shown = done
            if result.done():
                break
            if client.nthreads():
                alone_since = None
            elif alone_since is None:
                alone_since = time.monotonic()
            elif time.monotonic() - alone_since > no_worker_timeout:
                raise RuntimeError(
                    f"the Dask cluster has had no worker for {no_worker_timeout:g} s, with "
                    f"{len(parts) - done} of {len(parts)} partitions still to do: the job was "
                    "cancelled (start workers, or raise no_worker_timeout).")
        try:
            return result.result()
        except KilledWorker as error:
            raise RuntimeError(f"a task of the job was lost with its worker too often ({error}); "
                               "the job was cancelled.") from error
    finally:
        bar.close()
