"""An aeon classifier on ilvar's echo-state sequence classifier: ``ESNClassifier``.

Install with ``pip install "ilvar[aeon]"``; ``import ilvar`` does not import aeon.
"""

from __future__ import annotations

from typing import Any, ClassVar

import numpy as np
from numpy.typing import NDArray
from sklearn.base import clone

try:
    from aeon.classification.base import BaseClassifier
except ImportError as error:  # the extra is missing
    raise ImportError("ilvar.aeon needs the optional dependency 'aeon'; install it with: "
                      "pip install 'ilvar[aeon]'") from error

from .estimators import ESNClassifier as _SequenceClassifier
from .estimators._base import _with_own_model

__all__ = ["ESNClassifier"]


class ESNClassifier(BaseClassifier):
    """Echo-state network classifier with aeon's interface, on
    ``ilvar.estimators.ESNClassifier``.

    Takes what aeon's classifiers take: a 3-D array (cases x channels x time points) or a
    list of 2-D arrays (channels x time points) whose lengths may differ. Every series is
    run through the reservoirs and summarised by one representation row; a readout on those
    rows gives the label (see ``ilvar.estimators.ESNClassifier``).

    Parameters
    ----------
    estimator : ilvar.estimators.ESNClassifier or None, default=None
        The classifier, cloned at fit with ``layout="channels_first"`` (aeon's layout);
        None: ``ilvar.estimators.ESNClassifier()``.

    Attributes
    ----------
    estimator_ : ilvar.estimators.ESNClassifier
        The fitted classifier.
    classes_ : ndarray of shape (n_classes,)
        The class labels.

    Examples
    --------
    >>> from aeon.datasets import load_basic_motions
    >>> from ilvar.aeon import ESNClassifier
    >>> X, y = load_basic_motions(split="train")
    >>> labels = ESNClassifier().fit(X, y).predict(X)
    """

    _tags: ClassVar[dict[str, Any]] = {
        "capability:multivariate": True,
        "capability:unequal_length": True,
        "X_inner_type": ["np-list", "numpy3D"],
    }

    def __init__(self, estimator: _SequenceClassifier | None = None) -> None:
        self.estimator = estimator
        super().__init__()

    def _fit(self, X: NDArray[np.float64] | list[NDArray[np.float64]], y: NDArray[Any]
             ) -> ESNClassifier:
        if self.estimator is None:
            classifier = _SequenceClassifier()
        elif isinstance(self.estimator, _SequenceClassifier):
            classifier = clone(self.estimator)
        else:
            raise TypeError("ESNClassifier wraps an ilvar.estimators.ESNClassifier: estimator "
                            f"must be one (or None), got {type(self.estimator).__name__}.")
        classifier.set_params(layout="channels_first")
        self.estimator_ = classifier.fit(_series(X), y)
        return self

    # Predictions run the series through a copy of the model, so that the fitted classifier
    # (its reservoirs' state included) stays as it was, also when shared across threads.
    def _predict(self, X: NDArray[np.float64] | list[NDArray[np.float64]]) -> NDArray[Any]:
        labels: NDArray[Any] = _with_own_model(self.estimator_).predict(_series(X))
        return labels

    def _predict_proba(self, X: NDArray[np.float64] | list[NDArray[np.float64]]
                       ) -> NDArray[np.float64]:
        classifier = _with_own_model(self.estimator_)
        series = _series(X)
        if hasattr(classifier, "predict_proba"):
            probabilities: NDArray[np.float64] = classifier.predict_proba(series)
            return probabilities
        # The ridge readout gives scores, not probabilities: all the mass on its label.
        labels = classifier.predict(series)
        one_hot: NDArray[np.float64] = (labels[:, None]
                                        == classifier.classes_[None, :]).astype(np.float64)
        return one_hot

    @classmethod
    def _get_test_params(cls, parameter_set: str = "default"
                         ) -> dict[str, Any] | list[dict[str, Any]]:
        """Small settings for aeon's estimator checks."""
        return [{"estimator": _SequenceClassifier(n_neurons=20)},
                {"estimator": _SequenceClassifier(n_neurons=10, readout="ridge",
                                                  representation="mean",
                                                  bidirectional=False)}]


def _series(X: NDArray[np.float64] | list[NDArray[np.float64]]
            ) -> NDArray[np.float64] | list[NDArray[np.float64]]:
    """aeon's collections as the sequence classifier reads them: float64, channels first."""
    if isinstance(X, np.ndarray):
        return np.asarray(X, dtype=np.float64)
    return [np.asarray(series, dtype=np.float64) for series in X]
