"""Ensembles of forecasters: several members fitted on the same data, their forecasts
averaged, and their spread reported as an interval."""

from __future__ import annotations

import contextlib
import math
import warnings
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.utils.validation import check_array, check_is_fitted

from .. import _ext, metrics
from .._ilvar import RidgeReadout
from ..exceptions import (ForecastDivergedError, ForecastDivergedWarning, IlvarWarning,
                          SolveUnreliableWarning)
from . import record
from ._base import _with_own_model
from ._data import _as_form, _split_series
from ._locking import call_lock
from ._params import _float_param, _int_param, _option_param
from ._range import warn_outside_range
from .regressors import ESNRegressor

__all__ = ["EnsembleRegressor"]


def _alive_mean_and_std(forecasts: NDArray[np.float64]
                        ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Mean and standard deviation over the members (axis 0) of the forecasts still finite
    at each step (NaN where none is)."""
    alive = np.isfinite(forecasts).all(axis=2, keepdims=True)
    count = alive.sum(axis=0)
    # A member far out but still finite may square past the largest double: its spread
    # is then infinite, as it should read.
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        mean = np.where(alive, forecasts, 0.0).sum(axis=0) / count
        spread = np.where(alive, (forecasts - mean) ** 2, 0.0).sum(axis=0) / count
    return mean, np.sqrt(spread)


def _penalty_draws(rng: np.random.Generator, count: int, decades: float) -> list[float]:
    """The members' penalties relative to the base's: 1 for the first, ``10 ** u`` with
    ``u`` uniform in [-decades, decades] for the others."""
    return [1.0] + [float(10.0 ** rng.uniform(-decades, decades)) for _ in range(count - 1)]


def _warn_unreliable_members(members: list[Any], reports: list[Any]) -> None:
    """One warning for the members whose ridge solves cannot be trusted, with the worst
    one's report (the members' penalties are drawn around the base's, so a few of them may
    fall below what the rows can bear)."""
    found = [(index, warning) for index, (member, report) in enumerate(zip(members, reports))
             if (warning := record.solve_warning(report, type(member).__name__)) is not None]
    if not found:
        return
    index, worst = min(found, key=lambda pair: (pair[1].reciprocal_condition, pair[0]))
    alpha = getattr(members[index], "alpha_", None)
    penalty = f", alpha_={alpha:.2g}" if isinstance(alpha, float) else ""
    warnings.warn(SolveUnreliableWarning(
        f"{len(found)} of {len(members)} members of EnsembleRegressor report an unreliable "
        f"ridge solve; the worst, member {index}{penalty}: {worst}",
        worst.solver, worst.relative_residual, worst.reciprocal_condition), stacklevel=3)


def _resolved_settings(member: Any) -> dict[str, Any]:
    """What the member's "auto" parameters resolved to on all the rows, so that a refit on
    fewer of them runs the same model (sizes, penalty and washout follow the row count)."""
    settings = {}
    for name, value in member.get_params(deep=False).items():
        resolved = getattr(member, name + "_", None)
        if isinstance(value, str) and value == "auto" and resolved is not None:
            if name == "nvar_order" and resolved == 0:  # no monomials: nothing to pin
                continue
            settings[name] = resolved
    return settings


def _members_within_best(errors: NDArray[np.float64] | None, count: int,
                         held: NDArray[np.float64] | None = None) -> tuple[int, ...]:
    """The members whose validation error is within ``_WITHIN_BEST`` of the best one's (all
    of them without a finite measurement), among those whose closed loop over the validation
    rows (``held``: its valid rows) holds at least ``_HELD_SHARE`` as long as the longest."""
    if errors is None or not np.isfinite(errors).any():
        return tuple(range(count))
    errors = np.where(np.isfinite(errors), errors, np.inf)
    longest = np.nanmax(held, initial=0.0) if held is not None else 0.0
    if held is not None and longest > 0:
        # A member that could not be measured (NaN) is kept.
        errors = np.where(np.isnan(held) | (held >= _HELD_SHARE * longest), errors, np.inf)
    best = float(errors.min())
    return tuple(int(index) for index in np.flatnonzero(errors <= _WITHIN_BEST * best))


def _held_rows(forecaster: Any, inputs: NDArray[np.float64], targets: NDArray[np.float64],
               split: int, variance: float) -> float:
    """How many rows the forecaster's closed loop, primed on the rows before ``split``, stays
    within ``_HELD_THRESHOLD`` of the targets from there (errors over ``variance``, the pooled
    variance of the targets before ``split``); NaN where it cannot be measured so."""
    needed = forecaster._prime_rows_needed()
    if not (forecaster.feeds_back_ and split >= needed and math.isfinite(variance)
            and variance > 0):
        return math.nan
    steps = targets.shape[0] - split
    drivers = inputs[split:, forecaster.n_outputs_:] if forecaster.n_drivers_ else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", IlvarWarning)
        forecast = np.asarray(forecaster.forecast(steps, prime=inputs[split - needed:split],
                                                  drivers=drivers), dtype=np.float64)
    # Forecast row k follows input row split - 1 + k, as target row split - 1 + k does.
    truth = targets[split - 1:split - 1 + steps].reshape(steps, -1)
    return metrics.valid_prediction_time(truth, forecast.reshape(truth.shape),
                                         threshold=_HELD_THRESHOLD, variance=variance)


def _calibrated_std_scale(predicted: NDArray[np.float64], expected: NDArray[np.float64],
                          mean_members: tuple[int, ...], fallback: float) -> float:
    """The spread's factor read off the validation rows: ``_CALIBRATION_MARGIN`` times the
    ``_CALIBRATION_SHARE`` quantile of |error of the mean| / the members' spread over 1.645,
    one-step (``fallback`` where the members do not spread or the errors are not finite)."""
    mean = predicted[list(mean_members)].mean(axis=0)
    _, spread = _alive_mean_and_std(predicted)
    error = np.abs(mean - expected)
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = error / spread
    # 0 / 0: a row where the members agree with the truth has nothing to cover.
    ratio = ratio[~np.isnan(ratio)]
    if ratio.size == 0:
        return fallback
    # The empirical quantile (no interpolation): infinite where a row without spread falls.
    quantile = float(np.quantile(ratio, _CALIBRATION_SHARE, method="inverted_cdf"))
    scale = _CALIBRATION_MARGIN * quantile / 1.645
    return scale if math.isfinite(scale) and scale > 0 else fallback


def _solved_from_statistics(model: Any) -> bool:
    """Whether the model's readout can be solved from summed statistics (a ridge readout
    whose solver forms the Gram matrix)."""
    readout = model.getReadout()
    return isinstance(readout, RidgeReadout) and readout.getSolver() in (
        RidgeReadout.CHOLESKY, RidgeReadout.CONJUGATE_GRADIENT)

# The hyperparameters an echo-state member draws around the base estimator's, each scaled
# by a factor log-uniform in [1 / (1 + diversity), 1 + diversity].
_JITTERED = ("spectral_radius", "leak_rate", "input_scaling")
# A member without random weights (NVAR) differs only in its ridge penalty: the base's,
# times 10 ** u with u uniform in [-d, d] decades, d = this many times ``diversity``. At
# diversity 0.5 the nominal 90 % interval covered a median 81 % of the development panel
# (66 % held out), and the mean lost 0.75 Lyapunov times against the base alone: members
# with larger penalties forecast less far (docs/forecasting.md).
_PENALTY_DECADES_PER_DIVERSITY = 3.0
# Echo-state members with monomials beside their states share those features, which carry no
# random draw, so reservoirs and jittered dynamics alone leave their errors alike and their
# spread too narrow where they agree (the nominal 90 % interval covered 0.55 of GenesioTesi
# and LorenzStenflo). Each member but the first also takes its own ridge penalty, over a span
# of twice this many decades per unit of ``diversity``, and every second member looks one lag
# further back (docs/forecasting.md).
_ECHO_STATE_PENALTY_DECADES_PER_DIVERSITY = 2.0
# The share of that span above the base's ``alpha_``. The validation nearly always chose the
# members with the smallest penalties: a span three quarters below the base gained a median
# 1.35 and 1.24 Lyapunov times over one member on the two panels, against 0.54 and 0.74 with
# the span centred on it; a penalty drawn upward only lost up to 0.8 against one member.
_ECHO_STATE_PENALTY_SHARE_ABOVE = 0.25
# The members spread wider than the error of the mean of the best of them grows: the
# members' standard deviation times this factor is the reported one. Measured with the
# members' penalties centred on the base's: a window's coverage jumps with the factor
# (inside the valid time the errors of the best members' mean are far below the spread, by
# a ratio that varies from window to window), so no factor both keeps
# every system of the chaotic panels above 70 % and their median within 80-95 %: 0.5 gives
# medians of 0.93 and 0.90 but four systems at 0.55-0.63, and two of six windows at 0.10 on
# a 500-unit ensemble (examples/forecast_ensemble.py); 0.8 keeps every system above 0.83
# and every window of that example above 0.85, and over-covers in the median (0.99).
# An interval too wide is the safer error (docs/forecasting.md). This factor serves where no
# validation rows calibrate it (below): a list of series, a short one, weighting="equal".
_ECHO_STATE_STD_SCALE = 0.8
# Where the validation rows are there, std_scale="auto" is read off them: the factor that puts
# this share of the mean's one-step errors there inside mean +- 1.645 * factor * the members'
# one-step spread, times a margin. The ratio of the mean's error to the members' spread is a
# property of the system (its 90 % quantile 0.11 on Thomas to 0.88 on Sakarya; the two halves
# of the validation rows agree within 0.1), which one fixed factor cannot follow. The margin:
# the closed loop's errors escape the spread in some windows that one-step errors do not
# show; at 1.5 no system of either chaotic panel was covered below 0.83 (0.74 with the fixed
# factor), and none of the example's windows below 0.92; at 1.2 the medians were 0.98 rather
# than 0.99, but Qi fell to 0.73 and two of the example's six windows to 0.2
# (docs/forecasting.md).
_CALIBRATION_SHARE = 0.9
_CALIBRATION_MARGIN = 1.5
_GOLDEN = (math.sqrt(5.0) - 1.0) / 2.0
# weighting="validation": each member is fitted once more without the last this share of
# the rows, its one-step error measured there, and the mean forecast averages the members
# whose root-mean-square error there is within this factor of the best member's. Members
# drawn around the base differ in their one-step error by up to 10x on finely sampled
# flows, and the plain mean carries the worst of them along (docs/forecasting.md).
_VALIDATION_SHARE = 0.2
_WITHIN_BEST = 1.5
# ... among the members whose closed loop (the member as fitted on all the rows) run over
# those last rows stays within this normalised error (the search's valid time) at least this
# share as long as the longest one's. One-step errors do not see a member whose loop is
# unstable: around an echo-state network tuned to a penalty of 7e-11 (Sakarya), every
# member's one-step error was below 1e-4 and the two of them averaged held 9.35 and 0.18
# Lyapunov times alone; their mean forecast failed within 0.3. The refits on fewer rows do
# not show it: with solves that ill-conditioned, the refit of the member that failed held
# 1 737 of the 2 000 rows.
_HELD_THRESHOLD = 0.4
_HELD_SHARE = 0.5
# Fewer rows than this to fit on after the washout, or to validate on, are too few to rank
# the members. The validation rows need no washout of their own: the rows before them warm
# the reservoirs up (at 500 rows that ranking gained a median 2.18 Lyapunov times over one
# member on five flows, against 1.01 for the mean of every member).
_VALIDATION_MIN_ROWS = 50


class EnsembleRegressor(RegressorMixin, BaseEstimator):
    """Several forecasters fitted on the same data; their mean, and their spread.

    Each member is a clone of ``estimator`` with its own seed and, for an echo-state
    network, its own draw of the spectral radius, leak rate, input scaling and ridge
    penalty around the base values (``diversity``), and, where the base has monomials
    beside its states, one lag more of them in every second member: members that differ
    only in their random weights make nearly the same errors, so their mean gains little.
    A forecaster without random
    weights (``NVARRegressor``) would give identical members: each draws its ridge penalty
    around the base's instead, and as their features are the same, one pass over the data
    sums the statistics every member's readout is solved from (ridge readouts with a
    solver on the Gram matrix; otherwise each member runs its own pass). The members are
    fitted on ``n_jobs`` threads (their fits release the interpreter lock).

    ``forecast`` returns the members' mean. With ``closed_loop="mean"`` (the default) the
    members step in lockstep and each is fed that mean: their one-step errors, which differ
    more between members than their grown errors do, are averaged before the dynamics
    amplify them. With ``closed_loop="members"`` each member runs its own loop and the
    forecasts are averaged afterwards. ``return_std=True`` also returns the standard
    deviation per step and output of the members running their own loops (on copies, in
    the lockstep mode), times ``std_scale``, from which ``mean ± 1.645 std`` is a nominal
    90 % interval. A
    member whose own forecast diverges drops out of these from that step on; when every
    member has, or when the fed mean diverges, the rows are NaN and the divergence is
    reported as for one estimator.

    Parameters
    ----------
    estimator : ESNRegressor or NVARRegressor, optional
        The base forecaster (default: ``ESNRegressor()``).
    n_estimators : int, default=8
        Number of members.
    diversity : float, default=0.5
        Relative spread of the echo-state members' hyperparameters (0: seeds only): their
        spectral radius, leak rate and input scaling within a factor ``1 + diversity`` of
        the base's, their ridge penalty from ``3 * diversity`` decades below the base's
        ``alpha_`` to ``diversity`` decades above it (ridge readouts), and above 0 every
        second member takes one lag more of monomials than the base's ``nvar_lags_`` (where
        that is above 0). For NVAR members,
        the spread of their ridge penalties: ``3 * diversity`` decades either side of the
        base's ``alpha_`` (0: identical members; above 0 they need ``readout="ridge"``).
    noise : float, default=0.0
        Training noise: every member but the first is fitted on inputs with Gaussian
        noise of this many times each input column's standard deviation added (its own
        draw; the targets stay as given; targets as wide as the inputs only). It costs
        each member more than averaging gains on finely sampled flows (docs/forecasting.md):
        0 keeps the members' data as given.
    closed_loop : {"mean", "members"}, default="mean"
        Whether ``forecast`` feeds every member the members' mean at each step, or lets
        each run its own loop and averages afterwards (docs/forecasting.md). "mean" needs
        members that scale their data alike: ``noise=0``.
    random_state : int, default=0
        Seeds the members' draws.
    n_jobs : int, optional
        Threads for fitting and forecasting the members, the lockstep loop's included
        (None: one).
    weighting : {"validation", "equal"}, default="validation"
        Which members the mean forecast (and ``predict``) averages. "validation": every
        member is fitted once more on the rows but the last 20 % of a single series, and
        the members whose one-step error on those last rows is within 1.5 times the best
        member's are averaged (all of them when the series is a list, or too short to
        split), among those whose closed loop over the same rows (fitted on all of them)
        stays valid (normalised error within 0.4) at least half as long as the longest
        one's; this costs a second fit of each member. "equal": every member. The spread
        is always that of all the members. The members averaged are ``mean_members_``.
    std_scale : float or "auto", default="auto"
        Factor from the members' standard deviation to the one ``forecast`` reports. "auto",
        for echo-state members: read off the validation rows of ``weighting="validation"``,
        1.5 times the factor that puts 90 % of the mean's one-step errors there inside its
        nominal 90 % interval (on the chaotic panels the interval then covered 99 % up to
        the valid time in the median, and at least 83 % of every system;
        docs/forecasting.md); 0.8 without validation rows. For NVAR members: 1. The value
        used is ``std_scale_``.

    Attributes
    ----------
    estimators_ : list
        The fitted members, the base estimator's clone first.
    std_scale_ : float
        The factor applied to the members' standard deviation.
    mean_members_ : tuple of int
        The indices of the members the mean averages.
    validation_errors_ : ndarray of shape (n_estimators,) or None
        Each member's root-mean-square one-step error on the validation rows (None when
        every member is averaged without that measurement).
    validation_held_ : ndarray of shape (n_estimators,) or None
        How many of the validation rows each member's closed loop stays valid (NaN where
        it cannot forecast; None without validation rows).
    """

    def __init__(self, estimator: Any = None, n_estimators: int = 8, diversity: float = 0.5,
                 noise: float = 0.0, closed_loop: Literal["mean", "members"] = "mean",
                 random_state: int = 0, n_jobs: int | None = None,
                 std_scale: float | Literal["auto"] = "auto",
                 weighting: Literal["validation", "equal"] = "validation") -> None:
        self.estimator = estimator
        self.n_estimators = n_estimators
        self.diversity = diversity
        self.noise = noise
        self.closed_loop = closed_loop
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.std_scale = std_scale
        self.weighting = weighting

    def _noisy_inputs(self, X: Any, y: Any, count: int) -> list[Any]:
        """The training inputs of each member: X itself for the first, for the others X with
        Gaussian noise of ``noise`` times each column's standard deviation added (an own
        draw per member)."""
        noise = _float_param(self.noise, "noise")
        if not (math.isfinite(noise) and noise >= 0):
            raise ValueError(f"noise must be a finite number >= 0, got {self.noise!r}.")
        if noise == 0 or count == 1:
            return [X] * count
        pieces, form = _split_series(X, "X")
        arrays = [check_array(piece, dtype=np.float64, input_name="X") for piece in pieces]
        targets = _split_series(y, "y")[0] if y is not None else []
        outputs = np.shape(targets[0])[1] if targets and np.ndim(targets[0]) == 2 else 1
        if outputs < arrays[0].shape[1]:
            # Driver columns are recognised by targets that repeat the inputs' first
            # columns one step on, which noisy inputs no longer do.
            raise ValueError("noise needs targets as wide as the inputs: with driver columns "
                             "(targets narrower than X), fit with noise=0.")
        scale = noise * np.concatenate(arrays).std(axis=0)
        seed = _int_param(self.random_state, "random_state", 0)
        inputs = [X]
        for index in range(1, count):
            rng = np.random.default_rng([seed, index])
            noisy = [array + rng.normal(size=array.shape) * scale for array in arrays]
            inputs.append(_as_form(noisy, form))
        return inputs

    def _base(self) -> Any:
        return ESNRegressor() if self.estimator is None else self.estimator

    def _diversity(self) -> float:
        diversity = _float_param(self.diversity, "diversity")
        if not (math.isfinite(diversity) and diversity >= 0):
            raise ValueError(f"diversity must be a finite number >= 0, got {self.diversity!r}.")
        return diversity

    def _penalty_factors(self, count: int) -> list[float] | None:
        """The members' penalties relative to the base's, for a base without random weights
        (None for one with them)."""
        params = self._base().get_params(deep=False)
        if "seed" in params or "alpha" not in params:
            return None
        decades = _PENALTY_DECADES_PER_DIVERSITY * self._diversity()
        if decades > 0 and params.get("readout", "ridge") != "ridge":
            # Online readouts have no penalty: the members would be one model repeated.
            raise ValueError(f"{type(self._base()).__name__} members differ only in their "
                             f"ridge penalty, which readout={params['readout']!r} does not "
                             "have: use readout='ridge', or diversity=0 for identical members.")
        rng = np.random.default_rng(_int_param(self.random_state, "random_state", 0))
        return _penalty_draws(rng, count, decades)

    def _vary_echo_state_members(self, members: list[Any], X: Any, y: Any) -> None:
        """Gives every echo-state member but the first its own ridge penalty around the
        base's resolved ``alpha_``, and every second one a lag more of monomials."""
        params = members[0].get_params(deep=False)
        diversity = self._diversity()
        if "seed" not in params or diversity == 0 or len(members) == 1:
            return
        # What "auto" resolves to on these series, read as the base's own fit reads it.
        settings = clone(members[0])._prepared_fit(X, y).attributes
        lags = int(settings.get("nvar_lags_", 0))
        factors = None
        if "alpha" in params and params.get("readout", "ridge") == "ridge":
            # Spread evenly over the decades (golden-ratio steps from a random start): eight
            # independent draws can fall mostly on one side of the base's penalty, and the
            # interval's coverage then follows that luck more than the data.
            seed = _int_param(self.random_state, "random_state", 0)
            start = np.random.default_rng([seed, 1]).uniform()
            span = 2.0 * _ECHO_STATE_PENALTY_DECADES_PER_DIVERSITY * diversity
            below = span * (1.0 - _ECHO_STATE_PENALTY_SHARE_ABOVE)
            factors = [1.0] + [
                float(10.0 ** (span * ((start + index * _GOLDEN) % 1.0) - below))
                for index in range(1, len(members))]
        for index, member in enumerate(members[1:], start=1):
            changes: dict[str, Any] = {}
            if factors is not None:
                changes["alpha"] = float(settings["alpha_"]) * factors[index]
            if lags > 0 and index % 2 == 1:
                changes["nvar_lags"] = lags + 1
            member.set_params(**changes)

    def _std_scale(self) -> float:
        if self.std_scale == "auto":
            random_weights = "seed" in self._base().get_params(deep=False)
            return _ECHO_STATE_STD_SCALE if random_weights else 1.0
        scale = _float_param(self.std_scale, "std_scale")
        if not (math.isfinite(scale) and scale > 0):
            raise ValueError(f"std_scale must be a finite number > 0 or 'auto', got "
                             f"{self.std_scale!r}.")
        return scale

    def _members(self) -> list[Any]:
        base = self._base()
        count = _int_param(self.n_estimators, "n_estimators", 1)
        diversity = self._diversity()
        seed = _int_param(self.random_state, "random_state", 0)
        rng = np.random.default_rng(seed)
        params = base.get_params(deep=False)
        members = []
        for index in range(count):
            member = clone(base)
            changes: dict[str, Any] = {}
            if "seed" in params:
                changes["seed"] = int(params["seed"]) + 1000 * index
            if diversity > 0 and index > 0 and "seed" in params:  # the first: the base itself
                span = math.log1p(diversity)
                for name in _JITTERED:
                    if name in params and isinstance(params[name], (int, float)):
                        factor = math.exp(rng.uniform(-span, span))
                        value = float(params[name]) * factor
                        changes[name] = min(value, 1.0) if name == "leak_rate" else value
            members.append(member.set_params(**changes))
        return members

    def _member_fits(self) -> float:
        """What a fit costs, in fits of one member: each member's own, and with
        ``weighting="validation"`` its refit without the last rows."""
        count = _int_param(self.n_estimators, "n_estimators", 1)
        return count * (2.0 - _VALIDATION_SHARE if self.weighting == "validation" else 1.0)

    def _threads(self) -> int:
        return 1 if self.n_jobs is None else _int_param(self.n_jobs, "n_jobs", 1)

    def _map(self, work: Any, items: Sequence[Any]) -> list[Any]:
        threads = self._threads()
        if threads == 1:
            return [work(item) for item in items]
        with ThreadPoolExecutor(max_workers=threads) as pool:
            return list(pool.map(work, items))

    def fit(self, X: ArrayLike | Sequence[ArrayLike], y: ArrayLike | Sequence[ArrayLike]
            ) -> EnsembleRegressor:
        """Fit every member on the same series."""
        closed_loop = _option_param(self.closed_loop, "closed_loop", ("mean", "members"))
        std_scale = self._std_scale()
        weighting = _option_param(self.weighting, "weighting", ("validation", "equal"))
        members = self._members()
        inputs = self._noisy_inputs(X, y, len(members))
        if closed_loop == "mean" and any(member_inputs is not X for member_inputs in inputs):
            raise ValueError("closed_loop='mean' feeds every member the same values, so the "
                             "members must scale their data alike: with noise > 0, use "
                             "closed_loop='members'.")
        factors = self._penalty_factors(len(members))
        if factors is None:
            self._vary_echo_state_members(members, X, y)
            reports = self._fit_members(members, inputs, y)
        else:
            reports = self._fit_penalty_members(members, factors, inputs, y)
        _warn_unreliable_members(members, reports)
        validation = self._validation_predictions(members, inputs, X, y, factors) \
            if weighting == "validation" else None
        errors = held = None
        if validation is not None:
            predicted, expected, held = validation
            errors = np.sqrt(np.mean((predicted - expected) ** 2, axis=(1, 2)))
        mean_members = _members_within_best(errors, len(members), held)
        if validation is not None and self.std_scale == "auto" and factors is None:
            std_scale = _calibrated_std_scale(predicted, expected, mean_members, std_scale)
        first = members[0]
        self.estimators_ = members
        self.n_features_in_ = first.n_features_in_
        self.n_outputs_ = first.n_outputs_
        self.feeds_back_ = first.feeds_back_
        self.n_drivers_ = first.n_drivers_
        self.closed_loop_ = closed_loop
        self.std_scale_ = std_scale
        self.validation_errors_ = errors
        self.validation_held_ = held
        self.mean_members_ = mean_members
        return self

    def _validation_predictions(self, members: list[Any], inputs: list[Any], X: Any, y: Any,
                                factors: list[float] | None
                                ) -> tuple[NDArray[np.float64], NDArray[np.float64],
                                           NDArray[np.float64]] | None:
        """Each member's one-step predictions of the last rows of a single series (members x
        rows x outputs), refitted without them as it resolved on all of them, those rows'
        targets, and how many of them each member's closed loop holds (None where the series
        cannot be split so). Members that differ only in their penalty share one pass."""
        if len(members) == 1 or _split_series(X, "X")[1] != "single" or y is None:
            return None
        target = np.asarray(y, dtype=np.float64)
        rows = target.shape[0]
        split = rows - int(round(_VALIDATION_SHARE * rows))
        washout = max(int(member.washout_) for member in members)
        if min(split - washout, rows - split) < _VALIDATION_MIN_ROWS:
            return None
        twins = [clone(member).set_params(**_resolved_settings(member)) for member in members]
        array = np.asarray(X, dtype=np.float64)
        head = [array[:split] if member_inputs is X
                else np.asarray(member_inputs, dtype=np.float64)[:split] for member_inputs in inputs]
        if all(member_inputs is X for member_inputs in inputs):
            head = [head[0]] * len(members)
        # The solves on fewer rows only rank the members: their own fits were checked.
        if factors is None:
            self._fit_members(twins, head, target[:split])
        else:
            self._fit_penalty_members(twins, factors, head, target[:split])
        tail = array[split - washout:]
        expected = target[split:].reshape(rows - split, -1)
        predicted = self._map(
            lambda twin: np.asarray(twin.predict(tail))[washout:].reshape(expected.shape), twins)
        # The members themselves, on copies (their state stays where the fit left it): an
        # unstable loop shows on the rows they were fitted on too, and a refit whose solve is
        # as ill-conditioned may not share it.
        variance = float(np.var(target[:split]))
        held = self._map(
            lambda member: _held_rows(_with_own_model(member), array, target, split, variance),
            members)
        return np.stack(predicted), expected, np.array(held, dtype=np.float64)

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        # Ensembles pickled before the validation averaged every member.
        state.setdefault("weighting", "equal")
        if "estimators_" in state and "mean_members_" not in state:
            state["mean_members_"] = tuple(range(len(state["estimators_"])))
            state["validation_errors_"] = None
        if "estimators_" in state:
            state.setdefault("validation_held_", None)
        # Ensembles pickled before the lockstep loop averaged their members' own loops.
        state.setdefault("closed_loop", "members")
        # ... and before the reported spread was scaled.
        state.setdefault("std_scale", 1.0)
        if "estimators_" in state:
            state.setdefault("closed_loop_", "members")
            state.setdefault("std_scale_", 1.0)
        super().__setstate__(state)

    def _fit_members(self, members: list[Any], inputs: list[Any], y: Any) -> list[Any]:
        """Fits every member on its inputs; their solves' reports, in the members' order."""
        return self._map(lambda pair: pair[0]._fit_and_report(pair[1], y),
                         list(zip(members, inputs)))

    def _fit_penalty_members(self, members: list[Any], factors: list[float],
                             inputs: list[Any], y: Any) -> list[Any]:
        """Members that differ from the first only in their ridge penalty (factors times the
        first's resolved ``alpha_``). On the same inputs their readouts are solved from one
        pass's statistics, bit for bit as their own fits would be. Returns their solves'
        reports."""
        first = members[0]._prepared_fit(inputs[0], y)
        base_alpha = float(first.attributes["alpha_"])
        for member, factor in zip(members[1:], factors[1:]):
            member.set_params(alpha=base_alpha * factor)
        if not (all(member_inputs is inputs[0] for member_inputs in inputs)
                and _solved_from_statistics(first.model)):
            return self._fit_members(members, inputs, y)
        prepared = [first] + [member._prepared_fit(inputs[0], y) for member in members[1:]]
        threads = self._threads()
        statistics = _ext.series_statistics(first.model, first.series, first.targets,
                                            first.washout, n_threads=threads)
        reports = []
        for member, fit in zip(members, prepared):
            _ext.solve_statistics(fit.model, statistics)
            reports.append(_ext.solve_report(fit.model, statistics))
            # Where fit leaves the reservoirs: at the end of the last series, run from reset.
            fit.model.resetReservoirs()
            _ext.advance_states(fit.model, fit.series[-1])
            member._record_prepared_fit(fit)
        return reports

    def predict(self, X: ArrayLike | Sequence[ArrayLike]) -> Any:
        """The members' mean prediction."""
        check_is_fitted(self)
        averaged = [self.estimators_[index] for index in self.mean_members_]
        predictions = self._map(lambda member: np.asarray(member.predict(X)), averaged)
        return np.mean(predictions, axis=0)

    def forecast(self, n_steps: int, prime: ArrayLike | None = None, *,
                 drivers: ArrayLike | None = None, return_std: bool = False,
                 bound: float | None = None,
                 on_divergence: Literal["warn", "raise"] = "warn") -> Any:
        """The members' mean closed-loop forecast (and their standard deviation).

        Arguments as for ``ESNRegressor.forecast``. Returns ``mean`` of shape
        (n_steps, n_outputs), or ``(mean, std)`` with ``return_std=True``.
        """
        check_is_fitted(self)
        _option_param(on_divergence, "on_divergence", ("warn", "raise"))
        n_steps = _int_param(n_steps, "n_steps", 0, 2**31 - 1)
        lockstep = self.closed_loop_ == "mean"
        if lockstep:
            # Every argument is checked (by the first member, whose scaling all share)
            # before any reservoir moves.
            loop = self.estimators_[0]._closed_loop_arguments(n_steps, prime, drivers, bound)
            if prime is not None:
                # A member with one lag more of monomials may need a row more of it.
                for member in self.estimators_[1:]:
                    member._check_prime(prime)

        def one(member: Any) -> tuple[NDArray[np.float64], Any]:
            # On a copy, whose state the member takes over only once the whole call
            # succeeds (in the lockstep mode, never: these runs only measure the spread).
            twin = _with_own_model(member)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ForecastDivergedWarning)
                return np.asarray(twin.forecast(n_steps, prime, drivers=drivers, bound=bound)), twin

        std = None
        twins: list[Any] = []
        if return_std or not lockstep:
            runs = self._map(one, self.estimators_)
            twins = [twin for _, twin in runs]
            # members x steps x outputs
            forecasts = np.stack([forecast for forecast, _ in runs])
            _, std = _alive_mean_and_std(forecasts)
            std *= self.std_scale_
            mean, _ = _alive_mean_and_std(forecasts[list(self.mean_members_)])
        if lockstep:
            mean = self._lockstep_forecast(loop, on_divergence)
            reason = "the members' mean, fed back to every member,"
        else:
            reason = "every member's forecast"
        dead = np.flatnonzero(~np.isfinite(mean).all(axis=1))
        if dead.size:
            step = int(dead[0])
            message = (f"The forecast of EnsembleRegressor diverged at step {step} of {n_steps}: "
                       f"{reason} left the finite values (or the bound); rows "
                       f"{step} onward are NaN.")
            mean[step:] = np.nan
            if std is not None:
                std[step:] = np.nan
            if on_divergence == "raise":
                raise ForecastDivergedError(message, step)
            warnings.warn(ForecastDivergedWarning(message, step), stacklevel=2)
        if not lockstep:
            for member, twin in zip(self.estimators_, twins):
                with call_lock(member).exclusive():
                    member.model_ = twin.model_
        return (mean, std) if return_std else mean

    def _lockstep_forecast(self, loop: Any, on_divergence: str) -> NDArray[np.float64]:
        """The members stepped together, each fed the mean of those in ``mean_members_``
        (unscaled as the first member's outputs; NaN from a diverged step on)."""
        members = self.estimators_
        first = members[0]
        averaged = [index in self.mean_members_ for index in range(len(members))]
        with contextlib.ExitStack() as held:
            # Always taken in the members' order, so two forecasts cannot deadlock.
            for member in members:
                held.enter_context(call_lock(member).exclusive())
            generated, _ = _ext.mean_closed_loop(
                [member.model_ for member in members], loop.prime, loop.n_steps,
                first.n_outputs_, first.increment_, np.empty((0, 0)), loop.lower, loop.upper,
                drivers=loop.drivers, keep_diverged_state=on_divergence == "warn",
                n_threads=self._threads(), averaged=averaged)
        mean = np.array(first._unscaled_outputs(np.asarray(generated)))
        warn_outside_range(first, mean)
        return mean
