"""scikit-learn's own estimator checks over the three estimators (small reservoirs)."""

import inspect

from sklearn.utils.estimator_checks import parametrize_with_checks

from ilvar.estimators import ESNClassifier, ESNRegressor, NVARRegressor

# Checks that assume rows are independent samples, which time steps are not. Each is
# declared here with its reason, so that scikit-learn reports it as an expected failure
# (strictly: an unexpected pass fails the test, and the list must then shrink).
_ROWS_ARE_TIME_STEPS = {
    "check_methods_sample_order_invariance":
        "rows are time steps: the prediction for a row depends on the rows before it, so "
        "shuffling the rows changes the predictions",
    "check_methods_subset_invariance":
        "every predict call runs its rows as one series from reset reservoirs, so a row "
        "predicted within a batch and alone (without the rows before it) differ",
}
_EXPECTED_FAILURES = {
    "ESNRegressor": {
        **_ROWS_ARE_TIME_STEPS,
        "check_regressors_train":
            "the check's rows are independent samples; the leaky units carry each row into "
            "the states of the next ones, so a small echo-state network stays below the "
            "check's training R² of 0.5 on them (0.46 at 20 units, 0.70 without leak)",
    },
    "NVARRegressor": _ROWS_ARE_TIME_STEPS,
    "ESNClassifier": {
        # A 2-D X holds univariate series, one per row (series x time steps).
        "check_n_features_in":
            "a 2-D X holds univariate series (series x time steps): its columns are time "
            "steps, and n_features_in_ counts the features per time step (1)",
        "check_n_features_in_after_fitting":
            "a 2-D X holds univariate series (series x time steps): a different number of "
            "columns is a different series length, which is valid",
        "check_classifiers_train":
            "the check first requires an error for a 2-D X with another number of columns, "
            "which for univariate series is only another series length",
    },
}


def _expected_failures(estimator):
    return _EXPECTED_FAILURES[type(estimator).__name__]


# scikit-learn before 1.7 (the oldest supported versions) has no strict mode: there an
# unexpected pass goes unreported.
_STRICT = ({"xfail_strict": True}
           if "xfail_strict" in inspect.signature(parametrize_with_checks).parameters else {})


@parametrize_with_checks(
    [ESNRegressor(n_neurons=20, washout=0), NVARRegressor(), ESNClassifier(n_neurons=20)],
    expected_failed_checks=_expected_failures, **_STRICT)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
