"""A search over several forecaster families: which family each trial runs, and where it
starts.

``tune(None, ...)`` (or ``tune([est_a, est_b, ...], ...)``) searches one Optuna study whose
trials each run one family: the parameter ``"family"`` names it, and that family's
parameters are prefixed with its label (``"nvar__alpha"``; an ensemble's members are
reached through sklearn's nesting, ``"ensemble__estimator__alpha"``). The study starts
from each family's own defaults and a few cheap alternatives (NVAR fits in milliseconds),
then spends the budget on the family that leads, with a share kept for the others, and
tries an ensemble of the best echo-state setting once half the budget is spent.
"""

from __future__ import annotations

import dataclasses
import math
import time
from collections.abc import Mapping, Sequence
from typing import Any

FAMILY = "family"
_SEPARATOR = "__"

# Trials of the families that do not lead: their share of the time spent (of the trials,
# without a timeout). The leader can change as they find better settings.
_OTHERS_SHARE = 0.25
# The ensemble of the best echo-state setting is tried once this share of the budget is
# spent, when its expected cost fits in what is left.
_ENSEMBLE_AT = 0.5

# Start points beside each family's defaults, on long series (the valid time of the closed
# loop): NVAR settings that led on some systems of the development panel (median 13.4, 12.2
# and 11.6 Lyapunov times for the first three, each diverging on others); echo-state
# settings: the defaults with alpha 1e-8 (median 9.88 against 9.41 on Lorenz, Rossler, Chen,
# Halvorsen), the best of a 60-s search on Lorenz, and the third of the panel's grid.
_LONG_STARTS: dict[str, list[dict[str, Any]]] = {
    "NVARRegressor": [
        {"num_lags": 3, "polynomial_order": 3, "alpha": 1e-8},
        {"num_lags": 3, "polynomial_order": 3, "alpha": 1e-6},
        {"num_lags": 2, "polynomial_order": 3, "alpha": 1e-6},
        {"num_lags": 3, "polynomial_order": 3, "alpha": 1e-4},
        {"num_lags": 2, "polynomial_order": 3, "alpha": 1e-5},
        # Beyond 3 lags where the space reaches (narrow inputs): 16.1 and 15.7 there.
        {"num_lags": 5, "polynomial_order": 3, "alpha": 1e-8},
        {"num_lags": 4, "polynomial_order": 3, "alpha": 1e-7},
    ],
    "ESNRegressor": [
        # The states alone, which a system that is not polynomial forecasts far longer with.
        {"nvar_lags": 0},
        {"alpha": 1e-8},
        {"spectral_radius": 0.26, "leak_rate": 0.93, "input_scaling": 0.15, "alpha": 6e-10},
        {"spectral_radius": 0.9, "leak_rate": 1.0, "input_scaling": 0.1, "alpha": 1e-7},
    ],
}
# On short series (scored by MASE) the linear forms, beside the defaults.
_SHORT_STARTS: dict[str, list[dict[str, Any]]] = {
    "NVARRegressor": [
        {"num_lags": 1, "polynomial_order": 1},
        {"num_lags": 2, "polynomial_order": 1},
    ],
}


def _label_of(estimator: Any) -> str:
    names = {"ESNRegressor": "esn", "NVARRegressor": "nvar", "EnsembleRegressor": "ensemble"}
    name = type(estimator).__name__
    return names.get(name, name.lower())


def default_families() -> list[Any]:
    """The families of ``tune(None, ...)``: the two regressors and an echo-state ensemble."""
    from ..estimators import EnsembleRegressor, ESNRegressor, NVARRegressor

    return [ESNRegressor(), NVARRegressor(), EnsembleRegressor(ESNRegressor())]


@dataclasses.dataclass(frozen=True)
class _Families:
    """The candidate estimators of a search, by label."""

    bases: dict[str, Any]

    @classmethod
    def of(cls, estimators: Sequence[Any]) -> _Families:
        from sklearn.base import clone

        from ..estimators import EnsembleRegressor, ESNRegressor

        if len(estimators) == 0:
            raise ValueError("estimator: the list of families to search is empty.")
        bases: dict[str, Any] = {}
        for estimator in estimators:
            if not hasattr(estimator, "get_params") or not hasattr(estimator, "fit"):
                raise TypeError(f"estimator: every family must be a scikit-learn estimator, "
                                f"got {type(estimator).__name__}.")
            if _is_classifier(estimator):
                raise ValueError("estimator: a list of families is a search over forecasters; "
                                 f"{type(estimator).__name__} is a classifier.")
            estimator = clone(estimator)
            if isinstance(estimator, EnsembleRegressor) and estimator.estimator is None:
                # Its default member, made explicit so that its parameters can be searched.
                estimator.set_params(estimator=ESNRegressor())
            label, k = _label_of(estimator), 2
            while label in bases:
                label, k = f"{_label_of(estimator)}{k}", k + 1
            bases[label] = estimator
        return cls(bases)

    @property
    def labels(self) -> list[str]:
        return list(self.bases)

    def configured(self, params: Mapping[str, Any]) -> Any:
        from sklearn.base import clone

        family = params[FAMILY]
        prefix = family + _SEPARATOR
        own = {name[len(prefix):]: value for name, value in params.items()
               if name.startswith(prefix)}
        return clone(self.bases[family]).set_params(**own)

    def names_of(self, params: Mapping[str, Any], distributions: Mapping[str, Any]) -> set[str]:
        """The parameters a trial of the family in ``params`` holds."""
        family = params.get(FAMILY)
        prefix = f"{family}{_SEPARATOR}"
        return {FAMILY} | {name for name in distributions if name.startswith(prefix)}


def _is_classifier(estimator: Any) -> bool:
    from sklearn.base import is_classifier

    return bool(is_classifier(estimator))


def member_base(estimator: Any) -> Any:
    """The estimator whose settings an ensemble repeats (the estimator itself otherwise)."""
    inner = getattr(estimator, "estimator", None)
    return inner if inner is not None and hasattr(inner, "get_params") else estimator


def prefixed(label: str, params: Mapping[str, Any]) -> dict[str, Any]:
    return {f"{label}{_SEPARATOR}{name}": value for name, value in params.items()}


def family_params(label: str, params: Mapping[str, Any]) -> dict[str, Any]:
    prefix = label + _SEPARATOR
    return {name[len(prefix):]: value for name, value in params.items()
            if name.startswith(prefix)}


def extra_starts(estimator: Any, long_series: bool) -> list[dict[str, Any]]:
    """The alternatives a search of this kind tries after its defaults."""
    table = _LONG_STARTS if long_series else _SHORT_STARTS
    return [dict(point) for point in table.get(type(estimator).__name__, [])]


def start_points(families: _Families, own_points: Mapping[str, dict[str, Any]],
                 distributions: Mapping[str, Any], long_series: bool) -> list[dict[str, Any]]:
    """The first trials of a new study: each family's defaults (the ensemble's excepted: it
    costs as many trials as it has members, and averaging default members gained nothing on
    the panel), NVAR's first, then the alternatives of the kind's table, in range."""
    from ..estimators import EnsembleRegressor

    table = _LONG_STARTS if long_series else _SHORT_STARTS
    order = sorted(families.labels, key=lambda label: _cost_rank(families.bases[label]))
    points: list[dict[str, Any]] = []
    for label in order:
        base = families.bases[label]
        if isinstance(base, EnsembleRegressor):
            continue
        points.append({FAMILY: label, **prefixed(label, own_points[label])})
    for label in order:
        base = families.bases[label]
        if isinstance(base, EnsembleRegressor):
            continue
        for extra in table.get(type(base).__name__, []):
            point = {FAMILY: label, **prefixed(label, {**own_points[label], **extra})}
            point = {name: value for name, value in point.items()
                     if name == FAMILY or _contains(distributions.get(name), value)}
            if point not in points:
                points.append(point)
    return points


def _cost_rank(estimator: Any) -> int:
    from ..estimators import EnsembleRegressor, NVARRegressor

    if isinstance(estimator, NVARRegressor):
        return 0
    return 2 if isinstance(estimator, EnsembleRegressor) else 1


def _contains(distribution: Any, value: Any) -> bool:
    if distribution is None:
        return False
    from optuna.distributions import CategoricalDistribution

    if isinstance(distribution, CategoricalDistribution):
        return value in distribution.choices
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and distribution.low <= value <= distribution.high)


class _FamilyAsker:
    """Asks the study for the next trial of a family search.

    The start points come first. Then the family is chosen by the scores so
    far: the leader, unless the other families (the expensive ensemble excepted) have had
    less than their share of the time (of the trials, without a timeout); and once, when
    half the budget is spent, an ensemble of the best echo-state setting if its members'
    expected time fits in what is left.
    """

    def __init__(self, families: _Families, distributions: Mapping[str, Any], direction: str,
                 deadline: float | None, timeout: float | None, n_trials: int,
                 starts: Sequence[dict[str, Any]] = ()) -> None:
        self.starts = list(starts)  # enqueued one at a time: none is left waiting at the end
        self.families = families
        self.distributions = distributions
        self.direction = direction
        self.deadline = deadline
        self.timeout = timeout
        self.n_trials = n_trials

    def __call__(self, study: Any) -> Any:
        from optuna.trial import TrialState

        waiting = study.get_trials(deepcopy=False, states=(TrialState.WAITING,))
        if not waiting:
            point = self.starts.pop(0) if self.starts else self._next(study)
            study.enqueue_trial(point, skip_if_exists=False)
        trial = study.ask()
        family = trial._suggest(FAMILY, self.distributions[FAMILY])
        for name in sorted(self.families.names_of({FAMILY: family}, self.distributions)):
            if name != FAMILY:
                trial._suggest(name, self.distributions[name])
        return trial

    # ------------------------------------------------------------------ the choice

    def _progress(self, done: int) -> float:
        if self.deadline is not None and self.timeout is not None:
            return 1.0 - max(0.0, self.deadline - time.monotonic()) / self.timeout
        return done / max(1, self.n_trials)

    def _next(self, study: Any) -> dict[str, Any]:
        from optuna.trial import TrialState

        from ..estimators import EnsembleRegressor

        trials = [t for t in study.get_trials(deepcopy=False) if t.state.is_finished()]
        complete = [t for t in trials if t.state == TrialState.COMPLETE]
        better = min if self.direction == "minimize" else max
        best: dict[str, Any] = {}
        spent: dict[str, float] = {label: 0.0 for label in self.families.labels}
        for t in trials:
            label = t.params.get(FAMILY)
            if label not in spent:
                continue
            timed = self.timeout is not None
            spent[label] += float(t.user_attrs.get("duration") or 0.0) if timed else 1.0
            if t.state == TrialState.COMPLETE and t.value is not None and math.isfinite(t.value):
                best[label] = t if label not in best else better(
                    best[label], t, key=lambda trial: trial.value)
        sampled = [label for label in self.families.labels
                   if not isinstance(self.families.bases[label], EnsembleRegressor)]
        if not complete or not best:
            return {FAMILY: sampled[len(trials) % len(sampled)] if sampled
                    else self.families.labels[0]}
        leader = better(best, key=lambda label: best[label].value)

        ensemble = self._ensemble_point(study, best, len(trials))
        if ensemble is not None:
            return ensemble
        others = [label for label in sampled if label != leader]
        total = sum(spent.values()) or 1.0
        if others and sum(spent[label] for label in others) < _OTHERS_SHARE * total:
            return {FAMILY: min(others, key=lambda label: spent[label])}
        return {FAMILY: leader}

    def _ensemble_point(self, study: Any, best: Mapping[str, Any], done: int
                        ) -> dict[str, Any] | None:
        """An ensemble whose members repeat the best setting of its member family, once."""
        from ..estimators import EnsembleRegressor

        if self._progress(done) < _ENSEMBLE_AT:
            return None
        for label, base in self.families.bases.items():
            if not isinstance(base, EnsembleRegressor) or label in best:
                continue
            if any(t.params.get(FAMILY) == label for t in study.get_trials(deepcopy=False)):
                continue  # tried already (it failed)
            member_label = next((other for other, candidate in self.families.bases.items()
                                 if type(candidate) is type(base.estimator) and other in best),
                                None)
            if member_label is None:
                continue
            member_fits = base._member_fits()
            trial = best[member_label]
            if self.deadline is not None:
                durations = [float(t.user_attrs.get("duration") or 0.0)
                             for t in study.get_trials(deepcopy=False)
                             if t.params.get(FAMILY) == member_label]
                expected = member_fits * sorted(durations)[len(durations) // 2]
                if expected > self.deadline - time.monotonic():
                    continue
            inner = family_params(member_label, trial.params)
            point = {FAMILY: label,
                     **prefixed(label, {f"estimator{_SEPARATOR}{name}": value
                                        for name, value in inner.items()})}
            return {name: value for name, value in point.items()
                    if name == FAMILY or _contains(self.distributions.get(name), value)}
        return None
