"""What the cluster fit needs from the estimators: which ones it can fit, their checks of
one (X, y) pair, and the fitted attributes their own ``fit`` sets.

This is the one place that reaches into the estimators' private helpers, so that a series
checked on a worker is checked exactly as ``fit`` checks it on one machine.
"""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .._ilvar import Model, RidgeReadout

# Ridge solvers that work on the state rows themselves and so cannot be summed in parts.
_ROW_SOLVERS = {RidgeReadout.DUAL_CHOLESKY: "dual_cholesky",
                RidgeReadout.CONJUGATE_GRADIENT_IMPLICIT: "conjugate_gradient_implicit"}


def count_param(value: object, name: str) -> int:
    """An integer >= 0 (bool refused), as the estimators check their counts."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or int(value) < 0:
        raise ValueError(f"{name} must be an integer >= 0, got {value!r}.")
    return int(value)


def seconds_param(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not float(value) > 0:
        raise ValueError(f"{name} must be a positive number of seconds, got {value!r}.")
    return float(value)


def new_model(estimator: Any) -> tuple[Model, int]:
    """The estimator's model as its ``fit`` builds it and its washout, after checking that
    it can be fitted from statistics (a regressor with a ridge readout that forms the Gram
    matrix)."""
    from ..estimators import ESNRegressor, NVARRegressor

    if not isinstance(estimator, (ESNRegressor, NVARRegressor)):
        raise TypeError("ilvar.distributed fits ESNRegressor and NVARRegressor (one target row per "
                        f"time step), not {type(estimator).__name__}.")
    if estimator.standardize is not False:
        raise ValueError("ilvar.distributed sums the rows as they are and needs "
                         "standardize=False: standardise the series beforehand (scaling "
                         "statistics of their own would take another pass over the cluster).")
    if getattr(estimator, "increment", False) is not False:
        raise ValueError("ilvar.distributed fits the direct form and needs increment=False "
                         "(give y - X as the targets to learn increments).")
    model = estimator._new_model()
    readout = model.getReadout()
    if not isinstance(readout, RidgeReadout):
        raise ValueError(f"readout={estimator.readout!r} trains on the state rows one after "
                         "another: a cluster fit sums the rows in parts and needs "
                         "readout='ridge'.")
    solver = readout.getSolver()
    if solver in _ROW_SOLVERS:
        raise ValueError(f"solver={_ROW_SOLVERS[solver]!r} needs all the state rows at once: a "
                         "cluster fit sums them in parts and needs solver='auto', 'cholesky' "
                         "or 'conjugate_gradient'.")
    return model, estimator._washout_rows()


def checked_pair(estimator: Any, X: Any, y: Any, washout: int, first: bool
                 ) -> tuple[NDArray[np.float64], NDArray[np.float64], bool]:
    """One series and its 2-D targets, checked as the estimator's ``fit`` checks them
    (finite values, shapes, length against the washout); whether y came 1-D. ``first``
    resets the feature count (later pairs must match it)."""
    series, form = estimator._check_inputs(X, reset=first, washout=washout)
    if form != "single":
        raise ValueError("each (X, y) pair holds one series: X must be one 2-D array (time steps x "
                         "features).")
    targets, _, flat = estimator._check_targets(y, series, form)
    return series[0], targets[0], bool(flat)


def feature_names(estimator: Any) -> NDArray[Any] | None:
    names = getattr(estimator, "feature_names_in_", None)
    return None if names is None else np.asarray(names)


def set_fitted(estimator: Any, model: Model, n_features: int, n_outputs: int, flat: bool,
               names: NDArray[Any] | None) -> None:
    """The attributes the estimator's own ``fit`` leaves."""
    estimator.model_ = model
    estimator.n_features_in_ = n_features
    if names is None:
        if hasattr(estimator, "feature_names_in_"):
            del estimator.feature_names_in_
    else:
        estimator.feature_names_in_ = names
    estimator.n_outputs_ = n_outputs
    estimator._flat_targets = flat
    estimator.increment_ = False
    estimator._set_layout(n_features, n_outputs, n_features == n_outputs)
    # The identity scaling of standardize=False, which new_model requires.
    estimator._set_scaling([np.zeros((1, n_features))], [np.zeros((1, n_outputs))])
