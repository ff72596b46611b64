"""A stored study across runs: the checks before a resume, and the lease of its one driver."""

from __future__ import annotations

import datetime
import os
import socket
import uuid
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # pragma: no cover - imported for annotations only
    import optuna

# The lease of study S is a study of this name in the same storage: creating a study of a
# name that exists fails atomically in every Optuna storage, which makes it a lock.
_LEASE_SUFFIX = ":ilvar-lease"
# Tokens of the leases that this process holds now: one of this process's own that is not
# among them was left by a run that ended without releasing it.
_HELD: set[str] = set()


def _check_space(study: optuna.Study, distributions: Mapping[str, Any]) -> None:
    """Refuse a space that the stored study cannot take, before anything is asked.

    Optuna would find out only while sampling, after creating the trial, and leave it
    unfinished without parameters.
    """
    from optuna.distributions import check_distribution_compatibility

    for trial in study.get_trials(deepcopy=False):
        for name, stored in trial.distributions.items():
            requested = distributions.get(name)
            if requested is None:
                continue
            try:
                check_distribution_compatibility(stored, requested)
            except ValueError:
                raise ValueError(
                    f"space[{name!r}] is {requested}, but the stored study "
                    f"{study.study_name!r} sampled it from {stored}; resume with the same "
                    "kind of range (with a log scale or not, or the same choices), or "
                    "start another study_name."
                ) from None


def _unfinished(
    study: optuna.Study,
    existing: list[Any],
    distributions: Mapping[str, Any],
    names_of: Callable[[Mapping[str, Any]], set[str]] | None = None,
) -> list[tuple[int, dict[str, Any], int]]:
    """The trials that an interrupted run left unfinished, to run again as asked.

    One that does not hold a value for each parameter of the space, and no others (an ask
    that failed part-way), is told failed instead: run, it would be scored on parameters it
    was not asked with. ``names_of(params)`` gives the parameters a trial must hold where
    they depend on its values (a search over families: its family's).
    """
    from optuna.trial import TrialState

    rerun = []
    for trial in existing:
        if trial.state != TrialState.RUNNING:
            continue
        expected = set(distributions) if names_of is None else names_of(trial.params)
        if set(trial.params) == expected:
            # (`_trial_id` is the storage's key of a trial; Optuna offers no public accessor.)
            rerun.append((trial.number, dict(trial.params), trial._trial_id))
            continue
        study._storage.set_trial_user_attr(
            trial._trial_id,
            "error",
            f"Not run: its parameters {sorted(trial.params)} are not those of the space "
            f"{sorted(expected)} (an ask that did not complete).",
        )
        study.tell(trial.number, state=TrialState.FAIL)
    return rerun


# --------------------------------------------------------------------------- the lease


def _boot_id() -> str:
    try:
        with open("/proc/sys/kernel/random/boot_id") as file:
            return file.read().strip()
    except OSError:
        return ""


def _process_start(pid: int) -> str:
    """When process ``pid`` started (clock ticks since boot), or "" where unknown."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            # The command name (field 2) may hold spaces; it ends at the last ')'.
            return file.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return ""


def _holder() -> dict[str, Any]:
    pid = os.getpid()
    return {
        "host": socket.gethostname(),
        "boot": _boot_id(),
        "pid": pid,
        "start": _process_start(pid),
        "token": uuid.uuid4().hex,
        "since": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
    }


def _is_gone(holder: Mapping[str, Any]) -> bool:
    """Whether the process that took a lease has ended (known only on its own machine)."""
    if holder.get("host") != socket.gethostname():
        return False
    if holder.get("boot") and holder.get("boot") != _boot_id():
        return True  # the machine was restarted since
    pid = holder.get("pid")
    if not isinstance(pid, int):
        return False
    if pid == os.getpid():
        return holder.get("token") not in _HELD
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:  # alive, under another user
        return False
    start = _process_start(pid)
    return bool(start and holder.get("start") and start != holder.get("start"))  # pid reused


class _Lease:
    """One ``tune`` at a time drives a stored study; a second one is refused up front."""

    def __init__(self, storage: Any, lease_id: int, token: str) -> None:
        self.storage = storage
        self.lease_id = lease_id
        self.token = token
        _HELD.add(token)

    @classmethod
    def acquire(cls, study: optuna.Study) -> _Lease | None:
        from optuna.exceptions import DuplicatedStudyError
        from optuna.storages import InMemoryStorage
        from optuna.study import StudyDirection

        storage = study._storage
        if isinstance(storage, InMemoryStorage):
            return None  # no other process can reach it
        name = study.study_name + _LEASE_SUFFIX
        for _ in range(2):
            try:
                lease_id = storage.create_new_study([StudyDirection.MINIMIZE], name)
            except DuplicatedStudyError:
                holder = _read_holder(storage, name)
                if holder is not None and _is_gone(holder):
                    _delete(storage, name)  # left by a run that was killed
                    continue
                raise RuntimeError(_busy_message(study.study_name, holder)) from None
            holder = _holder()
            lease = cls(storage, lease_id, holder["token"])
            storage.set_study_user_attr(lease_id, "holder", holder)
            return lease
        raise RuntimeError(_busy_message(study.study_name, _read_holder(storage, name)))

    def release(self) -> None:
        from optuna.exceptions import OptunaError

        _HELD.discard(self.token)
        try:
            self.storage.delete_study(self.lease_id)
        except (KeyError, OptunaError):
            pass  # taken over meanwhile with release_lease


def _read_holder(storage: Any, name: str) -> dict[str, Any] | None:
    try:
        holder = storage.get_study_user_attrs(storage.get_study_id_from_name(name)).get("holder")
    except KeyError:  # released meanwhile
        return None
    return holder if isinstance(holder, dict) else None


def _delete(storage: Any, name: str) -> bool:
    try:
        storage.delete_study(storage.get_study_id_from_name(name))
    except KeyError:
        return False
    return True


def _busy_message(study_name: str, holder: Mapping[str, Any] | None) -> str:
    who = (
        f"process {holder.get('pid')} on {holder.get('host')}, since {holder.get('since')}"
        if holder
        else "a process that is just starting"
    )
    return (
        f"The study {study_name!r} is being run by another tune ({who}); a study takes one "
        "tune at a time. Wait for it to end; if that process is gone (killed on another "
        f"machine), free the study with ilvar.tuning.release_lease(storage, {study_name!r})."
    )


def release_lease(storage: str | Any, study_name: str) -> bool:
    """Free a stored study whose ``tune`` was killed on another machine.

    ``tune`` holds a lease on its study while it runs and refuses to start on a study
    whose lease another process holds. A lease left by a killed run is taken over by
    itself when that run was on this machine; one left on another machine is freed here.
    Call this only when no ``tune`` runs on the study. Returns whether there was a lease.
    """
    from ._common import _require

    optuna_ = _require("optuna")
    return _delete(optuna_.storages.get_storage(storage), study_name + _LEASE_SUFFIX)
