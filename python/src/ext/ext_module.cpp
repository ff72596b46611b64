#include <vector>

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/model.hpp"
#include "python/src/ext/closed_loop.hpp"
#include "python/src/ext/fitted_weights.hpp"
#include "python/src/ext/model_copy.hpp"
#include "python/src/ext/series_states.hpp"

namespace py = pybind11;

// Helpers of the pure-Python estimators that must run in C++: whole series are stepped
// here, never row by row from Python. They take the Model objects bound by ilvar._ilvar
// (one pybind11 type registry per process), which is imported first so that the type is
// registered. Like _ilvar, nothing here releases the interpreter lock: a Model must not
// be used from two threads at once.
PYBIND11_MODULE(_ext, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "ilvar helpers for training and pooling over several series (used by ilvar.estimators).";
    py::module_::import("ilvar._ilvar");

    m.def("fit_series", &fitSeries, py::arg("model"), py::arg("inputs"), py::arg("targets"),
          py::arg("washout"),
          "Fit the model's readout once on the states of several series, each run from reset "
          "reservoirs with its first washout rows dropped.");
    m.def(
        "pooled_states",
        [](Model& model, const std::vector<Matrix>& inputs, int washout, const std::string& pooling) {
            if (pooling != "last" && pooling != "mean") {
                throw py::value_error("pooling must be 'last' or 'mean'.");
            }
            return pooledStates(model, inputs, washout, pooling == "last" ? Pooling::LAST : Pooling::MEAN);
        },
        py::arg("model"), py::arg("inputs"), py::arg("washout"), py::arg("pooling"),
        "One pooled state row per series ('last' state, or 'mean' of the states after the "
        "washout), each series run from reset reservoirs.");
    m.def("advance_states", &advanceStates, py::arg("model"), py::arg("inputs"),
          "Run the rows through the model's reservoirs from their current state, discarding the "
          "states.");
    registerClosedLoop(m);
    registerFittedWeights(m);
    registerModelCopy(m);
}
