"""Development runs for the classifier's search: does re-scoring the leading trials on fresh
shuffles of the folds pick settings that the test split confirms? For each set and search
seed, one `tune` with the default space and a time budget; then, from its trials, the
choices of several rules, each fitted on the training split and scored on the test split:

- "search": what `tune` returned (the best trial, kept only where it beats the defaults
  fold by fold by more than one standard error of the mean gain);
- "fresh K": the K best trials by their search score and the defaults, scored again on
  folds shuffled with a new seed; the best of them on those scores only, against the
  defaults on the same fresh folds with the same one-standard-error rule.

Run: .venv/bin/python bench/classify_tune_rescore.py DATA_DIR SETS [SECONDS] [SEARCH_SEEDS]
(SETS comma-separated; SEARCH_SEEDS comma-separated, default "0"). Prints one JSON line per
set and seed.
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

FRESH_SEED_OFFSET = 1_000_003


def _guarded(ours: np.ndarray, theirs: np.ndarray) -> bool:
    gains = ours - theirs
    return bool(gains.mean() > gains.std(ddof=1) / np.sqrt(gains.size))


def main() -> None:
    from threadpoolctl import threadpool_limits

    from ilvar.estimators import ESNClassifier
    from ilvar.tuning import tune
    from ilvar.tuning.search import _problem

    data_dir, names = Path(sys.argv[1]), sys.argv[2].split(",")
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    search_seeds = [int(s) for s in (sys.argv[4] if len(sys.argv) > 4 else "0").split(",")]
    ks = [int(k) for k in os.environ.get("KS", "3,5,10").split(",")]
    for name in names:
        x_train, y_train, x_test, y_test = load_set(data_dir, name)
        base = ESNClassifier(layout="channels_first")
        test_cache: dict[str, float] = {}

        def tested(params: dict) -> float:
            key = json.dumps(params, sort_keys=True)
            if key not in test_cache:
                with threadpool_limits(limits=1):
                    model = ESNClassifier(layout="channels_first", **params)
                    test_cache[key] = float(model.fit(x_train, y_train).score(x_test, y_test))
            return test_cache[key]

        for seed in search_seeds:
            start = time.perf_counter()
            load = os.getloadavg()[0]
            result = tune(base, None, x_train, y_train, n_trials=100_000, timeout=seconds,
                          progress=False, seed=seed, refit=False)
            complete = [t for t in result.trials if t.state == "COMPLETE"]
            first = next(t for t in complete if t.number == 0)
            ranked = sorted((t for t in complete if t.number != 0),
                            key=lambda t: (-t.score, t.number))
            fresh = _problem(base, x_train, y_train, 3, None, None, seed + FRESH_SEED_OFFSET)
            fresh_scores: dict[int, np.ndarray] = {}

            def rescored(trial) -> np.ndarray:
                if trial.number not in fresh_scores:
                    with threadpool_limits(limits=1):
                        fresh_scores[trial.number] = np.asarray(
                            fresh.cross_validate(trial.params))
                return fresh_scores[trial.number]

            row = {"set": name, "seed": seed, "load": round(load, 1), "trials": len(complete),
                   "defaults_cv": first.score, "defaults_test": tested(first.params),
                   "search": {"cv": result.best_score,
                              "test": tested(result.best_params),
                              "defaults": result.best_params == first.params}}
            rescore_start = time.perf_counter()
            for k in sorted(ks):
                leaders = ranked[:k]
                base_fresh = rescored(first)
                best = max(leaders, key=lambda t: (rescored(t).mean(), -t.number))
                chosen = best if _guarded(rescored(best), base_fresh) else first
                row[f"fresh{k}"] = {"fresh_cv": float(rescored(chosen).mean()),
                                    "defaults_fresh_cv": float(base_fresh.mean()),
                                    "test": tested(chosen.params),
                                    "defaults": chosen.number == 0,
                                    "rescore_seconds": round(time.perf_counter() - rescore_start, 1)}
            row["seconds"] = round(time.perf_counter() - start, 1)
            print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
