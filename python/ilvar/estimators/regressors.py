"""The regressors: fit, online training, prediction and closed-loop forecasts of series."""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, Self

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy import sparse
from sklearn.base import RegressorMixin
from sklearn.metrics import r2_score
from sklearn.utils import Tags
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import check_is_fitted

from .. import _ext
from .._ilvar import Model, NvarReservoir, RidgeReadout
from ..exceptions import ForecastDivergedError, ForecastDivergedWarning
from . import record
from ._base import (
    _echo_state_reservoirs,
    _RowProgress,
    _thread_count,
    _keeps_attributes_on_failure,
    _online_readout,
    _ReservoirEstimator,
)
from . import _seasonality, _sizing
from ._data import _as_form, _check_length, _check_series_count, _series_label, _split_series
from ._locking import moves_state, reads_state
from ._params import _float_param, _int_param, _option_param, _season_param
from ._range import _check_margin, _training_range, warn_outside_range


def _read_only(array: NDArray[np.float64]) -> NDArray[np.float64]:
    array.flags.writeable = False
    return array


def _increment_param(increment: Any, n_features: int, n_outputs: int, feeds_back: bool,
                     auto: bool) -> bool:
    """The ``increment`` parameter resolved: whether the readout learns y - X. "auto" takes
    ``auto`` where y continues X (as wide as X, or the next step of its first columns)."""
    continues = n_outputs == n_features or feeds_back
    if isinstance(increment, (bool, np.bool_)):
        if increment and not continues:
            raise ValueError(
                f"increment=True learns y - X, so y needs as many outputs as X has "
                f"features, or to be the next step of X's first columns; got {n_outputs} "
                f"outputs for {n_features} features.")
        return bool(increment)
    if increment != "auto":
        raise ValueError(f"increment must be True, False or 'auto', got {increment!r}.")
    return continues and auto


def _memory_limit() -> int:
    """Bytes a forecast's result may take: what the system reports available, and at most
    half of the physical memory (an allocation that only fits by swapping everything else
    out would not fail, it would crawl)."""
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit = physical // 2
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    limit = min(limit, int(line.split()[1]) * 1024)
                    break
    except OSError:
        pass
    return int(limit)


def _scaled_pairs(scaling: record.Scaling, series: list[NDArray[np.float64]],
                  targets: list[NDArray[np.float64]], increment: bool
                  ) -> tuple[list[NDArray[np.float64]], list[NDArray[np.float64]]]:
    """Inputs and targets as the model trains on them: standardised, and the targets as
    increments over the inputs in the increment form."""
    if scaling.standardize:
        series = [np.asarray((inputs - scaling.input_mean) / scaling.input_scale)
                  for inputs in series]
        targets = [(target - scaling.target_mean) / scaling.target_scale for target in targets]
    if increment:
        targets = [target - inputs[:, :target.shape[1]] for inputs, target in zip(series, targets)]
    return series, targets


def _feeds_back(series: list[NDArray[np.float64]], targets: list[NDArray[np.float64]]) -> bool:
    """Whether the targets continue the inputs: as wide as them, or fewer columns that are
    the next step of the inputs' first columns in every series (the rest being drivers)."""
    n_features, n_outputs = series[0].shape[1], targets[0].shape[1]
    if n_outputs == n_features:
        return True
    if n_outputs > n_features:
        return False
    return all(inputs.shape[0] > 1 and np.array_equal(target[:-1], inputs[1:, :n_outputs])
               for inputs, target in zip(series, targets))


@dataclass(frozen=True)
class _PreparedFit:
    """A regressor's fit up to its training pass (see ``_ReservoirRegressor._prepared_fit``):
    the model (readout not yet trained), the scaled series and targets, and the fitted
    attributes to record once the readout is."""

    model: Model
    series: list[NDArray[np.float64]]
    targets: list[NDArray[np.float64]]
    washout: int
    attributes: dict[str, Any]


@dataclass(frozen=True)
class _LoopArguments:
    """A forecast's arguments as the model's closed loop takes them (standardised)."""

    n_steps: int
    prime: NDArray[np.float64]
    drivers: NDArray[np.float64]
    lower: NDArray[np.float64]
    upper: NDArray[np.float64]


class _ReservoirRegressor(RegressorMixin, _ReservoirEstimator):
    """fit / partial_fit / predict / predict_online / forecast / score of the regressors."""

    # The fit record (ilvar.estimators.record).
    model_: Model
    n_outputs_: int
    increment_: bool
    flat_targets_: bool
    washout_: int
    standardize_: bool
    input_mean_: NDArray[np.float64]
    input_scale_: NDArray[np.float64]
    target_mean_: NDArray[np.float64]
    target_scale_: NDArray[np.float64]

    def __sklearn_tags__(self) -> Tags:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        tags.input_tags.three_d_array = True
        return tags

    @moves_state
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

        Warns
        -----
        ilvar.SolveUnreliableWarning
            The ridge solve cannot be trusted (a singular or ill-conditioned system, or a
            conjugate gradient stopped at its iteration limit).
        """
        report = self._fit_and_report(X, y)
        record.check_solve(report, type(self).__name__, stacklevel=5)
        return self

    def _fit_and_report(self, X: Any, y: Any) -> Any:
        """``fit`` but for its check of the solve: returns the solve's report (an ensemble
        reports its members' unreliable solves together)."""
        prepared = self._prepared_fit(X, y)
        n_threads = _thread_count(self.n_jobs)
        with _RowProgress(self.progress, "fit") as progress:
            report = _ext.fit_series(prepared.model, prepared.series, prepared.targets,
                                     prepared.washout, n_threads=n_threads, progress=progress)
        self._record_prepared_fit(prepared)
        return report

    def _prepared_fit(self, X: Any, y: Any) -> _PreparedFit:
        """Everything ``fit`` checks and resolves before the rows run: the model with its
        unfitted readout, the fitted settings, and the series as the model trains on them."""
        _check_margin(self.range_margin)
        series, form = self._check_inputs(X, reset=True)
        # The "auto" sizes follow the rows of these series.
        self._data_rows = (min(inputs.shape[0] for inputs in series),
                           sum(inputs.shape[0] for inputs in series), len(series))
        # What "auto" reads from the data: the seasonal period, and whether the series is
        # a finely sampled flow.
        self._data_form = (_seasonality.seasonal_period(series) if self.sp == "auto" else None,
                           _seasonality.is_flow(series))
        try:
            model, settings = record.regressor_model(self)
        finally:
            del self._data_rows, self._data_form
        washout = settings["washout_"]
        for index, inputs in enumerate(series):
            _check_length(inputs.shape[0], washout, _series_label("X", index, form))
        targets, n_outputs, flat = self._check_targets(y, series, form)
        feeds_back = _feeds_back(series, targets)
        increment = self._increment_form(series[0].shape[1], n_outputs, feeds_back, settings)
        scaling = record.scaling_of(self.standardize, series, targets, feeds_back)
        settings["target_range_"] = _training_range(targets)
        series, targets = _scaled_pairs(scaling, series, targets, increment)
        self._choose_ridge_solver(model, series[0].shape[1],
                                  sum(inputs.shape[0] - washout for inputs in series))
        attributes = record.regressor_attributes(model, settings, scaling, n_outputs, flat,
                                                 increment, feeds_back)
        return _PreparedFit(model, series, targets, washout, attributes)

    def _record_prepared_fit(self, prepared: _PreparedFit) -> None:
        """Records a prepared fit once its model's readout is trained (the caller checks the
        solve's report)."""
        record.record_fit(self, prepared.attributes,
                          weights=record.readout_weights(prepared.model), name=type(self).__name__)

    def _scaled_inputs(self, inputs: NDArray[np.float64]) -> NDArray[np.float64]:
        if not self.standardize_:
            return inputs
        return np.asarray((inputs - self.input_mean_) / self.input_scale_)

    def _unscaled_outputs(self, outputs: NDArray[np.float64]) -> NDArray[np.float64]:
        if not self.standardize_:
            return outputs
        return np.asarray(outputs * self.target_scale_ + self.target_mean_)

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Pickles of earlier versions kept two fitted settings under private names and
        # recorded no others (their parameters were then what the fit used).
        state = dict(state)
        renamed = {"_standardized": "standardize_", "_flat_targets": "flat_targets_"}
        for old, new in renamed.items():
            if old in state:
                state[new] = state.pop(old)
        super().__setstate__(state)
        if "model_" in self.__dict__:
            for name, value in self._fitted_settings().items():
                self.__dict__.setdefault(name, value)
            # Before driver inputs, only outputs as wide as the inputs were fed back.
            feeds_back = self.__dict__.get("n_features_in_") == self.__dict__.get("n_outputs_")
            self.__dict__.setdefault("feeds_back_", feeds_back)
            self.__dict__.setdefault("n_drivers_", 0)

    # Whether the readout learns the increment y - x (x: the fed-back input columns; added
    # back on prediction), given the fitted settings.
    def _increment_form(self, n_features: int, n_outputs: int, feeds_back: bool,
                        settings: Mapping[str, Any]) -> bool:
        return False

    # Whether a fit from summed rows (ilvar.distributed), which learns the direct form, is
    # refused for the increment form the estimator would learn as a stream.
    def _stream_learns_increment(self) -> bool:
        return False

    # --- sizes that follow the data ("auto") ---------------------------------------------
    # fit sets _data_rows (shortest series, all rows, series) while it builds the model;
    # without it (a first partial_fit, a cluster fit) "auto" takes the long-series values,
    # the stream's length being unknown.

    _kind: _sizing.Kind = "esn"
    _LONG = 2**62

    def _shortest_and_rows(self, washout: int) -> tuple[int, int]:
        data = getattr(self, "_data_rows", None)
        if data is None:
            return self._LONG, self._LONG
        shortest, total, count = data
        return shortest, max(0, total - count * washout)

    def _washout_for(self, shortest: int) -> int:
        return super()._washout_rows()

    def _washout_rows(self) -> int:
        return self._washout_for(self._shortest_and_rows(0)[0])

    def _penalty(self) -> float:
        if isinstance(self.alpha, str) and self.alpha == "auto":
            rows = self._shortest_and_rows(self._washout_rows())[1]
            return _sizing.auto_alpha(rows, self._kind, self._season() is not None)
        return _float_param(self.alpha, "alpha")

    def _season(self) -> int | None:
        """The seasonal period when it adds a delay line (None: no season)."""
        sp = _season_param(self.sp)
        if sp == "auto":
            # Read from the data by fit; a stream (partial_fit, a cluster fit) has none.
            sp = getattr(self, "_data_form", (None, True))[0]
        return sp if isinstance(sp, int) and sp >= 2 else None

    def _season_line(self) -> list[Any]:
        # A linear delay line of sp + 1 rows beside the model's own features: the readout
        # then sees the value one season back (seasonal naive and seasonal differences
        # are linear in it) and a linear trend.
        sp = self._season()
        return [] if sp is None else [NvarReservoir(sp + 1, 1)]

    def _fitted_settings(self) -> dict[str, Any]:
        return {**super()._fitted_settings(), "alpha_": self._penalty(),
                "sp_": self._season() or 1}

    @available_if(_online_readout)
    @moves_state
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
        if fitted and isinstance(self.model_.getReadout(), RidgeReadout):
            raise ValueError("partial_fit continues the readout of the last fit, a ridge readout, "
                             "which trains in batch only: fit again with readout='rls' or 'lms'.")
        _check_margin(self.range_margin)
        # The first call fixes the settings, the standardiser and the form of the targets;
        # the later ones continue with them.
        if fitted:
            model, settings = _ext.copy_model(self.model_), {"washout_": self.washout_}
        else:
            model, settings = record.regressor_model(self)
        washout = settings["washout_"]
        new_streams = not fitted or _split_series(X, "X")[1] != "single"
        series, form = self._check_inputs(X, reset=not fitted,
                                          washout=washout if new_streams else None)
        targets, n_outputs, flat = self._check_targets(y, series, form)
        if fitted and n_outputs != self.n_outputs_:
            raise ValueError(f"y has {n_outputs} outputs, but {type(self).__name__} was "
                             f"trained with {self.n_outputs_}.")
        if fitted:
            feeds_back, increment, scaling = self.feeds_back_, self.increment_, self._scaling()
        else:
            feeds_back = _feeds_back(series, targets)
            increment = self._increment_form(series[0].shape[1], n_outputs, feeds_back, settings)
            scaling = record.scaling_of(self.standardize, series, targets, feeds_back)
        target_range = _training_range(targets, getattr(self, "target_range_", None))
        series, targets = _scaled_pairs(scaling, series, targets, increment)
        # The update runs on a copy that replaces the model only once every series is in
        # and the weights are finite: an interrupted or diverged call (Ctrl-C between two
        # series, an LMS rate too large) leaves the estimator as it was.
        for inputs, target in zip(series, targets):
            start = 0
            if new_streams:
                model.resetReservoirs()
                _ext.advance_states(model, inputs[:washout])
                start = washout
            model.partialFit(inputs[start:], target[start:])
        attributes: dict[str, Any] = {"model_": model}
        if not fitted:
            attributes = record.regressor_attributes(model, settings, scaling, n_outputs, flat,
                                                     increment, feeds_back)
        attributes["target_range_"] = target_range
        record.record_fit(self, attributes, weights=record.readout_weights(model),
                          name=type(self).__name__)
        return self

    def _scaling(self) -> record.Scaling:
        return record.Scaling(self.standardize_, self.input_mean_, self.input_scale_,
                              self.target_mean_, self.target_scale_)

    def _shaped(self, outputs: NDArray[np.float64]) -> NDArray[np.float64]:
        return outputs[:, 0] if self.flat_targets_ else outputs

    @reads_state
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
        n_threads = _thread_count(self.n_jobs)
        if n_threads is None or len(series) == 1:
            outputs = [self._shaped(self._model_predict(self.model_.predict, inputs))
                       for inputs in series]
        else:
            # Every series on the threads at once, each from reset reservoirs, as above.
            scaled = [self._scaled_inputs(inputs) for inputs in series]
            raw = _ext.predict_series(self.model_, scaled, n_threads=n_threads)
            outputs = [self._shaped(self._unscaled_outputs(
                           prediction + inputs[:, :self.n_outputs_] if self.increment_
                           else prediction))
                       for prediction, inputs in zip(raw, scaled)]
        return _as_form(outputs, form)

    def _model_predict(self, predict: Any, inputs: NDArray[np.float64]) -> NDArray[np.float64]:
        """predict(scaled inputs), the increment added back, in the targets' units."""
        scaled = self._scaled_inputs(inputs)
        outputs = predict(scaled)
        if self.increment_:
            outputs = outputs + scaled[:, :self.n_outputs_]
        return self._unscaled_outputs(outputs)

    @moves_state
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
        return self._shaped(self._model_predict(self.model_.predictOnline, series[0]))

    def forecast(self, n_steps: int, prime: ArrayLike | None = None, *,
                 drivers: ArrayLike | None = None, bound: float | None = None,
                 on_divergence: Literal["warn", "raise"] = "warn") -> NDArray[np.float64]:
        """Closed-loop continuation: each prediction is fed back as the next input.

        Without ``prime`` the loop continues from the end of the last series seen (by
        ``fit``, ``partial_fit``, ``predict``, ``predict_online`` or a previous
        ``forecast``). With ``prime``, that series is first run from reset reservoirs, as
        ``predict`` would, and the loop continues from its end; it needs at least the rows
        that training dropped as warm-up (``washout``; ``num_lags`` for NVAR).

        Driver inputs: an estimator fitted on inputs whose first columns the targets
        continue (y is X's next step in those columns) and whose other columns are known
        drivers (control or exogenous inputs) feeds each prediction back into the first
        columns and takes the drivers' future values from ``drivers``.

        A forecast that blows up is never returned silently: at the first row holding a
        value that is not finite (or above ``bound`` in magnitude) the loop stops, that
        row and the later ones are NaN, and a :class:`ilvar.ForecastDivergedWarning`
        naming the step is issued (``on_divergence="raise"``: a
        :class:`ilvar.ForecastDivergedError` instead).

        Parameters
        ----------
        n_steps : int
            Number of steps to generate, >= 0.
        prime : array-like of shape (n_prime, n_features), optional
            A series that sets the reservoir state before the loop.
        drivers : array-like of shape (n_steps, n_drivers_), required when ``n_drivers_`` > 0
            The driver columns at the times of the forecast rows: the input fed back after
            forecast row s is that row followed by ``drivers[s]``.
        bound : float, optional
            Largest magnitude a forecast value may take (e.g. a few times the range of
            the training data); by default only non-finite values stop the loop.
        on_divergence : {"warn", "raise"}, default="warn"
            What a diverged forecast does.

        Returns
        -------
        y_gen : ndarray of shape (n_steps, n_outputs)

        Raises
        ------
        MemoryError
            The result would not fit in the memory available (checked before the
            reservoirs move).

        A call that raises (a bad argument, ``on_divergence="raise"``, Ctrl-C) leaves the
        estimator as it was: the loop runs on copies of the reservoirs, whose state the
        estimator takes over only when the call returns.
        """
        check_is_fitted(self)
        _option_param(on_divergence, "on_divergence", ("warn", "raise"))
        loop = self._closed_loop_arguments(n_steps, prime, drivers, bound)
        n_steps = loop.n_steps
        generated, bad_step = _ext.closed_loop(
            self.model_, loop.prime, n_steps, self.n_outputs_, self.increment_,
            np.empty((0, 0)), loop.lower, loop.upper, drivers=loop.drivers,
            keep_diverged_state=on_divergence == "warn")
        generated = self._unscaled_outputs(np.asarray(generated))
        warn_outside_range(self, generated)
        if bad_step >= 0:
            what = "not finite" if bound is None else f"not finite or above {bound:g} in magnitude"
            message = (f"The forecast of {type(self).__name__} diverged at step {bad_step} of "
                       f"{n_steps}: a value is {what}; rows {bad_step} onward are NaN.")
            if on_divergence == "raise":
                raise ForecastDivergedError(message, bad_step)
            warnings.warn(ForecastDivergedWarning(message, bad_step), stacklevel=2)
        return generated

    def _closed_loop_arguments(self, n_steps: Any, prime: ArrayLike | None,
                               drivers: ArrayLike | None, bound: float | None) -> _LoopArguments:
        """A forecast's arguments, checked and scaled as the model runs on them (before any
        reservoir moves)."""
        n_steps = _int_param(n_steps, "n_steps", 0, 2**31 - 1)
        lower = upper = np.empty((0, 0))
        if bound is not None:
            limit = _float_param(bound, "bound")
            if not limit > 0:
                raise ValueError(f"bound must be positive, got {bound!r}.")
            # The loop runs on the model's (standardised) values.
            lower = ((-limit - self.target_mean_) / self.target_scale_)[None, :]
            upper = ((limit - self.target_mean_) / self.target_scale_)[None, :]
        if not self.feeds_back_:
            raise ValueError(
                "forecast feeds every prediction back as the next input, so it needs as many "
                "outputs as input features, or targets that are the next step of the first "
                f"input columns (the others being drivers); {type(self).__name__} was fitted "
                f"with {self.n_features_in_} input features and {self.n_outputs_} outputs "
                "that are not.")
        driver_rows = self._check_drivers(drivers, n_steps)
        prime_rows = np.empty((0, self.n_features_in_))
        if prime is not None:
            prime_rows = self._check_prime(prime)
        needed = n_steps * self.n_outputs_ * 8
        available = _memory_limit()
        if needed > available:
            raise MemoryError(
                f"A forecast of {n_steps} steps x {self.n_outputs_} outputs needs "
                f"{needed / 2**30:.1f} GiB, more than the {available / 2**30:.1f} GiB this "
                "process may take: forecast fewer steps at a time (a later forecast() "
                "continues the trajectory).")
        return _LoopArguments(n_steps, self._scaled_inputs(prime_rows), driver_rows, lower, upper)

    def _check_drivers(self, drivers: ArrayLike | None, n_steps: int) -> NDArray[np.float64]:
        """The drivers of a forecast, scaled as the inputs were (n_steps x n_drivers_)."""
        n_drivers = self.n_drivers_
        name = type(self).__name__
        if n_drivers == 0:
            if drivers is not None:
                raise ValueError(f"{name} was fitted without driver columns: every input "
                                 "column is fed back, so drivers must be None.")
            return np.empty((0, 0))
        if drivers is None:
            raise ValueError(f"{name} was fitted with {n_drivers} driver column(s): forecast "
                             f"needs drivers of shape ({n_steps}, {n_drivers}), their values "
                             "at the times of the forecast rows.")
        rows = np.asarray(drivers, dtype=np.float64)
        if rows.ndim == 1 and n_drivers == 1:
            rows = rows[:, None]
        if rows.ndim != 2 or rows.shape[1] != n_drivers:
            raise ValueError(f"drivers must have shape ({n_steps}, {n_drivers}), got "
                             f"{rows.shape}.")
        if rows.shape[0] != n_steps:
            raise ValueError(f"drivers has {rows.shape[0]} row(s), but a forecast of "
                             f"{n_steps} steps needs one per step: ({n_steps}, {n_drivers}).")
        if not np.isfinite(rows).all():
            raise ValueError("drivers must be finite: it holds NaN or infinity.")
        first = self.n_outputs_
        return np.asarray((rows - self.input_mean_[first:]) / self.input_scale_[first:])

    # Rows the reservoirs need after a reset before their state stands for the series (the
    # washout of the fit).
    def _prime_rows_needed(self) -> int:
        sp = getattr(self, "sp_", 1)
        return max(1, self.washout_, sp + 1 if sp >= 2 else 0)

    def _check_prime(self, prime: ArrayLike) -> NDArray[np.float64]:
        if isinstance(prime, (list, tuple)) and prime and _split_series(prime, "prime")[1] != "single":
            raise ValueError("prime must be one 2-D series (time steps x features).")
        shape = np.shape(prime)
        if len(shape) == 1:
            raise ValueError(
                f"prime must be a 2-D array (time steps x features), got a 1-D array of "
                f"{shape[0]} values: use prime.reshape(-1, 1) for one feature or "
                "prime.reshape(1, -1) for one time step.")
        series, form = self._check_inputs(prime, reset=False)
        if form != "single":
            raise ValueError("prime must be one 2-D series (time steps x features).")
        needed = self._prime_rows_needed()
        if series[0].shape[0] < needed:
            raise ValueError(
                f"prime has {series[0].shape[0]} time step(s), but {type(self).__name__} needs "
                f"at least {needed} to warm its reservoir up after the reset (the rows its "
                "training dropped as warm-up); give a longer prime, or none to continue from "
                "where the reservoirs are.")
        return series[0]

    # --- export ---------------------------------------------------------------------

    def export_model(self, path: str | os.PathLike[str] | None = None) -> Model:
        """A plain :class:`ilvar.Model` that computes what this estimator computes, and, with
        ``path``, that model saved there (``Model.save``'s file, read by ``Model.load`` in
        Python or C++ with nothing else needed).

        The standardisation (``standardize``) and the increment form (``increment_``) are
        taken into the weights: the model's ``predict`` of raw rows gives this estimator's
        ``predict``, and its ``predictGenerative`` continues closed loop as ``forecast``
        does (from the end of the last series seen, with an empty prime; after
        ``resetReservoirs``, from a prime, like ``forecast(prime=...)``), to rounding. The
        reservoirs' states are carried over; the estimator is not changed.

        Parameters
        ----------
        path : str or path-like, optional
            Where to save the model (replaced atomically, as ``Model.save`` does).

        Returns
        -------
        model : ilvar.Model
            The folded model, independent of the estimator.

        Raises
        ------
        ValueError
            A setting whose transforms cannot be taken into the weights exactly: driver
            inputs (``n_drivers_`` > 0); with ``standardize``, monomials (an NVAR, an echo-state
            network's ``nvar_lags_``) of inputs whose mean is not zero (the monomials of
            shifted inputs are not multiples of the raw ones), or a readout without
            intercept (``fit_intercept=False``) whose targets' mean is not zero.
        """
        check_is_fitted(self)
        name = type(self).__name__
        standardized = self.standardize_
        if self.n_drivers_ > 0:
            raise ValueError(
                f"{name} was fitted with {self.n_drivers_} driver column(s) and cannot be "
                "exported: Model.predictGenerative feeds every output back as the whole next "
                "input and takes no drivers.")
        output_shift = np.asarray(self.target_mean_, dtype=np.float64)
        if self.increment_:
            # (o + u) * s_y + m_y with u = (x - m_x) / s_x: the shift left once the raw
            # input is added back (zero when targets share the inputs' statistics), as the
            # fold computes it.
            fed_back = slice(0, self.n_outputs_)  # the inputs' first columns; drivers follow
            ratio = self.target_scale_ / self.input_scale_[fed_back]
            output_shift = output_shift - self.input_mean_[fed_back] * ratio
        monomials = isinstance(self, NVARRegressor) or getattr(self, "nvar_lags_", 0) > 0
        if standardized and monomials and np.any(self.input_mean_ != 0):
            raise ValueError(
                f"{name} with standardize=True cannot be exported: its features are monomials "
                "of the standardised inputs, which are not multiples of the raw inputs' "
                "monomials when the inputs' mean is not zero. Fit with standardize=False to "
                "export.")
        _, include_bias = _ext.readout_weights(self.model_)
        if not include_bias and np.any(output_shift != 0):
            raise ValueError(
                f"{name} with fit_intercept=False and standardize=True cannot be exported: the "
                "targets' mean needs an intercept to go into. Fit with fit_intercept=True or "
                "standardize=False to export.")
        model = _ext.folded_model(self.model_, self.input_mean_[None, :],
                                  self.input_scale_[None, :], self.target_scale_[None, :],
                                  self.target_mean_[None, :], self.increment_)
        if path is not None:
            model.save(os.fspath(path))
        return model

    # --- fitted weights -------------------------------------------------------------

    @property
    def W_out_(self) -> NDArray[np.float64]:
        """Readout weights, shape (n_state_features + fit_intercept, n_outputs), intercept
        row last; with ``increment_`` they map a state to the change of the series over
        one step. A read-only copy."""
        check_is_fitted(self)
        weights, _ = _ext.readout_weights(self.model_)
        return _read_only(np.asarray(weights))

    @reads_state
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


# A forecast moves the reservoirs (with a prime too: the loop continues from its end), so it
# runs alone on the estimator.
_ReservoirRegressor.forecast = moves_state(_ReservoirRegressor.forecast)  # type: ignore[method-assign]


class ESNRegressor(_ReservoirRegressor):
    """Echo-state network regressor: random sparse reservoir(s) and a linear readout.

    The defaults were chosen for closed-loop forecasting on a panel of chaotic systems
    (docs/forecasting.md, bench/forecast_panel.py): a short memory (small spectral radius),
    a bias, inputs (standardised) in the bend of tanh and a small ridge penalty.

    Parameters
    ----------
    n_neurons : int or "auto", default="auto"
        Units per reservoir. "auto": half the training rows (after the washout), between
        20 and 500 (500 from 1 000 rows on), then a fifth of them, at most 2 000 (from
        10 000 rows on); ``partial_fit`` and ``ilvar.distributed``, which do not know the
        rows in advance, take 500. The value used is ``n_neurons_``.
    spectral_radius : float, default=0.1
        Spectral radius the recurrent weights are scaled to (0 leaves them unscaled).
    sparsity : float, default=0.05
        Fraction of the n_neurons² recurrent positions drawn, in [0, 1].
    leak_rate : float, default=0.3
        Leaky-integration rate, in (0, 1].
    input_scaling : float, default=0.5
        Half-width of the input weight range.
    reservoir_bias : bool, default=True
        Whether the units get a random bias (drawn in [-1, 1]).
    seed : int, default=42
        Seed of every random weight, in [0, 2**32 - 1]. Reservoir i of ``n_reservoirs``
        uses ``seed + 2 * i`` (each reservoir also draws its input weights from its seed
        + 1), modulo 2**32.
    readout : {"ridge", "rls", "lms"}, default="ridge"
        Ridge regression (batch), recursive least squares or least mean squares (both also
        online, through ``partial_fit``).
    alpha : float or "auto", default="auto"
        Ridge penalty. "auto": 1e-7 from 2 000 training rows on, growing log-linearly to
        0.1 at 100 rows and below, as fewer rows need more regularisation (with a seasonal
        period, 0.1 whatever the rows); the value used is ``alpha_``.
    solver : str, default="auto"
        Ridge: "auto", "cholesky", "dual_cholesky", "conjugate_gradient",
        "conjugate_gradient_implicit". "auto" is "dual_cholesky" while there are more state
        features than training rows and "cholesky" on the Gram matrix summed as the states
        are made otherwise, so memory stops growing with the rows at the Gram matrix's size;
        "conjugate_gradient_implicit" holds every state row.
        RLS: "auto" (= "rank1_update"), "rank1_update", "rank_k_update" (holds every state
        row: its block update spans the whole fit). LMS: "auto".
    fit_intercept : bool, default=True
        Whether the readout learns a bias.
    washout : int or "auto", default="auto"
        Leading time steps of every series whose states warm the reservoir up but are not
        used for training. "auto": a fifth of the shortest series, at most 100, and at least
        ``sp`` (the delay line fills). ``partial_fit`` and ``ilvar.distributed``, which do
        not know the rows in advance, resolve every "auto" as for a long series (100 rows,
        500 units, 1e-7, no season). The value used is ``washout_``.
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
    standardize : bool, default=True
        Scale every input column to zero mean and unit variance with the statistics of
        the training data (the first ``partial_fit`` call's, for online training), and
        the targets likewise (targets as wide as the inputs share the inputs' statistics,
        as a forecast feeds them back); predictions and forecasts are scaled back. The
        model then sees the same scale whatever the units of the data (temperatures
        around 300, concentrations around 1e-6), which is what the defaults were chosen
        on. False: the model sees the data as given.
    n_jobs : int or None, default=None
        Threads that ``fit`` and ``predict`` step many series on, each thread with its own
        copy of the reservoirs; the results have the same bits for every value. (A fitted
        estimator may also be shared by several Python threads: ``predict`` and ``score``
        run side by side and give the results of one thread; ``fit``, ``partial_fit``,
        ``predict_online`` and ``forecast`` run one at a time.) None:
        the series one after another on the calling thread (one series' fit then forms
        the readout's statistics on a second core while it steps, as ``Model.fit``
        does); -1: every core.
    progress : bool, default=False
        Show a tqdm bar over the rows of ``fit``.
    sp : int, "auto" or None, default="auto"
        Seasonal period in rows (12 for monthly data with a yearly cycle, 48 for
        half-hourly data with a daily one). From 2 on, a linear delay line of the last
        ``sp + 1`` input rows is run beside the reservoir, so that the value one season
        back and a linear trend are within the readout's reach (docs/forecasting.md has the
        measurement). "auto": ``fit`` reads the period from X, the highest significant peak
        of the autocorrelation of its increments, and takes none for a finely sampled flow
        (smooth increments, as a simulated system has) or a series without a clear peak;
        ``partial_fit`` and ``ilvar.distributed`` take none. None or 1: no season. The
        period used is ``sp_``.
    range_margin : float or None, default=3.0
        ``forecast`` warns with :class:`ilvar.ForecastRangeWarning` when a value leaves the
        range of the training targets widened by this many times its span on each side
        (3: any value beyond 7 times the largest magnitude seen warns). None: no check.
    nvar_lags : int or "auto", default="auto"
        Input rows whose monomials (as ``NVARRegressor`` makes them: the lagged values and
        their products up to ``nvar_order``) the readout sees beside the reservoir states;
        0: the states alone. "auto": 2 on a finely sampled flow (the lag-1 autocorrelation
        of a column's increments above 0.95, as a simulated system has), where the
        monomials carry the polynomial part of the dynamics and the reservoir the rest; 0
        on a measured series, whose noise they would amplify, and for ``partial_fit`` and
        ``ilvar.distributed``. The value used is ``nvar_lags_``.
    nvar_order : int or "auto", default="auto"
        Highest degree of those monomials, in [1, 32]. "auto": 3 while they number at most
        500 (up to 6 input columns over 2 lags), else the highest degree that stays within
        500. The value used is ``nvar_order_`` (0 without monomials).
    increment : bool or "auto", default="auto"
        Learn the one-step increment ``y - X`` (added back in ``predict`` and ``forecast``)
        instead of y. "auto": the increment form exactly when there are monomials
        (``nvar_lags_`` > 0) and y continues X (as wide as X, or the next step of its
        first columns with drivers after them); beside the monomials it forecast a
        finely sampled flow longer, with the states alone shorter (docs/forecasting.md).

    Attributes
    ----------
    model_ : ilvar.Model
        The fitted model.
    n_features_in_ : int
        Input features per time step.
    n_outputs_ : int
        Outputs per time step.
    increment_ : bool
        Whether the readout learned the increment ``y - X``.
    washout_, n_neurons_, alpha_, sp_, standardize_ : int, int, float, int, bool
        The settings the fit used (``"auto"`` resolved for the training data; ``sp_`` 1
        without a season); ``predict``, ``forecast`` and ``partial_fit`` use these, so
        ``set_params`` changes nothing until the next ``fit``.
    nvar_lags_, nvar_order_ : int, int
        The monomials beside the states (0, 0: none).
    target_range_ : ndarray of shape (2, n_outputs_)
        Smallest and largest training target per output (``range_margin``).
    flat_targets_ : bool
        Whether y came without an output axis (predictions then come back 1-D).
    input_mean_, input_scale_ : ndarray of shape (n_features_in_,)
        The statistics inputs are standardised with (zeros and ones without
        ``standardize``).
    target_mean_, target_scale_ : ndarray of shape (n_outputs_,)
        The same for the targets; the model's outputs are scaled back with them.
    W_in_, W_res_, bias_, W_out_ : arrays
        Copies of the fitted weights (see each property), from which the model's
        predictions and forecasts can be recomputed with numpy alone. ``W_out_``'s rows
        are the units first, then the monomials (``nvar_lags_`` > 0), then the delay line
        (``sp``), then the intercept.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X was given with string column names.
    """

    def __init__(self, n_neurons: int | Literal["auto"] = "auto", spectral_radius: float = 0.1,
                 sparsity: float = 0.05, leak_rate: float = 0.3, input_scaling: float = 0.5,
                 reservoir_bias: bool = True, seed: int = 42,
                 readout: Literal["ridge", "rls", "lms"] = "ridge",
                 alpha: float | Literal["auto"] = "auto",
                 solver: str = "auto", fit_intercept: bool = True,
                 washout: int | Literal["auto"] = "auto",
                 tolerance: float = 1e-10, forgetting: float = 1.0, delta: float = 1.0,
                 learning_rate: float = 0.01, n_reservoirs: int = 1,
                 standardize: bool = True, n_jobs: int | None = None,
                 progress: bool = False, sp: int | Literal["auto"] | None = "auto",
                 range_margin: float | None = 3.0,
                 nvar_lags: int | Literal["auto"] = "auto",
                 nvar_order: int | Literal["auto"] = "auto",
                 increment: bool | Literal["auto"] = "auto") -> None:
        self.sp = sp
        self.range_margin = range_margin
        self.standardize = standardize
        self.n_jobs = n_jobs
        self.progress = progress
        self.nvar_lags = nvar_lags
        self.nvar_order = nvar_order
        self.increment = increment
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
        lags = self._nvar_lags()
        polynomial = [NvarReservoir(lags, self._nvar_order())] if lags else []
        return [*_echo_state_reservoirs(self, self._units()), *polynomial, *self._season_line()]

    def _nvar_lags(self) -> int:
        if isinstance(self.nvar_lags, str) and self.nvar_lags == "auto":
            # Beside a reservoir, a flow's lagged monomials carry its polynomial part
            # (docs/forecasting.md, "Polynomial features beside the reservoir"); a measured
            # series' noise they would amplify. A stream (partial_fit, a cluster fit), whose
            # form fit cannot read, keeps the reservoir alone.
            form = getattr(self, "_data_form", None)
            return _sizing.ESN_NVAR_LAGS if form is not None and form[1] else 0
        return _int_param(self.nvar_lags, "nvar_lags", 0)

    def _nvar_order(self) -> int:
        if isinstance(self.nvar_order, str) and self.nvar_order == "auto":
            lags = self._nvar_lags()
            if not lags or getattr(self, "_data_form", None) is None:
                return _sizing.FLOW_ORDER  # a stream: the width is not checked yet
            return _sizing.esn_nvar_order(lags * int(self.n_features_in_))
        return _int_param(self.nvar_order, "nvar_order", 1, 32)

    def _increment_form(self, n_features: int, n_outputs: int, feeds_back: bool,
                        settings: Mapping[str, Any]) -> bool:
        # The increment pays beside polynomial features and costs without them
        # (docs/forecasting.md): "auto" takes it exactly where they are.
        return _increment_param(self.increment, n_features, n_outputs, feeds_back,
                                settings["nvar_lags_"] > 0)

    def _stream_learns_increment(self) -> bool:
        # A stream takes no polynomial features by default, so "auto" is the direct form.
        return self.increment is True or (self.increment == "auto" and self._nvar_lags() > 0)

    def _units(self) -> int:
        if isinstance(self.n_neurons, str) and self.n_neurons == "auto":
            if getattr(self, "_data_rows", None) is None:
                return _sizing.STREAM_UNITS  # a stream of unknown length
            return _sizing.auto_units(self._shortest_and_rows(self._washout_rows())[1])
        return _int_param(self.n_neurons, "n_neurons", 1)

    def _washout_for(self, shortest: int) -> int:
        if isinstance(self.washout, str) and self.washout == "auto":
            # At least until the delay line and the lags are full.
            return max(self._season() or 0, self._nvar_lags() - 1,
                       _sizing.auto_washout(shortest))
        return _int_param(self.washout, "washout", 0)

    n_neurons_: int
    nvar_lags_: int
    nvar_order_: int

    def _fitted_settings(self) -> dict[str, Any]:
        lags = self._nvar_lags()
        return {**super()._fitted_settings(), "n_neurons_": self._units(),
                "nvar_lags_": lags, "nvar_order_": self._nvar_order() if lags else 0}

    def _prime_rows_needed(self) -> int:
        # The lag buffer of the polynomial features is full after nvar_lags_ rows.
        return max(self.nvar_lags_, super()._prime_rows_needed())

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Pickles from before the monomials beside the states: their parameters then meant
        # the states alone, in the direct form.
        if "n_neurons" in state and "nvar_lags" not in state:
            state = {**state, "nvar_lags": 0, "nvar_order": "auto", "increment": "auto"}
        super().__setstate__(state)

    def _echo_state_weights(self) -> tuple[Any, ...]:
        check_is_fitted(self)
        return tuple(_ext.echo_state_weights(self.model_))

    @property
    def W_in_(self) -> NDArray[np.float64]:
        """Input weights, shape (n_features_in_, n_units): unit j receives
        ``u @ W_in_[:, j]`` from the standardised input row u (see ``bias_``). With several reservoirs their units are laid side by side
        (n_units = n_reservoirs * n_neurons). A read-only copy."""
        return _read_only(np.asarray(self._echo_state_weights()[0]))

    @property
    def W_res_(self) -> sparse.csc_matrix:
        """Recurrent weights, a ``scipy.sparse`` CSC matrix of shape (n_units, n_units):
        the units' input from the state ``r`` is ``r @ W_res_`` (block-diagonal with
        several reservoirs). A copy."""
        return sparse.csc_matrix(self._echo_state_weights()[1])

    @property
    def bias_(self) -> NDArray[np.float64]:
        """Unit biases, shape (n_units,); zeros without ``reservoir_bias``. A read-only
        copy. With the other weights, one step of the reservoir on the input row x is
        ``u = (x - input_mean_) / input_scale_``,
        ``r = (1 - leak_rate) * r + leak_rate * tanh(u @ W_in_ + bias_ + r @ W_res_)``,
        and its output ``(r @ W_out_[:-1] + W_out_[-1]) * target_scale_ + target_mean_``
        (with ``fit_intercept``)."""
        return _read_only(np.asarray(self._echo_state_weights()[2]).ravel())


class NVARRegressor(_ReservoirRegressor):
    """Nonlinear vector autoregression regressor: lagged inputs and their monomials, and a
    linear readout.

    The defaults (increment form, 2 lags, monomials up to degree 3, penalty 1e-3) were
    chosen for closed-loop forecasting on a panel of chaotic systems (docs/forecasting.md);
    on a measured series (not a finely sampled flow) the degree is 2.
    The feature count grows as the cube of ``num_lags * n_features``: for wide inputs, lower
    ``polynomial_order``.

    Parameters
    ----------
    num_lags : int, default=2
        Input rows remembered, the current one included.
    polynomial_order : int or "auto", default="auto"
        Highest monomial degree of the lagged values, in [1, 32]. "auto": 3 for a finely
        sampled flow (increments whose lag-1 autocorrelation exceeds 0.95, as a simulated
        system's), 2 for a measured series, whose noise cubic terms amplify in the closed
        loop; ``partial_fit`` and ``ilvar.distributed`` take 3. The degree used is
        ``polynomial_order_``.
    alpha : float or "auto", default="auto"
        Ridge penalty. "auto": 1e-3 from 2 000 training rows on, growing log-linearly to
        0.1 at 100 rows and below; the value used is ``alpha_``.
    solver : str, default="auto"
        As for ``ESNRegressor``.
    fit_intercept : bool, default=True
        Whether the readout learns a bias.
    washout : int or None, default=None
        Leading time steps of every series not used for training; None drops the first
        ``num_lags - 1`` (with ``sp``, at least ``sp``), whose lag buffers are not yet full.
    readout : {"ridge", "rls", "lms"}, default="ridge"
        As for ``ESNRegressor``.
    tolerance, forgetting, delta, learning_rate : float, default=1e-10, 1.0, 1.0, 0.01
        As for ``ESNRegressor``.
    increment : bool or "auto", default="auto"
        Learn the one-step increment, as next-generation reservoir computing does: the
        readout is fitted to ``y - X`` and ``X`` is added back in ``predict`` and
        ``forecast`` (y must then have as many outputs as X has features). "auto" takes
        the increment form exactly when y has X's width (forecasting, y the next rows of
        X); False keeps the direct form (the readout learns y itself).
    standardize : bool, default=True
        As for ``ESNRegressor``: inputs and targets scaled with the training statistics.
    n_jobs : int or None, default=None
        As for ``ESNRegressor``.
    progress : bool, default=False
        As for ``ESNRegressor``.
    sp : int, "auto" or None, default="auto"
        Seasonal period in rows: from 2 on, a linear delay line of the last ``sp + 1``
        input rows is added to the features (the lags the cycle needs, without the
        monomials of ``sp`` lags). "auto" and None as for ``ESNRegressor``.
    range_margin : float or None, default=3.0
        As for ``ESNRegressor``.

    Attributes
    ----------
    model_ : ilvar.Model
        The fitted model.
    n_features_in_ : int
        Input features per time step.
    n_outputs_ : int
        Outputs per time step.
    increment_ : bool
        Whether the readout learned the increment ``y - X``.
    washout_, num_lags_, polynomial_order_, alpha_, sp_, standardize_ : int, int, int, float, int, bool
        The settings the fit used (``"auto"`` and None resolved for the training data);
        later calls use these, so ``set_params`` changes nothing until the next ``fit``.
    target_range_ : ndarray of shape (2, n_outputs_)
        Smallest and largest training target per output (``range_margin``).
    flat_targets_ : bool
        Whether y came without an output axis (predictions then come back 1-D).
    input_mean_, input_scale_ : ndarray of shape (n_features_in_,)
        The statistics inputs are standardised with (zeros and ones without
        ``standardize``).
    target_mean_, target_scale_ : ndarray of shape (n_outputs_,)
        The same for the targets; the model's outputs are scaled back with them.
    W_out_ : ndarray of shape (n_state_features + fit_intercept, n_outputs)
        Readout weights over the NVAR features, intercept row last (read-only copy).
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X was given with string column names.
    """

    def __init__(self, num_lags: int = 2, polynomial_order: int | Literal["auto"] = "auto",
                 alpha: float | Literal["auto"] = "auto",
                 solver: str = "auto", fit_intercept: bool = True, washout: int | None = None,
                 readout: Literal["ridge", "rls", "lms"] = "ridge", tolerance: float = 1e-10,
                 forgetting: float = 1.0, delta: float = 1.0,
                 learning_rate: float = 0.01,
                 increment: bool | Literal["auto"] = "auto", standardize: bool = True,
                 n_jobs: int | None = None, progress: bool = False,
                 sp: int | Literal["auto"] | None = "auto",
                 range_margin: float | None = 3.0) -> None:
        self.sp = sp
        self.range_margin = range_margin
        self.standardize = standardize
        self.n_jobs = n_jobs
        self.progress = progress
        self.increment = increment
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
        return [NvarReservoir(num_lags, self._order()), *self._season_line()]

    def _order(self) -> int:
        if isinstance(self.polynomial_order, str) and self.polynomial_order == "auto":
            # Cubic monomials carry a flow's dynamics; on a measured series they amplify its
            # noise in the closed loop (docs/forecasting.md). A stream counts as a flow.
            flow = getattr(self, "_data_form", (None, True))[1]
            return _sizing.FLOW_ORDER if flow else _sizing.MEASURED_ORDER
        return _int_param(self.polynomial_order, "polynomial_order", 1, 32)

    _kind: _sizing.Kind = "nvar"

    def _washout_for(self, shortest: int) -> int:
        if self.washout is None:
            # The lag buffers are full after num_lags (and sp + 1) rows.
            return max(_int_param(self.num_lags, "num_lags", 1) - 1, self._season() or 0)
        return _int_param(self.washout, "washout", 0)

    num_lags_: int
    polynomial_order_: int

    def _fitted_settings(self) -> dict[str, Any]:
        return {**super()._fitted_settings(),
                "num_lags_": _int_param(self.num_lags, "num_lags", 1),
                "polynomial_order_": self._order()}

    def _prime_rows_needed(self) -> int:
        # The lag buffer of the fitted model is full after num_lags rows.
        return max(self.num_lags_, super()._prime_rows_needed())

    def _increment_form(self, n_features: int, n_outputs: int, feeds_back: bool,
                        settings: Mapping[str, Any]) -> bool:
        return _increment_param(self.increment, n_features, n_outputs, feeds_back, True)

    def _stream_learns_increment(self) -> bool:
        return self.increment is not False
