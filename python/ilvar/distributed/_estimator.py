"""What the cluster fit needs from the estimators: which ones it can fit, and their model,
checks and fit record through ``ilvar.estimators.record`` (the estimators' own), so that a
series checked on a worker is checked exactly as ``fit`` checks it on one machine and the
fitted estimator holds what its own ``fit`` leaves."""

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
    from ..estimators import ESNRegressor, NVARRegressor, record

    if not isinstance(estimator, (ESNRegressor, NVARRegressor)):
        raise TypeError("ilvar.distributed fits ESNRegressor and NVARRegressor (one target row per "
                        f"time step), not {type(estimator).__name__}.")
    if estimator.standardize is not False:
        raise ValueError("ilvar.distributed sums the rows as they are and needs "
                         "standardize=False: standardise the series beforehand (scaling "
                         "statistics of their own would take another pass over the cluster).")
    if estimator._stream_learns_increment():
        raise ValueError("ilvar.distributed fits the direct form and needs increment=False "
                         "(give y - X as the targets to learn increments).")
    model, settings = record.regressor_model(estimator)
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
    return model, int(settings["washout_"])


def checked_pair(estimator: Any, X: Any, y: Any, washout: int, first: bool
                 ) -> tuple[NDArray[np.float64], NDArray[np.float64], bool]:
    """One series and its 2-D targets, checked as the estimator's ``fit`` checks them."""
    from ..estimators import record

    return record.regressor_pair(estimator, X, y, washout, first)


def feature_names(estimator: Any) -> NDArray[Any] | None:
    from ..estimators import record

    return record.feature_names(estimator)


def check_finite_sums(statistics: Any, name: str) -> None:
    """Sums that overflowed make the fit diverge, as the local fit would: raised where they
    are made, with the local fit's error."""
    from ..estimators import record

    record.check_finite(statistics.gram_lower, statistics.cross_products,
                        statistics.target_sums, name=name)


def set_fitted(estimator: Any, model: Model, n_features: int, n_outputs: int, flat: bool,
               names: NDArray[Any] | None, report: Any) -> None:
    """The fit record the estimator's own ``fit`` leaves (the finite check included)."""
    from ..estimators import record

    record.record_regressor_fit(estimator, model, n_features=n_features, n_outputs=n_outputs,
                                flat=flat, names=names, report=report)
