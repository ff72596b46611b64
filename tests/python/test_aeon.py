"""The aeon classifier: aeon's own estimator checks, then the collections it takes.
Run by `make test-integrations`."""

import numpy as np
import pytest

pytest.importorskip("aeon")  # make test-integrations installs it

from aeon.testing.estimator_checking import parametrize_with_checks  # noqa: E402

from ilvar.aeon import ESNClassifier  # noqa: E402
from ilvar.estimators import ESNClassifier as SequenceClassifier  # noqa: E402

# Every check of aeon's suite, none skipped, for each set of _get_test_params.
@parametrize_with_checks([ESNClassifier])
def test_aeon_estimator_checks(check):
    check()


def _collection(n_cases, lengths, seed=0):
    """Two classes of 2-channel series (channels x time points): slow and fast waves."""
    rng = np.random.default_rng(seed)
    series, labels = [], []
    for case in range(n_cases):
        label = case % 2
        t = np.arange(lengths[case % len(lengths)]) * (0.2 if label else 0.6)
        phase = rng.uniform(0, np.pi)
        series.append(np.stack([np.sin(t + phase), np.cos(t + phase)])
                      + 0.05 * rng.standard_normal((2, t.size)))
        labels.append(["slow", "fast"][label])
    return series, np.array(labels)


def test_three_d_arrays_and_unequal_lists_classify_like_the_sequence_classifier():
    inner = SequenceClassifier(n_neurons=20)
    X, y = _collection(20, [30])
    stacked = np.stack(X)
    fitted = ESNClassifier(inner).fit(stacked, y)
    reference = SequenceClassifier(n_neurons=20, layout="channels_first").fit(stacked, y)
    np.testing.assert_array_equal(fitted.predict_proba(stacked), reference.predict_proba(stacked))
    assert fitted.estimator_.layout_ == "channels_first"

    X_unequal, y_unequal = _collection(20, [25, 31, 40], seed=1)
    fitted = ESNClassifier(inner).fit(X_unequal, y_unequal)
    test_X, test_y = _collection(10, [28, 35], seed=2)
    assert (fitted.predict(test_X) == test_y).mean() >= 0.9


def test_ridge_readout_gives_one_hot_probabilities():
    X, y = _collection(12, [30])
    fitted = ESNClassifier(SequenceClassifier(n_neurons=20, readout="ridge")).fit(np.stack(X), y)
    probabilities = fitted.predict_proba(np.stack(X))
    np.testing.assert_array_equal(probabilities.sum(axis=1), 1.0)
    np.testing.assert_array_equal(fitted.classes_[probabilities.argmax(axis=1)],
                                  fitted.predict(np.stack(X)))


def test_another_estimator_is_refused():
    X, y = _collection(6, [20])
    with pytest.raises(TypeError, match="wraps an ilvar.estimators.ESNClassifier"):
        ESNClassifier(estimator="ridge").fit(np.stack(X), y)
