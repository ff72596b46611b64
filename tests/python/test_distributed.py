"""ilvar.distributed on an in-process LocalCluster: fits with the bits of the local fit
where the grouping is the same, the ordered reduction, predictions, chunked series, and
the errors (unsupported estimators, bad data, a cluster without workers)."""

import numpy as np
import pytest

dask_bag = pytest.importorskip("dask.bag")
distributed = pytest.importorskip("distributed")

from dask import delayed  # noqa: E402
from sklearn.base import clone  # noqa: E402

import ilvar  # noqa: E402
from ilvar import _ext, datasets, distributed as cluster_fit  # noqa: E402
from ilvar.estimators import ESNClassifier, ESNRegressor, NVARRegressor  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as local, \
            distributed.Client(local) as connected:
        yield connected


def _pairs(count=7, seed=3):
    rng = np.random.default_rng(seed)
    pairs = []
    for length in rng.integers(60, 160, size=count):
        X = np.cumsum(rng.normal(size=(length, 2)), axis=0) * 0.1
        pairs.append((X, np.sin(X[:, 0]) + 0.5 * X[:, 1]))
    return pairs


def _esn(**params):
    return ESNRegressor(**{"n_neurons": 30, "washout": 10, "seed": 5, "alpha": 1e-6, "standardize": False,
                            **params})


def _weights(estimator):
    return estimator.model_.getReadout().getWeights()


def _local_tree(estimator, groups):
    """The statistics of each group of pairs summed in reduce_in_order's tree, solved."""
    model = estimator._new_model()
    statistics = [_ext.series_statistics(model, [np.asarray(X) for X, _ in group],
                                         [np.asarray(y)[:, None] for _, y in group], 10)
                  for group in groups]
    total = cluster_fit.reduce_in_order(statistics, _ext.merge_statistics)
    _ext.solve_statistics(model, total)
    return model.getReadout().getWeights()


# A cluster fit cannot read the data's form first: the monomials beside the states are its
# to be given, in the direct form.
@pytest.mark.parametrize("params", [{}, {"nvar_lags": 2, "increment": False}],
                         ids=["states", "states-and-monomials"])
def test_one_partition_is_the_local_fit_bit_for_bit(client, params):
    pairs = _pairs()
    local = _esn(**params).fit([X for X, _ in pairs], [y for _, y in pairs])
    fitted = cluster_fit.fit(_esn(**params), dask_bag.from_sequence(pairs, npartitions=1),
                             client=client, progress=False)
    np.testing.assert_array_equal(_weights(fitted), _weights(local))
    assert (fitted.n_features_in_, fitted.n_outputs_) == (2, 1)
    # The reservoirs stand where the last series left them, as after fit.
    X = pairs[0][0]
    np.testing.assert_array_equal(fitted.predict_online(X[:5]), local.predict_online(X[:5]))
    np.testing.assert_array_equal(fitted.predict(X), local.predict(X))
    assert fitted.predict(X).shape == (len(X),)


@pytest.mark.parametrize("npartitions", [2, 3, 7])
def test_partitions_are_summed_in_a_fixed_order(client, npartitions):
    pairs = _pairs()
    bag = dask_bag.from_sequence(pairs, npartitions=npartitions)
    groups = [part.compute() for part in bag.to_delayed()]
    fitted = cluster_fit.fit(_esn(), bag, client=client, progress=False)
    np.testing.assert_array_equal(_weights(fitted), _local_tree(_esn(), groups))
    local = _esn().fit([X for X, _ in pairs], [y for _, y in pairs])
    # Another grouping rounds differently: close, not equal bits (the weights of an
    # ill-conditioned ridge problem spread the rounding more than its predictions do).
    X0, y0 = pairs[0]
    np.testing.assert_allclose(fitted.predict(X0), local.predict(X0), rtol=0,
                               atol=1e-5 * np.std(y0))


def test_futures_and_delayed_objects_with_pairs_or_lists_of_pairs(client):
    pairs = _pairs(5)
    groups = [pairs[0], pairs[1:3], pairs[3:]]
    futures = [client.scatter([group], hash=False)[0] if isinstance(group, list)
               else client.submit(lambda pair: pair, group) for group in groups]
    delayeds = [delayed(lambda group: group)(group) for group in groups]
    expected = _local_tree(_esn(), [[pairs[0]], pairs[1:3], pairs[3:]])
    for data in (futures, delayeds):
        fitted = cluster_fit.fit(_esn(), data, client=client, progress=False)
        np.testing.assert_array_equal(_weights(fitted), expected)


def test_progress_is_a_bar_over_the_partitions(client, capsys):
    cluster_fit.fit(_esn(), dask_bag.from_sequence(_pairs(3), npartitions=3), client=client)
    shown = capsys.readouterr().err
    assert "fit: 100%" in shown and "3/3" in shown


def test_empty_partitions_are_skipped_and_the_current_client_is_used(client):
    pairs = _pairs(3)
    data = [delayed(list)([]), delayed(list)(pairs[:2]), delayed(list)([]),
            delayed(list)(pairs[2:])]
    fitted = cluster_fit.fit(_esn(), data, progress=False)
    np.testing.assert_array_equal(_weights(fitted), _local_tree(_esn(), [pairs[:2], pairs[2:]]))
    with pytest.raises(ValueError, match="every partition was empty"):
        cluster_fit.fit(_esn(), [delayed(list)([])], progress=False)


def test_predict_and_forecast_map_over_the_partitions(client):
    pairs = _pairs(4)
    estimator = _esn().fit([X for X, _ in pairs], [y for _, y in pairs])
    series = [X for X, _ in pairs]
    predictions = cluster_fit.predict(estimator, dask_bag.from_sequence(series, npartitions=2))
    for got, X in zip(predictions.compute(), series):
        np.testing.assert_array_equal(got, estimator.predict(X))
    square = _esn().fit([X for X, _ in pairs], [X for X, _ in pairs])
    forecasts = cluster_fit.forecast(square, dask_bag.from_sequence(series[:2], npartitions=2), 6)
    for got, X in zip(forecasts.compute(), series[:2]):
        np.testing.assert_array_equal(got, square.forecast(6, prime=X))
    with pytest.raises(ValueError, match="n_steps must be an integer >= 0"):
        cluster_fit.forecast(square, dask_bag.from_sequence(series), -1)


def test_a_chunked_series_approximates_the_whole_fit(client):
    data = datasets.lorenz63(2400)[:, :1]
    X, y = data[:-1], data[1:, 0]
    # A local fit would read a flow here and add monomials; the chunks are fitted without.
    whole = _esn(nvar_lags=0).fit(X, y)
    chunks = [delayed(tuple)((X[i:i + 600], y[i:i + 600])) for i in range(0, len(X), 600)]
    warmed = cluster_fit.fit_chunks(_esn(), chunks, warmup=200, client=client, progress=False)
    difference = np.linalg.norm(_weights(warmed) - _weights(whole)) / np.linalg.norm(
        _weights(whole))
    assert 0 < difference < 1e-3
    # An NVAR forgets the reset after num_lags - 1 steps: warmed that far, the rows are exact.
    nvar = NVARRegressor(num_lags=3, polynomial_order=2, alpha=1e-6, washout=2, standardize=False,
                         increment=False)
    exact = nvar.fit(X, y)
    chunked = cluster_fit.fit_chunks(NVARRegressor(num_lags=3, polynomial_order=2, alpha=1e-6, washout=2, standardize=False,
                         increment=False), chunks, warmup=2,
                                     client=client, progress=False)
    # (Its Gram matrix of cubes of values near 20 magnifies the rounding of another grouping.)
    np.testing.assert_allclose(_weights(chunked), _weights(exact), rtol=1e-6)
    with pytest.raises(ValueError, match=r"chunk \d has 600 time steps, fewer than warmup=700"):
        cluster_fit.fit_chunks(_esn(), chunks, warmup=700, client=client, progress=False)
    two = dask_bag.from_sequence([(X[:600], y[:600]), (X[600:], y[600:])], npartitions=1)
    with pytest.raises(ValueError, match="chunk 0 holds 2 .* each chunk of the series is one"):
        cluster_fit.fit_chunks(_esn(), two, warmup=10, client=client, progress=False)


@pytest.mark.parametrize("estimator, error, message", [
    (ESNClassifier(), TypeError, "fits ESNRegressor and NVARRegressor"),
    (_esn(readout="rls"), ValueError, "needs readout='ridge'"),
    (_esn(solver="dual_cholesky"), ValueError, "solver='dual_cholesky' needs all the state rows"),
    (_esn(n_neurons=0), ValueError, "n_neurons must be an integer >= 1"),
    (_esn(nvar_lags=2), ValueError, "fits the direct form and needs increment=False"),
])
def test_unsupported_estimators_are_refused_before_any_work(client, estimator, error, message):
    with pytest.raises(error, match=message):
        cluster_fit.fit(estimator, dask_bag.from_sequence(_pairs(2)), client=client,
                        progress=False)


def test_bad_data_fails_clearly_and_leaves_the_estimator_as_it_was(client):
    pairs = _pairs(4)
    estimator = _esn().fit([X for X, _ in pairs], [y for _, y in pairs])
    before = _weights(estimator).copy()
    nan = pairs[3][0].copy()
    nan[5, 1] = np.nan
    cases = [
        (pairs[:3] + [(nan, pairs[3][1])], ValueError, "partition 1, series 1: .*NaN"),
        (pairs[:3] + [(pairs[3][0][:8], pairs[3][1][:8])], ValueError,
         "partition 1, series 1: .*washout drops the first 10"),
        (pairs[:3] + [(pairs[3][0], pairs[3][1][:-1])], ValueError, "partition 1, series 1"),
        (pairs[:2] + [(X[:, :1], y) for X, y in pairs[2:]], ValueError,
         "partitions 0-0 and 1-1 differ in shape: 2 features"),
        (pairs[:3] + [(pairs[3][0], np.column_stack([pairs[3][1]] * 2))], ValueError,
         "partition 1: its y series differ"),
        (pairs[:3] + [pairs[3][0]], ValueError, r"partition 1, item 1: expected an \(X, y\) pair"),
    ]
    for data, error, message in cases:
        with pytest.raises(error, match=message):
            cluster_fit.fit(estimator, dask_bag.from_sequence(data, npartitions=2),
                            client=client, progress=False)
        np.testing.assert_array_equal(_weights(estimator), before)
    for data, error, message in [(pairs[0][0], TypeError, "dask.bag.Bag of"),
                                 ([], ValueError, "holds no partitions"),
                                 ([pairs[0]], TypeError, r"data\[0\] is a tuple")]:
        with pytest.raises(error, match=message):
            cluster_fit.fit(estimator, data, client=client, progress=False)
    with pytest.raises(TypeError, match="client must be a distributed.Client"):
        cluster_fit.fit(estimator, [delayed(list)(pairs)], client="tcp://127.0.0.1:1")


def _huge_pairs(count=4):
    """Targets whose sums over one series fit in a double but over all series overflow."""
    return [(X, np.full(len(X), 2e306)) for X, _ in _pairs(count)]


@pytest.mark.parametrize("per_series", [False, True])
def test_sums_that_overflow_raise_as_the_local_fit_does(client, per_series):
    pairs = _huge_pairs()
    if per_series:  # every partition overflows on its own
        pairs = [(X, y * 50) for X, y in pairs]
    with pytest.raises(ilvar.TrainingDivergedError):
        _esn().fit([X for X, _ in pairs], [y for _, y in pairs])
    estimator = _esn()
    fits = [lambda: cluster_fit.fit(estimator, dask_bag.from_sequence(pairs, npartitions=4),
                                    client=client, progress=False),
            lambda: cluster_fit.fit(estimator, dask_bag.from_sequence(pairs, npartitions=1),
                                    client=client, progress=False),
            lambda: cluster_fit.fit_chunks(estimator, [delayed(tuple)(pair) for pair in pairs],
                                           warmup=5, client=client, progress=False)]
    for fit in fits:
        with pytest.raises(ilvar.TrainingDivergedError, match="ESNRegressor with non-finite"):
            fit()
        assert not hasattr(estimator, "model_")


def test_an_unreliable_cluster_solve_is_reported_as_the_local_one(client):
    pairs = [(X[:40], y[:40]) for X, y in _pairs(2)]
    singular = _esn(n_neurons=150, alpha=0.0, solver="cholesky")
    with pytest.warns(ilvar.SolveUnreliableWarning, match="singular or ill-conditioned"):
        singular.fit([X for X, _ in pairs], [y for _, y in pairs])
    with pytest.warns(ilvar.SolveUnreliableWarning, match="singular or ill-conditioned") as caught:
        cluster_fit.fit(clone(singular), dask_bag.from_sequence(pairs, npartitions=2),
                        client=client, progress=False)
    assert caught[0].filename == __file__


def test_a_cluster_without_workers_fails_within_the_bound():
    with distributed.LocalCluster(n_workers=0, processes=False, dashboard_address=":0") as empty, \
            distributed.Client(empty) as alone:
        with pytest.raises(RuntimeError, match="no worker for 0.5 s, with 2 of 2 partitions"):
            cluster_fit.fit(_esn(), dask_bag.from_sequence(_pairs(2), npartitions=2),
                            client=alone, progress=False, no_worker_timeout=0.5)
