"""Where the trials of a batch run: here, one after another, or on a Dask cluster."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from .trial import _failure, _Problem, _run_trial

if TYPE_CHECKING:  # pragma: no cover - imported for annotations only
    from distributed import Client

_Batch = list[tuple[int, dict[str, Any]]]
_OnDone = Callable[[dict[str, Any]], None]


class _LocalRunner:
    def __init__(self, problem: _Problem) -> None:
        self.problem = problem

    def run(self, batch: _Batch, return_models: bool, on_done: _OnDone) -> list[dict[str, Any]]:
        results = []
        for _, params in batch:
            results.append(_run_trial(self.problem, params, return_models))
            on_done(results[-1])
        return results

    def close(self) -> None:
        pass


class _DaskRunner:
    def __init__(self, client: Client, problem: _Problem) -> None:
        self.client = client
        # Sent to every worker once; trials then carry only their parameters.
        [self.problem] = client.scatter([problem], broadcast=True)

    def run(self, batch: _Batch, return_models: bool, on_done: _OnDone) -> list[dict[str, Any]]:
        import uuid

        from distributed import as_completed

        tag = uuid.uuid4().hex
        futures = [
            self.client.submit(
                _run_trial, self.problem, params, return_models, key=f"ilvar-trial-{number}-{tag}"
            )
            for number, params in batch
        ]
        results: dict[Any, dict[str, Any]] = {}
        for future in as_completed(futures):
            try:
                results[future.key] = future.result()
            except Exception as error:  # the worker died or the task was lost
                results[future.key] = _failure(error, "unknown")
            on_done(results[future.key])
        return [results[future.key] for future in futures]

    def close(self) -> None:
        self.problem.release()
