"""The sequence classifier: one label per series."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import ClassifierMixin
from sklearn.utils import Tags
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, check_is_fitted, column_or_1d

from .. import _ext
from .._ilvar import Readout, RidgeReadout
from ._base import _echo_state_reservoirs, _keeps_attributes_on_failure, _ReservoirEstimator
from ._data import _check_series_count, _has_ndim
from ._params import _RIDGE_SOLVERS, _float_param, _option_param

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
