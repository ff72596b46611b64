"""ESNClassifier: layouts, representations, probabilities, scaling and its search."""

import pickle
import warnings

import numpy as np
import pytest
from sklearn.model_selection import StratifiedKFold

from ilvar import _ext
from ilvar._ilvar import Model, RandomSparseReservoir
from ilvar.estimators import ESNClassifier, from_channels_first


def _labelled(n_series=24, n_steps=30, width=3, seed=0):
    """Noisy sines whose frequency is the class (three classes), series x steps x width."""
    rng = np.random.default_rng(seed)
    labels = np.arange(n_series) % 3
    t = np.arange(n_steps)
    X = np.stack([np.sin(0.2 * (1 + label) * t[:, None] + rng.uniform(0, 6, width))
                  + 0.1 * rng.standard_normal((n_steps, width)) for label in labels])
    return X, labels


def _classifier(**params):
    """The labelled arrays above are (series x steps x channels): said once here."""
    return ESNClassifier(**{"layout": "time_first", **params})


# --- layouts ------------------------------------------------------------------------------

def test_channels_first_data_read_through_the_layout_or_the_helper_agree():
    X, y = _labelled()
    aeon_style = np.ascontiguousarray(np.swapaxes(X, 1, 2))  # (series, channels, steps)
    reference = ESNClassifier(n_neurons=30, layout="time_first").fit(X, y)
    expected = reference.predict_proba(X)
    by_layout = ESNClassifier(n_neurons=30, layout="channels_first").fit(aeon_style, y)
    np.testing.assert_array_equal(by_layout.predict_proba(aeon_style), expected)
    np.testing.assert_array_equal(by_layout.predict_proba(list(aeon_style)), expected)
    by_helper = _classifier(n_neurons=30).fit(from_channels_first(aeon_style), y)
    np.testing.assert_array_equal(by_helper.predict_proba(from_channels_first(aeon_style)),
                                  expected)
    assert by_layout.layout_ == "channels_first" and by_layout.n_features_in_ == 3
    assert [s.shape for s in from_channels_first(list(aeon_style[:2]))] == [(30, 3)] * 2


def test_auto_layout_refuses_ambiguous_shapes_and_reads_the_telling_ones():
    X, y = _labelled(width=3)
    with pytest.raises(ValueError) as error:
        ESNClassifier(n_neurons=20).fit(np.swapaxes(X, 1, 2), y)
    assert str(error.value) == (
        "The layout of X cannot be told: it is a 3-D array of shape (24, 3, 30), which is 3 "
        "time steps of 30 features each (layout='time_first', ilvar's own) or 3 channels of "
        "30 time steps each (layout='channels_first', as aeon and sktime store series). Say "
        "which: pass ESNClassifier(layout='time_first') or "
        "ESNClassifier(layout='channels_first').")
    with pytest.raises(ValueError, match=r"^The layout of X cannot be told: it is 24 series of "
                                         r"shape \(30, 3\)"):
        ESNClassifier(n_neurons=20).fit(list(X), y)

    univariate = X[:, :, :1]
    expected = ESNClassifier(n_neurons=20).fit(univariate, y).decision_function(univariate)
    # (n, 1, T) is one channel of T steps, as aeon holds univariate sets
    flipped = ESNClassifier(n_neurons=20).fit(np.swapaxes(univariate, 1, 2), y)
    assert flipped.layout_ == "channels_first"
    np.testing.assert_array_equal(flipped.decision_function(np.swapaxes(univariate, 1, 2)),
                                  expected)
    # unequal lengths: the axis that varies is time, in either layout
    ragged = [x[: 20 + i % 7] for i, x in enumerate(X)]
    time_first = ESNClassifier(n_neurons=20).fit(ragged, y)
    channels_first = ESNClassifier(n_neurons=20).fit([x.T for x in ragged], y)
    assert (time_first.layout_, channels_first.layout_) == ("time_first", "channels_first")
    np.testing.assert_array_equal(time_first.decision_function(ragged),
                                  channels_first.decision_function([x.T for x in ragged]))
    # later calls keep the layout found by fit: a wrong orientation is a feature-count error
    with pytest.raises(ValueError, match="X has 30 features, but ESNClassifier is expecting 3"):
        time_first.predict(np.swapaxes(X, 1, 2))


# --- representations (ilvar._ext) ---------------------------------------------------------

def _ridge_weights(features, targets, alpha):
    """[vec(W) column-major; b] of the ridge fit with an unpenalised intercept."""
    fm, tm = features.mean(axis=0), targets.mean(axis=0)
    fc, tc = features - fm, targets - tm
    W = np.linalg.solve(fc.T @ fc + alpha * np.eye(fc.shape[1]), fc.T @ tc)
    return np.concatenate([W.ravel(order="F"), tm - fm @ W])


def _longest_run(above):
    longest = run = 0
    for flag in above:
        run = run + 1 if flag else 0
        longest = max(longest, run)
    return longest


def _mean_position(above):
    return np.flatnonzero(above).mean() / max(len(above) - 1, 1) if above.any() else -1.0


# MultiRocket's poolings of state columns h (rows in time order) over threshold row t.
_THRESHOLD_POOLINGS = {
    "mpv": lambda h, t: np.array([(c[c > tj] - tj).mean() if (c > tj).any() else 0.0
                                  for c, tj in zip(h.T, t)]),
    "mipv": lambda h, t: np.array([_mean_position(c > tj) for c, tj in zip(h.T, t)]),
    "lspv": lambda h, t: np.array([_longest_run(c > tj) / len(c) for c, tj in zip(h.T, t)]),
}


@pytest.mark.parametrize("bidirectional", [False, True])
@pytest.mark.parametrize("n_steps", [12, 40])  # fewer rows than states (dual form), and more
def test_representations_match_their_definitions_on_the_states(bidirectional, n_steps):
    X, y = _labelled(n_series=4, n_steps=n_steps, width=2)
    model = _classifier(n_neurons=15, n_scales=1, differences=False).fit(
        _labelled()[0][:, :, :2], _labelled()[1]).model_
    washout = 3
    series = list(X)
    # the runs of each series: forward, then time-reversed
    runs = [[s, s[::-1].copy()] if bidirectional else [s] for s in series]
    states = [[_ext.stacked_series_states(model, [r], washout) for r in rs] for rs in runs]
    np.testing.assert_array_equal(
        _ext.stacked_series_states(model, series, washout, bidirectional),
        np.vstack([h for hs in states for h in hs]))

    def rows(kind, **options):
        return _ext.series_representations(model, series, washout, kind, bidirectional, 0.5,
                                           **options)

    def expected(summary):
        return np.stack([np.concatenate([summary(h, r) for h, r in zip(hs, rs)])
                         for hs, rs in zip(states, runs)])

    np.testing.assert_array_equal(rows("last"), expected(lambda h, r: h[-1]))
    np.testing.assert_allclose(rows("mean"), expected(lambda h, r: h.mean(axis=0)), rtol=1e-12)
    np.testing.assert_array_equal(rows("max"), expected(lambda h, r: h.max(axis=0)))
    np.testing.assert_array_equal(rows("ppv"), expected(lambda h, r: (h > 0).mean(axis=0)))
    thresholds = np.quantile(np.vstack([h for hs in states for h in hs]), [0.2, 0.5, 0.9],
                             axis=0)
    np.testing.assert_array_equal(
        rows("ppv+max", thresholds=thresholds),
        np.hstack([expected(lambda h, r: np.concatenate([(h > t).mean(axis=0)
                                                         for t in thresholds])),
                   rows("max")]))
    for kind, pooled in _THRESHOLD_POOLINGS.items():
        np.testing.assert_allclose(
            rows(kind, thresholds=thresholds),
            expected(lambda h, r: np.concatenate([pooled(h, t) for t in thresholds])),
            rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(
        rows("output_model"),
        expected(lambda h, r: _ridge_weights(h[:-1], r[washout + 1:], 0.5)), rtol=1e-7, atol=1e-9)
    np.testing.assert_array_equal(rows("output_model+last"),
                                  np.hstack([rows("output_model"), rows("last")]))
    rng = np.random.default_rng(1)
    projection = rng.standard_normal((15, 4))
    center = rng.standard_normal((1, 15))
    np.testing.assert_allclose(
        rows("reservoir_model", projection=projection, center=center),
        expected(lambda h, r: _ridge_weights(((h - center) @ projection)[:-1],
                                             ((h - center) @ projection)[1:], 0.5)),
        rtol=1e-7, atol=1e-9)


def _block_means(series, length):
    """Means of consecutive blocks of `length` rows, the short last one over its own rows."""
    return np.stack([series[i:i + length].mean(axis=0) for i in range(0, len(series), length)])


@pytest.mark.parametrize("bidirectional", [False, True])
def test_block_averaged_reservoirs_step_once_per_block_of_rows(bidirectional):
    X, y = _labelled(n_series=4, n_steps=23, width=2)
    model = _classifier(n_neurons=8, n_scales=3, scale_ratio=3.0, differences=False).fit(
        _labelled()[0][:, :, :2], _labelled()[1]).model_
    lengths = [1, 3, 9]
    washout = 4
    series = list(X)
    runs = [[s, s[::-1].copy()] if bidirectional else [s] for s in series]

    def alone(r, run):
        """Reservoir r by itself on the block means of one run, its washout in blocks."""
        single = Model()
        single.addReservoir(model.getReservoir(r), "serial")
        return _ext.stacked_series_states(single, [_block_means(run, lengths[r])],
                                          washout // lengths[r])

    states = [[[alone(r, run) for r in range(3)] for run in rs] for rs in runs]
    stacked = _ext.stacked_reservoir_states(model, series, washout, bidirectional, lengths)
    for r in range(3):
        np.testing.assert_array_equal(
            stacked[r], np.vstack([hs[r] for per_series in states for hs in per_series]))
    thresholds = np.hstack([np.quantile(h, [0.3, 0.7], axis=0) for h in stacked])

    def rows(kind):
        return _ext.series_representations(model, series, washout, kind, bidirectional,
                                           thresholds=thresholds, block_lengths=lengths)

    def expected(summary):
        return np.stack([np.concatenate([summary(hs) for hs in per_series])
                         for per_series in states])

    np.testing.assert_array_equal(rows("last"), expected(lambda hs: np.hstack([h[-1] for h in hs])))
    np.testing.assert_allclose(rows("mean"), expected(
        lambda hs: np.hstack([h.mean(axis=0) for h in hs])), rtol=1e-12)
    np.testing.assert_array_equal(rows("ppv+max"), np.hstack([
        expected(lambda hs: np.concatenate([np.hstack([(h > t[r * 8:(r + 1) * 8]).mean(axis=0)
                                                       for r, h in enumerate(hs)])
                                            for t in thresholds])),
        expected(lambda hs: np.hstack([h.max(axis=0) for h in hs]))]))
    for kind, pooled in _THRESHOLD_POOLINGS.items():
        np.testing.assert_allclose(rows(kind), expected(lambda hs: np.concatenate([
            np.hstack([pooled(h, t[r * 8:(r + 1) * 8]) for r, h in enumerate(hs)])
            for t in thresholds])), rtol=1e-12, atol=1e-15)
    # blocks of one row are the plain run
    np.testing.assert_array_equal(
        _ext.series_representations(model, series, washout, "mean+ppv", bidirectional,
                                    block_lengths=[1, 1, 1]),
        _ext.series_representations(model, series, washout, "mean+ppv", bidirectional))


def test_series_are_prepared_with_their_differences_then_scaled():
    X, _ = _labelled(n_series=3, n_steps=9, width=2)
    X[1, :, 0] = 2.5  # a constant channel is only centred
    series = list(X)
    differenced = [np.hstack([s, np.vstack([np.zeros((1, 2)), np.diff(s, axis=0)])])
                   for s in series]
    for got, want in zip(_ext.prepared_series(series, True, None), differenced):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(_ext.prepared_series(series, True, "series"), differenced):
        spread = want.std(axis=0)
        np.testing.assert_allclose(got, (want - want.mean(axis=0)) / np.where(spread > 0, spread, 1),
                                   rtol=1e-12, atol=1e-14)
    mean, scale = np.array([1.0, -2.0]), np.array([0.5, 4.0])
    for got, s in zip(_ext.prepared_series(series, False, "channel", mean, scale), series):
        np.testing.assert_array_equal(got, (s - mean) / scale)
    # the series scaled one by one, then the original channels over the given mean and scale
    levelled = _ext.prepared_series(series, True, "series+level", mean, scale)
    for got, alone, s in zip(levelled, _ext.prepared_series(series, True, "series"), series):
        np.testing.assert_array_equal(got[:, :4], alone)
        np.testing.assert_array_equal(got[:, 4:], (s - mean) / scale)
    cases = [
        (dict(differences=True, normalize="channel", mean=mean, scale=scale),
         "the channel mean and scale must hold one value per prepared channel."),
        (dict(differences=False, normalize="channel", mean=mean, scale=np.array([1.0, 0.0])),
         "the channel mean must be finite and the scale finite and positive."),
        (dict(differences=False, normalize="channel"),
         "normalize='channel' needs the mean and the scale."),
        (dict(differences=True, normalize="series+level"),
         "normalize='series+level' needs the mean and the scale."),
        (dict(differences=True, normalize="series+level", mean=np.zeros(4), scale=np.ones(4)),
         "the level mean and scale must hold one value per channel."),
        (dict(differences=False, normalize="series+level", mean=mean, scale=np.array([1.0, 0.0])),
         "the channel mean must be finite and the scale finite and positive."),
        (dict(differences=False, normalize="global"),
         "normalize must be 'series', 'series+level', 'channel' or None."),
    ]
    for arguments, message in cases:
        with pytest.raises(ValueError) as error:
            _ext.prepared_series(series, **arguments)
        assert str(error.value) == message


def test_representation_arguments_are_checked_before_any_series_runs():
    X, y = _labelled(n_series=3, n_steps=5, width=1)
    model = _classifier(n_neurons=10, n_scales=1, differences=False).fit(X, y).model_
    cases = [
        (dict(washout=4, representation="output_model"), ValueError,
         "every series must have at least washout + 2 rows; series 0 has 5."),
        (dict(washout=0, representation="mean+median"), ValueError,
         "representation must be 'last', 'mean', 'max', 'ppv', 'mpv', 'mipv', 'lspv', "
         "'output_model' or "
         "'reservoir_model', or several of them joined by '+'."),
        (dict(washout=0, representation="output_model", model_alpha=0.0), ValueError,
         "model_alpha must be finite and positive."),
        (dict(washout=0, representation="ppv", thresholds=np.zeros((2, 9))), ValueError,
         "the thresholds must have at least one row and one column per state column."),
        (dict(washout=0, representation="ppv", thresholds=np.zeros((0, 10))), ValueError,
         "the thresholds must have at least one row and one column per state column."),
        (dict(washout=0, representation="ppv", thresholds=np.full((1, 10), np.nan)), ValueError,
         "the thresholds must be finite."),
        (dict(washout=0, representation="mean", block_lengths=[1, 2]), ValueError,
         "block_lengths must hold one length of at least 1 per reservoir."),
        (dict(washout=0, representation="mean", block_lengths=[0]), ValueError,
         "block_lengths must hold one length of at least 1 per reservoir."),
        (dict(washout=0, representation="output_model", block_lengths=[2]), ValueError,
         "block-averaged reservoirs support the 'last', 'mean', 'max', 'ppv', 'mpv', 'mipv' and "
         "'lspv' summaries only."),
    ]
    for arguments, kind, message in cases:
        alpha = arguments.pop("model_alpha", 1.0)
        with pytest.raises(kind) as error:
            _ext.series_representations(model, list(X), arguments["washout"],
                                        arguments["representation"], False, alpha,
                                        thresholds=arguments.get("thresholds"),
                                        block_lengths=arguments.get("block_lengths", []))
        assert str(error.value) == message
    serial = Model()
    for _ in range(2):
        serial.addReservoir(RandomSparseReservoir(5, 0.9, 0.2, 1.0, 1.0, True, 3), "serial")
    with pytest.raises(ValueError) as error:
        _ext.stacked_reservoir_states(serial, list(X), 0, False, [1, 2])
    assert str(error.value) == "block lengths need parallel reservoirs."


# --- the estimator ------------------------------------------------------------------------

def _chirps(n_series, rng, n_steps=80):
    """Rising and falling chirps (a falling one is a rising one reversed): only the order
    in time tells the classes apart."""
    t = np.arange(n_steps)
    series = []
    for i in range(n_series):
        low, high = rng.uniform(0.01, 0.04), rng.uniform(0.08, 0.15)
        rising = np.sin(rng.uniform(0, 2 * np.pi)
                        + 2 * np.pi * (low * t + (high - low) * t**2 / (2 * n_steps)))
        series.append((rising if i % 2 == 0 else rising[::-1])[:, None])
    return series, np.arange(n_series) % 2


@pytest.mark.parametrize("representation", ["last", "mean", "max", "ppv", "mpv", "mipv", "lspv",
                                            "output_model", "reservoir_model",
                                            "output_model+mean"])
def test_every_representation_tells_chirps_apart(representation):
    rng = np.random.default_rng(5)
    X, y = _chirps(100, rng)
    X_test, y_test = _chirps(100, rng)
    # the per-series model fits need every reservoir on every row
    scales = "leak" if "model" in representation else "blocks"
    classifier = ESNClassifier(n_neurons=30, representation=representation, n_components=10,
                               scales=scales)
    assert classifier.fit(X, y).score(X_test, y_test) >= 0.93


@pytest.mark.parametrize("readout", ["ridge_cv", "logistic"])
def test_probabilities_come_from_the_logistic_and_ridge_cv_readouts(readout):
    X, y = _labelled()
    labels = np.array(["low", "mid", "high"])[y]
    classifier = _classifier(n_neurons=30, readout=readout).fit(X, labels)
    probabilities = classifier.predict_proba(X)
    assert probabilities.shape == (24, 3)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0)
    np.testing.assert_array_equal(classifier.classes_[probabilities.argmax(axis=1)],
                                  classifier.predict(X))
    np.testing.assert_allclose(classifier.predict_log_proba(X), np.log(probabilities))
    ridge = _classifier(n_neurons=30, readout="ridge", alpha=1.0).fit(X, labels)
    assert not hasattr(ridge, "predict_proba")
    assert ridge.decision_function(X).shape == (24, 3)


@pytest.mark.parametrize("n_classes", [2, 3])
def test_ridge_cv_probabilities_are_fitted_to_leave_one_out_scores(n_classes):
    from sklearn.linear_model import Ridge

    from ilvar.estimators._ridge_cv import RidgeCVReadout, _leave_one_out_scores

    rng = np.random.default_rng(3)
    indices = np.arange(30) % n_classes
    features = rng.standard_normal((30, 50)) + 0.7 * indices[:, None]  # more columns than rows
    targets = np.where(indices[:, None] == np.arange(n_classes), 1.0, -1.0)
    left_out = np.stack([
        Ridge(alpha=2.0).fit(np.delete(features, i, 0), np.delete(targets, i, 0))
        .predict(features[i:i + 1])[0] for i in range(30)])
    np.testing.assert_allclose(_leave_one_out_scores(features, targets, 2.0), left_out,
                               rtol=1e-8, atol=1e-10)
    readout = RidgeCVReadout().fit(features, indices)
    probabilities = readout.predict_proba(features)
    assert probabilities.shape == (30, n_classes) and 0.01 < readout.temperature_ < 1e3
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0)
    scores = readout.decision_function(features)
    expected = (scores > 0).astype(int) if n_classes == 2 else scores.argmax(axis=1)
    np.testing.assert_array_equal(probabilities.argmax(axis=1), expected)


@pytest.mark.parametrize("params", [{}, {"bidirectional": True, "washout": 5},
                                    {"representation": "reservoir_model", "n_components": 5,
                                     "scales": "leak"},
                                    {"representation": "last", "bidirectional": False},
                                    {"representation": "ppv+max+output_model", "n_scales": 2,
                                     "scales": "leak", "n_thresholds": 2,
                                     "normalize": "channel"},
                                    {"normalize": "series+level", "representation": "output_model",
                                     "n_scales": 1}])
def test_every_thread_count_gives_the_same_bits(params):
    X, y = _labelled()
    series = [X[i, : 20 + i % 7] for i in range(len(X))]  # of several lengths
    expected = _classifier(n_neurons=30, **params).fit(series, y).predict_proba(series)
    for n_jobs in (1, 2, 5):
        threaded = _classifier(n_neurons=30, n_jobs=n_jobs, **params).fit(series, y)
        np.testing.assert_array_equal(threaded.predict_proba(series), expected)


def test_channel_normalisation_makes_channel_units_irrelevant():
    X, y = _labelled()
    rescaled = X * np.array([1e3, 1e-2, 5.0]) + np.array([40.0, -3.0, 0.5])
    # few states against 24 series: a readout that interpolates would magnify rounding
    plain = _classifier(n_neurons=30, n_scales=3, normalize="channel").fit(X, y)
    scaled = _classifier(n_neurons=30, n_scales=3, normalize="channel").fit(rescaled, y)
    np.testing.assert_allclose(scaled.predict_proba(rescaled), plain.predict_proba(X),
                               rtol=1e-6, atol=1e-9)
    # the channels, then their differences
    np.testing.assert_allclose(scaled.input_scale_ / plain.input_scale_, [1e3, 1e-2, 5.0] * 2)
    off = _classifier(n_neurons=30, normalize=None).fit(X, y)
    np.testing.assert_array_equal(off.input_mean_, np.zeros(6))
    with pytest.warns(FutureWarning, match="standardize is deprecated: use normalize=None."):
        old = _classifier(n_neurons=30, standardize=False).fit(X, y)
    assert old.normalize_ is None
    np.testing.assert_array_equal(old.decision_function(X), off.decision_function(X))


def test_series_normalisation_makes_the_scale_of_every_series_irrelevant():
    X, y = _labelled()
    rng = np.random.default_rng(2)
    # every series in its own units and offset, per channel, over orders of magnitude
    rescaled = X * 10.0 ** rng.uniform(-3, 3, (24, 1, 3)) + rng.uniform(-50, 50, (24, 1, 3))
    plain = _classifier(n_neurons=30, n_scales=3, normalize="series").fit(X, y)
    scaled = _classifier(n_neurons=30, n_scales=3, normalize="series").fit(rescaled, y)
    np.testing.assert_allclose(scaled.decision_function(rescaled), plain.decision_function(X),
                               rtol=1e-6, atol=1e-9)
    # the softmax temperature is fitted by an optimiser, to its tolerance
    np.testing.assert_allclose(scaled.predict_proba(rescaled), plain.predict_proba(X), atol=1e-6)
    assert plain.score(X, y) >= 0.9
    # a constant channel is centred, not divided by its zero spread
    flat = X.copy()
    flat[:, :, 1] = 3.0
    assert np.isfinite(_classifier(n_neurons=30, normalize="series").fit(flat, y)
                       .decision_function(flat)).all()


def _loud_and_quiet(n_series, rng, spreads=None):
    """Univariate noisy sines of one shape whose class is their amplitude (loud or quiet);
    with `spreads`, every series further scaled by its own factor."""
    t = np.arange(60)
    labels = np.arange(n_series) % 2
    X = np.stack([(1.0 + label) * (np.sin(0.3 * t + rng.uniform(0, 6))
                                   + 0.1 * rng.standard_normal(60)) for label in labels])
    return (X if spreads is None else X * spreads[:n_series, None]), labels


def test_auto_normalisation_keeps_a_univariate_series_level_unless_spreads_span_decades():
    rng = np.random.default_rng(4)
    X, y = _loud_and_quiet(40, rng)
    X_test, y_test = _loud_and_quiet(40, rng)
    auto = _classifier(n_neurons=30).fit(X, y)
    assert auto.normalize_ == "series+level" and auto.input_mean_.shape == (1,)
    np.testing.assert_allclose([auto.input_mean_[0], auto.input_scale_[0]], [X.mean(), X.std()])
    assert auto.score(X_test, y_test) >= 0.95
    # "series" alone sees the same shape in both classes
    assert _classifier(n_neurons=30, normalize="series").fit(X, y).score(X_test, y_test) <= 0.7
    # amplitudes over four decades are units, not classes: every series on its own scale
    spread = 10.0 ** rng.uniform(-2, 2, 40)
    X, y = _loud_and_quiet(40, rng, spread)
    auto = _classifier(n_neurons=30).fit(X, y)
    assert auto.normalize_ == "series"
    np.testing.assert_array_equal(auto.predict_proba(X), _classifier(
        n_neurons=30, normalize="series").fit(X, y).predict_proba(X))
    # over decades too, but the loud class is a hundred times louder: its log spread tells it
    loud = 10.0 ** (rng.uniform(-0.7, 0.7, 80) + 2.0 * (np.arange(80) % 2))
    X, y = _loud_and_quiet(40, rng, loud)
    X_test, y_test = _loud_and_quiet(40, rng, loud[40:])
    auto = _classifier(n_neurons=30).fit(X, y)
    assert auto.normalize_ == "series+spread"
    logs = np.log(X.std(axis=1))
    np.testing.assert_allclose([auto.input_mean_[0], auto.input_scale_[0]],
                               [logs.mean(), logs.std()])
    assert auto.score(X_test, y_test) >= 0.95
    assert _classifier(n_neurons=30, normalize="series").fit(X, y).score(X_test, y_test) <= 0.7
    # a constant series, quieter than any seen, is a bounded input
    flat = np.vstack([X_test[:3], np.zeros((1, 60))])
    np.testing.assert_array_equal(auto.predict(flat)[:3], auto.predict(X_test[:3]))
    assert np.isfinite(auto.predict_proba(flat)).all()
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(auto)).predict_proba(flat),
                                  auto.predict_proba(flat))
    # multichannel series keep one scale per channel over the training set
    assert _classifier(n_neurons=30).fit(*_labelled()).normalize_ == "channel"


@pytest.mark.parametrize("scales, leaks, block_lengths", [
    ("leak", [0.8, 0.8, 0.2, 0.2, 0.05, 0.05], None),
    ("blocks", [0.8] * 6, [1, 1, 4, 4, 16, 16]),
])
def test_time_scales_are_reservoirs_side_by_side_with_slower_leaks_or_longer_blocks(
        scales, leaks, block_lengths):
    X, y = _labelled()
    classifier = _classifier(n_neurons=10, leak_rate=0.8, n_scales=3, scale_ratio=4.0,
                             n_reservoirs=2, scales=scales).fit(X, y)
    model = classifier.model_
    assert model.getConnectionType() == "parallel" and model.getNumReservoirs() == 6
    np.testing.assert_allclose([model.getReservoir(i).getLeakRate() for i in range(6)], leaks)
    assert len({model.getReservoir(i).getSeed() for i in range(6)}) == 6
    assert classifier.block_lengths_ == block_lengths
    assert classifier.score(X, y) >= 0.9


def test_pickles_from_before_block_averaged_scales_load_as_leak_scales():
    X, y = _labelled()
    fitted = _classifier(n_neurons=20, scales="leak").fit(X, y)
    state = pickle.loads(pickle.dumps(fitted)).__getstate__()
    del state["scales"], state["block_lengths_"]  # what such a pickle holds
    old = ESNClassifier.__new__(ESNClassifier)
    old.__setstate__(state)
    assert old.scales == "leak" and old.block_lengths_ is None
    np.testing.assert_array_equal(old.predict_proba(X), fitted.predict_proba(X))


def test_the_deprecated_pooling_parameter_still_selects_the_representation():
    X, y = _labelled()
    with pytest.warns(FutureWarning, match="pooling is deprecated: use representation='mean'."):
        old = _classifier(n_neurons=20, pooling="mean").fit(X, y)
    new = _classifier(n_neurons=20, representation="mean").fit(X, y)
    assert old.representation_ == "mean"
    with warnings.catch_warnings():  # predict uses what fit recorded, warned about once
        warnings.simplefilter("error", FutureWarning)
        np.testing.assert_array_equal(old.predict_proba(X), new.predict_proba(X))


@pytest.mark.parametrize("params, message", [
    ({"representation": "mean+mean"}, "representation must be one of 'last', 'mean', 'max', "
     "'ppv', 'mpv', 'mipv', 'lspv', 'output_model', 'reservoir_model', or several of them "
     "joined by '+', got 'mean+mean'."),
    ({"readout": "svm"}, "readout must be one of 'ridge_cv', 'logistic', 'ridge', got 'svm'."),
    ({"normalize": "global"}, "normalize must be 'auto', 'series', 'series+level', "
     "'series+spread', 'channel' or None, got 'global'."),
    ({"n_scales": 0}, "n_scales must be an integer >= 1, got 0."),
    ({"scales": "dilated"}, "scales must be one of 'blocks', 'leak', got 'dilated'."),
    ({"representation": "output_model"}, "the model representations need every reservoir to "
     "step every row: use scales='leak' or n_scales=1."),
    ({"scale_ratio": 0.5}, "scale_ratio must be finite and at least 1, got 0.5."),
    ({"n_thresholds": 0}, "n_thresholds must be an integer >= 1, got 0."),
    ({"layout": "channels_last"}, "layout must be one of 'auto', 'time_first', "
                                  "'channels_first', got 'channels_last'."),
    ({"n_components": 0}, "n_components must be an integer >= 1, got 0."),
    ({"model_alpha": 0.0}, "model_alpha must be finite and positive, got 0.0."),
    ({"alpha": 0.0, "readout": "logistic"},
     "alpha must be finite and positive for readout='logistic', got 0.0."),
    ({"bidirectional": 1}, "bidirectional must be True or False, got 1."),
    ({"n_jobs": 0}, "n_jobs must be None or a non-zero integer, got 0."),
])
def test_bad_classifier_parameters_raise_before_any_work(params, message):
    X, y = _labelled()
    with pytest.raises(ValueError) as error:
        _classifier(n_neurons=10, **params).fit(X, y)
    assert str(error.value) == message


# --- the search -----------------------------------------------------------------------------

def test_tune_searches_a_classifier_over_repeated_stratified_shuffled_folds():
    pytest.importorskip("optuna")
    from ilvar.tuning import evaluate, tune
    from ilvar.tuning.folds import CLASSIFIER_REPEATS, _make_folds, _prepare_labelled

    X, y = _labelled(n_series=30)
    order = np.argsort(y, kind="stable")  # sorted by class, as archive files are
    X, y = X[order], y[order]
    series, labels, stacked = _prepare_labelled(X, y)
    folds = _make_folds(series, True, 3, labels, seed=0)
    assert len(folds) == 3 * CLASSIFIER_REPEATS
    unshuffled = [val for _, val in StratifiedKFold(3).split(np.zeros((30, 1)), labels)]
    for (train, val), plain in zip(folds, unshuffled * CLASSIFIER_REPEATS):
        assert set(np.bincount(labels[[s.series for s in val]])) <= {3, 4}  # every class
        assert sorted(s.series for s in val) != plain.tolist()  # shuffled by the seed
    # every repeat validates on every series once, each with another shuffle
    repeats = [sorted(tuple(sorted(s.series for s in val)) for _, val in folds[r:r + 3])
               for r in range(0, len(folds), 3)]
    for repeat in repeats:
        assert sorted(i for fold in repeat for i in fold) == list(range(30))
    assert len({tuple(r) for r in repeats}) == CLASSIFIER_REPEATS

    estimator = _classifier(n_neurons=20)
    result = tune(estimator, None, X, y, n_trials=4, batch_size=2, progress=False)
    assert result.direction == "maximize" and 0.0 <= result.best_score <= 1.0
    # the default space is searched from the estimator's own values on (n_neurons=20 lies
    # outside it, so it is drawn)
    first = result.trials[0].params
    own = estimator.get_params()
    assert {k: own[k] for k in first if k != "n_neurons"} == {
        k: v for k, v in first.items() if k != "n_neurons"}
    assert "leak_rate" in first and "representation" in first
    assert set(result.best_params) <= set(estimator.get_params())
    assert result.best_estimator.score(X, y) >= 0.5
    configured = _classifier(n_neurons=20).set_params(**result.best_params)
    assert evaluate(configured, X, y) == result.best_score
    # a splitter that needs y gets it, and any scikit-learn scorer names the score
    splitter = StratifiedKFold(3, shuffle=True, random_state=1)
    balanced = tune(estimator, {"alpha": (0.1, 10.0, "log")}, list(X), y, n_trials=2, cv=splitter,
                    scoring="balanced_accuracy", progress=False)
    assert 0.0 <= balanced.best_score <= 1.0
    with pytest.raises(ValueError, match="is not a valid scoring value"):
        tune(estimator, {"alpha": (0.1, 10.0)}, X, y, n_trials=1, scoring="nrmse")


def test_a_classifier_search_keeps_the_defaults_unless_the_best_beats_them_beyond_noise():
    optuna = pytest.importorskip("optuna")
    from ilvar.tuning.selection import guarded_best

    def record(study, folds):
        study.add_trial(optuna.trial.create_trial(
            value=float(np.mean(folds)), params={}, distributions={},
            user_attrs={"fold_scores": folds}))

    for direction, sign in (("maximize", 1.0), ("minimize", -1.0)):
        study = optuna.create_study(direction=direction)
        record(study, list(sign * np.array([0.8, 0.7, 0.9, 0.8])))  # the defaults
        # a higher mean from one lucky fold: gains .1, -.1, .1, 0 (mean .025, error .048)
        record(study, list(sign * np.array([0.9, 0.6, 1.0, 0.8])))
        assert study.best_trial.number == 1
        assert guarded_best(study, study.best_trial, direction).number == 0
        # a gain on every fold
        record(study, list(sign * np.array([0.9, 0.75, 0.95, 0.85])))
        assert guarded_best(study, study.best_trial, direction).number == 2


def test_a_classifier_search_chooses_among_its_leaders_on_fresh_folds():
    optuna = pytest.importorskip("optuna")
    from ilvar.tuning.selection import RESCORED_LEADERS, rescored_best

    def study_of(values):
        study = optuna.create_study(direction="maximize")
        for number, value in enumerate(values):
            study.add_trial(optuna.trial.create_trial(
                value=value, params={}, distributions={},
                user_attrs={"fold_scores": [value + 0.1, value - 0.1, value]}))
        return study

    # trial 0 the defaults; 3 the search's best; 1 the weakest, never re-scored
    study = study_of([0.70, 0.60, 0.80, 0.90, 0.75])
    asked: list[list[int]] = []

    def fresh(scores):
        def rescore(trials):
            asked.append([t.number for t in trials])
            return {t.number: scores.get(t.number) for t in trials}
        return rescore

    defaults = [0.70, 0.72, 0.68]
    cases = [
        ({0: defaults, 3: [0.74, 0.70, 0.69], 2: [0.80, 0.78, 0.79], 4: [0.71, 0.73, 0.69]}, 2),
        # the search's best wins the fresh folds by less than their noise
        ({0: defaults, 3: [0.80, 0.70, 0.66], 2: [0.70, 0.72, 0.68], 4: None}, 0),
        # the defaults' fresh fits failed: the search's own folds decide, as before
        ({0: None, 3: [0.9, 0.9, 0.9]}, 3),
        # failed leaders drop out
        ({0: defaults, 3: None, 2: None, 4: [0.75, 0.77, 0.73]}, 4),
    ]
    for scores, chosen in cases:
        assert rescored_best(study, "maximize", fresh(scores)).number == chosen
    assert asked[0] == [0, 3, 2, 4][:RESCORED_LEADERS + 1]
    # only the defaults completed: nothing to re-score
    assert rescored_best(study_of([0.5]), "maximize", fresh({})).number == 0


def test_tune_returns_the_leader_that_fresh_folds_confirm(monkeypatch):
    pytest.importorskip("optuna")
    from ilvar.tuning import search, tune

    X, y = _labelled(n_series=24)
    calls, seeds = [], []
    real_rescored, real_folds = search._rescored, search._make_folds

    def folds(*args, **kwargs):
        seeds.append(args[4] if len(args) > 4 else kwargs.get("seed"))
        return real_folds(*args, **kwargs)

    def rescored(problem, trials, cv, seed, client):
        fresh = real_rescored(problem, trials, cv, seed, client)
        assert all(len(scores) == len(problem.folds) for scores in fresh.values())
        calls.append([t.number for t in trials])
        # the last leader re-scores far above the defaults on every fold
        last = trials[-1].number
        return {t.number: [1.0] * 9 if t.number == last else [0.5 + 0.01 * k for k in range(9)]
                for t in trials}

    monkeypatch.setattr(search, "_rescored", rescored)
    monkeypatch.setattr(search, "_make_folds", folds)
    result = tune(_classifier(n_neurons=20), None, X, y, n_trials=5, progress=False, seed=3)
    numbers, = calls
    assert numbers[0] == 0 and len(numbers) == 4
    assert seeds[0] != seeds[-1] and seeds[0] == 3  # the search's folds, then fresh ones
    assert result.best_params == result.trials[numbers[-1]].params
    assert result.best_score == result.trials[numbers[-1]].score
    # a splitter keeps the search's own folds
    tune(_classifier(n_neurons=20), None, X, y, n_trials=3, progress=False,
         cv=StratifiedKFold(3, shuffle=True, random_state=0))
    assert len(calls) == 1
