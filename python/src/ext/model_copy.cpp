/*
 * Binds the core's copyModel directly, so Python receives the returned model as a new object.
 */
#include "python/src/ext/model_copy.hpp"

#include <pybind11/pybind11.h>

#include "core/model.hpp"

namespace py = pybind11;

void registerModelCopy(py::module_& m) {
    m.def("copy_model", &copyModel, py::arg("model"),
          "An independent deep copy of the model (weights, reservoir states, readout state), "
          "without serialisation.");
}
