"""scikit-learn estimators built on ilvar models.

``ESNRegressor`` (echo-state network), ``NVARRegressor`` (nonlinear vector
autoregression) and ``ESNClassifier`` (one label per series) follow
scikit-learn's estimator conventions: the constructor only stores its
parameters, ``fit`` validates its data with scikit-learn's own helpers and
returns ``self``, and ``get_params``/``set_params``/``clone``, pipelines, grid
searches and pickling all work.

Data layout. One series is a 2-D array with one row per time step and one
column per feature. The regressors take one series (a 2-D array), a list of
series (2-D arrays whose lengths may differ) or a 3-D array (series x time
steps x features); targets come in the same form, each series' target 1-D (one
output) or 2-D (time steps x outputs). Every series starts from reset
reservoirs and drops its own ``washout`` rows; the readout is fitted once on
the remaining rows of all series. ``predict`` takes and returns the same
forms. The classifier takes a list of series, a 3-D array, or a 2-D array of
univariate series of equal length (series x time steps), and one label per
series.

The fitted ``ilvar.Model`` is ``model_``. Its reservoirs remember the end of
the last series that ``fit``, ``partial_fit`` or ``predict`` ran, from where
``forecast`` and ``predict_online`` continue.
"""

from __future__ import annotations

import functools
import numbers
import operator
from collections.abc import Callable, Sequence
from typing import Any, Literal, Self, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.metrics import r2_score
from sklearn.utils import Tags
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, check_is_fitted, column_or_1d, validate_data

from . import _ext
from ._ilvar import (
    LmsReadout,
    Model,
    NvarReservoir,
    RandomSparseReservoir,
    Readout,
    RidgeReadout,
    RlsReadout,
)

__all__ = ["ESNRegressor", "NVARRegressor", "ESNClassifier"]

Form = Literal["single", "list", "array"]
Method = TypeVar("Method", bound=Callable[..., Any])

_RIDGE_SOLVERS = {
    "auto": RidgeReadout.AUTO,
    "cholesky": RidgeReadout.CHOLESKY,
    "dual_cholesky": RidgeReadout.DUAL_CHOLESKY,
    "conjugate_gradient": RidgeReadout.CONJUGATE_GRADIENT,
    "conjugate_gradient_implicit": RidgeReadout.CONJUGATE_GRADIENT_IMPLICIT,
}
# RLS has no automatic choice; "auto" is the rank-1 update, the readout's own default.
_RLS_SOLVERS = {
    "auto": RlsReadout.RANK1_UPDATE,
    "rank1_update": RlsReadout.RANK1_UPDATE,
    "rank_k_update": RlsReadout.RANK_K_UPDATE,
}
_SEED_RANGE = 2**32


# --- parameter checks -----------------------------------------------------------------

def _int_param(value: Any, name: str, minimum: int, maximum: int | None = None) -> int:
    # bool is an int subclass, but True as a size is always a mistake.
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, got {value!r}.")
    index = operator.index(value)
    if index < minimum or (maximum is not None and index > maximum):
        bounds = f">= {minimum}" if maximum is None else f"in [{minimum}, {maximum}]"
        raise ValueError(f"{name} must be an integer {bounds}, got {index}.")
    return index


def _option_param(value: Any, name: str, options: Sequence[str]) -> str:
    if not isinstance(value, str) or value not in options:
        choices = ", ".join(repr(option) for option in options)
        raise ValueError(f"{name} must be one of {choices}, got {value!r}.")
    return value


def _float_param(value: Any, name: str) -> float:
    # Ranges are the components' own (their constructors raise ValueError naming the
    # parameter); only the type is checked here.
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a real number, got {value!r}.")
    return float(value)


# --- data forms -----------------------------------------------------------------------

def _has_ndim(value: Any, ndim: int) -> bool:
    if hasattr(value, "ndim"):
        return bool(value.ndim == ndim)
    try:
        return np.asarray(value).ndim == ndim
    except (TypeError, ValueError):  # ragged nested lists, objects that are no arrays
        return False


def _split_series(data: Any, name: str) -> tuple[list[Any], Form]:
    """The series in `data` (not yet validated) and the form they came in.

    A list or tuple whose entries are all 2-D arrays holds one series per entry, a 3-D
    array one per first index; anything else is a single series.
    """
    if isinstance(data, (list, tuple)):
        if len(data) == 0:
            raise ValueError(f"{name} holds no series: give at least one.")
        # Only a list that starts with a series is looked at entry by entry (a nested list
        # of rows is converted once, as one array).
        if _has_ndim(data[0], 2):
            if not all(_has_ndim(entry, 2) for entry in data):
                raise ValueError(f"{name} mixes 2-D series with entries of other dimensions: "
                                 "give every series as a 2-D array (time steps x features).")
            return list(data), "list"
    if _has_ndim(data, 3):
        return list(np.asarray(data)), "array"
    return [data], "single"


def _series_label(name: str, index: int, form: Form) -> str:
    return name if form == "single" else f"series {index} of {name}"


def _checked(validate: Callable[[], NDArray[Any]], label: str, form: Form) -> NDArray[Any]:
    """Runs a scikit-learn validation, naming the series in the message of a failure."""
    try:
        return validate()
    except ValueError as error:
        if form == "single":
            raise
        raise ValueError(f"{label}: {error}") from error


def _check_length(rows: int, washout: int, label: str) -> None:
    if rows <= washout:
        raise ValueError(
            f"{label} has {rows} sample(s) (time steps), but the washout drops the first "
            f"{washout}: each series needs at least {washout + 1}.")


def _check_series_count(n_inputs: int, n_targets: int) -> None:
    if n_inputs != n_targets:
        raise ValueError(f"X holds {n_inputs} series, but y holds {n_targets}.")


def _as_form(outputs: list[NDArray[np.float64]], form: Form) -> Any:
    if form == "single":
        return outputs[0]
    if form == "list":
        return outputs
    return np.stack(outputs)


# --- shared base ----------------------------------------------------------------------

class _ReservoirEstimator(BaseEstimator):
    """Shared machinery: building the model, validating series, pickling."""

    # The reservoirs a model is built from (one list per fit); defined by each estimator.
    def _reservoirs(self) -> list[Any]:
        raise NotImplementedError

    def _washout_rows(self) -> int:
        return _int_param(self.washout, "washout", 0)

    def _readout(self) -> Readout:
        readout = _option_param(self.readout, "readout", ("ridge", "rls", "lms"))
        fit_intercept = self.fit_intercept
        if not isinstance(fit_intercept, (bool, np.bool_)):
            raise ValueError(f"fit_intercept must be True or False, got {fit_intercept!r}.")
        solver = self.solver
        if readout == "ridge":
            solver = _option_param(solver, "solver", tuple(_RIDGE_SOLVERS))
            return RidgeReadout(_float_param(self.alpha, "alpha"), bool(fit_intercept),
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

    # Pickling: the bound Model does not pickle; its bytes in the model file format do, and
    # hold the complete learned and running state (weights, reservoir states, RLS P).
    def __getstate__(self) -> dict[str, Any]:
        state = dict(super().__getstate__())
        if isinstance(state.get("model_"), Model):
            state["model_"] = state["model_"].dumps()
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        if isinstance(state.get("model_"), bytes):
            state["model_"] = Model.loads(state["model_"])
        super().__setstate__(state)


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
    return estimator.readout in ("rls", "lms")


class _ReservoirRegressor(RegressorMixin, _ReservoirEstimator):
    """fit / partial_fit / predict / predict_online / forecast / score of the regressors."""

    def __sklearn_tags__(self) -> Tags:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        tags.input_tags.three_d_array = True
        return tags

    @_keeps_attributes_on_failure
    def fit(self, X: ArrayLike | Sequence[ArrayLike], y: ArrayLike | Sequence[ArrayLike]
            ) -> Self:
        """Fit the readout on every series of X, each run from reset reservoirs.

        Parameters
        ----------
        X : array-like of shape (n_steps, n_features), list of such arrays, or array-like of
            shape (n_series, n_steps, n_features)
            Input series, rows in time order. Lengths may differ between listed series.
        y : array-like in the form of X
            Target series: per series (n_steps,) or (n_steps, n_outputs).

        Returns
        -------
        self : object
            The fitted estimator.
        """
        model = self._new_model()
        washout = self._washout_rows()
        series, form = self._check_inputs(X, reset=True, washout=washout)
        targets, n_outputs, flat = self._check_targets(y, series, form)
        _ext.fit_series(model, series, targets, washout)
        self.model_ = model
        self.n_outputs_ = n_outputs
        self._flat_targets = flat
        return self

    @available_if(_online_readout)
    @_keeps_attributes_on_failure
    def partial_fit(self, X: ArrayLike | Sequence[ArrayLike], y: ArrayLike | Sequence[ArrayLike]
                    ) -> Self:
        """Continue training the online readout (``readout="rls"`` or ``"lms"``).

        One 2-D series continues the stream where the reservoirs are (no reset, no
        washout) once the estimator is fitted; the first call, and every series given as
        a list or 3-D array, starts a new stream: reset reservoirs, washout dropped.

        Parameters
        ----------
        X : array-like of shape (n_steps, n_features), list of such arrays, or array-like of
            shape (n_series, n_steps, n_features)
            Input series, rows in time order.
        y : array-like in the form of X
            Target series with the outputs of the earlier training.

        Returns
        -------
        self : object
            The estimator, trained further.
        """
        fitted = hasattr(self, "model_")
        model = self.model_ if fitted else self._new_model()
        if isinstance(model.getReadout(), RidgeReadout):
            raise ValueError("partial_fit continues the readout of the last fit, a ridge readout, "
                             "which trains in batch only: fit again with readout='rls' or 'lms'.")
        washout = self._washout_rows()
        new_streams = not fitted or _split_series(X, "X")[1] != "single"
        series, form = self._check_inputs(X, reset=not fitted,
                                          washout=washout if new_streams else None)
        targets, n_outputs, flat = self._check_targets(y, series, form)
        if fitted and n_outputs != self.n_outputs_:
            raise ValueError(f"y has {n_outputs} outputs, but {type(self).__name__} was "
                             f"trained with {self.n_outputs_}.")
        for inputs, target in zip(series, targets):
            start = 0
            if new_streams:
                model.resetReservoirs()
                _ext.advance_states(model, inputs[:washout])
                start = washout
            model.partialFit(inputs[start:], target[start:])
        if not fitted:
            self.model_ = model
            self.n_outputs_ = n_outputs
            self._flat_targets = flat
        return self

    def _shaped(self, outputs: NDArray[np.float64]) -> NDArray[np.float64]:
        return outputs[:, 0] if self._flat_targets else outputs

    def predict(self, X: ArrayLike | Sequence[ArrayLike]) -> Any:
        """Predict every series of X, each from reset reservoirs.

        Parameters
        ----------
        X : array-like of shape (n_steps, n_features), list of such arrays, or array-like of
            shape (n_series, n_steps, n_features)
            Input series.

        Returns
        -------
        y_pred : ndarray, list of ndarrays or 3-D ndarray, in the form of X
            Per series (n_steps,) when fitted on 1-D targets, else (n_steps, n_outputs).
        """
        check_is_fitted(self)
        series, form = self._check_inputs(X, reset=False)
        outputs = [self._shaped(self.model_.predict(inputs)) for inputs in series]
        return _as_form(outputs, form)

    def predict_online(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict one 2-D series that continues from where the reservoirs are (no reset).

        Called with consecutive chunks of a stream (one row at a time, for instance), it
        returns what one call on the whole stream would.

        Parameters
        ----------
        X : array-like of shape (n_steps, n_features)
            The next rows of the stream.

        Returns
        -------
        y_pred : ndarray of shape (n_steps,) or (n_steps, n_outputs)
        """
        check_is_fitted(self)
        series, form = self._check_inputs(X, reset=False)
        if form != "single":
            raise ValueError("predict_online continues one stream: give one 2-D array.")
        return self._shaped(self.model_.predictOnline(series[0]))

    def forecast(self, n_steps: int, prime: ArrayLike | None = None) -> NDArray[np.float64]:
        """Closed-loop continuation: each prediction is fed back as the next input.

        Without ``prime`` the loop continues from the end of the last series seen (by
        ``fit``, ``partial_fit``, ``predict``, ``predict_online`` or a previous
        ``forecast``). With ``prime``, that series is first run from reset reservoirs, as
        ``predict`` would, and the loop continues from its end.

        Parameters
        ----------
        n_steps : int
            Number of steps to generate, >= 0.
        prime : array-like of shape (n_prime, n_features), optional
            A series that sets the reservoir state before the loop.

        Returns
        -------
        y_gen : ndarray of shape (n_steps, n_outputs)
        """
        check_is_fitted(self)
        n_steps = _int_param(n_steps, "n_steps", 0, 2**31 - 1)
        if self.n_outputs_ != self.n_features_in_:
            raise ValueError(
                "forecast feeds every prediction back as the next input, so it needs as many "
                f"outputs as input features; {type(self).__name__} was fitted with "
                f"{self.n_features_in_} input features and {self.n_outputs_} outputs.")
        if prime is None:
            prime_rows = np.empty((0, self.n_features_in_))
        else:
            series, form = self._check_inputs(prime, reset=False)
            if form != "single":
                raise ValueError("prime must be one 2-D series (time steps x features).")
            prime_rows = series[0]
            self.model_.resetReservoirs()
        return self.model_.predictGenerative(prime_rows, n_steps)

    def score(self, X: ArrayLike | Sequence[ArrayLike], y: ArrayLike | Sequence[ArrayLike],
              sample_weight: ArrayLike | None = None) -> float:
        """R² of ``predict(X)`` against y over all time steps of all series.

        Parameters
        ----------
        X : array-like in any form ``predict`` takes
        y : array-like in the form of X
        sample_weight : array-like of shape (total time steps,), optional

        Returns
        -------
        score : float
        """
        predictions = self.predict(X)
        series, form = _split_series(X, "X")
        if form == "single":
            return float(r2_score(y, predictions, sample_weight=sample_weight))
        targets = y if isinstance(y, (list, tuple)) else list(np.asarray(y))
        _check_series_count(len(series), len(targets))
        return float(r2_score(np.concatenate([np.asarray(t) for t in targets]),
                              np.concatenate(list(predictions)), sample_weight=sample_weight))


class ESNRegressor(_ReservoirRegressor):
    """Echo-state network regressor: random sparse reservoir(s) and a linear readout.

    Parameters
    ----------
    n_neurons : int, default=300
        Units per reservoir.
    spectral_radius : float, default=0.9
        Spectral radius the recurrent weights are scaled to (0 leaves them unscaled).
    sparsity : float, default=0.05
        Fraction of the n_neurons² recurrent positions drawn, in [0, 1].
    leak_rate : float, default=0.3
        Leaky-integration rate, in (0, 1].
    input_scaling : float, default=1.0
        Half-width of the input weight range.
    reservoir_bias : bool, default=False
        Whether the units get a random bias.
    seed : int, default=42
        Seed of every random weight, in [0, 2**32 - 1]. Reservoir i of ``n_reservoirs``
        uses ``seed + 2 * i`` (each reservoir also draws its input weights from its seed
        + 1), modulo 2**32.
    readout : {"ridge", "rls", "lms"}, default="ridge"
        Ridge regression (batch), recursive least squares or least mean squares (both also
        online, through ``partial_fit``).
    alpha : float, default=1e-6
        Ridge penalty.
    solver : str, default="auto"
        Ridge: "auto", "cholesky", "dual_cholesky", "conjugate_gradient",
        "conjugate_gradient_implicit". RLS: "auto" (= "rank1_update"), "rank1_update",
        "rank_k_update". LMS: "auto".
    fit_intercept : bool, default=True
        Whether the readout learns a bias.
    washout : int, default=100
        Leading time steps of every series whose states warm the reservoir up but are not
        used for training.
    tolerance : float, default=1e-10
        Relative tolerance of the conjugate-gradient ridge solvers.
    forgetting : float, default=1.0
        RLS forgetting factor, in (0, 1].
    delta : float, default=1.0
        RLS initial scale: the inverse correlation matrix starts as I / delta.
    learning_rate : float, default=0.01
        LMS step size.
    n_reservoirs : int, default=1
        Reservoirs run in parallel on the same input, their states concatenated.

    Attributes
    ----------
    model_ : ilvar.Model
        The fitted model.
    n_features_in_ : int
        Input features per time step.
    n_outputs_ : int
        Outputs per time step.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X was given with string column names.
    """

    def __init__(self, n_neurons: int = 300, spectral_radius: float = 0.9,
                 sparsity: float = 0.05, leak_rate: float = 0.3, input_scaling: float = 1.0,
                 reservoir_bias: bool = False, seed: int = 42,
                 readout: Literal["ridge", "rls", "lms"] = "ridge", alpha: float = 1e-6,
                 solver: str = "auto", fit_intercept: bool = True, washout: int = 100,
                 tolerance: float = 1e-10, forgetting: float = 1.0, delta: float = 1.0,
                 learning_rate: float = 0.01, n_reservoirs: int = 1) -> None:
        self.n_neurons = n_neurons
        self.spectral_radius = spectral_radius
        self.sparsity = sparsity
        self.leak_rate = leak_rate
        self.input_scaling = input_scaling
        self.reservoir_bias = reservoir_bias
        self.seed = seed
        self.readout = readout
        self.alpha = alpha
        self.solver = solver
        self.fit_intercept = fit_intercept
        self.washout = washout
        self.tolerance = tolerance
        self.forgetting = forgetting
        self.delta = delta
        self.learning_rate = learning_rate
        self.n_reservoirs = n_reservoirs

    def _reservoirs(self) -> list[Any]:
        return _echo_state_reservoirs(self)


class NVARRegressor(_ReservoirRegressor):
    """Nonlinear vector autoregression regressor: lagged inputs and their monomials, and a
    linear readout.

    Parameters
    ----------
    num_lags : int, default=2
        Input rows remembered, the current one included.
    polynomial_order : int, default=2
        Highest monomial degree of the lagged values, in [1, 32].
    alpha : float, default=1e-6
        Ridge penalty.
    solver : str, default="auto"
        As for ``ESNRegressor``.
    fit_intercept : bool, default=True
        Whether the readout learns a bias.
    washout : int or None, default=None
        Leading time steps of every series not used for training; None drops the first
        ``num_lags - 1``, whose lag buffer is not yet full.
    readout : {"ridge", "rls", "lms"}, default="ridge"
        As for ``ESNRegressor``.
    tolerance, forgetting, delta, learning_rate : float, default=1e-10, 1.0, 1.0, 0.01
        As for ``ESNRegressor``.

    Attributes
    ----------
    model_ : ilvar.Model
        The fitted model.
    n_features_in_ : int
        Input features per time step.
    n_outputs_ : int
        Outputs per time step.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X was given with string column names.
    """

    def __init__(self, num_lags: int = 2, polynomial_order: int = 2, alpha: float = 1e-6,
                 solver: str = "auto", fit_intercept: bool = True, washout: int | None = None,
                 readout: Literal["ridge", "rls", "lms"] = "ridge", tolerance: float = 1e-10,
                 forgetting: float = 1.0, delta: float = 1.0,
                 learning_rate: float = 0.01) -> None:
        self.num_lags = num_lags
        self.polynomial_order = polynomial_order
        self.alpha = alpha
        self.solver = solver
        self.fit_intercept = fit_intercept
        self.washout = washout
        self.readout = readout
        self.tolerance = tolerance
        self.forgetting = forgetting
        self.delta = delta
        self.learning_rate = learning_rate

    def _reservoirs(self) -> list[Any]:
        num_lags = _int_param(self.num_lags, "num_lags", 1)
        order = _int_param(self.polynomial_order, "polynomial_order", 1, 32)
        return [NvarReservoir(num_lags, order)]

    def _washout_rows(self) -> int:
        if self.washout is None:
            return _int_param(self.num_lags, "num_lags", 1) - 1
        return super()._washout_rows()


def _echo_state_reservoirs(estimator: Any) -> list[RandomSparseReservoir]:
    n_neurons = _int_param(estimator.n_neurons, "n_neurons", 1)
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


class ESNClassifier(ClassifierMixin, _ReservoirEstimator):
    """Echo-state network sequence classifier: one label per series.

    Every series is run from reset reservoirs; its state rows are pooled into one row
    (the last state, or the mean of the states after the washout) and a ridge readout is
    fitted on one-hot targets (one column per class). The predicted label is the class
    of the largest readout output.

    Parameters
    ----------
    n_neurons, spectral_radius, sparsity, leak_rate, input_scaling, reservoir_bias, seed, \
    n_reservoirs : see ``ESNRegressor``
        The reservoirs, with the same defaults as ``ESNRegressor``.
    alpha : float, default=1e-6
        Ridge penalty.
    solver : str, default="auto"
        Ridge solver, as for ``ESNRegressor``.
    fit_intercept : bool, default=True
        Whether the readout learns a bias.
    washout : int, default=0
        Leading time steps of every series left out of the pooling.
    pooling : {"last", "mean"}, default="last"
        How the state rows of a series become one feature row.
    tolerance : float, default=1e-10
        As for ``ESNRegressor``.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels.
    model_ : ilvar.Model
        The model; its readout maps pooled states to one score per class.
    n_features_in_ : int
        Input features per time step.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when series were given with string column names.
    """

    classes_: NDArray[Any]  # set by fit

    def __init__(self, n_neurons: int = 300, spectral_radius: float = 0.9,
                 sparsity: float = 0.05, leak_rate: float = 0.3, input_scaling: float = 1.0,
                 reservoir_bias: bool = False, seed: int = 42, alpha: float = 1e-6,
                 solver: str = "auto", fit_intercept: bool = True, washout: int = 0,
                 pooling: Literal["last", "mean"] = "last", tolerance: float = 1e-10,
                 n_reservoirs: int = 1) -> None:
        self.n_neurons = n_neurons
        self.spectral_radius = spectral_radius
        self.sparsity = sparsity
        self.leak_rate = leak_rate
        self.input_scaling = input_scaling
        self.reservoir_bias = reservoir_bias
        self.seed = seed
        self.alpha = alpha
        self.solver = solver
        self.fit_intercept = fit_intercept
        self.washout = washout
        self.pooling = pooling
        self.tolerance = tolerance
        self.n_reservoirs = n_reservoirs

    def __sklearn_tags__(self) -> Tags:
        tags = super().__sklearn_tags__()
        tags.input_tags.three_d_array = True
        return tags

    def _readout(self) -> Readout:
        # Always ridge regression, on one-hot targets.
        solver = _option_param(self.solver, "solver", tuple(_RIDGE_SOLVERS))
        if not isinstance(self.fit_intercept, (bool, np.bool_)):
            raise ValueError(f"fit_intercept must be True or False, got {self.fit_intercept!r}.")
        return RidgeReadout(_float_param(self.alpha, "alpha"), bool(self.fit_intercept),
                            _RIDGE_SOLVERS[solver], _float_param(self.tolerance, "tolerance"))

    def _reservoirs(self) -> list[Any]:
        return _echo_state_reservoirs(self)

    def _classifier_inputs(self, X: Any, *, reset: bool, washout: int | None
                           ) -> list[NDArray[np.float64]]:
        # A 2-D array holds univariate series of equal length, one per row; a list holds
        # 2-D series or univariate (1-D) ones.
        several = ("X must hold several series: a list of series, a 3-D array (series x time "
                   "steps x features) or a 2-D array of univariate series (series x time "
                   "steps)")
        if isinstance(X, (list, tuple)):
            if X and all(_has_ndim(entry, 1) for entry in X):
                X = [np.asarray(entry)[:, None] for entry in X]
        elif _has_ndim(X, 2):
            X = check_array(X, dtype=np.float64, input_name="X", estimator=self)[:, :, None]
        elif _has_ndim(X, 1):
            raise ValueError(f"{several}; got a 1-D array. Reshape your data: X.reshape(1, -1) "
                             "holds it as one univariate series.")
        elif not _has_ndim(X, 3):
            raise ValueError(f"{several}; got an array of {np.ndim(X)} dimension(s).")
        series, form = self._check_inputs(X, reset=reset, washout=washout)
        if form == "single":
            raise ValueError(f"{several}.")
        return series

    def _pooled(self, series: list[NDArray[np.float64]], washout: int) -> NDArray[np.float64]:
        pooling = _option_param(self.pooling, "pooling", ("last", "mean"))
        return _ext.pooled_states(self.model_, series, washout, pooling)

    @_keeps_attributes_on_failure
    def fit(self, X: ArrayLike | Sequence[ArrayLike], y: ArrayLike) -> ESNClassifier:
        """Fit the readout on the pooled states of the series in X.

        Parameters
        ----------
        X : list of array-likes of shape (n_steps, n_features) or (n_steps,), array-like of
            shape (n_series, n_steps, n_features), or array-like of shape (n_series, n_steps)
            The series; listed series may differ in length.
        y : array-like of shape (n_series,)
            One label per series.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        model = self._new_model()
        washout = self._washout_rows()
        pooling = _option_param(self.pooling, "pooling", ("last", "mean"))
        series = self._classifier_inputs(X, reset=True, washout=washout)
        if y is None:
            raise ValueError("ESNClassifier requires y to be passed, but the target y is None.")
        labels = check_array(y, ensure_2d=False, dtype=None, input_name="y", estimator=self)
        if labels.ndim != 1 and labels.shape[1:] != (1,):
            raise ValueError(f"y must hold one label per series (1-D), got shape {labels.shape}.")
        labels = column_or_1d(labels, warn=True)
        check_classification_targets(labels)
        _check_series_count(len(series), labels.shape[0])
        classes, indices = np.unique(labels, return_inverse=True)
        if classes.shape[0] < 2:
            raise ValueError("ESNClassifier can't train when only one class is present: y holds "
                             f"the single class {classes[0].item()!r}.")
        one_hot = np.zeros((labels.shape[0], classes.shape[0]))
        one_hot[np.arange(labels.shape[0]), indices] = 1.0
        pooled = _ext.pooled_states(model, series, washout, pooling)
        model.getReadout().fit(pooled, one_hot)
        self.model_ = model
        self.classes_ = classes
        return self

    def decision_function(self, X: ArrayLike | Sequence[ArrayLike]) -> NDArray[np.float64]:
        """Readout scores of every series.

        Parameters
        ----------
        X : series in any form ``fit`` takes

        Returns
        -------
        scores : ndarray of shape (n_series, n_classes), or (n_series,) for two classes
            With two classes, the score of ``classes_[1]`` less that of ``classes_[0]``:
            positive values predict ``classes_[1]``.
        """
        check_is_fitted(self)
        washout = self._washout_rows()
        series = self._classifier_inputs(X, reset=False, washout=washout)
        scores = self.model_.getReadout().predict(self._pooled(series, washout))
        if scores.shape[1] == 2:
            return scores[:, 1] - scores[:, 0]
        return scores

    def predict(self, X: ArrayLike | Sequence[ArrayLike]) -> NDArray[Any]:
        """Label of every series: the class with the largest readout score.

        Parameters
        ----------
        X : series in any form ``fit`` takes

        Returns
        -------
        labels : ndarray of shape (n_series,)
        """
        scores = self.decision_function(X)
        if scores.ndim == 1:
            return self.classes_[(scores > 0).astype(np.intp)]
        return self.classes_[np.argmax(scores, axis=1)]
