"""The module frame: contents, exception translation, argument and result conversion."""

import copy
import glob
import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ilvar
from ilvar import _ilvar


def run_python(code, executable=sys.executable):
    return subprocess.run([executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)


# --- module contents -------------------------------------------------------------------

def test_module_docstring_and_contents_in_registration_order():
    assert _ilvar.__doc__ == (
        "ilvar C++ core: high-performance reservoir computing (reservoirs, readouts, and models) "
        "backed by Eigen, exposed via pybind11.")
    public = [name for name in vars(_ilvar) if not name.startswith("__")]
    assert public == ["SerializationError", "Reservoir", "RandomSparseReservoir", "NvarReservoir",
                      "Readout", "RidgeReadout", "RlsReadout", "LmsReadout", "Model"]
    for name in public:
        assert getattr(ilvar, name) is getattr(_ilvar, name)
    own = {"datasets", "metrics", "IlvarWarning", "IlvarError", "ForecastDivergedWarning",
           "ForecastDivergedError", "TrainingDivergedError", "SolveUnreliableWarning"}
    assert sorted(set(ilvar.__all__) - own) == sorted(public)


def test_serialization_error_is_a_runtime_error_named_after_the_module():
    error = ilvar.SerializationError
    assert error.__bases__ == (RuntimeError,)
    assert f"{error.__module__}.{error.__qualname__}" == "ilvar._ilvar.SerializationError"


def test_extension_alone_does_not_import_numpy_and_names_its_exception_after_itself():
    result = run_python(f"""
        import importlib.util, sys
        module_spec = importlib.util.spec_from_file_location("_ilvar", {_ilvar.__file__!r})
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
        error = module.SerializationError
        print("numpy" in sys.modules, error.__module__ + "." + error.__qualname__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "_ilvar.SerializationError"]


def _foreign_interpreters():
    """One interpreter per CPython version other than 3.12 found on PATH or under pyenv."""
    candidates = [shutil.which(name) for name in ("python3.11", "python3.13")]
    pattern = os.path.expanduser("~/.pyenv/versions/3.1[13]*/bin/python3.1[13]")
    candidates += sorted(glob.glob(pattern))
    found = {}
    for path in filter(None, candidates):
        probe = run_python("import sys; print(sys.version_info[:2])", path)
        version = probe.stdout.strip()
        if probe.returncode == 0 and version and version != "(3, 12)":
            found.setdefault(version, path)
    return sorted(found.values())


@pytest.mark.parametrize("interpreter", _foreign_interpreters() or
                         [pytest.param(None, marks=pytest.mark.skip("no other CPython found"))])
def test_import_under_another_python_version_is_refused(interpreter):
    # Lazy binding lets the entry point run far enough to perform its version check even
    # though the interpreter lacks some 3.12 functions.
    result = run_python(f"""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        loader = importlib.machinery.ExtensionFileLoader("_ilvar", {_ilvar.__file__!r})
        try:
            loader.create_module(importlib.util.spec_from_loader("_ilvar", loader))
        except ImportError as error:
            print(str(error) == ("Python version mismatch: module was compiled for Python 3.12, "
                                 "but the interpreter version is incompatible: " + sys.version + "."))
    """, interpreter)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


def test_sub_interpreters_are_refused():
    result = run_python("""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import ilvar")
        except interpreters.RunFailedError as error:
            print("ImportError" in str(error) and "subinterpreters" in str(error))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


# --- exception translation -------------------------------------------------------------

EXCEPTION_MAP = [
    # core kind, call, Python exception, message
    ("SerializationError", lambda: ilvar.Model.loads(b""),
     ilvar.SerializationError, "unexpected end of model data."),
    ("invalid_argument", lambda: ilvar.Model().addReservoir(None, "serial"),
     ValueError, "Reservoir must not be null."),
    ("length_error", lambda: ilvar.NvarReservoir(1, 3).getOutputDim(200),
     ValueError, "NVAR feature count exceeds the supported maximum."),
    ("out_of_range", lambda: ilvar.Model().getReservoir(0),
     IndexError, "Reservoir index out of bounds."),
    ("overflow_error", lambda: ilvar.NvarReservoir(2, 1).getOutputDim(2**30),
     OverflowError, "NVAR variable count exceeds int range."),
    ("runtime_error", lambda: ilvar.Model().getReadout(),
     RuntimeError, "Readout not set."),
    ("logic_error", lambda: ilvar.RidgeReadout(1.0, True).partialFit([[1.0]], [[1.0]]),
     RuntimeError, "partialFit is not implemented for RidgeReadout"),
]


@pytest.mark.parametrize("kind, call, exception, message", EXCEPTION_MAP,
                         ids=[row[0] for row in EXCEPTION_MAP])
def test_core_exceptions_are_translated_with_their_message(kind, call, exception, message):
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    assert str(info.value) == message


def test_allocation_failure_becomes_memory_error():
    # Capped address space in a child process: the 8 GB state row cannot be allocated.
    result = run_python("""
        import resource
        import ilvar
        limit = 1 << 30
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    limit += int(line.split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            ilvar.RandomSparseReservoir(1_000_000_000, 0.0, 0.0, 1.0, 1.0)
        except MemoryError:
            print("MemoryError")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"


# --- matrix arguments ------------------------------------------------------------------

def test_matrix_arguments_of_any_layout_or_element_type_give_the_same_result(esn_model, series):
    inputs = series[:-1]
    targets = series[1:]
    esn_model.fit(inputs, targets)
    reference = esn_model.predict(inputs)

    integer_inputs = np.arange(12).reshape(6, 2)
    strided = np.zeros((12, 4))
    strided[::2, ::2] = integer_inputs
    equivalents = {
        "nested lists": (inputs.tolist(), targets.tolist()),
        "tuples": (tuple(map(tuple, inputs)), tuple(map(tuple, targets))),
        "fortran order": (np.asfortranarray(inputs), np.asfortranarray(targets)),
        "one-dimensional": (inputs.ravel(), targets.ravel()),
    }
    for name, (x, y) in equivalents.items():
        esn_model.fit(x, y)
        assert np.array_equal(esn_model.predict(x), reference), name

    # Integer, C-ordered, Fortran-ordered and strided views of the same values.
    reservoir = ilvar.RandomSparseReservoir(5, 0.9, 0.5, 0.5, 0.1)
    results = []
    for x in (integer_inputs, integer_inputs.tolist(), np.asfortranarray(integer_inputs),
              integer_inputs.astype(np.float64), strided[::2, ::2]):
        reservoir.resetState()
        results.append([reservoir.advance(x[i:i + 1]) for i in range(len(x))])
    for other in results[1:]:
        assert np.array_equal(np.array(other), np.array(results[0]))


def test_one_dimensional_input_is_one_feature_over_time(esn_model, series):
    esn_model.fit(series.ravel()[:-1], series.ravel()[1:])
    assert esn_model.predict(series.ravel()[:5]).shape == (5, 1)
    assert esn_model.getReservoir(0).getInputDim() == 1


@pytest.mark.parametrize("bad", [np.float64(1.0), np.zeros((1, 1, 3)), [[["a"]]], [["x", "y"]]],
                         ids=["0-D", "3-D", "nested 3-D list", "strings"])
def test_unconvertible_matrix_is_refused_before_the_core(bad):
    reservoir = ilvar.RandomSparseReservoir(4, 0.9, 0.5, 0.5, 1.0)
    reservoir.advance([[0.5, 0.25, 1.0]])
    before = reservoir.getState()
    with pytest.raises(TypeError):
        reservoir.advance(bad)
    assert np.array_equal(reservoir.getState(), before)
    assert reservoir.getInputDim() == 3


def test_caller_buffer_is_not_kept(esn_model, series):
    inputs = series[:-1].copy()
    esn_model.fit(inputs, series[1:])
    reference = esn_model.predict(series[:10])
    inputs[:] = 1e6  # would change later predictions if the core had kept the buffer
    assert np.array_equal(esn_model.predict(series[:10]), reference)


# --- scalar and string arguments -------------------------------------------------------

RESERVOIR_ARGS = dict(n_neurons=4, spectral_radius=0.9, sparsity=0.5, leak_rate=0.5,
                      input_scaling=1.0)


@pytest.mark.parametrize("change, accepted", [
    (dict(n_neurons=4.0), False),
    (dict(n_neurons=np.float64(4)), False),
    (dict(n_neurons=np.int64(4)), True),
    (dict(seed=-1), False),
    (dict(seed=2**32), False),
    (dict(seed=2**32 - 1), True),
    (dict(spectral_radius=1), True),
    (dict(spectral_radius=np.float32(0.5)), True),
    (dict(spectral_radius="0.9"), False),
    (dict(include_bias=1), True),
    (dict(include_bias=None), True),
    (dict(include_bias=np.bool_(True)), True),
    (dict(include_bias="yes"), False),
])
def test_scalar_conversion(change, accepted):
    arguments = {**RESERVOIR_ARGS, **change}
    if accepted:
        reservoir = ilvar.RandomSparseReservoir(**arguments)
        if "include_bias" in change:
            assert reservoir.getIncludeBias() is bool(change["include_bias"])
    else:
        with pytest.raises(TypeError):
            ilvar.RandomSparseReservoir(**arguments)


def test_reservoir_index_and_connection_type_conversion():
    model = ilvar.Model()
    reservoir = ilvar.NvarReservoir(1)
    model.addReservoir(reservoir, b"parallel")
    assert model.getConnectionType() == "parallel"
    assert model.getReservoir(np.uint8(0)) is reservoir
    with pytest.raises(TypeError):
        model.getReservoir(-1)
    with pytest.raises(TypeError):
        model.getReservoir(0.0)


# --- results ---------------------------------------------------------------------------

def test_matrix_results_are_two_dimensional_writeable_fortran_float64(esn_model, series):
    esn_model.fit(series[:-1], series[1:])
    reservoir = esn_model.getReservoir(0)
    by_value = {
        "Model.predict": esn_model.predict(series[:1]),
        "Model.predictOnline": esn_model.predictOnline(series[:3]),
        "Model.predictGenerative": esn_model.predictGenerative(series[:0], 4),
        "Readout.predict": esn_model.getReadout().predict(np.ones((2, 20))),
    }
    by_reference = {
        "getState": reservoir.getState(),
        "advance": reservoir.advance(series[:1]),
        "getWeights": esn_model.getReadout().getWeights(),
    }
    for name, result in {**by_value, **by_reference}.items():
        assert result.ndim == 2 and result.dtype == np.float64, name
        assert result.flags.f_contiguous and result.flags.writeable, name
    # A by-value result hands its buffer to numpy; a by-reference one is a fresh copy.
    for name, result in by_value.items():
        assert not result.flags.owndata and type(result.base).__name__ == "PyCapsule", name
    for name, result in by_reference.items():
        assert result.flags.owndata, name
    assert by_reference["getState"].shape == (1, 20)
    assert by_value["Model.predictGenerative"].shape == (4, 1)


# --- what the layer does not offer -----------------------------------------------------

def _instances():
    return {
        "Model": ilvar.Model(),
        "RandomSparseReservoir": ilvar.RandomSparseReservoir(3, 0.9, 0.5, 0.5, 1.0),
        "NvarReservoir": ilvar.NvarReservoir(2),
        "RidgeReadout": ilvar.RidgeReadout(1.0, True),
        "RlsReadout": ilvar.RlsReadout(0.99, 1.0, True),
        "LmsReadout": ilvar.LmsReadout(0.1, False),
    }


@pytest.mark.parametrize("name", sorted(_instances()))
@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_bound_objects_neither_pickle_nor_copy(name, operation):
    with pytest.raises(TypeError):
        operation(_instances()[name])


@pytest.mark.parametrize("name", sorted(_instances()))
def test_bound_objects_take_no_new_attributes(name):
    with pytest.raises(AttributeError):
        _instances()[name].extra = 1


@pytest.mark.parametrize("abstract", [ilvar.Reservoir, ilvar.Readout])
def test_abstract_bases_cannot_be_instantiated(abstract):
    with pytest.raises(TypeError):
        abstract()

    class Derived(abstract):
        pass

    with pytest.raises(TypeError):
        Derived()


def test_python_subclass_must_initialise_its_base():
    class Forgetful(ilvar.LmsReadout):
        def __init__(self):
            pass

    class Proper(ilvar.LmsReadout):
        def __init__(self):
            super().__init__(0.5, True)

    with pytest.raises(TypeError):
        Forgetful()
    assert Proper().getLearningRate() == 0.5
