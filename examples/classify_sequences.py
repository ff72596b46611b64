"""Classify sequences by their order in time with ilvar.estimators.ESNClassifier.

The task: tell rising chirps (a sine whose frequency grows) from falling ones. Every
series has its own frequency range and phase, and each falling chirp is a rising one
played backwards, so both classes hold exactly the same values: only their order in time
tells them apart. A logistic regression on per-series summary statistics (mean, spread,
quantiles) is therefore at chance, while an echo-state network, which reads the series in
order, separates the classes.

Run: .venv/bin/python examples/classify_sequences.py  (offline, a few seconds)
"""

import numpy as np
from numpy.typing import NDArray
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score

from ilvar.estimators import ESNClassifier


def chirps(n_series: int, rng: np.random.Generator
           ) -> tuple[list[NDArray[np.float64]], NDArray[np.str_]]:
    """Rising and falling chirps of 60 to 100 steps; one label per series."""
    series: list[NDArray[np.float64]] = []
    labels: list[str] = []
    for i in range(n_series):
        n_steps = int(rng.integers(60, 101))
        t = np.arange(n_steps)
        low, high = rng.uniform(0.01, 0.04), rng.uniform(0.08, 0.15)  # cycles per step
        phase = rng.uniform(0.0, 2.0 * np.pi)
        rising = np.sin(phase + 2.0 * np.pi * (low * t + (high - low) * t**2 / (2.0 * n_steps)))
        falling = i % 2 == 1
        series.append((rising[::-1] if falling else rising)[:, None])  # rows are time steps
        labels.append("falling" if falling else "rising")
    return series, np.array(labels)


def summary_statistics(series: list[NDArray[np.float64]]) -> NDArray[np.float64]:
    return np.array([[s.mean(), s.std(), s.min(), s.max(), *np.percentile(s, [10, 25, 50, 75, 90])]
                     for s in series])


def main() -> None:
    rng = np.random.default_rng(0)
    x_train, y_train = chirps(200, rng)
    x_test, y_test = chirps(200, rng)

    # The series differ in length: they are given as a list (rows are time steps). The
    # defaults describe each series by the small linear model that predicts it from its
    # own reservoir states, beside its mean state, run forward and time-reversed.
    classifier = ESNClassifier()
    classifier.fit(x_train, y_train)
    baseline = LogisticRegression(max_iter=1000).fit(summary_statistics(x_train), y_train)

    print(f"classes: {classifier.classes_.tolist()}")
    print(f"ESNClassifier test accuracy:                           {classifier.score(x_test, y_test):.3f}")
    print(f"logistic regression on summary statistics, accuracy:   "
          f"{baseline.score(summary_statistics(x_test), y_test):.3f}")
    folds = cross_val_score(ESNClassifier(representation="mean", washout=30), x_train, y_train,
                            cv=5)
    print(f"ESNClassifier, mean state after 30 steps, 5-fold CV:    {folds.mean():.3f}")
    probabilities = classifier.predict_proba(x_test[:3])
    print(f"probabilities of the first test series ({', '.join(classifier.classes_)}):")
    print(np.round(probabilities, 3))


if __name__ == "__main__":
    main()
