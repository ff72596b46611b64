#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "core/serialization_error.hpp"
#include "python/src/bindings.hpp"

namespace py = pybind11;

namespace {

// The module's SerializationError; pybind11 keeps the class alive for the process.
PyObject* serialization_error_type = nullptr;

PyObject* pythonKindOf(const std::exception& error) {
    if (dynamic_cast<const SerializationError*>(&error)) return serialization_error_type;
    if (dynamic_cast<const std::bad_alloc*>(&error)) return PyExc_MemoryError;
    if (dynamic_cast<const std::invalid_argument*>(&error) || dynamic_cast<const std::domain_error*>(&error) ||
        dynamic_cast<const std::length_error*>(&error) || dynamic_cast<const std::range_error*>(&error)) {
        return PyExc_ValueError;
    }
    if (dynamic_cast<const std::out_of_range*>(&error)) return PyExc_IndexError;
    if (dynamic_cast<const std::overflow_error*>(&error)) return PyExc_OverflowError;
    return PyExc_RuntimeError;
}

// Core messages quote paths and type tags byte for byte, and those need not be UTF-8;
// pybind11 would then raise UnicodeDecodeError in place of the exception the message
// belongs to. Such a message is decoded with backslash escapes (0xFF becomes "\xff")
// into the same Python exception kind; every other exception passes on unchanged.
void translateUndecodableMessage(std::exception_ptr raised) {
    try {
        std::rethrow_exception(raised);
    } catch (const py::builtin_exception&) {
        throw;  // pybind11's own exceptions keep their own translation
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::exception& error) {
        const char* const what = error.what();
        const auto length = static_cast<Py_ssize_t>(std::strlen(what));
        PyObject* const strict = PyUnicode_DecodeUTF8(what, length, "strict");
        if (strict) {
            Py_DECREF(strict);
            throw;
        }
        PyErr_Clear();
        const py::object message =
            py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(what, length, "backslashreplace"));
        if (!message) throw py::error_already_set();
        PyErr_SetObject(pythonKindOf(error), message.ptr());
    }
}

}  // namespace

// Sub-interpreters are refused: pybind11's type registry and the exception class are
// process-wide, so a second interpreter would share Python objects across interpreters.
PYBIND11_MODULE(_ilvar, m, py::multiple_interpreters::not_supported()) {
    m.doc() =
        "ilvar C++ core: high-performance reservoir computing (reservoirs, readouts, and models) "
        "backed by Eigen, exposed via pybind11.";

    // Global, and registered before any class: SerializationError derives from
    // std::runtime_error, so its translator has to run before pybind11's default mapping
    // turns it into a plain RuntimeError.
    serialization_error_type =
        py::register_exception<SerializationError>(m, "SerializationError", PyExc_RuntimeError).ptr();
    // Local to this module, so tried before the global translators, and only for what its
    // own calls raise.
    py::register_local_exception_translator(&translateUndecodableMessage);

    bindReservoirs(m);
    bindReadouts(m);
    bindModel(m);
}
