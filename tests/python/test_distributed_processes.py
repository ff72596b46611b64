"""ilvar.distributed on a cluster of processes: a `dask scheduler` and two `dask worker`
processes on 127.0.0.1, started and stopped by the test (each in its own process group,
killed also when the test fails). A worker is killed while it runs a task of the fit,
timed by a file the task writes."""

import json
import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

from dask import delayed  # noqa: E402

from ilvar import _ext, distributed as cluster_fit  # noqa: E402
from ilvar.estimators import ESNRegressor  # noqa: E402

DASK = [sys.executable, "-m", "dask"]
STARTUP_SECONDS = 120


def _load(index, markers, hold):
    """Partition `index` (a pure function of it). On its first attempt it leaves a marker
    named after the worker's process and, when asked to hold, waits for the test to kill
    that worker (bounded: it returns after two minutes anyway)."""
    marker = Path(markers) / f"{index}-{os.getpid()}"
    first = not any(Path(markers).glob(f"{index}-*"))
    marker.touch()
    if first and hold:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not (Path(markers) / "never").exists():
            time.sleep(0.05)
    rng = np.random.default_rng(index)
    X = np.cumsum(rng.normal(size=(120, 2)), axis=0) * 0.1
    return [(X, np.sin(X[:, 0]))]


def _esn():
    return ESNRegressor(n_neurons=30, washout=10, seed=5, standardize=False)


class ProcessCluster:
    def __init__(self, folder):
        self.folder = folder
        self.scheduler_file = folder / "scheduler.json"
        self.processes = []

    def start(self, name, *arguments):
        log = open(self.folder / f"{name}.log", "w")
        # The workers import this module to run _load.
        environment = dict(os.environ, PYTHONPATH=str(Path(__file__).parent))
        process = subprocess.Popen([*DASK, *arguments], stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True, cwd=self.folder, env=environment)
        self.processes.append(process)
        return process

    def worker(self, name):
        return self.start(name, "worker", "--scheduler-file", str(self.scheduler_file),
                          "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1",
                          "--no-dashboard", "--name", name)

    def kill(self, process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=30)

    def stop(self):
        for process in reversed(self.processes):
            self.kill(process)


@pytest.fixture
def processes(tmp_path):
    cluster = ProcessCluster(tmp_path)
    try:
        cluster.start("scheduler", "scheduler", "--host", "127.0.0.1", "--port", "0",
                      "--no-dashboard", "--scheduler-file", str(cluster.scheduler_file))
        deadline = time.monotonic() + STARTUP_SECONDS
        while not cluster.scheduler_file.exists():
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        workers = [cluster.worker("a"), cluster.worker("b")]
        with distributed.Client(scheduler_file=str(cluster.scheduler_file),
                                timeout=STARTUP_SECONDS) as client:
            client.wait_for_workers(2, timeout=STARTUP_SECONDS)
            yield cluster, client, workers
    finally:
        cluster.stop()


def _expected(groups):
    model = _esn()._new_model()
    statistics = [_ext.series_statistics(model, [X for X, _ in group],
                                         [y[:, None] for _, y in group], 10) for group in groups]
    _ext.solve_statistics(model, cluster_fit.reduce_in_order(statistics, _ext.merge_statistics))
    return model.getReadout().getWeights()


def _kill_on_marker(cluster, workers, markers, pattern, count):
    """Kills the workers that leave the first `count` markers matching `pattern`, as soon as
    they appear."""
    killed = []
    deadline = time.monotonic() + STARTUP_SECONDS
    while len(killed) < count:
        assert time.monotonic() < deadline, "no task started"
        for marker in markers.glob(pattern):
            pid = int(marker.name.split("-")[1])
            for worker in workers:
                if worker.pid == pid and worker not in killed:
                    cluster.kill(worker)
                    killed.append(worker)
        time.sleep(0.02)
    return killed


def test_a_worker_killed_mid_fit_leaves_the_right_weights(processes, tmp_path):
    cluster, client, workers = processes
    markers = tmp_path / "markers"
    markers.mkdir()
    data = [delayed(_load, pure=False)(index, str(markers), index == 2) for index in range(6)]
    with ThreadPoolExecutor(1) as pool:
        fitting = pool.submit(cluster_fit.fit, _esn(), data, client=client, progress=False)
        [killed] = _kill_on_marker(cluster, workers, markers, "2-*", 1)
        fitted = fitting.result(timeout=STARTUP_SECONDS)
    assert killed.poll() is not None and len(client.nthreads()) == 1
    groups = [_load(index, str(tmp_path), False) for index in range(6)]
    np.testing.assert_array_equal(fitted.model_.getReadout().getWeights(), _expected(groups))


def test_a_cluster_that_lost_every_worker_fails_clearly(processes, tmp_path):
    cluster, client, workers = processes
    markers = tmp_path / "markers"
    markers.mkdir()
    data = [delayed(_load, pure=False)(index, str(markers), True) for index in range(4)]
    estimator = _esn()
    with ThreadPoolExecutor(1) as pool:
        fitting = pool.submit(cluster_fit.fit, estimator, data, client=client, progress=False,
                              no_worker_timeout=2.0)
        _kill_on_marker(cluster, workers, markers, "*-*", 2)
        with pytest.raises(RuntimeError, match="no worker for 2 s"):
            fitting.result(timeout=STARTUP_SECONDS)
    assert not hasattr(estimator, "model_")
