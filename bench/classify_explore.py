"""Development runs for the classifier's defaults: test accuracy (mean and range over seeds)
and fit + predict time of ESNClassifier settings on the sets bench/classify_aeon.py saved.
The time is the median over seeds of the process's CPU seconds on one thread (JOBS unset;
BLAS held to one thread), which a busy machine inflates far less than the wall clock.

Run: .venv/bin/python bench/classify_explore.py DATA_DIR SETS CONFIG_JSON [CONFIG_JSON ...]
(SETS comma-separated; each CONFIG_JSON a dict of ESNClassifier parameters). SEEDS (default 3)
seeds from FIRST_SEED (default 0): a second batch of seeds tells a real gain from the seeds' luck.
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

    from ilvar.estimators import ESNClassifier

    data_dir, names = Path(sys.argv[1]), sys.argv[2].split(",")
    seeds = int(os.environ.get("SEEDS", "3"))
    first_seed = int(os.environ.get("FIRST_SEED", "0"))
    for config in sys.argv[3:]:
        params = json.loads(config)
        row = []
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
            row.append(f"{name} {np.mean(accuracies):.3f} ({max(accuracies) - min(accuracies):.3f})"
                       f" {np.median(seconds):.2f} s CPU")
        print(f"{config} load {os.getloadavg()[0]:.1f}: " + " | ".join(row), flush=True)


if __name__ == "__main__":
    main()
