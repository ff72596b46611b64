"""Arrays reach the core as the same column-major matrix whatever their memory layout:
C-ordered float64 arrays take a blocked transpose, Fortran-ordered ones a straight copy,
every other input pybind11's own conversion; the values, and the inputs accepted or
refused, are the same for all."""

import numpy as np
import pytest

import ilvar


def fitted_weights(states):
    """Ridge weights fitted on `states`: identical bits exactly when the core received the
    same matrix (the fit is deterministic)."""
    states_rows = np.shape(states)[0]
    targets = np.asfortranarray(np.cos(np.arange(states_rows, dtype=np.float64))[:, None])
    readout = ilvar.RidgeReadout(1e-3, True)
    readout.fit(states, targets)
    return readout.getWeights()


def converted(array):
    """Weights fitted on `array`, and on the same float64 values as nested lists, which
    pybind11's own conversion copies element by element."""
    reference = np.array(array, dtype=np.float64).tolist()
    return fitted_weights(array), fitted_weights(reference)


BASE = np.random.default_rng(3).uniform(-1.0, 1.0, (67, 45))


@pytest.mark.parametrize(
    "make",
    [
        lambda x: np.ascontiguousarray(x),
        lambda x: np.asfortranarray(x),
        lambda x: np.ascontiguousarray(x[:1]),  # one row: C- and F-contiguous at once
        lambda x: np.ascontiguousarray(x[:, :1]),
        lambda x: x[::2, ::3],  # strided view
        lambda x: np.ascontiguousarray(x).astype(">f8"),  # non-native byte order
        lambda x: np.ascontiguousarray(x).astype(np.float32),
        lambda x: np.ascontiguousarray(x).tolist(),
    ],
    ids=["C", "F", "one row", "one column", "strided", "big-endian", "float32", "list"],
)
def test_every_layout_gives_the_same_matrix(make):
    got, expected = converted(make(BASE))
    assert np.array_equal(got, expected)


def test_read_only_and_large_c_ordered_arrays():
    read_only = np.ascontiguousarray(BASE)
    read_only.flags.writeable = False
    assert np.array_equal(*converted(read_only))
    # Several tiles in both directions, with partial tiles at both edges.
    big = np.random.default_rng(4).standard_normal((1000, 77))
    assert np.array_equal(*converted(big))
    # A single row goes through advance, which returns it (NvarReservoir of one lag, order 1).
    row = np.ascontiguousarray(BASE[:1])
    assert np.array_equal(ilvar.NvarReservoir(1, 1).advance(row), row)


def test_ridge_fits_are_identical_for_c_and_f_ordered_inputs():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((300, 40))
    Y = rng.standard_normal((300, 2))
    weights = []
    for x, y in ((X, Y), (np.asfortranarray(X), np.asfortranarray(Y))):
        readout = ilvar.RidgeReadout(1e-3, True)
        readout.fit(x, y)
        weights.append(readout.getWeights())
    assert np.array_equal(weights[0], weights[1])


def test_refused_inputs_are_refused_as_before():
    readout = ilvar.RidgeReadout(1e-3, True)
    with pytest.raises(TypeError):
        readout.fit(np.zeros((2, 3, 4)), np.zeros((2, 1)))
    with pytest.raises(TypeError):
        readout.fit(np.array([["a", "b"]]), np.zeros((1, 1)))
