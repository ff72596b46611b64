"""sktime forecasters on ilvar's regressors: ``ESNForecaster`` and ``NVARForecaster``.

Install with ``pip install "ilvar[sktime]"``; ``import ilvar`` does not import sktime.

A forecaster fits its regressor on the series itself (plus the exogenous columns, if any)
as inputs and the next step of the series as target, and predicts in closed loop
(``forecast``): every prediction is fed back as the next input, the exogenous columns
(drivers) taken from the future ``X``.
"""

from __future__ import annotations

from typing import Any, ClassVar, Literal

import numpy as np
from numpy.typing import NDArray
from sklearn.base import clone

try:
    import pandas as pd
    from sktime.forecasting.base import BaseForecaster, ForecastingHorizon
except ImportError as error:  # the extra is missing
    raise ImportError("ilvar.sktime needs the optional dependency 'sktime'; install it with: "
                      "pip install 'ilvar[sktime]'") from error

from .estimators import ESNRegressor, NVARRegressor
from .estimators._base import _with_own_model
from .estimators._params import _float_param, _option_param

__all__ = ["ESNForecaster", "NVARForecaster"]


class _ReservoirForecaster(BaseForecaster):
    """Shared by the forecasters: fit, update and the closed-loop predict."""

    _tags: ClassVar[dict[str, Any]] = {
        "authors": ["ilvar developers"],
        "maintainers": ["ilvar developers"],
        "capability:multivariate": True,
        "capability:exogenous": True,
        # The closed loop feeds the exogenous columns of every step up to fh's last.
        "capability:non_contiguous_X": False,
        "capability:categorical_in_X": False,
        "capability:insample": False,
        "capability:pred_int": False,
        "capability:missing_values": False,
        "y_inner_mtype": "pd.DataFrame",
        "X_inner_mtype": "pd.DataFrame",
        "requires-fh-in-fit": False,
        "X-y-must-have-same-index": True,
    }

    # The series seen (by fit and update) and its exogenous columns (None without).
    _y_seen: pd.DataFrame
    _X_seen: Any

    # The regressor class the forecaster wraps (its default when ``estimator`` is None).
    _regressor: ClassVar[type[ESNRegressor] | type[NVARRegressor]]

    def __init__(self, estimator: ESNRegressor | NVARRegressor | None = None,
                 bound: float | None = None,
                 on_divergence: Literal["warn", "raise"] = "warn") -> None:
        self.estimator = estimator
        self.bound = bound
        self.on_divergence = on_divergence
        super().__init__()

    # --- fit and update -------------------------------------------------------------

    def _checked_regressor(self) -> ESNRegressor | NVARRegressor:
        """A fresh clone of ``estimator`` (or the default regressor), the settings of the
        closed loop checked before any work."""
        regressor_class = self._regressor
        if self.estimator is None:
            regressor = regressor_class()
        elif isinstance(self.estimator, regressor_class):
            regressor = clone(self.estimator)
        else:
            raise TypeError(f"{type(self).__name__} wraps an ilvar {regressor_class.__name__}: "
                            f"estimator must be one (or None), got "
                            f"{type(self.estimator).__name__}.")
        _option_param(self.on_divergence, "on_divergence", ("warn", "raise"))
        if self.bound is not None and not _float_param(self.bound, "bound") > 0:
            raise ValueError(f"bound must be positive, got {self.bound!r}.")
        return regressor

    def _fit(self, y: pd.DataFrame, X: pd.DataFrame | None = None,
             fh: ForecastingHorizon | None = None) -> _ReservoirForecaster:
        self._fit_regressor(y, X)
        return self

    def _fit_regressor(self, y: pd.DataFrame, X: pd.DataFrame | None) -> None:
        """Fits a new regressor on the series y (with the drivers X) and keeps both: the
        closed loop starts from the whole series seen. Sets nothing when it fails."""
        regressor = self._checked_regressor()
        inputs = _inputs(y, X)
        # The regressor tells the fed-back columns from the drivers by the shift between
        # its inputs and targets, which takes two training rows.
        minimum = 2 if X is None else 3
        if inputs.shape[0] < minimum:
            raise ValueError(f"{type(self).__name__} learns each step from the one before: y "
                             f"needs at least {minimum} time points"
                             f"{'' if X is None else ' with exogenous X'}, got "
                             f"{inputs.shape[0]}.")
        regressor.fit(inputs[:-1], inputs[1:, :y.shape[1]])
        self.estimator_ = regressor
        self.n_drivers_ = 0 if X is None else X.shape[1]
        self._y_seen, self._X_seen = y, X

    def _update(self, y: pd.DataFrame, X: pd.DataFrame | None = None,
                update_params: bool = True) -> _ReservoirForecaster:
        # The closed loop starts from the whole series seen, so new data extend it; the
        # parameters follow them by a refit on all of it.
        y_seen = _extended(self._y_seen, y)
        X_seen = None
        if self.n_drivers_:
            X_seen = _extended(self._X_seen, X)
            if X is None or not y.index.isin(X_seen.index).all():
                raise ValueError(f"{type(self).__name__} was fitted with exogenous X: update "
                                 "needs X at the time points of the new y.")
        if update_params:
            self._fit_regressor(y_seen, X_seen)
        self._y_seen, self._X_seen = y_seen, X_seen
        return self

    # --- predict ---------------------------------------------------------------------

    def _predict(self, fh: ForecastingHorizon, X: pd.DataFrame | None = None) -> pd.DataFrame:
        # sktime refuses in-sample steps before this (capability:insample is False).
        steps = np.asarray(fh.to_relative(self.cutoff).to_numpy(), dtype=np.int64)
        history = _inputs(self._y_seen, self._X_seen)
        n_steps = int(steps.max()) if steps.size else 0
        extra: dict[str, Any] = {}
        if self.n_drivers_:
            extra["drivers"] = self._future_drivers(X, n_steps, fh)
        # The loop runs on a copy, so that a fitted forecaster shared across threads stays
        # as it was.
        regressor = _with_own_model(self.estimator_)
        generated = regressor.forecast(n_steps, prime=history, bound=self.bound,
                                       on_divergence=self.on_divergence, **extra)
        index = fh.to_absolute_index(self.cutoff)
        return pd.DataFrame(generated[steps - 1], index=index, columns=self._y_seen.columns)

    def _future_drivers(self, X: pd.DataFrame | None, n_steps: int,
                        fh: ForecastingHorizon) -> NDArray[np.float64]:
        """The exogenous columns at the times of the forecast rows (the next n_steps time
        points after the cutoff), from the X given to predict and those seen before."""
        columns = self._X_seen.columns
        if X is None:
            raise ValueError(f"{type(self).__name__} was fitted with exogenous X (columns "
                             f"{list(columns)}): predict needs their future values, X at the "
                             "forecasting horizon and every time point before it.")
        missing_columns = [c for c in columns if c not in X.columns]
        if missing_columns:
            raise ValueError(f"X lacks the exogenous columns {missing_columns} that "
                             f"{type(self).__name__} was fitted with.")
        times = ForecastingHorizon(np.arange(1, n_steps + 1), is_relative=True,
                                   freq=fh.freq).to_absolute_index(self.cutoff)
        known = X[columns].combine_first(self._X_seen)
        rows = known.reindex(times)
        # Row s is fed in after forecast row s, so the last row only moves the reservoirs on
        # after the last forecast: X may stop one step before fh's last.
        gaps = rows.index[:-1][rows.iloc[:-1].isna().any(axis=1).to_numpy()]
        if len(gaps):
            raise ValueError(
                f"X lacks values at {len(gaps)} time point(s) the forecast passes through, "
                f"first {gaps[0]!r}: the closed loop feeds the exogenous columns of every time "
                "point from the cutoff to the last step of fh, so give X for all of them.")
        values: NDArray[np.float64] = np.array(rows.to_numpy(dtype=np.float64))  # writable
        if n_steps and np.isnan(values[-1]).any():
            values[-1] = values[-2] if n_steps > 1 else known.iloc[-1].to_numpy(np.float64)
        return values


def _inputs(y: pd.DataFrame, X: pd.DataFrame | None) -> NDArray[np.float64]:
    """The regressor's input rows: the series, then the exogenous columns of the same time."""
    values: NDArray[np.float64] = y.to_numpy(dtype=np.float64)
    if X is None:
        return values
    return np.hstack([values, X.loc[y.index].to_numpy(dtype=np.float64)])


def _extended(seen: pd.DataFrame, new: pd.DataFrame | None) -> pd.DataFrame:
    """The data seen, then the new time points (new values win where both have one)."""
    if new is None:
        return seen
    return new.combine_first(seen)


class ESNForecaster(_ReservoirForecaster):
    """Echo-state network forecaster with sktime's interface, on ilvar's ``ESNRegressor``.

    ``fit(y, X=None, fh=None)`` trains the regressor to map each time point of ``y`` (and
    of the exogenous ``X``, if given) to the next one of ``y``; ``predict(fh, X=None)``
    runs the fitted network over the whole series seen, then generates in closed loop: each
    forecast row is fed back as the next input, beside the values of ``X`` at that time.
    ``y`` may be univariate or multivariate; the forecasting horizon must lie after the
    cutoff (in-sample steps raise NotImplementedError). ``update`` extends the series
    (and refits, with ``update_params=True``).

    Parameters
    ----------
    estimator : ilvar.estimators.ESNRegressor or None, default=None
        The regressor, cloned at fit; None: ``ESNRegressor()``. Its ``washout`` is the
        warm-up left out of training, so ``y`` needs more time points than that.
    bound : float or None, default=None
        Largest magnitude a forecast value may take; see ``ESNRegressor.forecast``.
    on_divergence : {"warn", "raise"}, default="warn"
        What a diverged forecast (a value not finite or above ``bound``) does: its rows
        from that step on are NaN with a warning, or it raises
        ``ilvar.ForecastDivergedError``.

    Attributes
    ----------
    estimator_ : ilvar.estimators.ESNRegressor
        The fitted regressor: inputs are the columns of ``y`` then those of ``X``.
    n_drivers_ : int
        Exogenous columns (of ``X``) fed in during the closed loop.

    Examples
    --------
    >>> from sktime.datasets import load_airline
    >>> from ilvar.estimators import ESNRegressor
    >>> from ilvar.sktime import ESNForecaster
    >>> y = load_airline()
    >>> forecaster = ESNForecaster(ESNRegressor(n_neurons=100, washout=12)).fit(y)
    >>> forecast = forecaster.predict(fh=[1, 2, 3])
    """

    _regressor = ESNRegressor

    @classmethod
    def get_test_params(cls, parameter_set: str = "default") -> list[dict[str, Any]]:
        """Small settings for sktime's estimator checks."""
        return [{"estimator": ESNRegressor(n_neurons=20, washout=2, spectral_radius=0.5)},
                {"estimator": ESNRegressor(n_neurons=10, washout=0, standardize=False,
                                           alpha=1e-3), "bound": 1e6}]


class NVARForecaster(_ReservoirForecaster):
    """Nonlinear vector autoregression (next-generation reservoir) forecaster with sktime's
    interface, on ilvar's ``NVARRegressor``.

    The same as ``ESNForecaster`` (see there) with an NVAR regressor: its features are the
    last ``num_lags`` time points and their polynomial products.

    Parameters
    ----------
    estimator : ilvar.estimators.NVARRegressor or None, default=None
        The regressor, cloned at fit; None: ``NVARRegressor()``.
    bound : float or None, default=None
        Largest magnitude a forecast value may take; see ``NVARRegressor.forecast``.
    on_divergence : {"warn", "raise"}, default="warn"
        What a diverged forecast does; see ``ESNForecaster``.

    Attributes
    ----------
    estimator_ : ilvar.estimators.NVARRegressor
        The fitted regressor: inputs are the columns of ``y`` then those of ``X``.
    n_drivers_ : int
        Exogenous columns (of ``X``) fed in during the closed loop.

    Examples
    --------
    >>> from sktime.datasets import load_airline
    >>> from ilvar.sktime import NVARForecaster
    >>> y = load_airline()
    >>> forecast = NVARForecaster().fit(y).predict(fh=[1, 2, 3])
    """

    _regressor = NVARRegressor

    @classmethod
    def get_test_params(cls, parameter_set: str = "default") -> list[dict[str, Any]]:
        """Small settings for sktime's estimator checks."""
        # Linear features: the checks' data are random walks, on which a polynomial NVAR's
        # closed loop may blow up (NaN rows, which the checks' metrics refuse).
        return [{"estimator": NVARRegressor(polynomial_order=1)},
                {"estimator": NVARRegressor(num_lags=3, polynomial_order=1, alpha=1.0),
                 "bound": 1e6}]
