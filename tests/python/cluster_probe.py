"""A scoring that tells a test, through files, where a search is: the cluster-fault tests kill
a process when the event they wait for is seen, not after a guessed delay.

Importable by the `dask worker` processes that the tests start (their PYTHONPATH holds this
folder), so that it travels to them by reference like any installed scoring.
"""

import json
import os
import time
from pathlib import Path

from ilvar import metrics

# Every wait for the test's go-ahead ends by itself, so a failing test cannot hang a worker.
PATIENCE = 60.0


def _wait_for(path: Path) -> None:
    deadline = time.monotonic() + PATIENCE
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.02)


def _arrive(folder: str, hold: str | None) -> "Probe":
    """Unpickling a Probe in a worker: the search's data are arriving there. With
    ``hold="arrival"`` the copy stays in progress until the test writes `go`."""
    if hold == "arrival" and os.environ.get("CLUSTER_PROBE_ROLE") == "worker":
        (Path(folder) / f"arriving-{os.getpid()}").touch()
        _wait_for(Path(folder) / "go")
    return Probe(folder, hold)


class Probe:
    """``scoring(estimator, X_val, y_val)``: NRMSE of the open-loop prediction.

    Each call appends its process and parameters to ``calls.jsonl``. Until the test writes
    ``go``, with ``hold="call"`` a call marks ``running-<pid>`` and waits, and with
    ``hold="arrival"`` the data's arrival in a worker marks ``arriving-<pid>`` and waits.
    """

    def __init__(self, folder: str, hold: str | None = None) -> None:
        self.folder = folder
        self.hold = hold

    def __reduce__(self):
        return (_arrive, (self.folder, self.hold))

    def __call__(self, estimator, X_val, y_val) -> float:
        folder = Path(self.folder)
        params = {k: v for k, v in estimator.get_params().items() if k in ("leak_rate", "alpha")}
        with open(folder / "calls.jsonl", "a") as file:
            file.write(json.dumps({"pid": os.getpid(), "params": params}) + "\n")
        if self.hold == "call" and not (folder / "go").exists():
            (folder / f"running-{os.getpid()}").touch()
            _wait_for(folder / "go")
        return metrics.nrmse(y_val, estimator.predict(X_val))


def calls(folder) -> list[dict]:
    path = Path(folder) / "calls.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def wait_for_marker(folder, prefix: str, timeout: float = 120.0) -> int:
    """The pid of the first process that marked ``<prefix>-<pid>`` in ``folder``."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = sorted(Path(folder).glob(f"{prefix}-*"))
        if found:
            return int(found[0].name.rsplit("-", 1)[1])
        time.sleep(0.02)
    raise TimeoutError(f"no process marked {prefix!r} in {timeout} s")
