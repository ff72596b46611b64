/*
 * Exposes to Python the report on how accurately a ridge readout's weights solve their normal
 * equations, with two functions that produce it. One works from accumulated statistics, the other
 * from the state rows and targets themselves. Both find the reporting ability by casting the
 * model's readout to SolveChecking, and refuse readouts without it with std::invalid_argument,
 * which pybind11 turns into ValueError.
 */
#include "python/src/ext/solve_report.hpp"

#include <stdexcept>
#include <string>

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>

#include "core/capabilities.hpp"
#include "python/src/ext/series_checks.hpp"
#include "readouts/ridge_statistics.hpp"

namespace py = pybind11;

void registerSolveReport(py::module_& m) {
    py::class_<SolveReport>(m, "SolveReport",
                            "How well a ridge readout's weights W satisfy the normal equations G W = B they were "
                            "solved from (G = X_a'X_a + alpha I, B = X_a'Y).")
        .def_readonly("solver", &SolveReport::solver, "The solver that ran (AUTO resolved).")
        .def_readonly("relative_residual", &SolveReport::relative_residual, "||G W - B||_F / ||B||_F.")
        .def_readonly("reciprocal_condition", &SolveReport::reciprocal_condition,
                      "An estimate of 1 / cond_1(G) from its LDLT factors (CHOLESKY, where alpha does not already "
                      "bound it above the double epsilon; NaN otherwise).")
        .def_readonly("tolerance", &SolveReport::tolerance, "The conjugate-gradient tolerance.")
        .def_readonly("iterative", &SolveReport::iterative, "Whether the solver iterates (conjugate gradient).")
        .def("__repr__", [](const SolveReport& report) {
            // std::to_string prints six decimals, so a residual of 1e-12 appears as 0.000000 here;
            // the attributes carry the full value.
            return "SolveReport(solver='" + report.solver +
                   "', relative_residual=" + std::to_string(report.relative_residual) +
                   ", reciprocal_condition=" + std::to_string(report.reciprocal_condition) + ")";
        });
    m.def(
        "solve_report",
        [](const Model& model, const RidgeStatistics& statistics) {
            // Keeps a shared reference to the readout for the whole call, since checking below is
            // only a raw pointer into it.
            const auto readout = requireConfigured(model);
            const auto* checking = dynamic_cast<const SolveChecking*>(readout.get());
            if (!checking) throw std::invalid_argument("solve_report needs a model with a RidgeReadout.");
            return checking->reportFromStatistics(statistics);
        },
        py::arg("model"), py::arg("statistics"),
        "The SolveReport of the model's ridge readout, solved (by solve_statistics) from these statistics.");
    m.def(
        "solve_report_of_rows",
        [](const Model& model, const Matrix& states, const Matrix& targets) {
            // Takes the readout straight from the model, without requireConfigured, because the
            // states are supplied and no reservoir is needed. A model without a readout yields a
            // null pointer, the cast of which is null too, so it ends in the error below.
            const auto* checking = dynamic_cast<const SolveChecking*>(model.getReadout().get());
            if (!checking) throw std::invalid_argument("solve_report_of_rows needs a model with a RidgeReadout.");
            return checking->reportFromStates(states, targets);
        },
        py::arg("model"), py::arg("states"), py::arg("targets"),
        "The SolveReport of the model's ridge readout, fitted on these state rows and targets.");
}
