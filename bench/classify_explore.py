"""Development runs for the classifier's defaults: test accuracy (mean, range and standard
deviation over seeds) and fit + predict time of ESNClassifier settings on the sets
bench/classify_aeon.py saved.
The time is the median over seeds of the process's CPU seconds on one thread (JOBS unset;
BLAS held to one thread), which a busy machine inflates far less than the wall clock.

Run: .venv/bin/python bench/classify_explore.py DATA_DIR SETS CONFIG_JSON [CONFIG_JSON ...]
(SETS comma-separated; each CONFIG_JSON a dict of ESNClassifier parameters). SEEDS (default 3)
seeds from FIRST_SEED (default 0): a second batch of seeds tells a real gain from the seeds' luck.
Module settings that are no parameters: ALPHAS="low,high,count" (decades of the ridge_cv
penalty grid, e.g. "-3,3,10") and THRESHOLD_SERIES (training series the ppv thresholds are
learnt on).
"""

from __future__ import annotations

import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from classify_data import load_set  # noqa: E402


def main() -> None:
    from threadpoolctl import threadpool_limits

    from ilvar.estimators import ESNClassifier, _ridge_cv, classifier

    if os.environ.get("ALPHAS"):
        low, high, count = (float(v) for v in os.environ["ALPHAS"].split(","))
        _ridge_cv.RIDGE_CV_ALPHAS = tuple(float(a) for a in np.logspace(low, high, int(count)))
    if os.environ.get("THRESHOLD_SERIES"):
        classifier._THRESHOLD_SERIES = int(os.environ["THRESHOLD_SERIES"])

    data_dir, names = Path(sys.argv[1]), sys.argv[2].split(",")
    seeds = int(os.environ.get("SEEDS", "3"))
    first_seed = int(os.environ.get("FIRST_SEED", "0"))
    for config in sys.argv[3:]:
        params = json.loads(config)
        row, means, ranges = [], [], []
        for name in names:
            x_train, y_train, x_test, y_test = load_set(data_dir, name)
            if os.environ.get("DERIV"):
                lags = [int(v) for v in os.environ["DERIV"].split(",")]

                def add(x):
                    parts = [x]
                    for lag in lags:
                        d = np.zeros_like(x)
                        d[..., lag:] = x[..., lag:] - x[..., :-lag]
                        parts.append(d)
                    return np.concatenate(parts, axis=-2)

                x_train = add(x_train) if isinstance(x_train, np.ndarray) else [add(x) for x in x_train]
                x_test = add(x_test) if isinstance(x_test, np.ndarray) else [add(x) for x in x_test]
            accuracies, seconds = [], []
            jobs = int(os.environ["JOBS"]) if os.environ.get("JOBS") else None
            for seed in range(first_seed, first_seed + seeds):
                with threadpool_limits(limits=jobs or 1):
                    start = time.process_time()
                    model = ESNClassifier(layout="channels_first", n_jobs=jobs,
                                          **{"seed": seed, **params})
                    predicted = model.fit(x_train, y_train).predict(x_test)
                    seconds.append(time.process_time() - start)
                accuracies.append(float(np.mean(predicted == y_test)))
            means.append(float(np.mean(accuracies)))
            ranges.append(max(accuracies) - min(accuracies))
            row.append(f"{name} {np.mean(accuracies):.3f} ({max(accuracies) - min(accuracies):.3f}"
                       f", sd {np.std(accuracies):.3f})"
                       f" {np.median(seconds):.2f} s CPU")
        print(f"{config} load {os.getloadavg()[0]:.1f}: " + " | ".join(row)
              + f" | mean {np.mean(means):.3f}, largest range {max(ranges):.3f}", flush=True)


if __name__ == "__main__":
    main()
