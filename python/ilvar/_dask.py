"""The one Dask helper of ``ilvar.distributed`` and ``ilvar.tuning``: it finds the client,
ships a payload to the cluster once, and tells whether the cluster can still make progress
while a job is waited for.

Dask (``dask[distributed]``) is imported only when these functions run.
"""

from __future__ import annotations

import pickle
import time
import uuid
import warnings
from typing import Any

# How often the wait of a cluster job looks at the tasks and the workers.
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


def _unpacked(payload: bytes) -> Any:
    return pickle.loads(payload)


def pack(value: Any) -> bytes:
    """``value`` as ``ship`` sends it (cloudpickle, as Dask pickles tasks: it may hold a
    lambda)."""
    import cloudpickle

    return bytes(cloudpickle.dumps(value))


def ship(client: Any, value: Any, name: str) -> Any:
    """A future whose result, on the workers, is ``value``: sent once, as the pickled bytes
    of one task that every task using it depends on (a worker that needs it fetches it from
    one that has it).

    It is submitted rather than scattered so that the scheduler keeps how to make it: when
    the workers holding it die, it is rebuilt on another worker instead of failing the tasks
    that need it. It travels as bytes (``pack``), so the scheduler handles bytes only and
    needs none of the payload's packages.
    """
    return ship_packed(client, pack(value), name)


def ship_packed(client: Any, payload: bytes, name: str) -> Any:
    """``ship`` of a value already packed (to ship it again after a lost connection)."""
    with warnings.catch_warnings():
        # The payload travels inside its task on purpose.
        warnings.filterwarnings("ignore", message="Sending large graph")
        return client.submit(_unpacked, payload, key=f"ilvar-{name}-{uuid.uuid4().hex}",
                             pure=False)


def ship_lazily(value: Any) -> Any:
    """``value``'s pickled bytes as one key of a lazy task graph (for graphs computed later,
    with any scheduler): every worker that runs a task needing it fetches it once. The tasks
    unpickle it themselves."""
    from dask.delayed import delayed

    return delayed(pickle.dumps(value), pure=True)


class ClusterHealth:
    """Whether a cluster can make progress: a scheduler connection and at least one worker,
    and for how long it has not had them. ``lost()`` names the fault once it has lasted
    ``timeout`` seconds (or the client has given up reconnecting), else None."""

    def __init__(self, client: Any, timeout: float) -> None:
        self.client = client
        self.timeout = timeout
        self.unhealthy_since: float | None = None

    def healthy(self) -> bool:
        if self.client.status != "running":
            return False
        try:
            return len(self.client.nthreads()) > 0
        except (OSError, TimeoutError):  # the comm layer: the scheduler went away meanwhile
            return False

    def lost(self) -> str | None:
        now = time.monotonic()
        if self.healthy():
            self.unhealthy_since = None
            return None
        if self.unhealthy_since is None:
            self.unhealthy_since = now
        state = self.client.status
        if state == "closed":
            return "the client lost its scheduler connection and could not reconnect"
        if now - self.unhealthy_since <= self.timeout:
            return None
        if state != "running":
            return f"the client had no scheduler connection for {self.timeout:g} s"
        return f"the Dask cluster has had no worker for {self.timeout:g} s"


def wait_for(client: Any, parts: list[Any], result: Any, *, progress: bool, description: str,
             no_worker_timeout: float) -> Any:
    """The value of the future ``result``, while a tqdm bar counts the finished ``parts``.

    A cluster that keeps no worker (or no scheduler connection) for ``no_worker_timeout``
    seconds ends the wait with a RuntimeError (the scheduler would wait for a worker
    forever). A task that failed raises its own error; one whose workers kept dying raises
    RuntimeError. The caller's dropping of the futures releases what is still queued."""
    from distributed import KilledWorker
    from distributed import wait as wait_futures
    from tqdm.auto import tqdm

    bar = tqdm(total=len(parts), desc=description, unit="partition", disable=not progress)
    health = ClusterHealth(client, no_worker_timeout)
    shown = 0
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
            reason = health.lost()
            if reason is not None:
                raise RuntimeError(
                    f"{reason}, with {len(parts) - done} of {len(parts)} partitions still to "
                    "do: the job was cancelled (start workers, or raise no_worker_timeout).")
        try:
            return result.result()
        except KilledWorker as error:
            raise RuntimeError(f"a task of the job was lost with its worker too often ({error}); "
                               "the job was cancelled.") from error
    finally:
        bar.close()
