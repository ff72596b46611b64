import math

import numpy as np
import pytest

from ilvar.metrics import nrmse, valid_prediction_time

# Entries 1, 2, 3, 6: grand mean 3, pooled variance 3.5; column variances 1 and 4.
TRUTH = np.array([[1.0, 2.0], [3.0, 6.0]])
PRED = TRUTH + np.array([[1.0, 0.0], [0.0, -1.0]])  # mean squared error 0.5


def test_nrmse_hand_computed():
    assert nrmse(TRUTH, PRED) == pytest.approx(math.sqrt(0.5 / 3.5), rel=1e-15)
    np.testing.assert_allclose(
        nrmse(TRUTH, PRED, per_component=True), [math.sqrt(0.5 / 1.0), math.sqrt(0.5 / 4.0)], rtol=1e-15
    )
    assert nrmse(TRUTH, PRED, variance=2.0) == pytest.approx(0.5, rel=1e-15)
    np.testing.assert_allclose(
        nrmse(TRUTH, PRED, per_component=True, variance=[0.5, 2.0]), [1.0, 0.5], rtol=1e-15
    )


def test_nrmse_reference_points_and_one_dimensional_input():
    rng = np.random.default_rng(0)
    truth = rng.normal(size=(200, 3)) + [0.0, 5.0, -2.0]
    assert nrmse(truth, truth) == 0.0
    assert nrmse(truth, np.full_like(truth, truth.mean())) == pytest.approx(1.0, rel=1e-12)
    column = truth[:, 1]
    assert nrmse(column, column + 0.1) == nrmse(column[:, None], column[:, None] + 0.1)


def test_valid_prediction_time_hand_computed():
    truth = np.array([1.0, -1.0, 1.0, -1.0, 1.0])
    errors = np.array([0.0, 0.1, 0.3, 0.5, 0.1])  # first above 0.4 at row 3
    pred = truth + errors
    assert valid_prediction_time(truth, pred, dt=0.5, variance=1.0) == 1.5
    assert valid_prediction_time(truth, pred, dt=0.5, lyapunov_time=0.75, variance=1.0) == 2.0
    assert valid_prediction_time(truth, pred, threshold=0.6, dt=0.5, variance=1.0) == 2.5  # whole horizon
    assert valid_prediction_time(truth, pred + 1.0, variance=1.0) == 0.0
    # The pooled error averages the squared components of a row before the root.
    two = np.zeros((2, 2))
    assert valid_prediction_time(two, two + [[0.5, 0.0], [0.5, 0.5]], variance=1.0) == 1.0


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_a_diverged_forecast_row_ends_the_valid_time(bad):
    truth = np.zeros((4, 2))
    pred = truth.copy()
    pred[2, 1] = bad
    assert valid_prediction_time(truth, pred, dt=0.1, variance=1.0) == pytest.approx(0.2)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: nrmse(np.ones((3, 2)), np.ones((3, 1))), "y_true and y_pred must have the same shape, got (3, 2) and (3, 1)."),
        (lambda: nrmse(np.ones((2, 2, 2)), np.ones((2, 2, 2))), "y_true must be a 1-D or 2-D array (rows are time steps), got 3 dimensions."),
        (lambda: nrmse([], []), "y_true must not be empty, got shape (0, 1)."),
        (lambda: nrmse([1.0, math.nan], [1.0, 2.0]), "y_true contains non-finite values (NaN or infinity)."),
        (lambda: nrmse([1.0, 2.0], [1.0, math.inf]), "y_pred contains non-finite values (NaN or infinity)."),
        (
            lambda: nrmse([3.0, 3.0], [3.0, 2.0]),
            "y_true has zero variance, so the normalised error is undefined; pass a reference variance with variance=.",
        ),
        (
            lambda: nrmse([[1.0, 3.0], [2.0, 3.0]], [[1.0, 3.0], [2.0, 3.0]], per_component=True),
            "a component of y_true has zero variance, so the normalised error is undefined; "
            "pass a reference variance with variance=.",
        ),
        (lambda: nrmse([1.0, 2.0], [1.0, 2.0], variance=-1.0), "variance must be finite and positive."),
        (
            lambda: nrmse(TRUTH, PRED, per_component=True, variance=[1.0, 2.0, 3.0]),
            "variance must be a scalar or hold one value per component (2), got shape (3,).",
        ),
        (lambda: nrmse(TRUTH, PRED, variance=[1.0, 2.0]), "variance must be a scalar unless per_component is true, got shape (2,)."),
        (lambda: valid_prediction_time([1.0, 2.0], [1.0], variance=1.0), "y_true and y_pred must have the same shape, got (2, 1) and (1, 1)."),
        (lambda: valid_prediction_time([math.inf, 2.0], [1.0, 2.0]), "y_true contains non-finite values (NaN or infinity)."),
        (lambda: valid_prediction_time([1.0, 2.0], [1.0, 2.0], threshold=0.0), "threshold must be finite and positive, got 0.0."),
        (lambda: valid_prediction_time([1.0, 2.0], [1.0, 2.0], dt=-1.0), "dt must be finite and positive, got -1.0."),
        (lambda: valid_prediction_time([1.0, 2.0], [1.0, 2.0], lyapunov_time=math.nan), "lyapunov_time must be finite and positive, got nan."),
    ],
)
def test_bad_arguments_raise_value_error(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
