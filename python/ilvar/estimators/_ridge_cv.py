"""The classifier's ridge readout with its penalty chosen by leave-one-out, and probabilities
from its leave-one-out scores."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

# The penalties searched, as MiniRocket's readout does (on standardised features).
RIDGE_CV_ALPHAS = tuple(float(a) for a in np.logspace(-3, 3, 10))


def _leave_one_out_scores(features: NDArray[np.float64], targets: NDArray[np.float64],
                          alpha: float) -> NDArray[np.float64]:
    """Each row's ridge scores from the fit on the other rows (penalty ``alpha``, intercept
    unpenalised), by the hat-matrix identity y_i - (y_i - f_i) / (1 - h_ii): one eigensolve
    of the n x n Gram matrix of the centred rows (O(n^2 p + n^3)), no refits."""
    centred = features - features.mean(axis=0)
    centred_targets = targets - targets.mean(axis=0)
    values, vectors = np.linalg.eigh(centred @ centred.T)
    shrink = np.clip(values, 0.0, None)
    shrink = shrink / (shrink + alpha)
    n = features.shape[0]
    hat_diagonal = (vectors**2) @ shrink + 1.0 / n
    fitted = vectors @ (shrink[:, None] * (vectors.T @ centred_targets)) + targets.mean(axis=0)
    residual = (targets - fitted) / (1.0 - hat_diagonal)[:, None]
    scores: NDArray[np.float64] = targets - residual
    return scores


def _as_two_columns(scores: NDArray[np.float64]) -> NDArray[np.float64]:
    # Two classes have one score, that of classes_[1]: the pair (-s, s) / 2 has the same
    # softmax as the logistic link of s.
    return scores if scores.ndim == 2 else np.stack([-scores, scores], axis=1) / 2


def _softmax(scores: NDArray[np.float64]) -> NDArray[np.float64]:
    shifted = scores - scores.max(axis=1, keepdims=True)
    exp = np.exp(shifted)
    probabilities: NDArray[np.float64] = exp / exp.sum(axis=1, keepdims=True)
    return probabilities


class RidgeCVReadout:
    """scikit-learn's ``RidgeClassifierCV`` (its penalty chosen among ``RIDGE_CV_ALPHAS`` by
    efficient leave-one-out) and a softmax of its scores times ``temperature_``, fitted to
    the leave-one-out scores of the training rows (the scores of rows the fit did not see,
    so the probabilities are not as sure as the training fit)."""

    def fit(self, features: NDArray[np.float64], indices: NDArray[np.intp]) -> RidgeCVReadout:
        from scipy.optimize import minimize_scalar
        from sklearn.linear_model import RidgeClassifierCV

        self.ridge_ = RidgeClassifierCV(alphas=RIDGE_CV_ALPHAS).fit(features, indices)
        n_classes = len(self.ridge_.classes_)
        targets = -np.ones((indices.shape[0], n_classes))
        targets[np.arange(indices.shape[0]), indices] = 1.0
        if n_classes == 2:
            targets = targets[:, 1:]
        loo = _leave_one_out_scores(features, targets, float(self.ridge_.alpha_))
        loo = _as_two_columns(loo[:, 0] if n_classes == 2 else loo)
        rows = np.arange(indices.shape[0])

        def loss(log_temperature: float) -> float:
            p = _softmax(np.exp(log_temperature) * loo)[rows, indices]
            return float(-np.mean(np.log(np.clip(p, 1e-300, None))))

        best = minimize_scalar(loss, bounds=(np.log(1e-2), np.log(1e3)), method="bounded",
                               options={"xatol": 1e-3})
        self.temperature_ = float(np.exp(best.x))
        return self

    @property
    def coef_(self) -> NDArray[np.float64]:
        coef: NDArray[np.float64] = self.ridge_.coef_
        return coef

    @property
    def intercept_(self) -> NDArray[np.float64]:
        intercept: NDArray[np.float64] = np.atleast_1d(self.ridge_.intercept_)
        return intercept

    @property
    def alpha_(self) -> float:
        return float(self.ridge_.alpha_)

    def decision_function(self, features: NDArray[np.float64]) -> NDArray[np.float64]:
        scores: NDArray[np.float64] = self.ridge_.decision_function(features)
        return scores

    def predict_proba(self, features: NDArray[np.float64]) -> NDArray[np.float64]:
        return _softmax(self.temperature_ * _as_two_columns(self.decision_function(features)))

    def __repr__(self) -> str:
        alpha = getattr(self, "ridge_", None)
        return ("RidgeCVReadout()" if alpha is None else
                f"RidgeCVReadout(alpha_={self.alpha_:.3g}, temperature_={self.temperature_:.3g})")

