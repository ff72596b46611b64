// How well a fitted ridge readout's weights meet the normal equations they were solved from
// (SolveChecking), for the estimators' check that a solve can be trusted.

#include <cmath>
#include <limits>
#include <stdexcept>

#include "readouts/ridge_readout.hpp"
#include "readouts/ridge_solvers.hpp"
#include "readouts/ridge_statistics.hpp"

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

}  // namespace

// The primal normal matrix's condition is estimated only for the solver that factorised it,
// and only where the penalty does not already bound it: every eigenvalue of G is at least
// alpha and at most trace(G), and cond_1 <= D cond_2, so D trace(G) / alpha below
// 1 / epsilon proves the estimate would be above epsilon (the default penalties of the
// estimators stay below that bound, and skip the D^3 / 3 work).
bool RidgeReadout::estimatesCondition(Solver solved_by, double trace, Eigen::Index unknowns) const {
    if (solved_by != CHOLESKY) return false;
    return !(alpha > 0.0 && static_cast<double>(unknowns) * trace / alpha < 1.0 / kEpsilon);
}

double RidgeReadout::normalTrace(const RidgeStatistics& statistics) const {
    const Eigen::Index unknowns = statistics.features() + (statistics.includeBias() ? 1 : 0);
    return statistics.gramLower().diagonal().sum() +
           (statistics.includeBias() ? static_cast<double>(statistics.rows()) : 0.0) +
           alpha * static_cast<double>(unknowns);
}

RidgeReadout::SolvedCondition RidgeReadout::conditionTag(const RidgeStatistics& statistics, double reciprocal) {
    SolvedCondition tag;
    tag.rows = statistics.rows();
    const Matrix& gram = statistics.gramLower();
    for (Eigen::Index j = 0; j < gram.cols(); ++j) tag.gram_sum += gram.col(j).tail(gram.rows() - j).sum();
    tag.column_sum = statistics.crossProducts().col(statistics.outputs()).sum();
    tag.reciprocal = reciprocal;
    return tag;
}

namespace {

SolveReport reportOf(const RidgeReadout& ridge, double residual_norm, double rhs_norm, double weights_norm,
                     double reciprocal_condition) {
    SolveReport report;
    report.solver = RidgeReadout::solverName(ridge.getEffectiveSolver());
    report.tolerance = ridge.getTolerance();
    report.iterative = ridge.getEffectiveSolver() == RidgeReadout::CONJUGATE_GRADIENT ||
                       ridge.getEffectiveSolver() == RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT;
    report.reciprocal_condition = reciprocal_condition;
    if (rhs_norm > 0.0) {
        report.relative_residual = residual_norm / rhs_norm;
    } else {
        // B = 0: the solution is W = 0, and anything else is the solve's own error.
        const bool exact = residual_norm == 0.0 && weights_norm == 0.0;
        report.relative_residual = exact ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return report;
}

}  // namespace

SolveReport RidgeReadout::reportFromStatistics(const StreamingStatistics& streamed) const {
    const auto* sums = dynamic_cast<const RidgeStatistics*>(&streamed);
    if (!sums) throw std::invalid_argument("RidgeReadout: the statistics were not made by a ridge readout.");
    const RidgeStatistics& statistics = *sums;
    const RidgeReadout& ridge = *this;
    const Matrix& W = ridge.getWeights();
    const Eigen::Index f = statistics.features();
    const Eigen::Index m = statistics.outputs();
    const bool bias = statistics.includeBias();
    if (W.rows() != f + (bias ? 1 : 0) || W.cols() != m) {
        throw std::invalid_argument("the readout's weights do not have the shape of these statistics.");
    }
    const double alpha = ridge.getAlpha();
    const Matrix& cross = statistics.crossProducts();
    const auto top = W.topRows(f);
    // G W - B, block by block, from the lower triangle of X'X without forming G.
    Matrix residual(W.rows(), m);
    residual.topRows(f).noalias() = statistics.gramLower().selfadjointView<Eigen::Lower>() * top;
    residual.topRows(f) += alpha * top - cross.leftCols(m);
    double rhs_squared = cross.leftCols(m).squaredNorm();
    if (bias) {
        const auto last = W.row(f);
        residual.topRows(f).noalias() += cross.col(m) * last;
        residual.row(f) = cross.col(m).transpose() * top +
                          (static_cast<double>(statistics.rows()) + alpha) * last - statistics.targetSums();
        rhs_squared += statistics.targetSums().squaredNorm();
    }
    double reciprocal = std::numeric_limits<double>::quiet_NaN();
    if (estimatesCondition(effective_solver, normalTrace(statistics), W.rows())) {
        const SolvedCondition tag = conditionTag(statistics, solved_condition.reciprocal);
        const bool solved_these = !std::isnan(solved_condition.reciprocal) && tag.rows == solved_condition.rows &&
                                  tag.gram_sum == solved_condition.gram_sum &&
                                  tag.column_sum == solved_condition.column_sum;
        reciprocal = solved_these ? solved_condition.reciprocal : reciprocalConditionOf(statistics, alpha);
    }
    return reportOf(ridge, residual.norm(), std::sqrt(rhs_squared), W.norm(), reciprocal);
}

SolveReport RidgeReadout::reportFromStates(const Matrix& states, const Matrix& targets) const {
    const RidgeReadout& ridge = *this;
    const Matrix& W = ridge.getWeights();
    const Eigen::Index f = states.cols();
    const bool bias = ridge.getIncludeBias();
    if (W.rows() != f + (bias ? 1 : 0) || W.cols() != targets.cols() || states.rows() != targets.rows()) {
        throw std::invalid_argument("the readout's weights do not have the shape of these states.");
    }
    const double alpha = ridge.getAlpha();
    const auto top = W.topRows(f);
    // E = X_a W - Y, then G W - B = X_a'E + alpha W: two passes over the states.
    Matrix errors = targets;
    errors.noalias() -= states * top;
    errors *= -1.0;
    if (bias) errors.rowwise() += W.row(f);
    Matrix residual(W.rows(), W.cols());
    residual.topRows(f).noalias() = (errors.transpose() * states).transpose();
    residual.topRows(f) += alpha * top;
    const Matrix rhs_top = (targets.transpose() * states).transpose();
    double rhs_squared = rhs_top.squaredNorm();
    if (bias) {
        residual.row(f) = errors.colwise().sum() + alpha * W.row(f);
        rhs_squared += targets.colwise().sum().squaredNorm();
    }
    const double trace = states.squaredNorm() + (bias ? static_cast<double>(states.rows()) : 0.0) +
                         alpha * static_cast<double>(W.rows());
    double reciprocal = std::numeric_limits<double>::quiet_NaN();
    if (estimatesCondition(effective_solver, trace, W.rows())) {
        RidgeStatistics statistics(f, targets.cols(), bias);
        statistics.add(states, targets);
        reciprocal = reciprocalConditionOf(statistics, alpha);
    }
    return reportOf(ridge, residual.norm(), std::sqrt(rhs_squared), W.norm(), reciprocal);
}
