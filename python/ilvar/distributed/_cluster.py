"""The client side of a cluster job: turning the caller's data into one dask object per
partition. Finding the client, shipping the payload and waiting with health checks are the
package's one Dask helper (``ilvar._dask``), shared with ``ilvar.tuning``."""

from __future__ import annotations

from typing import Any

from .._dask import get_client, ship, ship_lazily, wait_for

__all__ = ["get_client", "partitions_of", "ship", "ship_lazily", "wait_for"]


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
