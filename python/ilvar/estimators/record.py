"""The one place that records a fit: the standardiser, the fitted settings, the check that
the weights are finite and the check that the ridge solve can be trusted.

``fit`` and ``partial_fit`` of every estimator and ``ilvar.distributed`` record their fits
here, so a fit made on a cluster leaves exactly the attributes a local one leaves, and no
code outside the estimators sets or reads their private members.
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _ext
from .._ilvar import Model
from ..exceptions import SolveUnreliableWarning, TrainingDivergedError
from ._locking import call_lock

__all__ = ["Scaling", "scaling_of", "identity_scaling", "record_fit", "check_finite",
           "check_solve", "regressor_model", "regressor_pair", "regressor_attributes",
           "record_regressor_fit", "feature_names", "readout_weights"]

# A factorised system is reported when its estimated reciprocal condition number is below
# the double precision epsilon (as LAPACK's solvers warn): G is then singular to working
# precision, and the components of W in its near null space carry no digit of the solution.
_EPSILON = float(np.finfo(np.float64).eps)
# A conjugate gradient that converged leaves a relative residual of about its tolerance (the
# recomputed residual drifts a little from the one it iterates on); one far above it stopped
# at its iteration limit.
_ITERATIVE_SLACK = 100.0


@dataclass(frozen=True)
class Scaling:
    """The standardiser of a fit: inputs become (x - input_mean) / input_scale, and the
    model's outputs come back as y * target_scale + target_mean."""

    standardize: bool
    input_mean: NDArray[np.float64]
    input_scale: NDArray[np.float64]
    target_mean: NDArray[np.float64]
    target_scale: NDArray[np.float64]


def _statistics(arrays: list[NDArray[np.float64]]
                ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Column means and standard deviations over the rows of every array (a constant column
    gets scale 1, so that it passes unscaled)."""
    rows = sum(array.shape[0] for array in arrays)
    mean = sum(array.sum(axis=0) for array in arrays) / rows
    variance = sum(((array - mean) ** 2).sum(axis=0) for array in arrays) / rows
    scale = np.sqrt(variance)
    scale[~(scale > 0) | ~np.isfinite(scale)] = 1.0
    return np.asarray(mean, dtype=np.float64), np.asarray(scale, dtype=np.float64)


def identity_scaling(n_features: int, n_outputs: int) -> Scaling:
    """The standardiser of ``standardize=False``."""
    return Scaling(False, np.zeros(n_features), np.ones(n_features), np.zeros(n_outputs),
                   np.ones(n_outputs))


def scaling_of(standardize: Any, series: list[NDArray[np.float64]],
               targets: list[NDArray[np.float64]] | None, feeds_back: bool = False) -> Scaling:
    """The standardiser of the training series (identity without ``standardize``). Targets
    that a forecast feeds back as inputs (as wide as the inputs, or ``feeds_back``: the next
    step of their first columns, the rest being drivers) share those inputs' statistics."""
    if not isinstance(standardize, (bool, np.bool_)):
        raise ValueError(f"standardize must be True or False, got {standardize!r}.")
    n_features = series[0].shape[1]
    n_outputs = targets[0].shape[1] if targets else 0
    if not standardize:
        return identity_scaling(n_features, n_outputs)
    input_mean, input_scale = _statistics(series)
    if targets is None:
        return Scaling(True, input_mean, input_scale, np.zeros(0), np.ones(0))
    if n_outputs == n_features or feeds_back:
        return Scaling(True, input_mean, input_scale, input_mean[:n_outputs],
                       input_scale[:n_outputs])
    target_mean, target_scale = _statistics(targets)
    return Scaling(True, input_mean, input_scale, target_mean, target_scale)


def solve_warning(report: Any, name: str) -> SolveUnreliableWarning | None:
    """The :class:`ilvar.SolveUnreliableWarning` a ridge solve's report calls for (None when
    its weights can be trusted): a factorised system singular or ill-conditioned to working
    precision, or a conjugate gradient stopped at its iteration limit."""
    if report is None:
        return None
    residual = float(report.relative_residual)
    reciprocal = float(report.reciprocal_condition)
    if report.iterative:
        if not residual <= _ITERATIVE_SLACK * float(report.tolerance):
            return SolveUnreliableWarning(
                f"The ridge solve of {name} is unreliable: the conjugate gradient "
                f"({report.solver}) stopped at its iteration limit with a relative residual "
                f"of {residual:.2g}, against a tolerance of {float(report.tolerance):.2g}; the "
                "weights are not the ridge solution. Raise alpha (the system is too "
                "ill-conditioned for the iterations), or use solver='cholesky'.",
                report.solver, residual, reciprocal)
        return None
    if reciprocal < _EPSILON:  # NaN (not estimated) compares False
        return SolveUnreliableWarning(
            f"The ridge solve of {name} is unreliable: the system ({report.solver}) is singular "
            f"or ill-conditioned to working precision (reciprocal condition number "
            f"{reciprocal:.2g}), so the weights are one of many fits of the training rows and "
            "may predict new data badly. Raise alpha (the ridge penalty), or choose "
            "solver='auto', which solves a system with more state features than rows in its "
            "dual form (the minimum-norm fit).", report.solver, residual, reciprocal)
    return None


def check_solve(report: Any, name: str, stacklevel: int = 3) -> None:
    """Warns (:class:`ilvar.SolveUnreliableWarning`) when a ridge solve's report says its
    weights cannot be trusted."""
    warning = solve_warning(report, name)
    if warning is not None:
        warnings.warn(warning, stacklevel=stacklevel)


def check_finite(*arrays: Any, name: str) -> None:
    """Raises :class:`ilvar.TrainingDivergedError` unless every value is finite: what a fit
    trains on (its sums, on a cluster) or what it trained (the readout's weights)."""
    if not all(np.all(np.isfinite(np.asarray(array))) for array in arrays):
        raise TrainingDivergedError(
            f"Training left the readout of {name} with non-finite weights (the updates "
            "diverged: for an LMS readout, lower learning_rate; for data whose sums of "
            "products overflow, scale them down); the estimator is unchanged.")


def record_fit(estimator: Any, attributes: Mapping[str, Any], *, weights: Any, name: str
               ) -> None:
    """Sets every fitted attribute of ``estimator`` at once, once ``weights`` (the readout's)
    are finite; otherwise raises :class:`ilvar.TrainingDivergedError` and records nothing."""
    check_finite(weights, name=name)
    vars(estimator).update(attributes)


# --- regressors, for their own fit and for ilvar.distributed ---------------------------

def regressor_model(estimator: Any) -> tuple[Model, dict[str, Any]]:
    """The model a regressor's ``fit`` builds from its parameters, and the fitted settings
    that shape its features (``washout_``, ``standardize_``), checked."""
    model = estimator._new_model()
    return model, estimator._fitted_settings()


def regressor_pair(estimator: Any, X: Any, y: Any, washout: int, first: bool
                   ) -> tuple[NDArray[np.float64], NDArray[np.float64], bool]:
    """One series and its 2-D targets, checked as the regressor's ``fit`` checks them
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


def regressor_attributes(model: Model, settings: Mapping[str, Any], scaling: Scaling,
                         n_outputs: int, flat: bool, increment: bool, feeds_back: bool
                         ) -> dict[str, Any]:
    """The fitted attributes of a regressor. ``feeds_back``: its forecast can feed the
    outputs back into the first input columns, the others (``n_drivers_``) being drivers."""
    n_drivers = scaling.input_mean.shape[0] - n_outputs if feeds_back else 0
    return {"model_": model, "n_outputs_": n_outputs, "increment_": increment,
            "feeds_back_": feeds_back, "n_drivers_": n_drivers,
            "flat_targets_": flat, "input_mean_": scaling.input_mean,
            "input_scale_": scaling.input_scale, "target_mean_": scaling.target_mean,
            "target_scale_": scaling.target_scale, **settings,
            "standardize_": scaling.standardize}


def readout_weights(model: Model) -> Any:
    return _ext.readout_weights(model)[0]


def record_regressor_fit(estimator: Any, model: Model, *, n_features: int, n_outputs: int,
                         flat: bool, names: NDArray[Any] | None, report: Any = None) -> None:
    """Records a regressor fitted elsewhere (``ilvar.distributed``) from the direct form and
    unscaled rows, as its own ``fit`` would: the finite check, the settings, the feature
    count and names, and the solve check."""
    settings = estimator._fitted_settings()
    attributes = regressor_attributes(model, settings, identity_scaling(n_features, n_outputs),
                                      n_outputs, flat, False, n_features == n_outputs)
    attributes["n_features_in_"] = n_features
    name = type(estimator).__name__
    # As the estimator's own fit: never beside another call on it.
    with call_lock(estimator).exclusive():
        record_fit(estimator, attributes, weights=readout_weights(model), name=name)
        if names is None:
            vars(estimator).pop("feature_names_in_", None)
        else:
            estimator.feature_names_in_ = names
    check_solve(report, name, stacklevel=6)  # the caller of ilvar.distributed.fit

