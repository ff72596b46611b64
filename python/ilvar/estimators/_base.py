"""What every estimator shares: building the model, validating series, pickling."""

from __future__ import annotations

import functools
import os
from collections.abc import Callable
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_array, validate_data

from .. import _ext
from .._ilvar import LmsReadout, Model, RandomSparseReservoir, Readout, RidgeReadout, RlsReadout
from ._data import Form, _check_length, _check_series_count, _checked, _series_label, _split_series
from ._locking import call_lock, without_lock
from ._params import (
    _RIDGE_SOLVERS,
    _RLS_SOLVERS,
    _SEED_RANGE,
    _float_param,
    _int_param,
    _option_param,
)

Method = TypeVar("Method", bound=Callable[..., Any])
EstimatorT = TypeVar("EstimatorT", bound="_ReservoirEstimator")


def _numeric_array(X: Any) -> NDArray[np.float64] | None:
    """A 3-D array of real numbers, all finite, with steps and features, as one contiguous
    float64 array (the series each check_array would pass, with the same values); None for
    anything else."""
    if type(X) is not np.ndarray or X.ndim != 3 or X.dtype.kind not in "biuf":
        return None
    if X.shape[1] == 0 or X.shape[2] == 0:
        return None
    whole = np.ascontiguousarray(X, dtype=np.float64)
    return whole if np.isfinite(whole).all() else None


class _ReservoirEstimator(BaseEstimator):
    """Shared machinery: building the model, validating series, pickling."""

    # The reservoirs a model is built from (one list per fit); defined by each estimator.
    def _reservoirs(self) -> list[Any]:
        raise NotImplementedError

    def _washout_rows(self) -> int:
        return _int_param(self.washout, "washout", 0)

    # The settings that shape features and predictions, checked, as fit records them (under
    # a trailing underscore): later calls use these, never the parameters, which set_params
    # may have changed since.
    def _fitted_settings(self) -> dict[str, Any]:
        return {"washout_": self._washout_rows()}

    # The ridge penalty a model is built with (the regressors resolve alpha="auto").
    def _penalty(self) -> float:
        return _float_param(self.alpha, "alpha")

    def _readout(self) -> Readout:
        readout = _option_param(self.readout, "readout", ("ridge", "rls", "lms"))
        fit_intercept = self.fit_intercept
        if not isinstance(fit_intercept, (bool, np.bool_)):
            raise ValueError(f"fit_intercept must be True or False, got {fit_intercept!r}.")
        solver = self.solver
        if readout == "ridge":
            solver = _option_param(solver, "solver", tuple(_RIDGE_SOLVERS))
            return RidgeReadout(self._penalty(), bool(fit_intercept),
                                _RIDGE_SOLVERS[solver], _float_param(self.tolerance, "tolerance"))
        if readout == "rls":
            if solver not in _RLS_SOLVERS:
                raise ValueError(f"solver {solver!r} does not apply to readout='rls': choose "
                                 "'auto', 'rank1_update' or 'rank_k_update'.")
            return RlsReadout(_float_param(self.forgetting, "forgetting"),
                              _float_param(self.delta, "delta"), bool(fit_intercept),
                              _RLS_SOLVERS[solver])
        if solver != "auto":
            raise ValueError(f"solver {solver!r} does not apply to readout='lms': it has only "
                             "'auto'.")
        return LmsReadout(_float_param(self.learning_rate, "learning_rate"), bool(fit_intercept))

    def _choose_ridge_solver(self, model: Model, n_inputs: int, rows: int) -> None:
        """solver="auto" of a ridge readout, once the rows are known: the dual form while
        there are more state features than rows (the minimum-norm fit, its states smaller
        than the Gram matrix), else Cholesky on the Gram matrix summed as the states are
        made. Memory then never grows with the rows past the Gram matrix's size (the
        readout's own AUTO keeps every state row at 4000 features and more)."""
        readout = model.getReadout()
        if not isinstance(readout, RidgeReadout) or readout.getSolver() != RidgeReadout.AUTO:
            return
        widths = [model.getReservoir(i).getOutputDim(n_inputs)
                  for i in range(model.getNumReservoirs())]
        features = widths[-1] if model.getConnectionType() == "serial" else sum(widths)
        solver = (RidgeReadout.DUAL_CHOLESKY if features > max(rows, 100)
                  else RidgeReadout.CHOLESKY)
        model.setReadout(RidgeReadout(readout.getAlpha(), readout.getIncludeBias(), solver,
                                      readout.getTolerance()))

    def _new_model(self) -> Model:
        reservoirs = self._reservoirs()
        readout = self._readout()
        model = Model()
        connection = "serial" if len(reservoirs) == 1 else "parallel"
        for reservoir in reservoirs:
            model.addReservoir(reservoir, connection)
        model.setReadout(readout)
        return model

    def _check_inputs(self, X: Any, *, reset: bool, washout: int | None = None
                      ) -> tuple[list[NDArray[np.float64]], Form]:
        """Validated float64 series of X and their form; sets or checks n_features_in_."""
        pieces, form = _split_series(X, "X")
        whole = _numeric_array(X) if form == "array" else None
        if whole is not None:
            # One check of the whole array, where scikit-learn's per-series check would
            # cost more than running the series (its messages come from the loop below
            # when this check fails).
            if washout is not None:
                _check_length(whole.shape[1], washout, _series_label("X", 0, form))
            validate_data(self, pieces[0], reset=reset, skip_check_array=True)
            return list(whole), form
        series = []
        for index, piece in enumerate(pieces):
            label = _series_label("X", index, form)
            array = _checked(lambda: check_array(piece, dtype=np.float64, input_name="X",
                                                 estimator=self), label, form)
            if washout is not None:
                _check_length(array.shape[0], washout, label)
            series.append(array)
        first = series[0].shape[1]
        for index, array in enumerate(series):
            if array.shape[1] != first:
                raise ValueError(f"series {index} of X has {array.shape[1]} features, but "
                                 f"series 0 has {first}.")
        # scikit-learn's own bookkeeping of n_features_in_ and feature_names_in_ (with its
        # message for a wrong feature count), on the first series as it was given.
        validate_data(self, pieces[0], reset=reset, skip_check_array=True)
        return series, form

    def _check_targets(self, y: Any, series: list[NDArray[np.float64]], form: Form
                       ) -> tuple[list[NDArray[np.float64]], int, bool]:
        """Validated 2-D float64 targets per series, their output count and whether they
        came without an output axis (one output, predictions then come back the same)."""
        if y is None:
            raise ValueError(f"{type(self).__name__} requires y to be passed, but the target y "
                             "is None.")
        if form == "single":
            pieces = [y]
        elif isinstance(y, (list, tuple)):
            pieces = list(y)
        else:
            array = np.asarray(y) if not hasattr(y, "ndim") else y
            if getattr(array, "ndim", 0) not in (2, 3):
                raise ValueError("y must hold one target series per series of X: a list, or an "
                                 "array whose first axis is the series.")
            pieces = list(array)
        _check_series_count(len(series), len(pieces))
        targets = []
        for index, (inputs, piece) in enumerate(zip(series, pieces)):
            label = _series_label("y", index, form)
            target = _checked(lambda: check_array(piece, dtype=np.float64, ensure_2d=False,
                                                  input_name="y", estimator=self), label, form)
            if target.ndim not in (1, 2):
                raise ValueError(f"{label} must be 1-D (one output) or 2-D (time steps x "
                                 f"outputs), got {target.ndim} dimensions.")
            if target.shape[0] != inputs.shape[0]:
                if form == "single":
                    raise ValueError("Found input variables with inconsistent numbers of "
                                     f"samples: [{inputs.shape[0]}, {target.shape[0]}]")
                raise ValueError(f"{label} has {target.shape[0]} time steps, but series "
                                 f"{index} of X has {inputs.shape[0]}.")
            if target.ndim == 2 and target.shape[1] == 0:
                raise ValueError(f"{label} has no output column.")
            targets.append(target)
        if len({target.ndim for target in targets}) > 1:
            raise ValueError("y mixes 1-D and 2-D target series: give every series the same "
                             "number of dimensions.")
        flat = targets[0].ndim == 1
        targets = [target[:, None] if flat else target for target in targets]
        outputs = {target.shape[1] for target in targets}
        if len(outputs) > 1:
            raise ValueError(f"y series have different numbers of outputs: {sorted(outputs)}.")
        return targets, outputs.pop(), flat

    # Pickling and copy.deepcopy: the bound Model does not pickle; its bytes in the model file
    # format do, and hold the complete learned and running state (weights, reservoir states,
    # RLS P). The estimator's lock stays with the object (a copy makes its own).
    def __getstate__(self) -> dict[str, Any]:
        state = without_lock(dict(super().__getstate__()))
        if isinstance(state.get("model_"), Model):
            state["model_"] = self._model_bytes(state["model_"])
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = without_lock(dict(state))
        if isinstance(state.get("model_"), (bytes, tuple)):
            state["model_"] = self._model_from_bytes(state["model_"])
        super().__setstate__(state)

    def _model_bytes(self, model: Model) -> Any:
        return model.dumps()

    def _model_from_bytes(self, stored: Any) -> Model:
        return Model.loads(stored)


def _keeps_attributes_on_failure(method: Method) -> Method:
    """A failed call leaves the estimator's attributes as they were (validation sets
    n_features_in_ and feature_names_in_ before the call can still fail)."""

    @functools.wraps(method)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        saved = dict(vars(self))
        try:
            return method(self, *args, **kwargs)
        except BaseException:
            vars(self).clear()
            vars(self).update(saved)
            raise

    return wrapper  # type: ignore[return-value]


def _online_readout(estimator: _ReservoirEstimator) -> bool:
    """Whether partial_fit applies: to an online readout asked for, or fitted (a later
    set_params does not take it away)."""
    model = vars(estimator).get("model_")
    if model is not None and not isinstance(model.getReadout(), RidgeReadout):
        return True
    return estimator.readout in ("rls", "lms")


def _echo_state_reservoirs(estimator: Any, n_neurons: Any = None) -> list[RandomSparseReservoir]:
    n_neurons = _int_param(estimator.n_neurons if n_neurons is None else n_neurons,
                           "n_neurons", 1)
    seed = _int_param(estimator.seed, "seed", 0, _SEED_RANGE - 1)
    count = _int_param(estimator.n_reservoirs, "n_reservoirs", 1)
    bias = estimator.reservoir_bias
    if not isinstance(bias, (bool, np.bool_)):
        raise ValueError(f"reservoir_bias must be True or False, got {bias!r}.")
    spectral_radius, sparsity, leak_rate, input_scaling = (
        _float_param(getattr(estimator, name), name)
        for name in ("spectral_radius", "sparsity", "leak_rate", "input_scaling"))
    # Seeds two apart: a reservoir draws its input weights from its seed + 1, which must
    # not be the next reservoir's recurrent seed.
    return [RandomSparseReservoir(n_neurons, spectral_radius, sparsity, leak_rate, input_scaling,
                                  bool(bias), (seed + 2 * i) % _SEED_RANGE)
            for i in range(count)]


def _thread_count(n_jobs: Any) -> int | None:
    """Threads of a many-series call for scikit-learn's ``n_jobs``: None is the one-job path
    of ``Model.fit`` (series one after another on the calling thread), -1 every core, -k all
    but k - 1 of them."""
    if n_jobs is None:
        return None
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, (int, np.integer)) or n_jobs == 0:
        raise ValueError(f"n_jobs must be None or a non-zero integer, got {n_jobs!r}.")
    if n_jobs > 0:
        return int(n_jobs)
    return max(1, (os.cpu_count() or 1) + 1 + int(n_jobs))


class _RowProgress:
    """A tqdm bar over the rows of a long many-series call (``progress=True``), fed by the
    call's progress(rows_done, rows_total) callback; nothing without it."""

    def __init__(self, show: Any, description: str) -> None:
        if not isinstance(show, (bool, np.bool_)):
            raise ValueError(f"progress must be True or False, got {show!r}.")
        self.show = bool(show)
        self.description = description
        self.bar: Any = None

    def __enter__(self) -> Callable[[int, int], None] | None:
        return self.update if self.show else None

    def update(self, done: int, total: int) -> None:
        if self.bar is None:
            from tqdm.auto import tqdm

            self.bar = tqdm(total=total, desc=self.description, unit="row")
        self.bar.update(done - self.bar.n)

    def __exit__(self, *exc_info: object) -> None:
        if self.bar is not None:
            self.bar.close()


def _with_own_model(estimator: EstimatorT) -> EstimatorT:
    """A shallow copy of a fitted estimator holding its own copy of ``model_`` (weights and
    reservoir state) and its own lock: running series through it leaves the original as it
    was, and never waits for the original's other callers."""
    with call_lock(estimator).shared():  # not beside a call that moves the original's state
        state = without_lock(dict(estimator.__dict__))
        model = _ext.copy_model(estimator.model_)
    twin = object.__new__(type(estimator))
    twin.__dict__.update(state)
    twin.model_ = model
    return twin
