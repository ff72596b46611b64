"""What makes one fitted estimator safe to share between threads.

Calls that only read the fitted model (``predict``, ``predict_proba``, ``score``, ...) run
side by side: the compiled many-series calls step private copies of the reservoirs, and the
single-series ones hold the interpreter lock throughout. Calls that move the model's state
(``fit``, ``partial_fit``, ``predict_online``, ``forecast``) take the estimator's lock
exclusively, so they never interleave with each other or with a reading call.
"""

from __future__ import annotations

import functools
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, TypeVar

Method = TypeVar("Method", bound=Callable[..., Any])

# Guards the lazy creation of each estimator's lock (the constructor only stores parameters,
# as scikit-learn requires, so the lock is made on first use).
_CREATION = threading.Lock()
_ATTRIBUTE = "_call_lock"


class CallLock:
    """Shared for reading calls, exclusive for the calls that move state. Re-entrant on one
    thread (``score`` calls ``predict``; an exclusive holder may read); a waiting exclusive
    call holds new reading calls back, so a stream of reads cannot starve it."""

    def __init__(self) -> None:
        self._condition = threading.Condition()
        self._readers = 0
        self._writer: int | None = None
        self._writers_waiting = 0
        self._local = threading.local()

    def _depth(self) -> int:
        return int(getattr(self._local, "depth", 0))

    @contextmanager
    def shared(self) -> Iterator[None]:
        if self._depth() or self._writer == threading.get_ident():
            self._local.depth = self._depth() + 1
            try:
                yield
            finally:
                self._local.depth -= 1
            return
        with self._condition:
            while self._writer is not None or self._writers_waiting:
                self._condition.wait()
            self._readers += 1
        self._local.depth = 1
        try:
            yield
        finally:
            self._local.depth = 0
            with self._condition:
                self._readers -= 1
                if not self._readers:
                    self._condition.notify_all()

    @contextmanager
    def exclusive(self) -> Iterator[None]:
        me = threading.get_ident()
        if self._writer == me:
            yield
            return
        if self._depth():
            raise RuntimeError("a call that moves the estimator's state was made from inside a "
                               "reading call on the same thread.")
        with self._condition:
            self._writers_waiting += 1
            try:
                while self._writer is not None or self._readers:
                    self._condition.wait()
            finally:
                self._writers_waiting -= 1
            self._writer = me
        try:
            yield
        finally:
            with self._condition:
                self._writer = None
                self._condition.notify_all()


def call_lock(estimator: Any) -> CallLock:
    """The estimator's lock, made on first use (never pickled, copied or cloned)."""
    lock = vars(estimator).get(_ATTRIBUTE)
    if lock is None:
        with _CREATION:
            lock = vars(estimator).setdefault(_ATTRIBUTE, CallLock())
    return lock  # type: ignore[no-any-return]


def without_lock(state: dict[str, Any]) -> dict[str, Any]:
    """An estimator's state for pickling or copying: a lock belongs to one object."""
    state.pop(_ATTRIBUTE, None)
    return state


def reads_state(method: Method) -> Method:
    """The method runs beside other reading calls, never beside a call that moves state."""

    @functools.wraps(method)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        with call_lock(self).shared():
            return method(self, *args, **kwargs)

    return wrapper  # type: ignore[return-value]


def moves_state(method: Method) -> Method:
    """The method runs alone on the estimator."""

    @functools.wraps(method)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        with call_lock(self).exclusive():
            return method(self, *args, **kwargs)

    return wrapper  # type: ignore[return-value]
