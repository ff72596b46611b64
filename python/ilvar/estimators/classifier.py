"""The sequence classifier: one label per series."""

from __future__ import annotations

import threading
import warnings
from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import ClassifierMixin
from sklearn.utils import Tags
from sklearn.utils._available_if import available_if
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, check_is_fitted, column_or_1d

from .. import _ext
from .._ilvar import Model, RandomSparseReservoir, Readout, RidgeReadout
from . import record
from ._base import (_echo_state_reservoirs, _keeps_attributes_on_failure, _ReservoirEstimator,
                    _thread_count)
from ._locking import moves_state, reads_state
from ._data import _check_series_count, _has_ndim
from ._layout import LAYOUTS, Layout, _decide_layout, _to_time_first
from ._params import _RIDGE_SOLVERS, _SEED_RANGE, _float_param, _int_param, _option_param
from ._ridge_cv import RidgeCVReadout

REPRESENTATIONS = ("last", "mean", "max", "ppv", "mpv", "mipv", "lspv", "output_model",
                   "reservoir_model")
READOUTS = ("ridge_cv", "logistic", "ridge")
NORMALIZATIONS = ("auto", "series", "series+level", "series+spread", "channel")
# "auto" keeps a univariate series' level (normalize="series+level") where the spreads of the
# training series lie within this factor of each other (10th to 90th percentile): there the
# amplitude is more likely the class's than the units', and across orders of magnitude the
# loud series would drive the level channel into the reservoirs' saturation.
_LEVEL_SPREAD_RATIO = 10.0
# Where the spreads span more, "auto" still gives the reservoirs each series' log spread
# ("series+spread") when the training series' log spreads differ between the classes beyond
# chance (Kruskal-Wallis, p below this): daily case counts whose size tells the class, unlike
# recordings in arbitrary units (amplitudes drawn at random over four decades never passed).
_SPREAD_CLASS_P = 1e-3
# The standardised log spread is clipped at this many training standard deviations: a
# constant series (log spread -inf) or one far louder than any seen stays a bounded input.
_SPREAD_CLIP = 3.0
SCALES = ("blocks", "leak")
# Series whose states the 'ppv' thresholds are learnt on (quantiles of every state column);
# a few thousand state rows place the quantiles well, and more cost memory.
_THRESHOLD_SERIES = 16
_MODEL_REPRESENTATIONS = ("output_model", "reservoir_model")
# The summaries pooled over the thresholds: one value per threshold and state.
_THRESHOLD_REPRESENTATIONS = ("ppv", "mpv", "mipv", "lspv")


def default_classifier_space() -> dict[str, Any]:
    """What ``tune(ESNClassifier(...), None, X, y)`` searches: the reservoirs' memory and
    scale, the time scales, the thresholds and the pooled summaries, each around the
    defaults (the readout's penalty is chosen by leave-one-out). The normalisation is left
    out: folds of the training series favoured "channel" on univariate sets whose test
    splits favoured "series" (ArrowHead, OSULeaf)."""
    return {
        "leak_rate": (0.1, 1.0, "log"),
        "spectral_radius": (0.3, 1.2),
        "input_scaling": (0.1, 3.0, "log"),
        "n_scales": [2, 4, 6, 8],
        "n_thresholds": [1, 3, 5],
        "representation": ["ppv+lspv+max+mean", "ppv+max+mean", "ppv+mean", "ppv"],
        "bidirectional": [True, False],
    }


# Below this many representation entries the readout's BLAS calls run on one thread: such
# products take microseconds, and a thread team's hand-offs cost more than they save
# (a 36 x 400 logistic fit took 1.4 s with two OpenBLAS threads on a busy machine, 0.1 s
# with one).
_SMALL_READOUT = 1_000_000


class _SmallBlas:
    """One BLAS thread for the readout's small products. threadpoolctl's limit is process
    wide: concurrent calls share one limit, set by the first to come and lifted by the last
    to leave (nested limits left out of order would leave BLAS on one thread for good)."""

    _lock = threading.Lock()
    _users = 0
    _limit: Any = None

    def __init__(self, features: NDArray[np.float64]) -> None:
        self.small = features.size < _SMALL_READOUT

    def __enter__(self) -> None:
        if not self.small:
            return
        from threadpoolctl import threadpool_limits

        with _SmallBlas._lock:
            if _SmallBlas._users == 0:
                _SmallBlas._limit = threadpool_limits(limits=1, user_api="blas")
            _SmallBlas._users += 1

    def __exit__(self, *exc_info: object) -> None:
        if not self.small:
            return
        with _SmallBlas._lock:
            _SmallBlas._users -= 1
            if _SmallBlas._users == 0:
                _SmallBlas._limit.restore_original_limits()
                _SmallBlas._limit = None


def _small_blas(features: NDArray[np.float64]) -> _SmallBlas:
    return _SmallBlas(features)


# The carrier of a ridge readout fitted to representation rows when the model is pickled: a
# reservoir without weights whose width is the readout's, so that the model file, which
# checks that a readout fits its reservoirs, holds it.
def _carrier(readout: RidgeReadout) -> Model:
    carrier = Model()
    carrier.addReservoir(RandomSparseReservoir(readout.getInputDim(), 0.0, 0.0, 1.0, 1.0), "serial")
    carrier.setReadout(readout)
    return carrier


def _logistic_penalty(alpha: float) -> dict[str, float]:
    """LogisticRegression's penalty argument for ``alpha``: ``alpha`` itself where
    scikit-learn has it (1.10 on), else its inverse ``C`` (the same penalty; 1.10 computes
    alpha / n where older releases compute 1 / (C n), so the two may differ in the last bit)."""
    from sklearn.linear_model import LogisticRegression

    if "alpha" in LogisticRegression().get_params():
        return {"alpha": alpha}
    return {"C": 1.0 / alpha}


def _log_spreads(series: list[NDArray[np.float64]]) -> NDArray[np.float64]:
    """The log of every channel's spread over each series' own rows (series x channels);
    -inf for a constant channel."""
    with np.errstate(divide="ignore"):
        return np.log(np.array([s.std(axis=0) for s in series]))


def _auto_normalization(series: list[NDArray[np.float64]], labels: NDArray[np.intp]) -> str:
    """What normalize="auto" is for these training series. The archives' conventions:
    univariate series z-normalised one by one (their shape tells the class), a multichannel
    recording's channels scaled over the whole training set (how much each sensor moves tells
    it too). A univariate series also keeps its level and amplitude as a further channel
    unless the series' spreads span orders of magnitude (then they are more likely units);
    there it keeps the log of its spread where that tells the classes apart."""
    if series[0].shape[1] != 1:
        return "channel"
    spreads = np.array([s.std() for s in series])
    low, high = np.percentile(spreads, [10, 90])
    if low > 0 and high <= _LEVEL_SPREAD_RATIO * low:
        return "series+level"
    from scipy.stats import kruskal

    finite = spreads > 0
    with np.errstate(divide="ignore"):
        logs = np.log(spreads)
    groups = [logs[finite & (labels == k)] for k in np.unique(labels)]
    groups = [g for g in groups if g.size]
    if len(groups) < 2 or np.ptp(logs[finite]) == 0:
        return "series"
    return "series+spread" if kruskal(*groups).pvalue < _SPREAD_CLASS_P else "series"


def _spread_channels(series: list[NDArray[np.float64]], mean: NDArray[np.float64],
                     scale: NDArray[np.float64]) -> NDArray[np.float64]:
    """Each series' log spread per channel, standardised by the training series' and
    clipped (series x channels)."""
    standardised = (_log_spreads(series) - mean) / scale
    return np.clip(np.nan_to_num(standardised, nan=0.0), -_SPREAD_CLIP, _SPREAD_CLIP)


def _prepared(series: list[NDArray[np.float64]], differences: bool, normalize: str | None,
              mean: NDArray[np.float64], scale: NDArray[np.float64]
              ) -> list[NDArray[np.float64]]:
    """The series as the reservoirs take them: the differences and the scaling per series in
    C++ (a few microseconds each, where numpy's calls cost tens); with "series+spread", each
    series' standardised log spread as a further constant channel, appended by numpy (tens of
    microseconds a series, against the milliseconds its reservoirs take)."""
    if normalize != "series+spread":
        prepared: list[NDArray[np.float64]] = _ext.prepared_series(
            series, differences, normalize, mean, scale)
        return prepared
    spreads = _spread_channels(series, mean, scale)
    return [np.hstack([p, np.broadcast_to(level, (p.shape[0], level.size))])
            for p, level in zip(_ext.prepared_series(series, differences, "series"), spreads)]


class ESNClassifier(ClassifierMixin, _ReservoirEstimator):
    """Echo-state network sequence classifier: one label per series.

    Every series is normalised (by default: a univariate series by its own mean and spread,
    the UCR convention, with its level scaled over the training set as a further channel, or
    its log spread where spreads span orders of magnitude and tell the classes apart;
    multichannel series per channel over the training set), given its
    first differences as further channels, run from reset reservoirs at several time scales
    (and, when ``bidirectional``, once more time-reversed) and summarised by one
    representation row; a readout on the standardised representations gives the label. The
    per-series work runs in C++ (``ilvar._ext``).

    Parameters
    ----------
    n_neurons, spectral_radius, sparsity, leak_rate, input_scaling, reservoir_bias, seed, \
    n_reservoirs : see ``ESNRegressor``
        The reservoirs of each time scale. The defaults differ where the classification
        benchmark chose: ``n_neurons=60`` (per scale), ``input_scaling=0.5``,
        ``leak_rate=1.0`` (the fastest scale) and ``reservoir_bias=True`` (the bias lets
        the states carry even functions of the input).
    representation : str, default="ppv+lspv+max+mean"
        How the states of a series become one row: the proportion of its steps on which
        each state lies above each of ``n_thresholds`` thresholds ("ppv", ROCKET's pooling;
        the thresholds are quantiles of every state over a few training series),
        MultiRocket's poolings over the same thresholds (the longest unbroken run of steps
        above a threshold as a share of the steps, "lspv"; the mean excess of the steps
        above it, "mpv"; their mean position from 0 to 1, "mipv"), the largest ("max") or
        mean ("mean") value of every state after the washout, its last state ("last"), the
        weights and bias of a ridge fit of its next input on its state
        ("output_model", the reservoir model space of Bianchi et al.) or of its next state
        on its state ("reservoir_model"; set ``n_components`` to keep it small); or several
        joined by "+", side by side, each given the same total weight under the readout's
        penalty.
    bidirectional : bool, default=False
        Also run every series time-reversed and summarise that run the same way, beside
        the forward one (twice the cost; on the benchmark sets a little more accurate on
        some and less on others).
    n_components : int or None, default=None
        Reduce the states to this many principal components (learnt on the training
        series' states) before a model representation.
    model_alpha : float, default=10.0
        Ridge penalty of the per-series fits of the model representations.
    n_scales : int, default=6
        Time scales: the reservoirs ``n_scales`` times side by side, scale k ``scale_ratio**k``
        times slower than the first (see ``scales``).
    scale_ratio : float, default=2.0
        Ratio of the time scales of neighbouring scales (>= 1; rounded to whole rows per
        block with ``scales="blocks"``).
    scales : {"blocks", "leak"}, default="blocks"
        How a slower scale is made. "blocks": scale k's reservoirs step once per block of
        ``round(scale_ratio**k)`` rows, driven by the block's mean (a dilated, smoothed view
        of the series at the same leak rate; the six default scales, blocks of 1 to 32 rows,
        cost less than two); pooled summaries only. "leak": they step every row with leak rate
        ``leak_rate / scale_ratio**k`` (``n_scales`` times the cost of one).
    n_thresholds : int, default=3
        Thresholds of "ppv" (and "mpv", "mipv", "lspv") per state: the quartiles of its
        values for 3, the median for 1 (quantiles k / (n_thresholds + 1)).
    differences : bool, default=True
        Give the reservoirs the first difference of every channel (x_t - x_{t-1}) beside
        the channel: local slopes, which tell shapes apart.
    readout : {"ridge_cv", "logistic", "ridge"}, default="ridge_cv"
        The classifier on the representations: ridge regression on +-1 targets with its
        penalty chosen among 10 values from 1e-3 to 1e3 by efficient leave-one-out
        (scikit-learn's ``RidgeClassifierCV``, as MiniRocket's readout; ``predict_proba``
        is a softmax of its scores with a temperature fitted to the leave-one-out scores),
        a multinomial logistic regression (scikit-learn's, penalty ``alpha``) or ridge
        regression on one-hot targets (ilvar's ``RidgeReadout``, penalty ``alpha``; no
        probabilities).
    alpha : float, default=1.0
        Penalty of the "ridge" readout, or the inverse of the logistic ``C``; unused by
        "ridge_cv".
    normalize : {"auto", "series", "series+level", "channel"} or None, default="auto"
        "series": every channel of every series to zero mean and unit variance over its
        own steps (series in any units or amplitudes look alike). "channel": every channel
        scaled by its mean and spread over the training series (the amplitude of a series
        stays information). "series+level": "series", and every original channel once more
        as a further channel scaled as "channel" does (shape and amplitude both).
        "series+spread": "series", and the log of every channel's spread over the series,
        standardised over the training series, as a further constant channel (shape and
        order of magnitude). "auto": for univariate series "series+level" where the spreads
        of the training series lie within a factor of 10 of each other (10th to 90th
        percentile); where they span more, "series+spread" if their log spreads differ
        between the classes (Kruskal-Wallis test, p < 0.001) and "series" otherwise;
        "channel" for multichannel ones. None: as given.
    layout : {"auto", "time_first", "channels_first"}, default="auto"
        Which axis of a series is time. "time_first": series are (time steps x channels),
        ilvar's own layout. "channels_first": (channels x time steps), as aeon and sktime
        store them. "auto" tells them apart where the data allow it and raises otherwise
        (see ``fit``); the layout found is kept in ``layout_`` and used by later calls.
    solver, fit_intercept, tolerance : see ``ESNRegressor``
        Of the ridge readout.
    washout : int, default=0
        Leading time steps of every series left out of its representation.
    n_jobs : int or None, default=None
        Threads the series are run and summarised on (in ``fit``, ``predict`` and
        ``predict_proba``), each with its own copy of the reservoirs; the results have the
        same bits for every value. None: one after another on the calling thread; -1: every
        core.
    pooling : {"last", "mean"} or None, default=None
        Deprecated: use ``representation``.
    standardize : bool or None, default=None
        Deprecated: use ``normalize`` (True is "channel", False is None).

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels.
    model_ : ilvar.Model
        The reservoirs; with ``readout="ridge"`` its readout maps standardised
        representations to one score per class.
    readout_ : RidgeCVReadout, sklearn.linear_model.LogisticRegression or None
        The fitted "ridge_cv" readout (its ``alpha_`` and ``temperature_``) or logistic
        one (None for the "ridge" readout).
    layout_ : {"time_first", "channels_first"}
        The layout of the series given to ``fit``.
    representation_, bidirectional_, model_alpha_, washout_, normalize_, differences_, \
    block_lengths_
        The settings the fit used (``block_lengths_``: rows per step of every reservoir with
        ``scales="blocks"``, else None) (``representation_`` resolves the deprecated
        ``pooling``, ``normalize_`` the "auto" normalisation); ``predict`` and the other
        calls use these, so ``set_params`` changes nothing until the next ``fit``.
    input_mean_, input_scale_ : ndarray of shape (n_inputs,)
        The per-channel standardisation of the channels and then their differences when
        ``normalize_`` is "channel"; of the level channels (one per channel) when it is
        "series+level"; of the log spreads (one per channel) when it is "series+spread";
        zeros and ones otherwise.
    thresholds_ : ndarray of shape (n_thresholds, n_states) or None
        The "ppv" thresholds of every state.
    components_ : ndarray of shape (n_states, n_components) or None
        The principal axes the states are reduced to.
    n_features_in_ : int
        Channels (input features per time step).
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when series were given with string column names.
    """

    # The fit record (ilvar.estimators.record).
    classes_: NDArray[Any]
    model_: Model
    readout_: Any
    layout_: Layout
    washout_: int
    representation_: str
    bidirectional_: bool
    model_alpha_: float
    normalize_: str | None
    block_lengths_: list[int] | None
    thresholds_: NDArray[np.float64] | None
    input_mean_: NDArray[np.float64]
    input_scale_: NDArray[np.float64]
    components_: NDArray[np.float64] | None
    components_center_: NDArray[np.float64] | None
    feature_mean_: NDArray[np.float64]
    feature_scale_: NDArray[np.float64]

    def __init__(self, n_neurons: int = 60, spectral_radius: float = 0.9,
                 sparsity: float = 0.05, leak_rate: float = 1.0, input_scaling: float = 0.5,
                 reservoir_bias: bool = True, seed: int = 42,
                 representation: str = "ppv+lspv+max+mean",
                 bidirectional: bool = False, n_components: int | None = None,
                 model_alpha: float = 10.0, n_scales: int = 6, scale_ratio: float = 2.0,
                 scales: Literal["blocks", "leak"] = "blocks", n_thresholds: int = 3, differences: bool = True,
                 readout: Literal["ridge_cv", "logistic", "ridge"] = "ridge_cv",
                 alpha: float = 1.0,
                 normalize: Literal["auto", "series", "series+level", "channel"] | None = "auto",
                 layout: Literal["auto", "time_first", "channels_first"] = "auto",
                 solver: str = "auto", fit_intercept: bool = True, washout: int = 0,
                 tolerance: float = 1e-10, n_reservoirs: int = 1, n_jobs: int | None = None,
                 pooling: Literal["last", "mean"] | None = None,
                 standardize: bool | None = None) -> None:
        self.n_neurons = n_neurons
        self.spectral_radius = spectral_radius
        self.sparsity = sparsity
        self.leak_rate = leak_rate
        self.input_scaling = input_scaling
        self.reservoir_bias = reservoir_bias
        self.seed = seed
        self.representation = representation
        self.bidirectional = bidirectional
        self.n_components = n_components
        self.model_alpha = model_alpha
        self.n_scales = n_scales
        self.scale_ratio = scale_ratio
        self.scales = scales
        self.n_thresholds = n_thresholds
        self.differences = differences
        self.readout = readout
        self.alpha = alpha
        self.normalize = normalize
        self.layout = layout
        self.solver = solver
        self.fit_intercept = fit_intercept
        self.washout = washout
        self.tolerance = tolerance
        self.n_reservoirs = n_reservoirs
        self.n_jobs = n_jobs
        self.pooling = pooling
        self.standardize = standardize

    def __sklearn_tags__(self) -> Tags:
        tags = super().__sklearn_tags__()
        tags.input_tags.three_d_array = True
        return tags

    # --- parameters -----------------------------------------------------------------

    def _readout(self) -> Readout:
        # The ridge readout lives in the model; the logistic one is scikit-learn's.
        solver = _option_param(self.solver, "solver", tuple(_RIDGE_SOLVERS))
        if not isinstance(self.fit_intercept, (bool, np.bool_)):
            raise ValueError(f"fit_intercept must be True or False, got {self.fit_intercept!r}.")
        return RidgeReadout(_float_param(self.alpha, "alpha"), bool(self.fit_intercept),
                            _RIDGE_SOLVERS[solver], _float_param(self.tolerance, "tolerance"))

    def _reservoirs(self) -> list[Any]:
        n_scales = _int_param(self.n_scales, "n_scales", 1)
        ratio = _float_param(self.scale_ratio, "scale_ratio")
        if not (np.isfinite(ratio) and ratio >= 1.0):
            raise ValueError(f"scale_ratio must be finite and at least 1, got {ratio!r}.")
        scales = _option_param(self.scales, "scales", SCALES)
        reservoirs = _echo_state_reservoirs(self)
        if n_scales == 1:
            return reservoirs
        # Scale k: the reservoirs again, each its own seeds (two apart, as the reservoirs of
        # one scale), leak rate divided by scale_ratio**k (block-averaged scales keep it).
        seed, leak_rate = reservoirs[0].getSeed(), reservoirs[0].getLeakRate()
        every = []
        for k in range(n_scales):
            for i, r in enumerate(reservoirs):
                index = k * len(reservoirs) + i
                every.append(RandomSparseReservoir(
                    r.getNNeurons(), r.getSpectralRadius(), r.getSparsity(),
                    leak_rate / (ratio**k if scales == "leak" else 1.0), r.getInputScaling(),
                    r.getIncludeBias(),
                    (seed + 2 * index) % _SEED_RANGE))
        return every

    def _representation(self) -> str:
        if self.pooling is not None:
            pooling = _option_param(self.pooling, "pooling", ("last", "mean"))
            warnings.warn("pooling is deprecated: use representation=" f"{pooling!r}.",
                          FutureWarning, stacklevel=3)
            return pooling
        value = self.representation
        parts = value.split("+") if isinstance(value, str) else []
        if not parts or any(p not in REPRESENTATIONS for p in parts) or len(set(parts)) < len(parts):
            raise ValueError("representation must be one of 'last', 'mean', 'max', 'ppv', "
                             "'mpv', 'mipv', 'lspv', 'output_model', 'reservoir_model', or "
                             f"several of them joined by '+', got {value!r}.")
        return str(value)

    def _normalization(self) -> str | None:
        if self.standardize is not None:
            if not isinstance(self.standardize, (bool, np.bool_)):
                raise ValueError(f"standardize must be True or False, got {self.standardize!r}.")
            chosen = "channel" if self.standardize else None
            warnings.warn(f"standardize is deprecated: use normalize={chosen!r}.", FutureWarning,
                          stacklevel=4)
            return chosen
        if self.normalize is None:
            return None
        if not isinstance(self.normalize, str) or self.normalize not in NORMALIZATIONS:
            raise ValueError("normalize must be 'auto', 'series', 'series+level', 'series+spread', "
                             f"'channel' or None, got {self.normalize!r}.")
        return self.normalize

    def _checked_params(self) -> dict[str, Any]:
        """Every parameter of the representation and readout, checked before any work."""
        for name in ("bidirectional", "differences"):
            if not isinstance(getattr(self, name), (bool, np.bool_)):
                raise ValueError(f"{name} must be True or False, got {getattr(self, name)!r}.")
        normalize = self._normalization()
        n_thresholds = _int_param(self.n_thresholds, "n_thresholds", 1)
        _thread_count(self.n_jobs)
        n_components = self.n_components
        if n_components is not None:
            n_components = _int_param(n_components, "n_components", 1)
        model_alpha = _float_param(self.model_alpha, "model_alpha")
        if not (np.isfinite(model_alpha) and model_alpha > 0):
            raise ValueError(f"model_alpha must be finite and positive, got {model_alpha!r}.")
        readout = _option_param(self.readout, "readout", READOUTS)
        alpha = _float_param(self.alpha, "alpha")
        if readout == "logistic" and not (np.isfinite(alpha) and alpha > 0):
            raise ValueError(f"alpha must be finite and positive for readout='logistic', got "
                             f"{alpha!r}.")
        representation = self._representation()
        needs_model = any(part in _MODEL_REPRESENTATIONS for part in representation.split("+"))
        n_scales = _int_param(self.n_scales, "n_scales", 1)
        ratio = _float_param(self.scale_ratio, "scale_ratio")
        if not (np.isfinite(ratio) and ratio >= 1.0):
            raise ValueError(f"scale_ratio must be finite and at least 1, got {ratio!r}.")
        block_lengths = None
        if _option_param(self.scales, "scales", SCALES) == "blocks" and n_scales > 1:
            if needs_model:
                raise ValueError("the model representations need every reservoir to step every "
                                 "row: use scales='leak' or n_scales=1.")
            n_reservoirs = _int_param(self.n_reservoirs, "n_reservoirs", 1)
            block_lengths = [int(round(ratio**k)) for k in range(n_scales)
                             for _ in range(n_reservoirs)]
        return {"representation": representation, "normalize": normalize,
                "block_lengths": block_lengths,
                "differences": bool(self.differences),
                "n_thresholds": n_thresholds,
                "needs_model": needs_model,
                "bidirectional": bool(self.bidirectional), "n_components": n_components,
                "model_alpha": model_alpha, "readout": readout, "alpha": alpha,
                "layout": _option_param(self.layout, "layout", LAYOUTS)}

    # --- series -----------------------------------------------------------------------

    def _classifier_inputs(self, X: Any, *, reset: bool, washout: int, layout: str
                           ) -> tuple[list[NDArray[np.float64]], Layout]:
        # A 2-D array holds univariate series of equal length, one per row; a list holds
        # 2-D series or univariate (1-D) ones.
        several = ("X must hold several series: a list of series, a 3-D array (series x time "
                   "steps x features) or a 2-D array of univariate series (series x time "
                   "steps)")
        found: Layout = "time_first"
        if isinstance(X, (list, tuple)) and X and all(_has_ndim(entry, 1) for entry in X):
            X = [np.asarray(entry)[:, None] for entry in X]
        elif not isinstance(X, (list, tuple)) and _has_ndim(X, 2):
            X = check_array(X, dtype=np.float64, input_name="X", estimator=self)[:, :, None]
        elif _has_ndim(X, 1):
            raise ValueError(f"{several}; got a 1-D array. Reshape your data: X.reshape(1, -1) "
                             "holds it as one univariate series.")
        elif not isinstance(X, (list, tuple)) and not _has_ndim(X, 3):
            raise ValueError(f"{several}; got an array of {np.ndim(X)} dimension(s).")
        elif not reset:
            found = self.layout_  # the layout fit found or was given
        elif layout == "auto":
            found = _decide_layout(X, type(self).__name__)
        else:
            found = layout  # type: ignore[assignment]
        series, form = self._check_inputs(_to_time_first(X, found), reset=reset,
                                          washout=washout)
        if form == "single":
            raise ValueError(f"{several}.")
        # One memory order whatever the layout: the same data give the same bits.
        return [np.ascontiguousarray(s) for s in series], found

    def _normalized(self, series: list[NDArray[np.float64]]) -> list[NDArray[np.float64]]:
        return _prepared(series, bool(self.differences_), self.normalize_, self.input_mean_,
                         self.input_scale_)

    def _representations(self, model: Model, series: list[NDArray[np.float64]],
                         settings: dict[str, Any], components: NDArray[np.float64] | None,
                         center: NDArray[np.float64] | None,
                         thresholds: NDArray[np.float64] | None) -> NDArray[np.float64]:
        return _ext.series_representations(model, series, settings["washout_"],
                                           settings["representation_"],
                                           settings["bidirectional_"], settings["model_alpha_"],
                                           components, center, thresholds=thresholds,
                                           n_threads=_thread_count(self.n_jobs),
                                           block_lengths=settings["block_lengths_"] or [])

    def _fitted_settings(self, params: dict[str, Any] | None = None) -> dict[str, Any]:
        params = self._checked_params() if params is None else params
        return {"washout_": self._washout_rows(), "representation_": params["representation"],
                "bidirectional_": params["bidirectional"], "model_alpha_": params["model_alpha"],
                "normalize_": params["normalize"], "differences_": params["differences"],
                "block_lengths_": params["block_lengths"]}

    def _learnt_thresholds(self, model: Model, series: list[NDArray[np.float64]],
                           settings: dict[str, Any], n_thresholds: int
                           ) -> NDArray[np.float64] | None:
        """The thresholds of 'ppv' and its kin: n_thresholds evenly spaced quantiles of every
        state column over the runs of a few training series (drawn with the seed), as ROCKET
        draws its biases from the outputs of its kernels on training series."""
        if not set(settings["representation_"].split("+")) & set(_THRESHOLD_REPRESENTATIONS):
            return None
        rng = np.random.default_rng(_int_param(self.seed, "seed", 0))
        chosen = np.sort(rng.choice(len(series), min(len(series), _THRESHOLD_SERIES),
                                    replace=False))
        levels = np.arange(1, n_thresholds + 1) / (n_thresholds + 1)
        few = [series[i] for i in chosen]
        if settings["block_lengths_"]:
            # Each reservoir's states over its own (block-averaged) steps.
            every = _ext.stacked_reservoir_states(model, few, settings["washout_"],
                                                  settings["bidirectional_"],
                                                  settings["block_lengths_"])
            return np.ascontiguousarray(np.hstack([np.quantile(states, levels, axis=0)
                                                   for states in every]))
        states = _ext.stacked_series_states(model, few, settings["washout_"],
                                            settings["bidirectional_"])
        return np.ascontiguousarray(np.quantile(states, levels, axis=0))

    def _minimum_length(self, washout: int, representation: str) -> int:
        needs_model = any(part in _MODEL_REPRESENTATIONS for part in representation.split("+"))
        return washout + (2 if needs_model else 1)

    def _block_weights(self, params: dict[str, Any], n_inputs: int,
                       components: NDArray[np.float64] | None) -> NDArray[np.float64]:
        """Divisors that give every summary of a joined representation the same total
        weight under the readout's penalty (a block of w standardised columns is divided by
        sqrt(w / w_narrowest)); all ones for a single summary."""
        n_states = (_int_param(self.n_neurons, "n_neurons", 1)
                    * _int_param(self.n_reservoirs, "n_reservoirs", 1)
                    * _int_param(self.n_scales, "n_scales", 1))
        reduced = n_states if components is None else components.shape[1]
        widths = []
        for part in params["representation"].split("+"):
            states = reduced if part in _MODEL_REPRESENTATIONS else n_states
            if part in _THRESHOLD_REPRESENTATIONS:
                widths.append(states * params["n_thresholds"])
                continue
            widths.append({"last": states, "mean": states, "max": states,
                           "output_model": (states + 1) * n_inputs,
                           "reservoir_model": (states + 1) * states}[part])
        runs = 2 if params["bidirectional"] else 1
        narrowest = min(widths)
        return np.concatenate([np.full(w * runs, np.sqrt(w / narrowest)) for w in widths])

    # --- fit and predict -------------------------------------------------------------

    @moves_state
    @_keeps_attributes_on_failure
    def fit(self, X: ArrayLike | Sequence[ArrayLike], y: ArrayLike) -> ESNClassifier:
        """Fit the readout on the representations of the series in X.

        Parameters
        ----------
        X : list of array-likes of shape (n_steps, n_features) or (n_steps,), array-like of
            shape (n_series, n_steps, n_features), or array-like of shape (n_series, n_steps)
            The series; listed series may differ in length. With ``layout="channels_first"``
            the series are (n_features, n_steps) instead. With ``layout="auto"`` a 3-D
            array or a list of 2-D series is read as follows: the axis whose length differs
            between series is time; series of one shape (a, b) are a steps of one channel
            when b == 1 and b steps of one channel when a == 1; any other shape is ambiguous
            and raises ValueError (pass ``layout``, or use
            ``ilvar.estimators.from_channels_first``).
        y : array-like of shape (n_series,)
            One label per series.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        model = self._new_model()
        params = self._checked_params()
        settings = self._fitted_settings(params)
        washout = settings["washout_"]
        minimum = self._minimum_length(washout, settings["representation_"])
        series, layout = self._classifier_inputs(X, reset=True, washout=minimum - 1,
                                                 layout=params["layout"])
        if y is None:
            raise ValueError("ESNClassifier requires y to be passed, but the target y is None.")
        labels = check_array(y, ensure_2d=False, dtype=None, input_name="y", estimator=self)
        if labels.ndim != 1 and labels.shape[1:] != (1,):
            raise ValueError(f"y must hold one label per series (1-D), got shape {labels.shape}.")
        labels = column_or_1d(labels, warn=True)
        check_classification_targets(labels)
        _check_series_count(len(series), labels.shape[0])
        classes, indices = np.unique(labels, return_inverse=True)
        if classes.shape[0] < 2:
            raise ValueError("ESNClassifier can't train when only one class is present: y holds "
                             f"the single class {classes[0].item()!r}.")

        if settings["normalize_"] == "auto":
            settings["normalize_"] = _auto_normalization(series, indices)
        channels = series[0].shape[1]
        width = channels * (2 if settings["differences_"] else 1)
        input_mean, input_scale = np.zeros(width), np.ones(width)
        if settings["normalize_"] in ("channel", "series+level"):
            level = settings["normalize_"] == "series+level"
            stacked = np.concatenate(series if level else
                                     _ext.prepared_series(series, settings["differences_"], None))
            input_mean = stacked.mean(axis=0)
            spread = stacked.std(axis=0)
            input_scale = np.where(spread > 0, spread, 1.0)
            width += channels if level else 0
        elif settings["normalize_"] == "series+spread":
            logs = _log_spreads(series)
            input_mean, input_scale = np.zeros(channels), np.ones(channels)
            for j in range(channels):
                finite = logs[np.isfinite(logs[:, j]), j]
                if finite.size:
                    input_mean[j] = finite.mean()
                    input_scale[j] = finite.std() if finite.std() > 0 else 1.0
            width += channels
        series = _prepared(series, settings["differences_"], settings["normalize_"],
                           input_mean, input_scale)
        components = center = None
        if params["n_components"] is not None and params["needs_model"]:
            from sklearn.decomposition import PCA

            states = _ext.stacked_series_states(model, series, washout,
                                                settings["bidirectional_"])
            pca = PCA(n_components=min(params["n_components"], *states.shape),
                      random_state=0).fit(states)
            components = np.ascontiguousarray(pca.components_.T)
            center = pca.mean_[None, :]
        thresholds = self._learnt_thresholds(model, series, settings, params["n_thresholds"])
        features = self._representations(model, series, settings, components, center,
                                         thresholds)
        feature_mean = features.mean(axis=0)
        spread = features.std(axis=0)
        feature_scale = (np.where(spread > 0, spread, 1.0)
                         * self._block_weights(params, width, components))
        features = (features - feature_mean) / feature_scale
        readout: Any = None
        report = None
        if params["readout"] == "ridge_cv":
            with _small_blas(features):
                readout = RidgeCVReadout().fit(features, indices)
            weights = np.append(readout.coef_, readout.intercept_)
        elif params["readout"] == "logistic":
            from sklearn.linear_model import LogisticRegression

            with _small_blas(features):
                readout = LogisticRegression(**_logistic_penalty(params["alpha"]),
                                             max_iter=1000).fit(
                    features, indices)
            weights = np.append(readout.coef_, readout.intercept_)
        else:
            one_hot = np.zeros((labels.shape[0], classes.shape[0]))
            one_hot[np.arange(labels.shape[0]), indices] = 1.0
            model.getReadout().fit(features, one_hot)
            weights = record.readout_weights(model)
            report = _ext.solve_report_of_rows(model, features, one_hot)
        record.record_fit(self, {
            "model_": model, "layout_": layout, "input_mean_": input_mean,
            "input_scale_": input_scale, "components_": components,
            "components_center_": center, "thresholds_": thresholds,
            "feature_mean_": feature_mean,
            "feature_scale_": feature_scale, "readout_": readout, "classes_": classes,
            **settings}, weights=weights, name=type(self).__name__)
        record.check_solve(report, type(self).__name__, stacklevel=5)
        return self

    def _features(self, X: Any) -> NDArray[np.float64]:
        check_is_fitted(self)
        settings = {name: getattr(self, name) for name in
                    ("washout_", "representation_", "bidirectional_", "model_alpha_",
                     "block_lengths_")}
        minimum = self._minimum_length(self.washout_, self.representation_)
        series, _ = self._classifier_inputs(X, reset=False, washout=minimum - 1,
                                            layout=self.layout_)
        features = self._representations(self.model_, self._normalized(series), settings,
                                         self.components_, self.components_center_,
                                         self.thresholds_)
        scaled: NDArray[np.float64] = (features - self.feature_mean_) / self.feature_scale_
        return scaled

    def _scores(self, X: Any) -> NDArray[np.float64]:
        features = self._features(X)
        if self.readout_ is not None:
            with _small_blas(features):
                scores: NDArray[np.float64] = self.readout_.decision_function(features)
            return scores if scores.ndim == 2 else np.stack([-scores, scores], axis=1) / 2
        ridge_scores: NDArray[np.float64] = self.model_.getReadout().predict(features)
        return ridge_scores

    @reads_state
    def decision_function(self, X: ArrayLike | Sequence[ArrayLike]) -> NDArray[np.float64]:
        """Readout scores of every series.

        Parameters
        ----------
        X : series in any form ``fit`` takes

        Returns
        -------
        scores : ndarray of shape (n_series, n_classes), or (n_series,) for two classes
            With two classes, the score of ``classes_[1]`` less that of ``classes_[0]``:
            positive values predict ``classes_[1]``.
        """
        scores = self._scores(X)
        if scores.shape[1] == 2:
            return scores[:, 1] - scores[:, 0]
        return scores

    def _has_probabilities(self) -> bool:
        # The readout fitted, once there is one.
        if "classes_" in vars(self):
            return self.readout_ is not None
        return self.readout in ("ridge_cv", "logistic")

    @available_if(_has_probabilities)
    @reads_state
    def predict_proba(self, X: ArrayLike | Sequence[ArrayLike]) -> NDArray[np.float64]:
        """Class probabilities of every series, from the logistic readout.

        Parameters
        ----------
        X : series in any form ``fit`` takes

        Returns
        -------
        probabilities : ndarray of shape (n_series, n_classes)
            Columns in the order of ``classes_``; rows sum to 1.
        """
        check_is_fitted(self)
        if self.readout_ is None:
            raise AttributeError("predict_proba needs the logistic or ridge_cv readout: this "
                                 "estimator was fitted with readout='ridge'.")
        features = self._features(X)
        with _small_blas(features):
            probabilities: NDArray[np.float64] = self.readout_.predict_proba(features)
        return probabilities

    @available_if(_has_probabilities)
    def predict_log_proba(self, X: ArrayLike | Sequence[ArrayLike]) -> NDArray[np.float64]:
        """Logarithm of ``predict_proba``."""
        logarithm: NDArray[np.float64] = np.log(self.predict_proba(X))
        return logarithm

    @reads_state
    def predict(self, X: ArrayLike | Sequence[ArrayLike]) -> NDArray[Any]:
        """Label of every series: the class with the largest readout score.

        Parameters
        ----------
        X : series in any form ``fit`` takes

        Returns
        -------
        labels : ndarray of shape (n_series,)
        """
        scores = self.decision_function(X)
        if scores.ndim == 1:
            return self.classes_[(scores > 0).astype(np.intp)]
        return self.classes_[np.argmax(scores, axis=1)]

    @reads_state
    def score(self, X: ArrayLike | Sequence[ArrayLike], y: ArrayLike,
              sample_weight: ArrayLike | None = None) -> float:
        """Mean accuracy of ``predict(X)`` against y."""
        return float(super().score(X, y, sample_weight=sample_weight))

    # A ridge readout fitted to representation rows travels beside the reservoirs, in a
    # carrier of its own width (the model file checks that a readout fits its reservoirs).
    def _model_bytes(self, model: Model) -> Any:
        readout = model.getReadout()
        if not isinstance(readout, RidgeReadout) or readout.getInputDim() <= 0:
            return model.dumps()
        reservoirs = Model()
        for index in range(model.getNumReservoirs()):
            reservoirs.addReservoir(model.getReservoir(index), model.getConnectionType())
        reservoirs.setReadout(RidgeReadout(readout.getAlpha(), readout.getIncludeBias(),
                                           readout.getSolver(), readout.getTolerance()))
        return (reservoirs.dumps(), _carrier(readout).dumps())

    def _model_from_bytes(self, stored: Any) -> Model:
        if isinstance(stored, bytes):
            return Model.loads(stored)
        reservoirs, carrier = stored
        model = Model.loads(reservoirs)
        model.setReadout(Model.loads(carrier).getReadout())
        return model

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__(state)
        # Pickles of earlier versions: their standardize is this version's normalize, and
        # they had one time scale and no thresholds.
        if "normalize" not in self.__dict__:
            standardize = self.__dict__.get("standardize")
            self.__dict__.update(normalize="channel" if standardize in (True, None) else None,
                                 standardize=None)
            for name, value in (("n_scales", 1), ("scale_ratio", 4.0), ("n_thresholds", 1),
                                ("differences", False)):
                self.__dict__.setdefault(name, value)
        # Pickles from before block-averaged scales: every scale stepped every row.
        self.__dict__.setdefault("scales", "leak")
        if "classes_" in self.__dict__:
            if "normalize_" not in self.__dict__:
                self.__dict__["normalize_"] = ("channel" if self.__dict__.pop("standardize_", True)
                                               else None)
            self.__dict__.setdefault("thresholds_", None)
            self.__dict__.setdefault("differences_", False)
            self.__dict__.setdefault("block_lengths_", None)
            # Pickles older still recorded no settings (their parameters were then what the
            # fit used).
            for name, value in self._fitted_settings().items():
                self.__dict__.setdefault(name, value)
