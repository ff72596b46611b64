"""Which trial a search returns: a classifier's, the best one only where it beats the
estimator's own settings by more than the folds' noise, judged on folds it was not chosen
on; a family search's on one forecast series, the family leader best on folds cut afresh."""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

from .families import FAMILY

# Leading trials of a classifier's search scored again, beside the first trial, on fresh
# shuffles of the folds. The best of ~100 cross-validated scores on a few dozen series is
# mostly the luck of the folds it was picked on; scores on other folds carry no such bias.
RESCORED_LEADERS = 3


def _first_trial(study: Any) -> Any:
    return next((t for t in study.get_trials(deepcopy=False) if t.number == 0), None)


def _beats(ours: Sequence[float], theirs: Sequence[float], direction: str) -> bool | None:
    """Whether ``ours`` beats ``theirs`` fold by fold by more than one standard error of the
    mean gain; None when the fold scores cannot be compared."""
    mine = np.asarray(ours, dtype=np.float64)
    other = np.asarray(theirs, dtype=np.float64)
    if mine.size < 2 or mine.shape != other.shape:
        return None
    gains = (mine - other) * (1.0 if direction == "maximize" else -1.0)
    standard_error = gains.std(ddof=1) / np.sqrt(gains.size)
    return bool(gains.mean() > standard_error)


def guarded_best(study: Any, best: Any, direction: str) -> Any:
    """``best``, or the search's first trial (the estimator as given, whose defaults were
    chosen by measurement) when the best one's gain over it, fold by fold on the same folds,
    is within one standard error of the mean gain. On a few dozen training series, or a few
    validation blocks of one forecast series, the largest of many cross-validated scores is
    mostly the luck of the folds."""
    first = _first_trial(study)
    if first is None or best.number == 0 or first.state.name != "COMPLETE":
        return best
    beats = _beats(best.user_attrs.get("fold_scores", []),
                   first.user_attrs.get("fold_scores", []), direction)
    return best if beats is None or beats else first


def leading_trials(study: Any, direction: str, count: int = RESCORED_LEADERS) -> list[Any]:
    """The ``count`` best completed trials other than the first, best first (ties: the
    earlier trial)."""
    sign = -1.0 if direction == "maximize" else 1.0
    complete = [t for t in study.get_trials(deepcopy=False)
                if t.state.name == "COMPLETE" and t.number != 0]
    return sorted(complete, key=lambda t: (sign * t.value, t.number))[:count]


def rescored_best(study: Any, direction: str,
                  rescore: Callable[[list[Any]], Mapping[int, Sequence[float] | None]]) -> Any:
    """The trial a classifier's search returns: its leading trials and its first trial are
    scored again on fresh folds (``rescore`` maps trials to their fresh fold scores, None
    for a failed one); the leader best on those scores alone is returned where it beats the
    first trial on them by more than one standard error of the mean gain, the first trial
    otherwise. Without a completed first trial, the best trial as the search scored it; if
    the first trial's fresh scores fail, the rule of :func:`guarded_best`."""
    first = _first_trial(study)
    if first is None or first.state.name != "COMPLETE":
        return study.best_trial
    leaders = leading_trials(study, direction)
    if not leaders:
        return first
    fresh = rescore([first, *leaders])
    theirs = fresh.get(first.number)
    if theirs is None:
        return guarded_best(study, study.best_trial, direction)
    sign = 1.0 if direction == "maximize" else -1.0
    scored = [(t, fresh[t.number]) for t in leaders if fresh.get(t.number) is not None]
    if not scored:
        return first
    # max keeps the first of equal scores, and the leaders come best first.
    best, ours = max(scored, key=lambda pair: sign * float(np.mean(pair[1])))  # type: ignore[arg-type]
    return best if _beats(ours, theirs, direction) else first  # type: ignore[arg-type]


def family_leaders(study: Any, direction: str) -> list[Any]:
    """The best completed trial of each family of a family search, best first (ties: the
    earlier trial)."""
    sign = -1.0 if direction == "maximize" else 1.0
    complete = sorted((t for t in study.get_trials(deepcopy=False) if t.state.name == "COMPLETE"),
                      key=lambda t: (sign * t.value, t.number))
    leaders: dict[Any, Any] = {}
    for trial in complete:
        leaders.setdefault(trial.params.get(FAMILY), trial)
    return list(leaders.values())


def family_rescored_best(study: Any, direction: str,
                         rescore: Callable[[list[Any]], Mapping[int, Sequence[float] | None]]
                         ) -> Any:
    """The trial a family search on one forecast series returns: each family's leader is
    scored again on folds cut afresh (``rescore``), and the leader best on those scores
    alone is returned. A cheap family runs many more trials than a costly one in the same
    budget, and the largest of many noisy validation scores is partly the luck of its
    folds: fresh folds judge the families on equal terms. With one family, or no fresh
    score, the best trial as the search scored it."""
    leaders = family_leaders(study, direction)
    if len(leaders) < 2:
        return study.best_trial
    fresh = rescore(leaders)
    scored = [(t, fresh[t.number]) for t in leaders if fresh.get(t.number)]
    if not scored:
        return study.best_trial
    sign = 1.0 if direction == "maximize" else -1.0
    # max keeps the first of equal scores, and the leaders come best first.
    return max(scored, key=lambda pair: sign * float(np.mean(pair[1])))[0]  # type: ignore[arg-type]
