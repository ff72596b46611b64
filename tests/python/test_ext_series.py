"""ilvar._ext over many series: any thread count gives the same bits, Ctrl-C stops a fit
and leaves the readout as it was, progress is reported."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import ilvar
from ilvar import _ext


def _model(readout=None, n_neurons=40, connection="serial", count=1):
    model = ilvar.Model()
    for seed in range(count):
        model.addReservoir(ilvar.RandomSparseReservoir(n_neurons, 0.9, 0.1, 0.4, 1.0, True, 5 + seed),
                           connection)
    model.setReadout(readout or ilvar.RidgeReadout(1e-4, True))
    return model


def _series(lengths, width=2, seed=0):
    rng = np.random.default_rng(seed)
    inputs = [rng.uniform(-1, 1, (n, width)) for n in lengths]
    targets = [rng.uniform(-1, 1, (n, 1)) for n in lengths]
    return inputs, targets


def _states(model, connection, inputs):
    """The model's state rows for `inputs` from reset reservoirs, stepped row by row."""
    reservoirs = [model.getReservoir(i) for i in range(model.getNumReservoirs())]
    for reservoir in reservoirs:
        reservoir.resetState()
    rows = []
    for row in inputs:
        source, outputs = row[None, :], []
        for reservoir in reservoirs:
            state = reservoir.advance(source if connection == "serial" else row[None, :]).copy()
            outputs.append(state)
            source = state
        rows.append(outputs[-1] if connection == "serial" else np.hstack(outputs))
    return np.vstack(rows)


def _current_states(model):
    return [model.getReservoir(i).getState().copy() for i in range(model.getNumReservoirs())]


LENGTHS = [300, 40, 700, 257, 9, 1200, 512, 80]


def _fit_in_series_order(model, inputs, targets, washout):
    """The model fitted from each series' own statistics, merged in series order."""
    total = None
    for x, y in zip(inputs, targets):
        one = _ext.series_statistics(model, [x], [y], washout)
        total = one if total is None else _ext.merge_statistics(total, one)
    _ext.solve_statistics(model, total)
    return model.getReadout()


# (readout, whether it trains from streamed statistics, and how close the statistics' fit
# comes to the stacked one: rounding for a direct solve; an iterative one stops at another
# iterate, so only its bits across thread counts are compared)
READOUTS = [(lambda: ilvar.RidgeReadout(1e-4, True), True, 1e-9),
            (lambda: ilvar.RidgeReadout(1e-4, False, ilvar.RidgeReadout.Solver.CONJUGATE_GRADIENT), True, None),
            (lambda: ilvar.RidgeReadout(1e-4, True, ilvar.RidgeReadout.Solver.CONJUGATE_GRADIENT_IMPLICIT), False,
             0),
            (lambda: ilvar.RlsReadout(1.0, 1.0, True), False, 0)]


@pytest.mark.parametrize("readout, streamed, tolerance", READOUTS)
@pytest.mark.parametrize("connection, count", [("serial", 1), ("serial", 2), ("parallel", 2)])
def test_every_thread_count_gives_the_same_bits(readout, streamed, tolerance, connection, count):
    """Statistics: each series' own, merged in series order; otherwise the stacked states."""
    inputs, targets = _series(LENGTHS)
    washout = 8
    reference = _model(readout(), connection=connection, count=count)
    states = [_states(reference, connection, x)[washout:] for x in inputs]
    stacked = readout()
    stacked.fit(np.vstack(states), np.vstack([y[washout:] for y in targets]))
    end_state = _current_states(reference)
    probe = np.vstack(states)
    predicted = stacked.predict(probe)
    if streamed:
        in_order = _fit_in_series_order(_model(readout(), connection=connection, count=count),
                                        inputs, targets, washout)
        if tolerance is not None:
            np.testing.assert_allclose(in_order.predict(probe), predicted, rtol=0, atol=tolerance)
        predicted = in_order.predict(probe)

    for n_threads in [None, 1, 2, 3, 16]:
        model = _model(readout(), connection=connection, count=count)
        _ext.fit_series(model, inputs, targets, washout, n_threads=n_threads)
        np.testing.assert_array_equal(model.getReadout().predict(probe), predicted)
        # the reservoirs stand where the last series left them
        for state, expected in zip(_current_states(model), end_state):
            np.testing.assert_array_equal(state, expected)
        predictions = _ext.predict_series(model, inputs, n_threads=n_threads)
        for x, prediction in zip(inputs, predictions):
            np.testing.assert_array_equal(prediction, model.predict(x))
        for pooling in ("last", "mean"):
            np.testing.assert_array_equal(
                _ext.pooled_states(model, inputs, washout, pooling, n_threads=n_threads),
                _ext.pooled_states(model, inputs, washout, pooling))


def test_one_series_is_model_fit():
    (x,), (y,) = _series([3000])
    model, reference = _model(n_neurons=200), _model(n_neurons=200)
    _ext.fit_series(model, [x], [y], 10)
    reference.fit(x, y, washout_len=10)
    np.testing.assert_array_equal(model.getReadout().getWeights(), reference.getReadout().getWeights())


def test_progress_is_reported_up_to_every_row():
    inputs, targets = _series(LENGTHS)
    calls = []
    _ext.fit_series(_model(), inputs, targets, 8, n_threads=2, progress=lambda done, total: calls.append((done, total)))
    total = sum(n - 8 for n in LENGTHS)
    assert calls and calls[-1] == (total, total)
    assert all(0 <= done <= total for done, _ in calls)


# Raised at the first report (within the run on a slow machine, at the end on a fast one), or
# only at the final report, which comes once every row has run.
@pytest.mark.parametrize("rows, at_end_only", [(200_000, False), (500, True)])
def test_an_exception_of_the_progress_callback_stops_the_fit(rows, at_end_only):
    inputs, targets = _series([rows] * 2)
    readout = ilvar.RidgeReadout(1e-4, True)
    model = _model(readout, n_neurons=100)

    def refuse(done, total):
        if not at_end_only or done == total:
            raise ValueError("enough")

    with pytest.raises(ValueError, match="enough"):
        _ext.fit_series(model, inputs, targets, 8, n_threads=2, progress=refuse)
    assert readout.getInputDim() == 0


@pytest.mark.parametrize("n_threads", [None, 2])
def test_ctrl_c_stops_a_fit_within_a_second_and_leaves_the_readout(n_threads):
    inputs, targets = _series([400_000] * 4, width=1)
    readout = ilvar.RidgeReadout(1e-4, True)
    readout.fit(np.ones((5, 300)), np.ones((5, 1)))
    before = readout.getWeights().copy()
    model = _model(readout, n_neurons=300)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    # A process started with SIGINT ignored (a script's background job) never sees the
    # signal: the interrupt is asked of Python's own handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            _ext.fit_series(model, inputs, targets, 10, n_threads=n_threads)
        stopped = time.monotonic()
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    assert sent and stopped - sent[0] < 1.0
    np.testing.assert_array_equal(readout.getWeights(), before)


def test_bad_thread_counts_are_refused_before_anything_runs():
    inputs, targets = _series([20])
    model = _model()
    with pytest.raises(ValueError, match="n_threads"):
        _ext.fit_series(model, inputs, targets, 0, n_threads=0)
    with pytest.raises(ValueError, match="n_threads"):
        _ext.predict_series(model, inputs, n_threads=-1)
    assert model.getReadout().getInputDim() == 0
