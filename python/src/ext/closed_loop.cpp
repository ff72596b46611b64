#include "python/src/ext/closed_loop.hpp"

#include <utility>

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>

#include "core/closed_loop.hpp"

namespace py = pybind11;

void registerClosedLoop(py::module_& m) {
    m.def(
        "closed_loop",
        [](Model& model, const Matrix& prime, int n_steps, Eigen::Index outputs, bool add_input,
           const Matrix& last_input, const Matrix& lower, const Matrix& upper, const Matrix& drivers,
           bool keep_diverged_state) {
            ClosedLoopSettings settings;
            settings.add_input = add_input;
            settings.last_input = last_input;
            settings.lower = lower;
            settings.upper = upper;
            settings.drivers = drivers;
            settings.stop_at_divergence = true;
            settings.keep_diverged_state = keep_diverged_state;
            // A pending Ctrl-C stops a long loop; the model stays as it was.
            settings.poll = [] {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            };
            ClosedLoopResult result = forecastClosedLoop(model, prime, n_steps, outputs, settings);
            return py::make_tuple(std::move(result.generated), result.first_bad_step);
        },
        py::arg("model"), py::arg("prime"), py::arg("n_steps"), py::arg("outputs"), py::arg("add_input"),
        py::arg("last_input"), py::arg("lower"), py::arg("upper"), py::kw_only(),
        py::arg("drivers") = Matrix(), py::arg("keep_diverged_state") = true,
        "Closed-loop generation: (n_steps x outputs rows, first bad step or -1). The prime (if "
        "any) is run from reset reservoirs first. With add_input each output is the fed-back "
        "input plus the readout's prediction. drivers (n_steps x k) completes each fed-back row: "
        "the input after output s is that output followed by drivers row s. The loop stops at the "
        "first row with a non-finite value or, when lower and upper (1 x outputs) are given, a "
        "value outside them; that row and the later ones are NaN. The work is done on copies of "
        "the reservoirs: an exception (Ctrl-C included), or a divergence with keep_diverged_state "
        "false, leaves the model as it was.");
}
