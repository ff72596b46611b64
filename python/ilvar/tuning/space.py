"""The search space: parameter names to Optuna distributions."""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping
from typing import Any

def _distribution(name: str, bounds: Any) -> Any:
    from optuna.distributions import (
        BaseDistribution,
        CategoricalDistribution,
        FloatDistribution,
        IntDistribution,
    )

    if isinstance(bounds, BaseDistribution):
        return bounds
    if isinstance(bounds, range):
        if len(bounds) == 0 or bounds.step < 0:
            raise ValueError(f"space[{name!r}]: the range {bounds} is empty or descending.")
        return IntDistribution(bounds.start, bounds[-1], step=bounds.step)
    if isinstance(bounds, list):
        if not bounds:
            raise ValueError(f"space[{name!r}]: the list of choices is empty.")
        return CategoricalDistribution(bounds)
    if isinstance(bounds, tuple) and len(bounds) in (2, 3):
        low, high = bounds[0], bounds[1]
        log = len(bounds) == 3
        if log and bounds[2] != "log":
            raise ValueError(f"space[{name!r}]: the third entry must be 'log', got {bounds[2]!r}.")
        for bound in (low, high):
            real = isinstance(bound, numbers.Real) and not isinstance(bound, bool)
            if not (real and math.isfinite(bound)):
                raise ValueError(f"space[{name!r}]: bounds must be finite numbers, got {bounds!r}.")
        if low > high:
            raise ValueError(f"space[{name!r}]: low {low} is above high {high}.")
        if log and low <= 0:
            raise ValueError(f"space[{name!r}]: a log range needs a positive low bound, got {low}.")
        if isinstance(low, numbers.Integral) and isinstance(high, numbers.Integral):
            return IntDistribution(int(low), int(high), log=log)
        return FloatDistribution(float(low), float(high), log=log)
    raise TypeError(
        f"space[{name!r}] must be (low, high), (low, high, 'log'), a range or a list of "
        f"choices, got {bounds!r}."
    )


def _distributions(estimator: Any, space: Mapping[str, Any]) -> dict[str, Any]:
    if not isinstance(space, Mapping) or not space:
        raise ValueError("space must be a non-empty dict from parameter name to range.")
    known = estimator.get_params()
    unknown = sorted(set(space) - set(known))
    if unknown:
        raise ValueError(
            f"space names parameters that {type(estimator).__name__} does not have: "
            f"{', '.join(unknown)}."
        )
    return {name: _distribution(name, bounds) for name, bounds in space.items()}


# The ranges that forecast well on the development panel of chaotic systems (see
# docs/forecasting.md and bench/forecast_panel.py): every estimator kind searches the
# parameters that mattered there, within the ranges where the good settings lay.
_DEFAULT_SPACES: dict[str, dict[str, Any]] = {
    # The penalty and input scaling reach lower than the grid that chose the defaults: 60-s
    # searches on Lorenz ended at alpha 5.6e-10 and input scaling 0.15, against the bounds
    # 1e-10 and 0.05 then, and 1e-8 forecast Lorenz, Rossler, Chen and Halvorsen longer than
    # 1e-7 (median VPT 9.88 against 9.41 at 500 units, 11.02 against 10.54 at 1 000).
    # Whether the monomials of the last inputs sit beside the states: on the systems built
    # from sines or pieces (Thomas, Chua) the states alone forecast far longer.
    "ESNRegressor": {
        "spectral_radius": (0.03, 1.2, "log"),
        "leak_rate": (0.05, 1.0, "log"),
        "input_scaling": (0.01, 1.0, "log"),
        "alpha": (1e-12, 1e-6, "log"),
        "nvar_lags": [0, 2],
    },
    "NVARRegressor": {
        "num_lags": (1, 3),
        "polynomial_order": [2, 3],
        "alpha": (1e-9, 1e-1, "log"),
    },
}


# Short series (fewer rows than the long-series sizes take over at) need far more
# regularisation: the penalty is searched from 1e-2 to 10 (standardised data), around the
# "auto" rule. On lynx (94-104 rows) penalties down to 1e-5 and spectral radii up to 1.2 let
# the search pick settings that fit three short validation blocks and then exploded on the
# next horizon (MASE 17-124).
_SHORT_SPACES: dict[str, dict[str, Any]] = {
    "ESNRegressor": {
        "spectral_radius": (0.03, 0.9, "log"),
        "leak_rate": (0.05, 1.0, "log"),
        "input_scaling": (0.05, 1.0, "log"),
        "alpha": (1e-2, 10.0, "log"),
    },
    "NVARRegressor": {
        "num_lags": (1, 3),
        "polynomial_order": [1, 2, 3],
        "alpha": (1e-3, 10.0, "log"),
    },
}


# NVAR on long series: up to this many lags while their cubic monomials stay near 1 000
# features (lags x features <= 16), and 3 always. With 4 and 5 lags NVAR forecast the
# development systems longer than with 3 (median VPT 15.7 and 16.1 against 15.3 at the best
# penalty of each, Lorenz, Rossler, Chen, Halvorsen), and every search there had ended at
# the top of the 1-3 range.
_NVAR_MAX_LAGS = 5
_NVAR_LAGGED_WIDTH = 16


def default_space(estimator: Any, n_rows: int | None = None,
                  n_features: int | None = None) -> dict[str, Any]:
    """The built-in search space of an estimator kind (``tune`` with ``space=None``); with
    ``n_rows`` (the rows of the shortest series searched on), the space for series of that
    length: below 2 000 rows, or with a seasonal period ``sp``, larger penalties. With
    ``n_features`` (the input width), NVAR's lags on long series go up to 5 for narrow
    inputs (lags x features at most 16)."""
    from ..estimators.classifier import ESNClassifier, default_classifier_space
    from ..estimators.ensemble import EnsembleRegressor

    if isinstance(estimator, ESNClassifier):
        return default_classifier_space()
    if isinstance(estimator, EnsembleRegressor):
        # The members' space, reached through the ensemble's nested parameters.
        from ..estimators import ESNRegressor

        member = estimator.estimator if estimator.estimator is not None else ESNRegressor()
        return {f"estimator__{name}": bounds
                for name, bounds in default_space(member, n_rows, n_features).items()}
    name = type(estimator).__name__
    if name not in _DEFAULT_SPACES:
        raise ValueError(
            f"There is no default search space for {name}: give space (built-in spaces: "
            f"{', '.join(sorted([*_DEFAULT_SPACES, 'ESNClassifier', 'EnsembleRegressor']))})."
        )
    from ..estimators._sizing import LONG_ROWS

    if n_rows is None:
        return dict(_DEFAULT_SPACES[name])
    if n_rows < LONG_ROWS:
        return dict(_SHORT_SPACES[name])
    sp = estimator.get_params().get("sp")
    if isinstance(sp, int) and sp >= 2:
        # A long seasonal series: the short series' ranges. NVAR's penalty around its "auto"
        # value there (1e-3); the echo-state network's stays from 1e-2 up: on half-hourly
        # demand the searches' picks at 2e-5 and 3e-5 won on validation and then forecast
        # the next day at MASE 2.2 and 4.1, against 0.9 for the defaults (alpha 0.1).
        if name == "NVARRegressor":
            return dict(_SHORT_SPACES[name], alpha=(1e-5, 1.0, "log"))
        return dict(_SHORT_SPACES[name])
    space = dict(_DEFAULT_SPACES[name])
    if name == "NVARRegressor" and n_features is not None and n_features >= 1:
        low, high = space["num_lags"]
        widest = min(_NVAR_MAX_LAGS, _NVAR_LAGGED_WIDTH // n_features)
        space["num_lags"] = (low, max(high, widest))
    return space


def _is_number(value: object) -> bool:
    return not isinstance(value, bool) and isinstance(value, numbers.Real)


def _own_point(estimator: Any, distributions: Mapping[str, Any]) -> dict[str, Any]:
    """The estimator's own values of the searched parameters that lie in their ranges: the
    first trial of a search over a default space, so that it starts from the defaults."""
    from optuna.distributions import CategoricalDistribution

    params = estimator.get_params()
    point = {}
    for name, dist in distributions.items():
        value = params.get(name)
        if isinstance(dist, CategoricalDistribution):
            if value in dist.choices:
                point[name] = value
        elif _is_number(value) and dist.low <= value <= dist.high:
            point[name] = value
    return point
