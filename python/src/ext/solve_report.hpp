#pragma once

#include <string>

#include "core/types.hpp"
#include "readouts/ridge_readout.hpp"

class RidgeStatistics;

// How well a fitted ridge readout's weights W satisfy the normal equations G W = B they were
// solved from (G = X_a'X_a + alpha I, B = X_a'Y, X_a the states with the ones column of the
// bias), and for the primal CHOLESKY solve how well G is conditioned: the estimators' check
// that a solve can be trusted. The residual costs one product of G (or of the states) with
// the few columns of W; the condition estimate, made only where the penalty does not bound
// it, one more factorisation of G (D^3 / 3).
struct SolveReport {
    // The solver that ran (AUTO resolved), by its enumerator name.
    std::string solver;
    // ||G W - B||_F / ||B||_F: small (near the rounding of the solve) for a direct solve of a
    // well-posed system; at most about the tolerance for a conjugate gradient that converged.
    double relative_residual = 0.0;
    // An estimate of 1 / cond_1(G) from its LDLT factors (CHOLESKY only, and only where
    // alpha does not already bound it above the double precision epsilon; NaN otherwise):
    // below epsilon, G is singular to working precision and the solution's components in
    // its near null space are arbitrary.
    double reciprocal_condition = 0.0;
    // The readout's conjugate-gradient tolerance.
    double tolerance = 0.0;
    // Whether the solver iterates (CONJUGATE_GRADIENT, CONJUGATE_GRADIENT_IMPLICIT).
    bool iterative = false;
};

// From the statistics the readout was solved from.
SolveReport solveReportFromStatistics(const RidgeReadout& ridge, const RidgeStatistics& statistics);

// From the state rows (n x f) and targets (n x m) the readout was fitted on.
SolveReport solveReportFromStates(const RidgeReadout& ridge, const Matrix& states, const Matrix& targets);

namespace pybind11 {
class module_;
}
// Adds SolveReport and solve_report to the module.
void registerSolveReport(pybind11::module_& m);
