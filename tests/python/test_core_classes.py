"""Bindings of Reservoir, RandomSparseReservoir, Readout, RidgeReadout and Model."""

import ast
import gc
import pickle
import pydoc

import numpy as np
import pytest

import ilvar

Solver = ilvar.RidgeReadout.Solver


def test_random_sparse_reservoir_defaults_and_getters():
    reservoir = ilvar.RandomSparseReservoir(12, 0.8, 0.25, 0.4, 0.7)
    assert (reservoir.getNNeurons(), reservoir.getSpectralRadius(), reservoir.getSparsity(),
            reservoir.getLeakRate(), reservoir.getInputScaling()) == (12, 0.8, 0.25, 0.4, 0.7)
    assert reservoir.getIncludeBias() is False
    assert reservoir.getSeed() == 42
    explicit = ilvar.RandomSparseReservoir(seed=4294967295, include_bias=True, input_scaling=0.7,
                                           leak_rate=0.4, sparsity=0.25, spectral_radius=0.8,
                                           n_neurons=12)
    assert explicit.getSeed() == 4294967295 and explicit.getIncludeBias() is True


def test_ridge_readout_defaults_getters_and_keywords():
    readout = ilvar.RidgeReadout(0.5, True)
    assert readout.getAlpha() == 0.5 and readout.getIncludeBias() is True
    assert readout.getSolver() == Solver.AUTO
    assert readout.getTolerance() == 1e-10
    by_keyword = ilvar.RidgeReadout(solver=Solver.DUAL_CHOLESKY, tolerance=1e-6, include_bias=False,
                                    alpha=2.0)
    assert by_keyword.getSolver() == Solver.DUAL_CHOLESKY and by_keyword.getTolerance() == 1e-6
    with pytest.raises(TypeError):
        ilvar.RidgeReadout(1.0, True, solver=1)


def test_ridge_readout_reports_weights_and_effective_solver():
    states = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [2.0, 1.0]])
    targets = states @ np.array([[2.0], [-1.0]]) + 0.5
    readout = ilvar.RidgeReadout(0.0, True, Solver.CHOLESKY)
    with pytest.raises(RuntimeError, match="^RidgeReadout must be fit before getWeights.$"):
        readout.getWeights()
    readout.fit(states, targets)
    assert readout.getEffectiveSolver() == Solver.CHOLESKY
    assert readout.getInputDim() == 2
    np.testing.assert_allclose(readout.getWeights(), [[2.0], [-1.0], [0.5]], atol=1e-10)
    np.testing.assert_allclose(readout.predict(states), targets, atol=1e-10)


@pytest.mark.parametrize("name, value", [("AUTO", 0), ("CHOLESKY", 1), ("DUAL_CHOLESKY", 2),
                                         ("CONJUGATE_GRADIENT", 3),
                                         ("CONJUGATE_GRADIENT_IMPLICIT", 4)])
def test_ridge_solver_members(name, value):
    member = getattr(Solver, name)
    assert getattr(ilvar.RidgeReadout, name) is member
    assert int(member) == member.value == value and member.name == name
    assert Solver(value) == member
    assert pickle.loads(pickle.dumps(member)) == member


def test_solver_enum_is_a_classic_enum_without_order_or_bit_operators():
    assert list(Solver.__members__) == ["AUTO", "CHOLESKY", "DUAL_CHOLESKY", "CONJUGATE_GRADIENT",
                                        "CONJUGATE_GRADIENT_IMPLICIT"]
    assert ilvar.RidgeReadout.Solver.__qualname__ == "RidgeReadout.Solver"
    with pytest.raises(TypeError):
        Solver.AUTO < Solver.CHOLESKY
    with pytest.raises(TypeError):
        Solver.AUTO | Solver.CHOLESKY


POSITIONAL_ONLY = [
    ("Reservoir.advance", lambda r, m, o: r.advance(input=[[1.0]])),
    ("Reservoir.getOutputDim", lambda r, m, o: r.getOutputDim(input_dim=1)),
    ("Reservoir.getOutputDim arg0", lambda r, m, o: r.getOutputDim(arg0=1)),
    ("Readout.fit", lambda r, m, o: o.fit(states=[[1.0]], targets=[[1.0]])),
    ("Readout.partialFit", lambda r, m, o: o.partialFit([[1.0]], targets=[[1.0]])),
    ("Readout.predict", lambda r, m, o: o.predict(states=[[1.0]])),
    ("Model.addReservoir", lambda r, m, o: m.addReservoir(r, connection_type="serial")),
    ("Model.addReservoir arg1", lambda r, m, o: m.addReservoir(r, arg1="serial")),
    ("Model.setReadout", lambda r, m, o: m.setReadout(readout=o)),
    ("Model.getReservoir", lambda r, m, o: m.getReservoir(index=0)),
    ("Model.predictOnline", lambda r, m, o: m.predictOnline(input=[[1.0]])),
]


@pytest.mark.parametrize("call", [row[1] for row in POSITIONAL_ONLY],
                         ids=[row[0] for row in POSITIONAL_ONLY])
def test_positional_parameters_refuse_keywords(call):
    model = ilvar.Model()
    reservoir = ilvar.RandomSparseReservoir(3, 0.9, 0.5, 0.5, 1.0)
    model.addReservoir(reservoir, "serial")
    readout = ilvar.LmsReadout(0.1, True)
    with pytest.raises(TypeError, match="incompatible"):
        call(reservoir, model, readout)


def test_advance_takes_exactly_one_row_and_is_bound_on_the_base():
    assert ilvar.RandomSparseReservoir.advance is ilvar.Reservoir.advance
    reservoir = ilvar.RandomSparseReservoir(6, 0.9, 0.5, 0.5, 1.0)
    with pytest.raises(ValueError) as info:
        reservoir.advance(np.array([0.1, 0.2, 0.3]))
    assert str(info.value) == "RandomSparseReservoir::advance expects a single input row."
    assert reservoir.getInputDim() == 0
    state = reservoir.advance(np.array([[0.1, 0.2, 0.3]]))
    assert state.shape == (1, 6) and reservoir.getInputDim() == 3
    assert reservoir.getOutputDim(99) == 6


def test_returned_states_and_weights_are_copies(esn_model, series):
    reservoir = esn_model.getReservoir(0)
    first = reservoir.advance(series[:1])
    kept = first.copy()
    state = reservoir.getState()
    state[:] = 7.0
    assert np.array_equal(reservoir.getState(), kept)  # writing into the copy changed nothing
    reservoir.advance(series[1:2])
    assert np.array_equal(first, kept)  # the next step did not write into the earlier result

    esn_model.fit(series[:-1], series[1:])
    weights = esn_model.getReadout().getWeights()
    weights[:] = 0.0
    assert np.any(esn_model.getReadout().getWeights() != 0.0)


def test_returned_components_keep_identity_and_outlive_their_python_object(series):
    model = ilvar.Model()
    reservoir = ilvar.RandomSparseReservoir(9, 0.9, 0.4, 0.5, 1.0)
    readout = ilvar.RidgeReadout(1e-3, True)
    model.addReservoir(reservoir, "serial")
    model.setReadout(readout)
    assert model.getReservoir(0) is reservoir and model.getReadout() is readout

    reservoir.advance(series[:1])
    state = reservoir.getState()
    del reservoir, readout
    gc.collect()
    again = model.getReservoir(0)
    assert type(again) is ilvar.RandomSparseReservoir
    assert type(model.getReadout()) is ilvar.RidgeReadout
    assert np.array_equal(again.getState(), state) and again.getInputDim() == 1
    assert model.getReservoir(0) is again

    del model
    gc.collect()
    assert again.advance(series[1:2]).shape == (1, 9)  # still valid after the model is gone


def test_shared_reservoir_state_is_seen_by_every_holder(series):
    reservoir = ilvar.NvarReservoir(2)
    first, second = ilvar.Model(), ilvar.Model()
    for model in (first, second):
        model.addReservoir(reservoir, "serial")
        model.setReadout(ilvar.LmsReadout(0.1, False))
    first.partialFit(series[:3], series[1:4])
    assert np.array_equal(second.getReservoir(0).getState(), [[series[2, 0], series[1, 0]]])


def test_model_methods_in_registration_order():
    assert [name for name in vars(ilvar.Model) if not name.startswith("_")] == [
        "addReservoir", "setReadout", "fit", "partialFit", "predict", "getReservoir", "getReadout",
        "getNumReservoirs", "getConnectionType", "predictOnline", "predictGenerative",
        "resetReservoirs", "save", "load", "dumps", "loads"]


def test_model_composition():
    model = ilvar.Model()
    assert model.getConnectionType() == "serial" and model.getNumReservoirs() == 0
    reservoir = ilvar.RandomSparseReservoir(4, 0.9, 0.5, 0.5, 1.0)
    model.addReservoir(reservoir, "parallel")
    model.addReservoir(reservoir, "parallel")
    assert model.getNumReservoirs() == 2 and model.getConnectionType() == "parallel"

    with pytest.raises(ValueError, match="^Readout must not be null.$"):
        model.setReadout(None)
    with pytest.raises(ValueError, match="^Reservoir must not be null.$"):
        model.addReservoir(None, "Serial")
    with pytest.raises(ValueError, match="^All reservoirs in a model must use the same"):
        model.addReservoir(reservoir, "serial")
    with pytest.raises(IndexError) as info:
        model.getReservoir(2)
    assert str(info.value) == "Reservoir index out of bounds."
    with pytest.raises(RuntimeError) as info:
        model.getReadout()
    assert str(info.value) == "Readout not set."


def test_partial_fit_of_ridge_readout_is_refused_through_the_model(esn_model, series):
    with pytest.raises(RuntimeError) as info:
        esn_model.partialFit(series[:5], series[1:6])
    assert type(info.value) is RuntimeError
    assert str(info.value) == "partialFit is not implemented for RidgeReadout"


def test_fit_and_predict_defaults(esn_model, series):
    inputs, targets = series[:-1], series[1:]
    esn_model.fit(inputs, targets)
    default_weights = esn_model.getReadout().getWeights()
    esn_model.fit(inputs, targets, washout_len=0)
    assert np.array_equal(esn_model.getReadout().getWeights(), default_weights)

    fresh = esn_model.predict(inputs[:10], True)
    assert np.array_equal(esn_model.predict(inputs[:10]), fresh)  # reset by default
    continued = esn_model.predict(inputs[:10], reset_state_before_predict=False)
    assert not np.array_equal(continued, fresh)


def test_generation_continues_across_calls(esn_model, series):
    esn_model.fit(series[:-1], series[1:], washout_len=10)
    esn_model.predict(series[:30])
    whole = esn_model.predictGenerative(series[30:40], 10)
    esn_model.predict(series[:30])
    first = esn_model.predictGenerative(prime_inputs=series[30:40], n_steps=4)
    rest = esn_model.predictGenerative(np.empty((0, 1)), 6)
    assert np.array_equal(np.vstack([first, rest]), whole)
    assert esn_model.predictGenerative(np.empty((0, 5)), 0).shape == (0, 1)


DOCSTRINGS = {
    (ilvar.RidgeReadout, "getWeights"):
        "The fitted weights as a copy: shape (n_features + include_bias, n_outputs), bias row last.",
    (ilvar.Model, "save"): "Save the model to a file, replacing any existing file atomically.",
    (ilvar.Model, "load"): "Load a model file written by Model.save.",
    (ilvar.Model, "dumps"): "Serialize the model to bytes in the model file format.",
    (ilvar.Model, "loads"): "Load a model from bytes produced by Model.dumps.",
}


def test_docstrings():
    documented = set()
    for cls in (ilvar.Reservoir, ilvar.RandomSparseReservoir, ilvar.NvarReservoir, ilvar.Readout,
                ilvar.RidgeReadout, ilvar.RlsReadout, ilvar.LmsReadout, ilvar.Model):
        assert cls.__doc__ is None
        for name in vars(cls):
            member = getattr(cls, name)
            if name.startswith("_") or not callable(member) or isinstance(member, type):
                continue
            signature, _, text = member.__doc__.partition("\n")
            assert signature.startswith(f"{name}("), (cls, name)
            if text.strip():
                assert text.strip() == DOCSTRINGS[(cls, name)]
                documented.add((cls, name))
    assert documented == set(DOCSTRINGS)


POSITIONAL = None  # a parameter without a keyword name
NO_DEFAULT = object()

# The parameters each binding promises: name (or POSITIONAL) and default, in order, after self.
# Keyed by "Class.method".
SIGNATURES = [
    ("RandomSparseReservoir.__init__",
     [("n_neurons", NO_DEFAULT), ("spectral_radius", NO_DEFAULT), ("sparsity", NO_DEFAULT),
      ("leak_rate", NO_DEFAULT), ("input_scaling", NO_DEFAULT), ("include_bias", False), ("seed", 42)]),
    ("NvarReservoir.__init__", [("num_lags", NO_DEFAULT), ("polynomial_order", 1)]),
    ("RidgeReadout.__init__",
     [("alpha", NO_DEFAULT), ("include_bias", NO_DEFAULT), ("solver", Solver.AUTO), ("tolerance", 1e-10)]),
    ("RlsReadout.__init__",
     [("lambda_", NO_DEFAULT), ("delta", NO_DEFAULT), ("include_bias", NO_DEFAULT),
      ("solver", ilvar.RlsReadout.Solver.RANK1_UPDATE)]),
    ("LmsReadout.__init__", [("learning_rate", NO_DEFAULT), ("include_bias", NO_DEFAULT)]),
    ("Reservoir.advance", [(POSITIONAL, NO_DEFAULT)]),
    ("Readout.fit", [(POSITIONAL, NO_DEFAULT), (POSITIONAL, NO_DEFAULT)]),
    ("Model.fit", [("inputs", NO_DEFAULT), ("targets", NO_DEFAULT), ("washout_len", 0)]),
    ("Model.partialFit", [("input", NO_DEFAULT), ("target", NO_DEFAULT)]),
    ("Model.predict", [("inputs", NO_DEFAULT), ("reset_state_before_predict", True)]),
    ("Model.predictOnline", [(POSITIONAL, NO_DEFAULT)]),
    ("Model.predictGenerative", [("prime_inputs", NO_DEFAULT), ("n_steps", NO_DEFAULT)]),
    ("Model.addReservoir", [(POSITIONAL, NO_DEFAULT), (POSITIONAL, NO_DEFAULT)]),
    ("Model.getReservoir", [(POSITIONAL, NO_DEFAULT)]),
    ("Model.save", [("path", NO_DEFAULT)]),
    ("Model.load", [("path", NO_DEFAULT)]),
    ("Model.dumps", []),
    ("Model.loads", [("data", NO_DEFAULT)]),
]


def split_top_level(text, separator):
    """Splits text at separators outside brackets and quotes (annotations nest both)."""
    parts, current, depth, quote = [], [], 0, None
    for char in text:
        if quote:
            quote = None if char == quote else quote
        elif char in "\"'":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>":
            depth -= 1
        elif char == separator and depth == 0:
            parts.append("".join(current).strip())
            current = []
            continue
        current.append(char)
    parts.append("".join(current).strip())
    return parts


def rendered_parameters(function):
    """(name, default text or NO_DEFAULT) per parameter of the signature that help() shows
    (the docstring's first line), self left out; annotations are not looked at."""
    first_line = function.__doc__.partition("\n")[0]
    assert first_line.startswith(function.__name__ + "("), first_line
    depth = 0
    for end, char in enumerate(first_line):
        depth += {"(": 1, ")": -1}.get(char, 0)
        if char == ")" and depth == 0:
            break
    inside = first_line[len(function.__name__) + 1:end]
    parameters = []
    for text in split_top_level(inside, ",") if inside.strip() else []:
        declaration, *default = split_top_level(text, "=")
        name = split_top_level(declaration, ":")[0]
        if name != "self":
            parameters.append((name, default[0] if default else NO_DEFAULT))
    return parameters


def default_matches(text, expected):
    if expected is NO_DEFAULT or text is NO_DEFAULT:
        return text is expected
    if isinstance(expected, (Solver, ilvar.RlsReadout.Solver)):
        # An enum member may be shown as <Solver.AUTO: 0> or as a dotted name.
        return text.strip("<>").split(":")[0].split(".")[-1] == expected.name
    return ast.literal_eval(text) == expected and type(ast.literal_eval(text)) is type(expected)


@pytest.mark.parametrize("method, expected", SIGNATURES, ids=[row[0] for row in SIGNATURES])
def test_signatures_promise_names_order_and_defaults(method, expected):
    class_name, name = method.split(".")
    shown = rendered_parameters(getattr(getattr(ilvar, class_name), name))
    assert len(shown) == len(expected), shown
    for (name, default), (expected_name, expected_default) in zip(shown, expected):
        # Positional-only parameters carry a placeholder name; their refusal of keywords
        # is tested above.
        if expected_name is not POSITIONAL:
            assert name == expected_name, shown
        assert default_matches(default, expected_default), (name, default, expected_default)


def test_help_shows_signatures_and_docstrings():
    text = pydoc.render_doc(ilvar.Model, renderer=pydoc.plaintext)
    for function in (ilvar.Model.fit, ilvar.Model.predict, ilvar.Model.loads):
        assert function.__doc__.partition("\n")[0] in text
    for doc in (doc for (cls, _), doc in DOCSTRINGS.items() if cls is ilvar.Model):
        assert doc in text
    ridge = pydoc.render_doc(ilvar.RidgeReadout, renderer=pydoc.plaintext)
    assert ilvar.RidgeReadout.__init__.__doc__.partition("\n")[0] in ridge
