#pragma once

namespace pybind11 {
class module_;
}
// Adds SolveReport (the core's SolveChecking report), solve_report and solve_report_of_rows.
void registerSolveReport(pybind11::module_& m);
