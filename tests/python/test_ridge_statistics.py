"""_ext's ridge statistics: made from many series with the bits of fit_series, merged in row
order, pickled with checks on load, and solved into the readout as fit would."""

import pickle

import numpy as np
import pytest

import ilvar
from ilvar import _ext

from conftest import make_esn_model


def _series(lengths, seed=0, outputs=1):
    rng = np.random.default_rng(seed)
    inputs = [np.cumsum(rng.normal(size=(n, 2)), axis=0) * 0.05 for n in lengths]
    targets = [np.column_stack([np.roll(x[:, 0], -1) + k for k in range(outputs)]) for x in inputs]
    return inputs, targets


def _weights(model):
    return model.getReadout().getWeights()


# Lengths crossing BLIS's row blocks, in one series and across series boundaries.
@pytest.mark.parametrize("lengths, n_threads", [([700], None), ([130, 600, 45, 380], None),
                                                 ([130, 600, 45, 380], 2)])
@pytest.mark.parametrize("bias, solver", [(True, ilvar.RidgeReadout.AUTO),
                                          (False, ilvar.RidgeReadout.CONJUGATE_GRADIENT)])
def test_statistics_solve_to_the_bits_of_fit_series(lengths, n_threads, bias, solver):
    inputs, targets = _series(lengths, outputs=2)
    local = make_esn_model(readout=ilvar.RidgeReadout(1e-4, bias, solver))
    _ext.fit_series(local, inputs, targets, 10)
    model = make_esn_model(readout=ilvar.RidgeReadout(1e-4, bias, solver))
    statistics = _ext.series_statistics(model, inputs, targets, 10, n_threads=n_threads)
    kept = sum(lengths) - 10 * len(lengths)
    assert (statistics.rows, statistics.features, statistics.outputs) == (kept, 20, 2)
    _ext.solve_statistics(model, pickle.loads(pickle.dumps(statistics)))
    np.testing.assert_array_equal(_weights(model), _weights(local))
    assert model.getReadout().getEffectiveSolver() == local.getReadout().getEffectiveSolver()


def test_merge_in_row_order_matches_one_pass():
    inputs, targets = _series([60, 50, 40])
    model = make_esn_model()
    whole = _ext.series_statistics(model, inputs, targets, 5)
    earlier = _ext.series_statistics(model, inputs[:2], targets[:2], 5)
    later = _ext.series_statistics(model, inputs[2:], targets[2:], 5)
    merged = _ext.merge_statistics(earlier, later)
    assert merged.rows == whole.rows == earlier.rows + 35
    assert earlier.rows == 100  # the arguments are not changed
    # b's rows after a's: the sums of the two, in that order (close to one pass, whose BLIS
    # kernel rounds a block's rows together).
    np.testing.assert_array_equal(merged.gram_lower, earlier.gram_lower + later.gram_lower)
    np.testing.assert_array_equal(merged.cross_products,
                                  earlier.cross_products + later.cross_products)
    np.testing.assert_array_equal(merged.target_sums, earlier.target_sums + later.target_sums)
    np.testing.assert_allclose(merged.gram_lower, whole.gram_lower, rtol=1e-13, atol=1e-13)
    np.testing.assert_array_equal(np.triu(merged.gram_lower, 1), 0.0)


def _unpickled(state):
    """What unpickling does with a RidgeStatistics state."""
    statistics = _ext.RidgeStatistics.__new__(_ext.RidgeStatistics)
    statistics.__setstate__(tuple(state))
    return statistics


@pytest.mark.parametrize("change, message", [
    (lambda s: s.__setitem__(0, 99), "not a pickled state of this version"),
    (lambda s: s.__setitem__(2, -1), "the row count is negative"),
    (lambda s: s.__setitem__(3, s[3][:-1]), "packed Gram triangle has the wrong length"),
    (lambda s: s.__setitem__(4, s[4][:, :1]), "do not have matching shapes"),
    (lambda s: s[3].__setitem__(0, np.nan), "not finite"),
    (lambda s: s[5].__setitem__((0, 0), np.inf), "not finite"),
    (lambda s: s[3].__setitem__(0, -1.0), "negative diagonal entry"),
])
def test_a_corrupt_pickle_is_refused(change, message):
    inputs, targets = _series([60])
    statistics = _ext.series_statistics(make_esn_model(), inputs, targets, 5)
    state = list(statistics.__getstate__())
    state[3:6] = [np.array(part) for part in state[3:6]]
    assert _unpickled(state).rows == 55
    change(state)
    with pytest.raises(ValueError, match=message):
        _unpickled(state)


def test_bad_series_are_refused_before_any_work():
    inputs, targets = _series([60, 50])
    model = make_esn_model()
    before = model.dumps()
    bad = [x.copy() for x in inputs]
    bad[1][3, 0] = np.nan
    cases = [
        ((bad, targets, 5), "series 1 holds a value that is not finite"),
        ((inputs, [targets[0], np.full_like(targets[1], np.inf)], 5),
         "the targets of series 1 hold a value that is not finite"),
        ((inputs, targets, 50), r"at least washout \+ 1 rows; series 1 has 50"),
        (([inputs[0], inputs[1][:, :1]], targets, 5), "same number of columns"),
        (([], [], 5), "at least one series"),
        ((inputs, targets[:1], 5), "one matrix per input series"),
    ]
    for arguments, message in cases:
        with pytest.raises(ValueError, match=message):
            _ext.series_statistics(model, *arguments)
    assert model.dumps() == before


def test_only_a_ridge_readout_that_forms_the_gram_matrix():
    inputs, targets = _series([60])
    with pytest.raises(ValueError, match="trains on the state rows"):
        _ext.series_statistics(make_esn_model(readout=ilvar.LmsReadout(0.01, True)),
                               inputs, targets, 5)
    dual = make_esn_model(readout=ilvar.RidgeReadout(1e-4, True, ilvar.RidgeReadout.DUAL_CHOLESKY))
    with pytest.raises(ValueError, match="solver needs the state rows, not their statistics"):
        _ext.series_statistics(dual, inputs, targets, 5)
    # AUTO over 120 features picks the dual form for fewer rows than features.
    wide = ilvar.Model()
    wide.addReservoir(ilvar.RandomSparseReservoir(120, 0.9, 0.1, 0.5, 1.0), "serial")
    wide.setReadout(ilvar.RidgeReadout(1e-4, True))
    statistics = _ext.series_statistics(wide, inputs, targets, 5)
    with pytest.raises(ValueError, match="needs the state rows for 55 rows of 120 state features"):
        _ext.solve_statistics(wide, statistics)


def test_solving_refuses_other_statistics_and_keeps_the_readout():
    inputs, targets = _series([80])
    model = make_esn_model()
    model.fit(inputs[0], targets[0], 5)
    fitted = _weights(model)
    no_bias = make_esn_model(readout=ilvar.RidgeReadout(1e-4, False))
    with pytest.raises(ValueError, match="without a bias, this one has one"):
        _ext.solve_statistics(model, _ext.series_statistics(no_bias, inputs, targets, 5))
    two = _ext.series_statistics(make_esn_model(), inputs, [np.hstack([targets[0]] * 2)], 5)
    with pytest.raises(ValueError, match="same shape"):
        _ext.merge_statistics(_ext.series_statistics(make_esn_model(), inputs, targets, 5), two)
    np.testing.assert_array_equal(_weights(model), fitted)
