"""Which trial a classifier's search returns: the best one only where it beats the
estimator's own settings by more than the folds' noise."""

from __future__ import annotations

from typing import Any

import numpy as np


def guarded_best(study: Any, best: Any, direction: str) -> Any:
    """``best``, or the search's first trial (the estimator as given, whose defaults were
    chosen by measurement) when the best one's gain over it, fold by fold on the same folds,
    is within one standard error of the mean gain. On a few dozen training series the
    largest of many cross-validated scores is mostly the luck of the folds."""
    first = next((t for t in study.get_trials(deepcopy=False) if t.number == 0), None)
    if first is None or best.number == 0 or first.state.name != "COMPLETE":
        return best
    ours = np.asarray(best.user_attrs.get("fold_scores", []), dtype=np.float64)
    theirs = np.asarray(first.user_attrs.get("fold_scores", []), dtype=np.float64)
    if ours.size < 2 or ours.shape != theirs.shape:
        return best
    gains = (ours - theirs) * (1.0 if direction == "maximize" else -1.0)
    standard_error = gains.std(ddof=1) / np.sqrt(gains.size)
    return best if gains.mean() > standard_error else first
