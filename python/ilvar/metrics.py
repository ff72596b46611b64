"""Forecasting metrics: normalised root-mean-square error and valid prediction time.

Both functions take series in the layout of ``ilvar.Model``: 2-D arrays with
one row per time step and one column per component. A 1-D array of length n
is taken as n time steps of a single component.

Normalisation. By default errors are divided by the *pooled* variance of the
target: the variance of all entries of ``y_true`` taken together as one
sample (``numpy.var(y_true)``, population form, around the single grand mean
of all entries). For components with different means this is larger than the
average of the per-component variances, because it also counts the spread
between the component means; it is the normalisation of the NG-RC study
(Gauthier et al., 2021). With ``per_component=True`` every column is
normalised by its own variance instead. ``variance`` replaces the variance
computed from ``y_true``, for instance by the variance of a long reference
trajectory when the scored window is short.
"""

import math
from typing import Literal, SupportsFloat, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["nrmse", "valid_prediction_time"]


def _as_series(values: ArrayLike, name: str) -> NDArray[np.float64]:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    elif array.ndim != 2:
        raise ValueError(
            f"{name} must be a 1-D or 2-D array (rows are time steps), got {array.ndim} dimensions."
        )
    if array.size == 0:
        raise ValueError(f"{name} must not be empty, got shape {array.shape}.")
    return array


def _pair(y_true: ArrayLike, y_pred: ArrayLike) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    truth = _as_series(y_true, "y_true")
    pred = _as_series(y_pred, "y_pred")
    if truth.shape != pred.shape:
        raise ValueError(
            f"y_true and y_pred must have the same shape, got {truth.shape} and {pred.shape}."
        )
    if not np.all(np.isfinite(truth)):
        raise ValueError("y_true contains non-finite values (NaN or infinity).")
    return truth, pred


def _reference_variance(
    truth: NDArray[np.float64], per_component: bool, variance: ArrayLike | None
) -> np.float64 | NDArray[np.float64]:
    """Variance to divide squared errors by: a float, or one per column."""
    n_components = truth.shape[1]
    if variance is None:
        ref = truth.var(axis=0) if per_component else np.float64(truth.var())
        if np.any(ref <= 0.0):
            which = "a component of y_true" if per_component else "y_true"
            raise ValueError(
                f"{which} has zero variance, so the normalised error is undefined; "
                "pass a reference variance with variance=."
            )
        return ref
    ref = np.asarray(variance, dtype=np.float64)
    if per_component:
        if ref.ndim == 0:
            ref = np.full(n_components, float(ref))
        elif ref.shape != (n_components,):
            raise ValueError(
                f"variance must be a scalar or hold one value per component ({n_components}), "
                f"got shape {ref.shape}."
            )
    elif ref.ndim != 0:
        raise ValueError(
            f"variance must be a scalar unless per_component is true, got shape {ref.shape}."
        )
    if not (np.all(np.isfinite(ref)) and np.all(ref > 0.0)):
        raise ValueError("variance must be finite and positive.")
    return ref


def _positive(value: SupportsFloat, name: str) -> float:
    x = float(value)
    if not (math.isfinite(x) and x > 0.0):
        raise ValueError(f"{name} must be finite and positive, got {x}.")
    return x


# The return type follows per_component: a float for the pooled value, one per column otherwise.
@overload
def nrmse(
    y_true: ArrayLike,
    y_pred: ArrayLike,
    *,
    per_component: Literal[False] = False,
    variance: ArrayLike | None = None,
) -> float: ...


@overload
def nrmse(
    y_true: ArrayLike,
    y_pred: ArrayLike,
    *,
    per_component: Literal[True],
    variance: ArrayLike | None = None,
) -> NDArray[np.float64]: ...


@overload
def nrmse(
    y_true: ArrayLike,
    y_pred: ArrayLike,
    *,
    per_component: bool,
    variance: ArrayLike | None = None,
) -> float | NDArray[np.float64]: ...


def nrmse(
    y_true: ArrayLike,
    y_pred: ArrayLike,
    *,
    per_component: bool = False,
    variance: ArrayLike | None = None,
) -> float | NDArray[np.float64]:
    r"""Normalised root-mean-square error of a prediction.

    Pooled (default), over all n rows and d columns:

    .. math:: \mathrm{NRMSE} = \sqrt{\frac{\frac{1}{nd}\sum_{t,j}(y_{tj} - \hat y_{tj})^2}{v}}

    where v is ``numpy.var(y_true)``, the variance of all entries pooled (see
    the module docstring), or ``variance`` when given. With
    ``per_component=True``, column j gets
    sqrt(mean_t (y_tj - yhat_tj)^2 / v_j) with v_j the variance of column j
    of ``y_true`` (or ``variance[j]``).

    A perfect prediction scores 0; predicting the grand mean of ``y_true``
    everywhere scores 1.

    Parameters
    ----------
    y_true, y_pred : array_like of shape (n, d) or (n,)
        Target and prediction, rows are time steps; the same shape.
    per_component : bool, default False
        Return one NRMSE per column instead of the pooled value.
    variance : float or array_like of shape (d,), optional
        Reference variance replacing the one computed from ``y_true``
        (a scalar for the pooled form; a scalar or one value per column with
        ``per_component``). Finite and positive.

    Returns
    -------
    float, or numpy.ndarray of shape (d,) when ``per_component``.

    Raises
    ------
    ValueError
        An input is not 1-D or 2-D, is empty or the shapes differ; an input
        contains NaN or infinity; the variance used is zero (constant
        ``y_true``) or a given ``variance`` is not finite and positive or has
        the wrong shape.
    """
    truth, pred = _pair(y_true, y_pred)
    if not np.all(np.isfinite(pred)):
        raise ValueError("y_pred contains non-finite values (NaN or infinity).")
    ref = _reference_variance(truth, per_component, variance)
    squared = (truth - pred) ** 2
    if per_component:
        return np.sqrt(squared.mean(axis=0) / ref)
    return float(np.sqrt(squared.mean() / ref))


def valid_prediction_time(
    y_true: ArrayLike,
    y_pred: ArrayLike,
    threshold: SupportsFloat = 0.4,
    dt: SupportsFloat = 1.0,
    lyapunov_time: SupportsFloat | None = None,
    *,
    per_component: bool = False,
    variance: ArrayLike | None = None,
) -> float:
    r"""How long a forecast stays close to the truth.

    The normalised error of row t is

    .. math:: e_t = \sqrt{\frac{1}{d}\sum_j \frac{(y_{tj} - \hat y_{tj})^2}{v_j}}

    with every v_j equal to the pooled variance of ``y_true`` by default
    (``numpy.var(y_true)``), the variance of column j with
    ``per_component=True``, or ``variance`` when given. Rows are taken to lie
    at times 0, dt, 2 dt, ...: the result is i * dt for the first row i whose
    error exceeds ``threshold``, which is also ``dt`` times the number of
    leading rows that stay within it. A forecast that never exceeds the
    threshold gets n * dt, the whole horizon (a lower bound of the true
    value). A row of ``y_pred`` holding NaN or infinity (a diverged closed-loop
    forecast) counts as exceeding the threshold.

    Because the default normalisation uses the scored window itself, pass the
    variance of a long reference series (for example the training data) as
    ``variance`` when comparing windows of different lengths.

    Parameters
    ----------
    y_true, y_pred : array_like of shape (n, d) or (n,)
        Truth and forecast, rows are time steps; the same shape.
    threshold : float, default 0.4
        Largest admissible normalised error (finite and positive).
    dt : float, default 1.0
        Time between rows, in time units (finite and positive).
    lyapunov_time : float, optional
        When given (finite and positive), the result is expressed in
        Lyapunov times: divided by ``lyapunov_time``.
    per_component : bool, default False
        Normalise every column by its own variance.
    variance : float or array_like of shape (d,), optional
        Reference variance, as for :func:`nrmse`.

    Returns
    -------
    float
        The valid prediction time, in time units, or in Lyapunov times when
        ``lyapunov_time`` is given.

    Raises
    ------
    ValueError
        Invalid shapes, non-finite ``y_true``, zero or invalid variance, or a
        ``threshold``, ``dt`` or ``lyapunov_time`` that is not finite and
        positive.
    """
    truth, pred = _pair(y_true, y_pred)
    threshold = _positive(threshold, "threshold")
    dt = _positive(dt, "dt")
    if lyapunov_time is not None:
        lyapunov_time = _positive(lyapunov_time, "lyapunov_time")
    ref = _reference_variance(truth, per_component, variance)
    with np.errstate(over="ignore", invalid="ignore"):
        errors = np.sqrt(((truth - pred) ** 2 / ref).mean(axis=1))
    # NaN compares false, so test "not within" rather than "above".
    invalid = ~(errors <= threshold)
    n_valid = int(np.argmax(invalid)) if invalid.any() else truth.shape[0]
    time = n_valid * dt
    return time / lyapunov_time if lyapunov_time is not None else time
