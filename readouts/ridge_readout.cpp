/*
 * Fits a linear readout by regularised least squares, either from the whole state matrix or from
 * statistics gathered over streamed rows, and predicts with the result. Both routes pick a solver
 * through solverFor, solve into a local matrix and only then replace the weights, the solver
 * reported and the condition record, so these three describe the same solve. A non-empty W_out is
 * what marks the readout as fitted; prediction, folding and the accessors test its size.
 */
#include "readouts/ridge_readout.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/readout_checks.hpp"
#include "readouts/affine_fold.hpp"
#include "readouts/ridge_solvers.hpp"
#include "readouts/ridge_statistics.hpp"

const char* RidgeReadout::solverName(Solver solver) {
    switch (solver) {
        case AUTO: return "AUTO";
        case CHOLESKY: return "CHOLESKY";
        case DUAL_CHOLESKY: return "DUAL_CHOLESKY";
        case CONJUGATE_GRADIENT: return "CONJUGATE_GRADIENT";
        case CONJUGATE_GRADIENT_IMPLICIT: return "CONJUGATE_GRADIENT_IMPLICIT";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. Having no default
    // case lets compilers warn when a new enumerator is not named above.
    throw std::invalid_argument("unknown RidgeReadout solver value.");
}

RidgeReadout::RidgeReadout(double alpha, bool include_bias, Solver solver, double tolerance)
    : alpha(alpha), include_bias(include_bias), solver(solver), effective_solver(solver), tolerance(tolerance) {
    // NaN compares false with everything, so the sign test alone would let it through. Zero is
    // accepted and means no regularisation.
    if (!std::isfinite(alpha) || alpha < 0.0)
        throw std::invalid_argument("alpha must be finite and non-negative.");
    if (!std::isfinite(tolerance) || tolerance <= 0.0)
        throw std::invalid_argument("tolerance must be finite and positive.");
}

void RidgeReadout::fit(const Matrix& states, const Matrix& targets) {
    checkTrainingPair(states, "states", targets, "targets");

    const Solver chosen = solverFor(states.rows(), states.cols());
    // Solved into a fresh matrix so that a solver that throws leaves the earlier fit intact.
    // The solvers that form the Gram matrix do so through RidgeStatistics, as a streamed
    // fit does.
    Matrix weights = solveRidge(chosen, states, targets, alpha, include_bias, tolerance);
    // The configured solver may be AUTO, so the one that actually ran is kept separately.
    effective_solver = chosen;
    W_out = std::move(weights);
    // Any estimate held from an earlier fitStatistics belongs to weights that are now gone.
    solved_condition = SolvedCondition{};
}

// AUTO is resolved afresh from the shape at each call and solver itself is never overwritten, so
// one readout may use different solvers for differently sized data.
RidgeReadout::Solver RidgeReadout::solverFor(Eigen::Index n_samples, Eigen::Index n_features) const {
    return solver == AUTO ? selectRidgeSolver(n_samples, n_features) : solver;
}

std::unique_ptr<StreamingStatistics> RidgeReadout::statisticsFor(Eigen::Index rows, Eigen::Index features,
                                                                 Eigen::Index outputs) const {
    // Null tells the caller that these sizes cannot be fitted from statistics: a count is below 1,
    // or the solver for this shape does not work from a Gram matrix.
    if (rows < 1 || features < 1 || outputs < 1 || !ridgeSolverFormsGram(solverFor(rows, features))) return nullptr;
    return std::make_unique<RidgeStatistics>(features, outputs, include_bias);
}

void RidgeReadout::fitStatistics(const StreamingStatistics& streamed) {
    const auto* statistics = dynamic_cast<const RidgeStatistics*>(&streamed);
    // The bias setting must agree because it decides whether the solved system has an extra
    // unknown for the bias.
    if (!statistics || statistics->includeBias() != include_bias) {
        throw std::invalid_argument("RidgeReadout: the statistics were not made by this readout.");
    }
    if (statistics->rows() == 0) throw std::invalid_argument("states must be a non-empty 2D matrix.");
    // Chosen again from the rows actually gathered, which may differ from the count given to
    // statisticsFor. Under AUTO that can change the solver, hence the second Gram test.
    const Solver chosen = solverFor(statistics->rows(), statistics->features());
    if (!ridgeSolverFormsGram(chosen)) {
        throw std::invalid_argument("RidgeReadout: the solver for these statistics needs the states.");
    }
    // The report's condition estimate comes from this solve's factors, where it makes one.
    const bool estimate = estimatesCondition(chosen, normalTrace(*statistics),
                                             statistics->features() + (include_bias ? 1 : 0));
    // Starts as NaN so that a solve which writes no estimate cannot leave a plausible number
    // behind. The solver gets a null pointer when no estimate is wanted.
    double reciprocal = std::numeric_limits<double>::quiet_NaN();
    Matrix weights = solveRidgeFromStatistics(chosen, *statistics, alpha, tolerance, estimate ? &reciprocal : nullptr);
    effective_solver = chosen;
    W_out = std::move(weights);
    solved_condition = estimate ? conditionTag(*statistics, reciprocal) : SolvedCondition{};
}

void RidgeReadout::partialFit(const Matrix&, const Matrix&) {
    throw std::logic_error("partialFit is not implemented for RidgeReadout");
}

// The bias row is added to each result row instead of appending ones to the states, so no
// augmented copy is needed. With state [2 3], weights 1 and 10 and bias 5, the output is 2 + 30 +
// 5 = 37. The result must not share storage with states, since noalias writes without a temporary.
void RidgeReadout::predictInto(const Matrix& states, Matrix& result) const {
    const Eigen::Index n_features = W_out.rows() - (include_bias ? 1 : 0);
    result.noalias() = states * W_out.topRows(n_features);
    if (include_bias) result.rowwise() += W_out.row(n_features);
}

Matrix RidgeReadout::predict(const Matrix& states) const {
    if (W_out.size() == 0) throw std::runtime_error("RidgeReadout must be fit before predict.");
    checkNonEmpty(states, "states");
    const Eigen::Index n_features = W_out.rows() - (include_bias ? 1 : 0);
    if (states.cols() != n_features)
        throw std::invalid_argument("states column count does not match fitted RidgeReadout.");
    Matrix result(states.rows(), W_out.cols());
    predictInto(states, result);
    return result;
}

// Reports an unfitted readout or a wrong shape by returning false before output is touched. Output
// is resized only when its shape differs, so repeated calls reuse its storage; scratch goes unused
// because predictInto forms no augmented row.
bool RidgeReadout::predictRow(const Matrix& state, Matrix& output, Matrix& /*scratch*/) const {
    if (W_out.size() == 0 || state.rows() != 1 || state.cols() != W_out.rows() - (include_bias ? 1 : 0)) {
        return false;
    }
    if (output.rows() != 1 || output.cols() != W_out.cols()) output.resize(1, W_out.cols());
    predictInto(state, output);
    return true;
}

// Zero stands for not fitted yet.
int RidgeReadout::getInputDim() const {
    if (W_out.size() == 0) return 0;
    return static_cast<int>(W_out.rows() - (include_bias ? 1 : 0));
}

// The reference is to the member itself, so a later fit or fold changes what the holder sees.
const Matrix& RidgeReadout::getWeights() const {
    if (W_out.size() == 0) throw std::runtime_error("RidgeReadout must be fit before getWeights.");
    return W_out;
}

void RidgeReadout::foldAffineMap(const Matrix& feature_scale, const Matrix& output_scale,
                                 const Matrix& output_shift, const Matrix& added) {
    if (W_out.size() == 0) throw std::runtime_error("RidgeReadout must be fit before its weights are folded.");
    // The swap comes after every check has passed. The effective solver and condition record are
    // left alone and go on describing the solve, not the folded weights.
    Matrix folded = affinelyFoldedWeights(W_out, include_bias, feature_scale, output_scale, output_shift, added);
    W_out.swap(folded);
}
