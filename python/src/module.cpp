#include <pybind11/pybind11.h>

#include "core/serialization_error.hpp"
#include "python/src/bindings.hpp"

namespace py = pybind11;

// Sub-interpreters are refused: pybind11's type registry and the exception class are
// process-wide, so a second interpreter would share Python objects across interpreters.
PYBIND11_MODULE(_ilvar, m, py::multiple_interpreters::not_supported()) {
    m.doc() =
        "ilvar C++ core: high-performance reservoir computing (reservoirs, readouts, and models) "
        "backed by Eigen, exposed via pybind11.";

    // Global, and registered before any class: SerializationError derives from
    // std::runtime_error, so its translator has to run before pybind11's default mapping
    // turns it into a plain RuntimeError.
    py::register_exception<SerializationError>(m, "SerializationError", PyExc_RuntimeError);

    bindReservoirs(m);
    bindReadouts(m);
    bindModel(m);
}
