"""Bindings of NvarReservoir, RlsReadout, LmsReadout and model persistence."""

import os
import pickle
import re

import numpy as np
import pytest

import ilvar

RlsSolver = ilvar.RlsReadout.Solver


def test_nvar_reservoir_defaults_and_getters():
    reservoir = ilvar.NvarReservoir(3)
    assert (reservoir.getNumLags(), reservoir.getPolynomialOrder()) == (3, 1)
    assert ilvar.NvarReservoir(polynomial_order=4, num_lags=2).getPolynomialOrder() == 4
    with pytest.raises(ValueError, match=r"^num_lags must be positive\.$"):
        ilvar.NvarReservoir(0)


def test_nvar_advance_runs_the_nvar_step_through_the_base_binding():
    assert ilvar.NvarReservoir.advance is ilvar.Reservoir.advance
    reservoir = ilvar.NvarReservoir(2, 2)
    assert reservoir.getState().shape[1] == 0 and reservoir.getOutputDim(2) == 14
    # Lagged values newest first, then every degree-2 monomial in lexicographic order.
    first = reservoir.advance([[1.0, 2.0]])
    np.testing.assert_array_equal(first, [[1, 2, 0, 0, 1, 2, 0, 0, 4, 0, 0, 0, 0, 0]])
    second = reservoir.advance(np.array([[3, 4]]))
    np.testing.assert_array_equal(second, [[3, 4, 1, 2, 9, 12, 3, 6, 16, 4, 8, 1, 2, 4]])
    assert reservoir.getInputDim() == 2


def test_rls_readout_defaults_getters_and_solver_enum():
    readout = ilvar.RlsReadout(0.99, 10.0, True)
    assert (readout.getLambda(), readout.getDelta(), readout.getIncludeBias()) == (0.99, 10.0, True)
    assert readout.getSolver() == RlsSolver.RANK1_UPDATE
    by_keyword = ilvar.RlsReadout(solver=RlsSolver.RANK_K_UPDATE, include_bias=False, delta=1.0,
                                  lambda_=1.0)
    assert by_keyword.getSolver() == RlsSolver.RANK_K_UPDATE

    assert list(RlsSolver.__members__) == ["RANK1_UPDATE", "RANK_K_UPDATE"]
    assert ilvar.RlsReadout.RANK_K_UPDATE is RlsSolver.RANK_K_UPDATE
    assert int(ilvar.RlsReadout.RANK_K_UPDATE) == 1 and int(RlsSolver.RANK1_UPDATE) == 0
    assert RlsSolver(1) == RlsSolver.RANK_K_UPDATE
    assert pickle.loads(pickle.dumps(RlsSolver.RANK_K_UPDATE)) == RlsSolver.RANK_K_UPDATE
    with pytest.raises(TypeError):
        ilvar.RlsReadout(0.99, 1.0, True, 1)
    with pytest.raises(TypeError):
        ilvar.RlsReadout(0.99, 1.0, True, ilvar.RidgeReadout.CHOLESKY)


def test_lms_readout_requires_both_arguments():
    readout = ilvar.LmsReadout(0.25, False)
    assert (readout.getLearningRate(), readout.getIncludeBias()) == (0.25, False)
    with pytest.raises(TypeError):
        ilvar.LmsReadout(learning_rate=0.25)
    with pytest.raises(ValueError, match=r"^learning_rate must be finite and positive\.$"):
        ilvar.LmsReadout(0.0, True)


@pytest.mark.parametrize("readout", [ilvar.RlsReadout(0.999, 0.01, True),
                                     ilvar.LmsReadout(0.2, True)], ids=["rls", "lms"])
def test_online_readouts_learn_through_the_base_bindings(readout):
    states = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [0.5, -1.0]] * 50)
    targets = states @ np.array([[1.0], [-2.0]]) + 0.25
    for row in range(len(states)):
        readout.partialFit(states[row:row + 1], targets[row:row + 1])
    assert readout.getInputDim() == 2
    np.testing.assert_allclose(readout.predict(states[:4]), targets[:4], atol=0.05)


# --- persistence -----------------------------------------------------------------------

def _continue(model, series):
    """Drives a model through every kind of continuation and returns what it produced."""
    produced = [model.predictOnline(series[:7])]
    if not isinstance(model.getReadout(), ilvar.RidgeReadout):
        model.partialFit(series[7:20], series[8:21])
    produced.append(model.predictGenerative(series[20:25], 6))
    produced.append(model.predictGenerative(np.empty((0, 1)), 4))
    produced.append(model.predict(series[:30]))
    return produced


def _save_to_str(model, directory):
    path = str(directory / "model.bin")
    model.save(path)
    return ilvar.Model.load(path)


def _save_to_bytes_path(model, directory):
    path = os.fsencode(directory / "model.bin")
    model.save(path)
    return ilvar.Model.load(path)


def _dumps(model, directory):
    return ilvar.Model.loads(model.dumps())


ROUND_TRIPS = {"str path": _save_to_str, "bytes path": _save_to_bytes_path, "dumps": _dumps}


@pytest.mark.parametrize("round_trip", sorted(ROUND_TRIPS))
def test_loaded_model_continues_as_the_saved_one(trained_mixed_model, series, tmp_path, round_trip):
    original = trained_mixed_model
    loaded = ROUND_TRIPS[round_trip](original, tmp_path)
    assert loaded.getConnectionType() == original.getConnectionType()
    assert loaded.getNumReservoirs() == original.getNumReservoirs()
    components = [(original.getReservoir(i), loaded.getReservoir(i))
                  for i in range(original.getNumReservoirs())]
    components.append((original.getReadout(), loaded.getReadout()))
    for before, after in components:
        assert type(after) is type(before) and after is not before
    # The loaded model runs first: had it shared a component with the original, the
    # original's results would then differ.
    after = _continue(loaded, series)
    before = _continue(original, series)
    for produced_before, produced_after in zip(before, after):
        assert np.array_equal(produced_before, produced_after)


def test_dumps_equals_the_saved_file(trained_mixed_model, tmp_path):
    path = tmp_path / "model.bin"
    trained_mixed_model.save(str(path))
    data = trained_mixed_model.dumps()
    assert type(data) is bytes and data[:8] == b"ILVARMDL"
    assert path.read_bytes() == data
    assert os.listdir(tmp_path) == ["model.bin"]


def test_load_and_loads_accept_only_their_types(esn_model, tmp_path):
    data = esn_model.dumps()

    class Blob(bytes):
        pass

    assert ilvar.Model.loads(Blob(data)).getNumReservoirs() == 1
    for wrong in (bytearray(data), memoryview(data), data.decode("latin-1")):
        with pytest.raises(TypeError):
            ilvar.Model.loads(wrong)
    path = tmp_path / "model.bin"
    with pytest.raises(TypeError):
        esn_model.save(path)
    assert not path.exists()
    esn_model.save(str(path))
    with pytest.raises(TypeError):
        ilvar.Model.load(path)
    assert ilvar.Model.load(str(path)).getNumReservoirs() == 1


@pytest.mark.parametrize("corrupt, message", [
    (lambda data: b"", "unexpected end of model data."),
    (lambda data: b"NOTMODEL" + data[8:], "not an ilvar model file (bad magic bytes)."),
    (lambda data: data[:-1], "unexpected end of model data."),
    (lambda data: data + b"\0", "Model: unexpected data after the end of the model."),
], ids=["empty", "magic", "truncated", "trailing"])
def test_corrupt_bytes_raise_serialization_error(esn_model, corrupt, message):
    try:
        ilvar.Model.loads(corrupt(esn_model.dumps()))
    except RuntimeError as error:  # SerializationError is a RuntimeError
        assert type(error) is ilvar.SerializationError
        assert str(error) == message
    else:
        pytest.fail("loads accepted corrupt bytes")


def test_load_of_a_missing_file(tmp_path):
    path = str(tmp_path / "absent.bin")
    with pytest.raises(ilvar.SerializationError) as info:
        ilvar.Model.load(path)
    assert str(info.value) == f"Model: cannot open '{path}': No such file or directory."


def test_failed_saves_leave_no_file_behind(esn_model, tmp_path):
    duplicated = ilvar.Model()
    reservoir = ilvar.NvarReservoir(1)
    duplicated.addReservoir(reservoir, "serial")
    duplicated.addReservoir(reservoir, "serial")
    duplicated.setReadout(ilvar.LmsReadout(0.1, True))
    with pytest.raises(ilvar.SerializationError) as info:
        duplicated.save(str(tmp_path / "duplicate.bin"))
    assert str(info.value) == ("Model: cannot save a model that holds the same reservoir object "
                               "more than once.")
    with pytest.raises(ilvar.SerializationError):
        duplicated.dumps()

    # A directory target is refused before any temporary file is made.
    target = tmp_path / "occupied"
    target.mkdir()
    with pytest.raises(ilvar.SerializationError) as info:
        esn_model.save(str(target))
    assert str(info.value) == f"Model: cannot replace '{target}': Is a directory."

    missing = tmp_path / "missing" / "model.bin"
    with pytest.raises(ilvar.SerializationError) as info:
        esn_model.save(str(missing))
    assert re.fullmatch(re.escape(f"Model: cannot create '{missing}.") + r"[0-9a-f]{16}\.tmp': "
                        + re.escape("No such file or directory."), str(info.value))
    assert os.listdir(tmp_path) == ["occupied"] and os.listdir(target) == []


def test_save_replaces_an_existing_file(esn_model, tmp_path):
    path = tmp_path / "model.bin"
    path.write_bytes(b"old contents")
    esn_model.save(str(path))
    assert path.read_bytes() == esn_model.dumps()
