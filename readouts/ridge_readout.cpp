#include "readouts/ridge_readout.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/readout_checks.hpp"
#include "readouts/ridge_solvers.hpp"

const char* RidgeReadout::solverName(Solver solver) {
    switch (solver) {
        case AUTO: return "AUTO";
        case CHOLESKY: return "CHOLESKY";
        case DUAL_CHOLESKY: return "DUAL_CHOLESKY";
        case CONJUGATE_GRADIENT: return "CONJUGATE_GRADIENT";
        case CONJUGATE_GRADIENT_IMPLICIT: return "CONJUGATE_GRADIENT_IMPLICIT";
    }
    throw std::invalid_argument("unknown RidgeReadout solver value.");
}

RidgeReadout::RidgeReadout(double alpha, bool include_bias, Solver solver, double tolerance)
    : alpha(alpha), include_bias(include_bias), solver(solver), effective_solver(solver), tolerance(tolerance) {
    if (!std::isfinite(alpha) || alpha < 0.0)
        throw std::invalid_argument("alpha must be finite and non-negative.");
    if (!std::isfinite(tolerance) || tolerance <= 0.0)
        throw std::invalid_argument("tolerance must be finite and positive.");
}

void RidgeReadout::fit(const Matrix& states, const Matrix& targets) {
    checkTrainingPair(states, "states", targets, "targets");

    const Solver chosen = solverFor(states.rows(), states.cols());
    // Solved into a fresh matrix so that a solver that throws leaves the earlier fit intact.
    Matrix weights = solveRidge(chosen, states, targets, alpha, include_bias, tolerance);
    effective_solver = chosen;
    W_out = std::move(weights);
}

RidgeReadout::Solver RidgeReadout::solverFor(Eigen::Index n_samples, Eigen::Index n_features) const {
    return solver == AUTO ? selectRidgeSolver(n_samples, n_features) : solver;
}

void RidgeReadout::fitWithGram(const Matrix& states, const Matrix& targets, Matrix gram) {
    checkTrainingPair(states, "states", targets, "targets");
    const Solver chosen = solverFor(states.rows(), states.cols());
    if (!ridgeSolverFormsGram(chosen)) return fit(states, targets);
    Matrix weights = solveRidgeWithGram(chosen, gram, states, targets, alpha, include_bias, tolerance);
    effective_solver = chosen;
    W_out = std::move(weights);
}

void RidgeReadout::partialFit(const Matrix&, const Matrix&) {
    throw std::logic_error("partialFit is not implemented for RidgeReadout");
}

Matrix RidgeReadout::predict(const Matrix& states) const {
    if (W_out.size() == 0) throw std::runtime_error("RidgeReadout must be fit before predict.");
    checkNonEmpty(states, "states");
    const Eigen::Index n_features = W_out.rows() - (include_bias ? 1 : 0);
    if (states.cols() != n_features)
        throw std::invalid_argument("states column count does not match fitted RidgeReadout.");
    Matrix result(states.rows(), W_out.cols());
    result.noalias() = states * W_out.topRows(n_features);
    if (include_bias) result.rowwise() += W_out.row(n_features);
    return result;
}

int RidgeReadout::getInputDim() const {
    if (W_out.size() == 0) return 0;
    return static_cast<int>(W_out.rows() - (include_bias ? 1 : 0));
}

const Matrix& RidgeReadout::getWeights() const {
    if (W_out.size() == 0) throw std::runtime_error("RidgeReadout must be fit before getWeights.");
    return W_out;
}
