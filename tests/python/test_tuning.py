"""Hyperparameter search: the determinism contract across local, LocalCluster and separate
scheduler/worker processes; resuming from SQLite; failed trials; the validation protocol."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("optuna")
pytest.importorskip("distributed")

from ilvar import datasets, metrics
from ilvar.estimators import ESNRegressor
from ilvar.tuning import ClusterLostError, TuningResult, ValidPredictionTime, evaluate, tune
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.model_selection import KFold

from cluster_probe import Probe, calls, wait_for_marker

SERIES = datasets.mackey_glass(420, discard=100)
X, Y = SERIES[:-1], SERIES[1:]
SPACE = {
    "spectral_radius": (0.5, 1.2),
    "sparsity": (0.1, 0.4),
    "leak_rate": (0.1, 1.0),
    "alpha": (1e-9, 1e-2, "log"),
    "input_scaling": [0.5, 1.0],
}
# 16 trials in batches of 4: the last batch is sampled by TPE from the results told before it.
SEARCH = dict(n_trials=16, batch_size=4, cv=3, seed=7, progress=False)


def small_esn(**params):
    fixed = {"n_neurons": 20, "sparsity": 0.2, "washout": 20}
    return ESNRegressor(**(fixed | params))


def signature(result: TuningResult):
    return [(t.number, t.state, t.params, t.score, t.fold_scores) for t in result.trials]


@pytest.fixture(scope="module")
def local_result():
    return tune(small_esn(), SPACE, X, Y, **SEARCH)


def test_local_search_finds_a_tried_best_that_its_refit_reproduces(local_result):
    result = local_result
    assert [t.number for t in result.trials] == list(range(16))
    assert all(t.state == "COMPLETE" and t.worker == "local" and t.duration > 0 for t in result.trials)
    best = min(result.trials, key=lambda t: t.score)
    assert result.best_params == best.params and result.best_score == best.score
    assert result.best_estimator.get_params() | result.best_params == result.best_estimator.get_params()
    assert evaluate(result.best_estimator, X, Y, cv=3) == result.best_score
    assert result.study.best_trial.number == best.number
    # The refit is the best parameters fitted on all rows.
    refit = small_esn(**result.best_params).fit(X, Y)
    assert np.array_equal(result.best_estimator.predict(X), refit.predict(X))


def test_same_seed_and_batch_size_give_identical_trials_on_a_local_cluster(local_result):
    from distributed import Client, LocalCluster

    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, Client(cluster) as client:
        submitted = []
        submit = client.submit

        def recording_submit(func, *args, **kwargs):
            submitted.append((func.__name__, type(args[0]).__name__))
            return submit(func, *args, **kwargs)

        client.submit = recording_submit
        result = tune(small_esn(), SPACE, X, Y, client=client, return_models=True, **SEARCH)
        workers = set(client.scheduler_info()["workers"])
    assert signature(result) == signature(local_result)
    # The data went to the cluster once, as a task that the trials depend on.
    assert submitted == [("_unpacked", "bytes")] + [("_run_trial", "Future")] * 16
    assert {t.worker for t in result.trials} == workers  # spread, not all where the data are
    # Models come back as bytes only when asked for; the best one is the refit, bit for bit.
    best = next(t for t in result.trials if t.number == result.study.best_trial.number)
    assert best.model == result.best_estimator.model_.dumps()
    assert all(t.model is None for t in local_result.trials)


class CliCluster:
    """`dask scheduler` and `dask worker` processes on 127.0.0.1, each in a session (process
    group) of its own, so that a test can kill a worker with or without its nanny."""

    def __init__(self, folder: Path):
        dask_cli = Path(sys.executable).with_name("dask")
        self.command = str(dask_cli) if dask_cli.exists() else shutil.which("dask")
        self.folder = folder
        self.processes: list[subprocess.Popen] = []
        # The workers import the probe scoring by name, as they would an installed one.
        self.env = dict(os.environ, CLUSTER_PROBE_ROLE="worker",
                        PYTHONPATH=os.pathsep.join([str(Path(__file__).parent),
                                                    os.environ.get("PYTHONPATH", "")]))

    def _start(self, *args, env=None):
        process = subprocess.Popen([self.command, *args], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True, env=env)
        self.processes.append(process)
        return process

    def start_scheduler(self):
        scheduler_file = self.folder / "scheduler.json"
        self.scheduler = self._start("scheduler", "--host", "127.0.0.1", "--port", "0",
                                     "--no-dashboard", "--scheduler-file", str(scheduler_file))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() or not scheduler_file.read_text().strip():
            assert time.monotonic() < deadline, "dask scheduler did not start"
            assert self.scheduler.poll() is None, "dask scheduler exited"
            time.sleep(0.1)
        self.address = json.loads(scheduler_file.read_text())["address"]

    def start_worker(self):
        self._start("worker", self.address, "--nthreads", "1", "--host", "127.0.0.1",
                    "--no-dashboard", env=self.env)

    def stop(self):
        # Workers first, so that they do not wait for a scheduler that is gone; a group
        # also holds the nanny's worker process.
        for process in reversed(self.processes):
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(process.pid, sig)
                    process.wait(timeout=15)
                    break
                except ProcessLookupError:
                    break
                except subprocess.TimeoutExpired:
                    continue


@pytest.fixture
def cli_cluster(tmp_path):
    cluster = CliCluster(tmp_path)
    try:
        cluster.start_scheduler()
        yield cluster
    finally:
        cluster.stop()


def test_same_seed_and_batch_size_give_identical_trials_on_a_separate_scheduler_and_worker(
    local_result, cli_cluster
):
    from distributed import Client

    cli_cluster.start_worker()
    with Client(cli_cluster.address, timeout=30) as client:
        client.wait_for_workers(1, timeout=60)
        result = tune(small_esn(), SPACE, X, Y, client=client, **SEARCH)
    assert signature(result) == signature(local_result)
    assert all(t.worker.startswith("tcp://127.0.0.1:") for t in result.trials)


@pytest.fixture(scope="module")
def probed_local_result(tmp_path_factory):
    folder = tmp_path_factory.mktemp("probe-local")
    return tune(small_esn(), SPACE, X, Y, scoring=Probe(str(folder)), direction="minimize",
                **SEARCH)


def on_event(folder: Path, marker: str, action):
    """Runs `action(pid)` in a thread once a process marks `marker`, then lets the held
    processes go; returns the thread (joined by the test) and where its error goes."""
    errors = []

    def watch():
        try:
            action(wait_for_marker(folder, marker))
        except BaseException as error:  # reported by the test
            errors.append(error)
        finally:
            (folder / "go").touch()

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread, errors


@pytest.mark.parametrize(
    "n_workers, hold, kill",
    [
        # The worker receiving the search's data dies, nanny and all: the other one goes on.
        (2, "arrival", lambda pid: os.killpg(os.getpgid(pid), signal.SIGKILL)),
        # The only worker, which holds the data, dies while a trial runs; its nanny restarts it.
        (1, "call", lambda pid: os.kill(pid, signal.SIGKILL)),
    ],
    ids=["worker-killed-while-data-arrive", "worker-restarted-by-nanny-during-a-trial"],
)
def test_a_search_survives_losing_a_worker(
    probed_local_result, cli_cluster, tmp_path, n_workers, hold, kill
):
    from distributed import Client

    for _ in range(n_workers):
        cli_cluster.start_worker()
    with Client(cli_cluster.address, timeout=30) as client:
        client.wait_for_workers(n_workers, timeout=60)
        killer, errors = on_event(tmp_path, "arriving" if hold == "arrival" else "running", kill)
        result = tune(small_esn(), SPACE, X, Y, client=client, direction="minimize",
                      scoring=Probe(str(tmp_path), hold=hold), **SEARCH)
        killer.join(timeout=60)
    assert not errors and not killer.is_alive()
    # Every trial ran to its end, with the scores of a search in one process.
    assert signature(result) == signature(probed_local_result)


@pytest.mark.parametrize(
    "lose, why",
    [("scheduler", "the client had no scheduler connection for 2 s"),
     ("worker", "the scheduler had no worker for 2 s")],
    ids=["scheduler-killed", "only-worker-killed"],
)
def test_a_lost_cluster_stops_the_search_and_a_resume_runs_its_lost_trials_once(
    cli_cluster, tmp_path, lose, why
):
    import dask
    import optuna
    from distributed import Client

    storage = f"sqlite:///{tmp_path / 'search.db'}"
    common = dict(cv=2, direction="minimize", storage=storage, study_name="lost", batch_size=4,
                  n_trials=6, seed=1, progress=False)
    cli_cluster.start_worker()
    cluster_folder = tmp_path / "cluster"
    cluster_folder.mkdir()
    with dask.config.set({"ilvar.cluster-timeout": 2}), \
            Client(cli_cluster.address, timeout=5) as client:
        client.wait_for_workers(1, timeout=60)
        # The scheduler, or the only worker with its nanny, dies while a trial runs.
        kill = {"scheduler": lambda _: os.killpg(cli_cluster.scheduler.pid, signal.SIGKILL),
                "worker": lambda pid: os.killpg(os.getpgid(pid), signal.SIGKILL)}[lose]
        killer, errors = on_event(cluster_folder, "running", kill)
        with pytest.raises(ClusterLostError) as caught:
            tune(small_esn(), SPACE, X, Y, client=client,
                 scoring=Probe(str(cluster_folder), hold="call"), **common)
        killer.join(timeout=60)
    assert not errors
    assert str(caught.value).startswith(
        f"The Dask cluster lost trials 0, 1, 2, 3: {why}"
    )
    assert str(caught.value).endswith(
        "The trials that finished are recorded; the lost ones are left unfinished, and tune "
        "with the same storage and study_name runs them again."
    )
    lost = optuna.load_study(study_name="lost", storage=storage).trials
    # Told apart from failures of their parameters: unfinished, not failed.
    assert [t.state.name for t in lost] == ["RUNNING"] * 4

    resume_folder = tmp_path / "resume"
    resume_folder.mkdir()
    result = tune(small_esn(), SPACE, X, Y, scoring=Probe(str(resume_folder)), **common)
    assert [t.state for t in result.trials] == ["COMPLETE"] * 6
    assert [t.params for t in result.trials[:4]] == [t.params for t in lost]
    # Each lost trial ran once more (2 folds), and so did each of the 2 new ones.
    ran = [json.dumps(call["params"], sort_keys=True) for call in calls(resume_folder)]
    assert len(ran) == 6 * 2
    for trial in result.trials:
        key = {k: v for k, v in trial.params.items() if k in ("leak_rate", "alpha")}
        assert ran.count(json.dumps(key, sort_keys=True)) == 2


class Interrupt(BaseException):
    """Stands for Ctrl-C or a killed driver: not an error of one trial."""


def test_a_sqlite_search_resumes_without_repeating_finished_trials(tmp_path):
    storage = f"sqlite:///{tmp_path / 'search.db'}"
    calls = []

    def scorer(estimator, X_val, y_val):
        calls.append(1)
        if interrupt_at_call is not None and len(calls) == interrupt_at_call:
            raise Interrupt  # the driver dies while a batch runs
        return metrics.nrmse(y_val, estimator.predict(X_val))

    def stop_after_trial_3(study, trial):
        if trial.number == 3:
            raise Interrupt

    common = dict(cv=2, scoring=scorer, direction="minimize", storage=storage,
                  study_name="resume", batch_size=2, progress=False, n_trials=7)
    # First run: stopped by a callback after trial 3, i.e. after the second batch is told.
    interrupt_at_call = None
    with pytest.raises(Interrupt):
        tune(small_esn(), SPACE, X, Y, callbacks=[stop_after_trial_3], **common)
    # Second run: dies while the third batch (trials 4 and 5) runs.
    calls.clear()
    interrupt_at_call = 3  # trial 4 scored both folds, trial 5 its first
    with pytest.raises(Interrupt):
        tune(small_esn(), SPACE, X, Y, **common)

    import optuna

    before = {t.number: t for t in optuna.load_study(study_name="resume", storage=storage).trials}
    assert [before[n].state.name for n in sorted(before)] == ["COMPLETE"] * 4 + ["RUNNING"] * 2

    calls.clear()
    interrupt_at_call = None
    result = tune(small_esn(), SPACE, X, Y, **common)
    assert [t.number for t in result.trials] == list(range(7))
    assert all(t.state == "COMPLETE" for t in result.trials)
    # Only the two interrupted trials and the missing one ran: 3 trials x 2 folds.
    assert len(calls) == 3 * 2
    for number in range(6):  # earlier trials kept, the interrupted ones run as asked
        assert result.trials[number].params == before[number].params
    for number in range(4):
        assert result.trials[number].score == before[number].value
        assert result.trials[number].duration == before[number].user_attrs["duration"]


def test_a_failing_trial_is_recorded_and_the_search_goes_on(capfd):
    space = {"leak_rate": [0.5, 1.5], "alpha": (1e-8, 1e-3, "log")}  # 1.5 is out of (0, 1]
    result = tune(small_esn(), space, X, Y, n_trials=8, batch_size=4, cv=2, seed=3, progress=False)
    failed = [t for t in result.trials if t.state == "FAIL"]
    complete = [t for t in result.trials if t.state == "COMPLETE"]
    assert failed and complete and len(result.trials) == 8
    for trial in failed:
        assert trial.params["leak_rate"] == 1.5 and trial.score is None
        assert trial.error.startswith("ValueError: ") and "leak_rate" in trial.error
        assert result.study.trials[trial.number].user_attrs["error"] == trial.error
    assert result.best_params in [t.params for t in complete]
    assert result.best_params["leak_rate"] == 0.5
    assert evaluate(result.best_estimator, X, Y, cv=2) == result.best_score
    assert capfd.readouterr() == ("", "")  # progress=False prints nothing


def test_all_trials_failing_is_an_error():
    with pytest.raises(RuntimeError, match="All 2 trials of the search failed; the first error was: ValueError"):
        tune(small_esn(), {"leak_rate": [1.5, 2.0]}, X, Y, n_trials=2, cv=2, progress=False)


def test_progress_bar_and_plot(tmp_path, capfd):
    result = tune(small_esn(), SPACE, X, Y, n_trials=4, batch_size=2, cv=2, progress=True)
    err = capfd.readouterr().err
    assert "4/4" in err and "best=" in err
    path = tmp_path / "search.png"
    result.plot(path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


class Oracle(RegressorMixin, BaseEstimator):
    """Knows the series and predicts it exactly, but like a reservoir model it needs
    `washout` rows after a reset (or a jump in the input) before its outputs are right."""

    def __init__(self, series=None, washout=0):
        self.series = series
        self.washout = washout

    def _next(self, row):
        return self.series[int(np.flatnonzero((self.series == row).all(axis=1))[0]) + 1]

    def _consume(self, rows, reset):
        if len(rows) == 0:
            return
        if reset or not np.array_equal(rows[0], self._next(self.last_)):
            self.warm_ = 0
        self.warm_ += len(rows)
        self.last_ = rows[-1]

    def fit(self, X, y):
        for series in X if isinstance(X, list) else [X]:
            self._consume(series, reset=True)
        return self

    def predict(self, X):
        self._consume(X, reset=True)
        out = np.array([self._next(row) for row in X])
        out[: self.washout] = 1e3
        return out

    def forecast(self, n_steps, prime=None):
        if prime is not None:  # as the estimators do: the prime runs from a reset
            self._consume(prime, reset=True)
        if self.warm_ <= self.washout:
            return np.full((n_steps, self.series.shape[1]), 1e3)
        rows = [self._next(self.last_)]
        while len(rows) < n_steps:
            rows.append(self._next(rows[-1]))
        self.last_ = rows[-1]
        return np.array(rows)


LORENZ = datasets.lorenz63(400)


@pytest.mark.parametrize(
    "cv, many",
    [(3, False), (KFold(3), False), (3, True)],
    ids=["expanding", "kfold-gaps", "many-series"],
)
def test_validation_warms_up_and_aligns_forecasts(cv, many):
    oracle = Oracle(series=LORENZ, washout=15)
    x, y = LORENZ[:-1], LORENZ[1:]
    if many:
        x, y = [x[k : k + 99] for k in range(0, 396, 99)], [y[k : k + 99] for k in range(0, 396, 99)]
    assert evaluate(oracle, x, y, cv=cv, scoring="nrmse") == 0.0
    assert evaluate(oracle, x, y, cv=cv, scoring="r2") == 1.0
    # A perfect forecast stays valid over the whole horizon.
    assert evaluate(oracle, x, y, cv=cv, scoring=ValidPredictionTime(horizon=40, dt=0.5)) == 20.0


def test_valid_prediction_time_search_maximises():
    result = tune(
        ESNRegressor(n_neurons=30, sparsity=0.2, washout=20),
        {"leak_rate": (0.2, 1.0), "alpha": (1e-8, 1e-3, "log")},
        LORENZ[:-1], LORENZ[1:], n_trials=4, cv=2, progress=False,
        scoring=ValidPredictionTime(horizon=60, dt=0.025, lyapunov_time=1.104),
    )
    assert result.direction == "maximize"
    assert result.best_score == max(t.score for t in result.trials)
    assert all(0.0 <= t.score <= 60 * 0.025 / 1.104 for t in result.trials)


def test_trials_run_on_one_openmp_and_blas_thread():
    """threadpoolctl's limit reaches the libgomp that the extension loaded (and BLAS): a
    trial sees one thread although OMP_NUM_THREADS asks for two."""
    code = """
import ctypes, json, sys
import ilvar
from ilvar.estimators import ESNRegressor
engines = [m for m in ("optuna", "dask", "distributed", "tqdm") if m in sys.modules]
from ilvar.tuning import tune
from threadpoolctl import threadpool_info
import numpy as np
gomp = ctypes.CDLL("libgomp.so.1")  # the runtime that the extension loaded
seen = []
def scorer(estimator, X_val, y_val):
    seen.append([gomp.omp_get_max_threads()] + [p["num_threads"] for p in threadpool_info()])
    return 0.0
x = np.sin(np.linspace(0, 20, 200))[:, None]
tune(ESNRegressor(n_neurons=10, washout=5), {"alpha": (1e-6, 1e-2)}, x[:-1], x[1:], n_trials=2,
     cv=2, scoring=scorer, direction="minimize", progress=False)
print(json.dumps({"outside": gomp.omp_get_max_threads(), "inside": seen, "engines": engines,
                  "apis": sorted(p["user_api"] for p in threadpool_info())}))
"""

    def run(threads):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, timeout=120, check=True)
        return json.loads(out.stdout)

    limited = run("2")
    assert limited["outside"] == 2 and "openmp" in limited["apis"]
    assert len(limited["inside"]) == 4 and all(n == 1 for counts in limited["inside"] for n in counts)
    # `import ilvar` (estimators included) imports no search engine.
    assert limited["engines"] == []


@pytest.mark.parametrize(
    "space, kwargs, error, message",
    [
        ({"n_units": (1, 2)}, {}, ValueError, "space names parameters that ESNRegressor does not have: n_units."),
        ({"alpha": (0.0, 1.0, "log")}, {}, ValueError, "space['alpha']: a log range needs a positive low bound, got 0.0."),
        ({"alpha": (1.0, 0.1)}, {}, ValueError, "space['alpha']: low 1.0 is above high 0.1."),
        ({"alpha": (0.1, 1.0, "linear")}, {}, ValueError, "space['alpha']: the third entry must be 'log', got 'linear'."),
        ({"alpha": []}, {}, ValueError, "space['alpha']: the list of choices is empty."),
        ({"alpha": "big"}, {}, TypeError, "space['alpha'] must be (low, high), (low, high, 'log'), a range or a list of choices, got 'big'."),
        ({"alpha": [1e-6]}, {"cv": 1}, ValueError, "cv must be at least 2 folds, got 1."),
        ({"alpha": [1e-6]}, {"scoring": lambda e, x, y: 0.0}, ValueError,
         "A callable scoring needs a stated direction: pass direction='minimize' or direction='maximize'."),
        ({"alpha": [1e-6]}, {"scoring": "r2", "direction": "minimize"}, ValueError,
         "scoring 'r2' is to maximize, but direction='minimize' was given."),
        ({"alpha": [1e-6]}, {"scoring": "mse"}, ValueError,
         "scoring must be 'nrmse', 'r2', 'valid_prediction_time', a ValidPredictionTime or a callable, got 'mse'."),
        ({"alpha": [1e-6]}, {"batch_size": 0}, ValueError, "batch_size must be an integer of at least 1, got 0."),
    ],
)
def test_invalid_arguments_fail_before_any_trial(space, kwargs, error, message):
    with pytest.raises(error) as caught:
        tune(small_esn(), space, X, Y, progress=False, **kwargs)
    assert str(caught.value) == message


def test_int_ranges_and_choices_keep_their_types():
    space = {"n_neurons": (5, 12), "washout": range(10, 31, 10), "alpha": [1e-6, 1e-4]}
    result = tune(small_esn(), space, X, Y, n_trials=5, cv=2, progress=False, refit=False)
    for trial in result.trials:
        assert type(trial.params["n_neurons"]) is int and 5 <= trial.params["n_neurons"] <= 12
        assert trial.params["washout"] in (10, 20, 30) and trial.params["alpha"] in (1e-6, 1e-4)
    assert result.best_estimator is None


def test_a_refused_resume_changes_nothing_and_no_trial_runs_without_its_parameters(tmp_path):
    import optuna

    storage = f"sqlite:///{tmp_path / 'search.db'}"
    space = {"leak_rate": (0.2, 1.0), "alpha": (1e-8, 1e-3, "log")}
    common = dict(cv=2, storage=storage, study_name="space", batch_size=2, progress=False)
    tune(small_esn(), space, X, Y, n_trials=2, **common)

    def stored():
        return [(t.number, t.state.name, t.params) for t in
                optuna.load_study(study_name="space", storage=storage).trials]

    before = stored()
    for name, bounds, requested, stored_as in [
        ("leak_rate", [0.5, 1.0], "CategoricalDistribution(choices=(0.5, 1.0))",
         "FloatDistribution(high=1.0, log=False, low=0.2, step=None)"),
        ("alpha", (1e-8, 1e-3), "FloatDistribution(high=0.001, log=False, low=1e-08, step=None)",
         "FloatDistribution(high=0.001, log=True, low=1e-08, step=None)"),
    ]:
        with pytest.raises(ValueError) as caught:
            tune(small_esn(), space | {name: bounds}, X, Y, n_trials=4, **common)
        assert str(caught.value) == (
            f"space[{name!r}] is {requested}, but the stored study "
            f"'space' sampled it from {stored_as}; resume with the same kind of range (with a "
            "log scale or not, or the same choices), or start another study_name."
        )
        assert stored() == before

    # An ask that failed part-way (as Optuna leaves one) holds no parameters: told failed,
    # never scored on the estimator's defaults.
    study = optuna.load_study(study_name="space", storage=storage)
    study.ask()
    result = tune(small_esn(), space, X, Y, n_trials=4, **common)
    assert [(t.state, sorted(t.params)) for t in result.trials] == [
        ("COMPLETE", ["alpha", "leak_rate"])] * 2 + [("FAIL", [])] + [
        ("COMPLETE", ["alpha", "leak_rate"])]
    assert result.trials[2].error == (
        "Not run: its parameters [] are not those of the space ['alpha', 'leak_rate'] "
        "(an ask that did not complete)."
    )
    assert sorted(result.best_params) == ["alpha", "leak_rate"]


RIVAL = """
import sys
from ilvar import datasets
from ilvar.estimators import ESNRegressor
from ilvar.tuning import tune
from cluster_probe import Probe
series = datasets.mackey_glass(420, discard=100)
tune(ESNRegressor(n_neurons=20, sparsity=0.2, washout=20), {"alpha": (1e-8, 1e-3, "log")},
     series[:-1], series[1:], n_trials=4, batch_size=2, cv=2, progress=False,
     scoring=Probe(sys.argv[2], hold="call"), direction="minimize", storage=sys.argv[1],
     study_name="shared")
"""


def test_a_second_tune_on_a_study_is_refused_until_the_first_ends(tmp_path):
    import optuna
    from ilvar.tuning import release_lease

    storage = f"sqlite:///{tmp_path / 'search.db'}"
    common = dict(n_trials=4, batch_size=2, cv=2, progress=False, storage=storage,
                  study_name="shared")
    space = {"alpha": (1e-8, 1e-3, "log")}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent),
                                                       os.environ.get("PYTHONPATH", "")]))
    rival = subprocess.Popen([sys.executable, "-c", RIVAL, storage, str(tmp_path)], env=env,
                             start_new_session=True)
    try:
        assert wait_for_marker(tmp_path, "running") == rival.pid  # its first trial runs
        holder = optuna.load_study(study_name="shared:ilvar-lease", storage=storage).user_attrs
        with pytest.raises(RuntimeError) as caught:
            tune(small_esn(), space, X, Y, **common)
        assert str(caught.value) == (
            f"The study 'shared' is being run by another tune (process {rival.pid} on "
            f"{socket.gethostname()}, since {holder['holder']['since']}); a study takes one tune "
            "at a time. Wait for it to end; if that process is gone (killed on another "
            "machine), free the study with ilvar.tuning.release_lease(storage, 'shared')."
        )
        trials = optuna.load_study(study_name="shared", storage=storage).trials
        assert [t.state.name for t in trials] == ["RUNNING"] * 2  # the rival's, untouched
    finally:
        os.killpg(rival.pid, signal.SIGKILL)
        rival.wait(timeout=30)

    # Killed on this machine: its lease is taken over, its unfinished trials run.
    result = tune(small_esn(), space, X, Y, **common)
    assert [t.state for t in result.trials] == ["COMPLETE"] * 4
    assert [t.params for t in result.trials[:2]] == [t.params for t in trials]
    assert release_lease(storage, "shared") is False  # released at the end

    # A lease from another machine is not judged from here: freed by hand.
    lease = optuna.create_study(storage=storage, study_name="shared:ilvar-lease")
    lease.set_user_attr("holder", {"host": "elsewhere", "pid": 1, "since": "then"})
    with pytest.raises(RuntimeError, match=r"another tune \(process 1 on elsewhere, since then\)"):
        tune(small_esn(), space, X, Y, **common | {"n_trials": 5})
    assert release_lease(storage, "shared") is True
    assert len(tune(small_esn(), space, X, Y, **common | {"n_trials": 5}).trials) == 5
