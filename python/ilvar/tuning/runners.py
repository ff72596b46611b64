"""Where the trials of a batch run: here, one after another, or on a Dask cluster."""

from __future__ import annotations

import threading
import time
import uuid
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from .._dask import ClusterHealth, pack, ship_packed
from .trial import _Problem, _run_trial

if TYPE_CHECKING:  # pragma: no cover - imported for annotations only
    from distributed import Client, Future

_Batch = list[tuple[int, dict[str, Any]]]
_OnDone = Callable[[dict[str, Any]], None]

# A trial whose task the cluster loses (its worker died, its data went with a worker, the
# scheduler connection dropped) is submitted again this many times within one `tune` call.
_MAX_RESUBMITS = 3
# How long the cluster may be without a scheduler connection or without any worker before
# the search stops; the Dask config key "ilvar.cluster-timeout" overrides it.
_DEFAULT_CLUSTER_TIMEOUT = 60.0


class ClusterLostError(RuntimeError):
    """The Dask cluster could not finish some trials of a batch.

    The trials that finished were recorded; the lost ones stay unfinished (state RUNNING)
    in the study, so that ``tune`` with the same storage and study name runs them again.
    """


class _SolveNotes:
    """The unreliable ridge solves the trials met (a worker's warnings never reach the
    user), issued here, in the driver, as one warning for the search when it ends: a
    search over small penalties would otherwise warn once per trial."""

    def __init__(self) -> None:
        self.trials: list[tuple[int, tuple[str, str, float, float]]] = []

    def note(self, number: int, result: dict[str, Any] | None) -> None:
        for entry in (result or {}).get("warnings", [])[:1]:
            self.trials.append((number, entry))

    def issue(self) -> None:
        from ..exceptions import SolveUnreliableWarning

        if not self.trials:
            return
        numbers = sorted(number for number, _ in self.trials)
        first, (message, solver, residual, reciprocal) = min(self.trials)
        listed = ", ".join(str(number) for number in numbers)
        warnings.warn(SolveUnreliableWarning(
            f"{len(numbers)} trial(s) of the search made unreliable ridge solves (trials "
            f"{listed}); trial {first}: {message}", solver, residual, reciprocal),
            stacklevel=4)
        self.trials = []


class _LocalRunner:
    def __init__(self, problem: _Problem) -> None:
        self.problem = problem
        self.lost: str | None = None
        self.solves = _SolveNotes()

    def run(
        self, batch: _Batch, return_models: bool, on_done: _OnDone
    ) -> list[dict[str, Any] | None]:
        results: list[dict[str, Any] | None] = []
        for number, params in batch:
            result = _run_trial(self.problem, params, return_models)
            self.solves.note(number, result)
            results.append(result)
            on_done(result)
        return results

    def close(self) -> None:
        self.solves.issue()


def _cluster_timeout() -> float:
    import dask

    return float(dask.config.get("ilvar.cluster-timeout", _DEFAULT_CLUSTER_TIMEOUT))


def _describe(error: BaseException | None, reason: str | None = None) -> str:
    if error is None:
        return f"cancelled ({reason or 'no reason given'})"
    return f"{type(error).__name__}: {error}"


class _DaskRunner:
    """Runs each trial as a task; a task lost to the cluster is submitted again.

    ``_run_trial`` turns every exception of the trial's own code into a result, so an
    exception (or a cancellation) that comes from a future is always the cluster's:
    a killed worker, lost data, a dropped scheduler connection. Such a trial is run
    again with the same parameters; it is never recorded as a failure of them.
    """

    def __init__(self, client: Client, problem: _Problem) -> None:
        self.client = client
        # Packed once (a callable scoring may be a lambda); shipped again only when the
        # scheduler connection, and the data's future with it, is lost.
        self.payload = pack(problem)
        self.timeout = _cluster_timeout()
        self.health = ClusterHealth(client, self.timeout)
        self.solves = _SolveNotes()
        self.lost: str | None = None
        self.data: Future[Any] | None = None
        self.dealt = 0  # trials dealt out to workers so far

    # ------------------------------------------------------------------ submissions

    def _data(self) -> Future[Any]:
        # A data future dies with the scheduler connection; a new one is submitted then.
        # (Data lost with their workers are rebuilt by the scheduler itself.)
        if self.data is None or self.data.status in ("cancelled", "error"):
            self.data = ship_packed(self.client, self.payload, "problem")
        return self.data

    def _slots(self) -> list[str]:
        """One entry per worker thread, to deal the trials of a batch out in turn."""
        try:
            nthreads = self.client.nthreads()
        except (OSError, TimeoutError):
            return []
        return [address for address, n in sorted(nthreads.items()) for _ in range(n)]

    def _submit(
        self, number: int, params: dict[str, Any], return_models: bool, worker: str | None
    ) -> Future[Any]:
        # Dask would run every trial on the worker that holds the data (the only place
        # without a transfer); a worker of our choosing, loosely, spreads them instead.
        # Work stealing still moves them, and they run elsewhere if that worker dies.
        return self.client.submit(
            _run_trial,
            self._data(),
            params,
            return_models,
            key=f"ilvar-trial-{number}-{uuid.uuid4().hex}",
            pure=False,
            **({} if worker is None else {"workers": [worker], "allow_other_workers": True}),
        )

    # ------------------------------------------------------------------ one batch

    def run(
        self, batch: _Batch, return_models: bool, on_done: _OnDone
    ) -> list[dict[str, Any] | None]:
        """The results in the order of ``batch``; None for a trial the cluster lost.

        After a batch with lost trials, ``self.lost`` says why; the caller records the
        others and stops.
        """
        finished = threading.Event()
        results: list[dict[str, Any] | None] = [None] * len(batch)
        losses = [0] * len(batch)
        last_error = [""] * len(batch)
        running: dict[int, Future[Any]] = {}  # batch index -> its task
        waiting: list[int] = list(range(len(batch)))  # to submit, once the cluster is up
        given_up: list[int] = []
        checked = 0.0

        while running or waiting:
            if waiting and self.client.status == "running":
                slots = self._slots()
                for index in waiting:
                    number, params = batch[index]
                    worker = None
                    if slots:
                        worker = slots[self.dealt % len(slots)]
                        self.dealt += 1
                    future = self._submit(number, params, return_models, worker)
                    future.add_done_callback(lambda _: finished.set())
                    running[index] = future
                waiting = []

            finished.wait(timeout=min(5.0, max(self.timeout / 4, 0.1)))
            finished.clear()

            for index, future in list(running.items()):
                if future.status in ("pending", "lost"):  # lost: being computed again
                    continue
                del running[index]
                if future.status == "finished":
                    try:
                        results[index] = future.result(timeout=self.timeout)
                    except Exception as error:  # the result was lost on its way here
                        last_error[index] = _describe(error)
                    else:
                        future.release()
                        self.solves.note(batch[index][0], results[index])
                        on_done(results[index])  # type: ignore[arg-type]
                        continue
                elif self.data is not None and self.data.status == "error":
                    # Not the trial's: its data could not be made (e.g. unpickled) on a worker.
                    data_error = self.data.exception(timeout=self.timeout)
                    last_error[index] = f"its data failed on the worker: {_describe(data_error)}"
                elif future.status == "cancelled":
                    last_error[index] = _describe(None, self._cancel_reason(future))
                else:
                    last_error[index] = _describe(future.exception(timeout=self.timeout))
                future.release()
                losses[index] += 1
                if losses[index] > _MAX_RESUBMITS:
                    given_up.append(index)
                else:
                    waiting.append(index)

            if not (running or waiting) or time.monotonic() - checked < 1.0:
                continue
            checked = time.monotonic()  # (a check asks the scheduler: once a second at most)
            # A closed client has given up reconnecting: nothing to wait for.
            if self.health.lost() is not None:
                break

        for future in running.values():
            future.release()
        lost = sorted(given_up + waiting + list(running))
        if lost:
            self.lost = self._lost_message(batch, lost, last_error, given_up)
        return results

    @staticmethod
    def _cancel_reason(future: Future[Any]) -> str | None:
        try:
            future.result(timeout=5)
        except Exception as error:  # FutureCancelledError carries the scheduler's reason
            return str(error) or type(error).__name__
        return None

    def _lost_message(
        self, batch: _Batch, lost: list[int], last_error: list[str], given_up: list[int]
    ) -> str:
        numbers = ", ".join(str(batch[index][0]) for index in lost)
        if given_up and len(given_up) == len(lost):
            why = (
                f"the cluster lost them {_MAX_RESUBMITS + 1} times (last: "
                f"{last_error[given_up[0]]})"
            )
        else:
            state = self.client.status
            if state in ("closing", "closed"):
                why = "the client lost its scheduler connection and could not reconnect"
            elif state != "running":
                why = f"the client had no scheduler connection for {self.timeout:g} s"
            else:
                why = f"the scheduler had no worker for {self.timeout:g} s"
            reason = next((last_error[index] for index in lost if last_error[index]), "")
            if reason:
                why += f" (last: {reason})"
        return (
            f"The Dask cluster lost trials {numbers}: {why}. The trials that finished are "
            "recorded; the lost ones are left unfinished, and tune with the same storage "
            "and study_name runs them again."
        )

    def close(self) -> None:
        self.solves.issue()
        if self.data is not None and self.client.status == "running":
            self.data.release()
