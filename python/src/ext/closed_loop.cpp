/*
 * Binds the core's closed-loop forecast for one model and for several models fed their mean. Both
 * bindings build their settings through one helper, so they share the divergence stop and the
 * handling of Ctrl-C. The core returns the generated rows with the first bad step, and both go
 * back to Python as a tuple. Neither binding releases the interpreter lock itself, which the
 * signal check in the settings relies on.
 */
#include "python/src/ext/closed_loop.hpp"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/closed_loop.hpp"
#include "python/src/ext/released_run.hpp"

namespace py = pybind11;

namespace {

// Holds what the two bindings have in common; a setting added here reaches both of them.
ClosedLoopSettings estimatorSettings(bool add_input, const Matrix& last_input, const Matrix& lower,
                                     const Matrix& upper, const Matrix& drivers, bool keep_diverged_state) {
    ClosedLoopSettings settings;
    settings.add_input = add_input;
    settings.last_input = last_input;
    settings.lower = lower;
    settings.upper = upper;
    // Each drivers row widens the fed-back row: with 2 outputs and k = 1 driver column, the
    // model's next input has 3 columns, the outputs first.
    settings.drivers = drivers;
    // Set for every call and not offered as an argument; what callers choose is only whether the
    // state reached by a diverged run is kept.
    settings.stop_at_divergence = true;
    settings.keep_diverged_state = keep_diverged_state;
    // A pending Ctrl-C stops a long loop; the models stay as they were.
    settings.poll = [] {
        // PyErr_CheckSignals must be called with the interpreter lock held. A non-zero result
        // means a signal handler has raised, usually KeyboardInterrupt; error_already_set picks up
        // that pending exception and carries it through the C++ frames back to Python.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
    return settings;
}

}  // namespace

void registerClosedLoop(py::module_& m) {
    m.def(
        "closed_loop",
        [](Model& model, const Matrix& prime, int n_steps, Eigen::Index outputs, bool add_input,
           const Matrix& last_input, const Matrix& lower, const Matrix& upper, const Matrix& drivers,
           bool keep_diverged_state) {
            const ClosedLoopSettings settings =
                estimatorSettings(add_input, last_input, lower, upper, drivers, keep_diverged_state);
            ClosedLoopResult result = forecastClosedLoop(model, prime, n_steps, outputs, settings);
            // The rows are moved out of the local result, so a long forecast is not copied once
            // more before its conversion.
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
    m.def(
        "mean_closed_loop",
        [](const std::vector<Model*>& models, const Matrix& prime, int n_steps, Eigen::Index outputs, bool add_input,
           const Matrix& last_input, const Matrix& lower, const Matrix& upper, const Matrix& drivers,
           bool keep_diverged_state, std::optional<int> n_threads, const std::vector<bool>& averaged) {
            const int threads = threadCount(n_threads);
            for (const Model* model : models) {
                // pybind11 turns None into a null pointer for a list of Model pointers, so it has
                // to be caught before the core uses the entries. closed_loop needs no such check,
                // because pybind11 refuses None for a reference parameter.
                if (model == nullptr) throw std::invalid_argument("models must not hold None.");
            }
            const ClosedLoopSettings settings =
                estimatorSettings(add_input, last_input, lower, upper, drivers, keep_diverged_state);
            // With averaged = [true, true, false] and outputs 1.0, 3.0 and 8.0, the mean is 2.0;
            // all three models are fed 2.0, and the generated row holds 2.0.
            ClosedLoopResult result =
                forecastMeanClosedLoop(models, prime, n_steps, outputs, settings, threads, averaged);
            return py::make_tuple(std::move(result.generated), result.first_bad_step);
        },
        py::arg("models"), py::arg("prime"), py::arg("n_steps"), py::arg("outputs"), py::arg("add_input"),
        py::arg("last_input"), py::arg("lower"), py::arg("upper"), py::kw_only(),
        py::arg("drivers") = Matrix(), py::arg("keep_diverged_state") = true, py::arg("n_threads") = py::none(),
        py::arg("averaged") = std::vector<bool>(),
        "closed_loop for several distinct models in lockstep, each fed the mean of their outputs: "
        "(n_steps x outputs rows of those means, first bad step or -1). The models must share the "
        "input and output scaling. The divergence check applies to the mean; the arguments, the "
        "copies and the models' states afterwards are as for closed_loop, for every model. "
        "n_threads: None steps the models one after another on the calling thread (each reservoir "
        "with its own team); a number steps them on up to that many threads, where each has copies "
        "of its own reservoirs and its own readout. The rows are the same bits on any number. averaged "
        "(one flag per model; empty: all) names the models the mean averages: the others are fed "
        "it as well, so their states move with the loop.");
}
