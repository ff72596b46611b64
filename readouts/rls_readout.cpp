#include "readouts/rls_readout.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/Cholesky>

#include "core/readout_checks.hpp"
#include "readouts/affine_fold.hpp"
#include "readouts/augmented_product.hpp"

const char* RlsReadout::solverName(Solver solver) {
    switch (solver) {
        case RANK1_UPDATE: return "RANK1_UPDATE";
        case RANK_K_UPDATE: return "RANK_K_UPDATE";
    }
    throw std::invalid_argument("unknown RlsReadout solver value.");
}

RlsReadout::RlsReadout(double lambda, double delta, bool include_bias, Solver solver)
    : lambda(lambda), delta(delta), include_bias(include_bias), solver(solver) {
    if (!(lambda > 0.0 && lambda <= 1.0)) throw std::invalid_argument("lambda must be in (0, 1].");
    if (!std::isfinite(delta) || delta <= 0.0) throw std::invalid_argument("delta must be finite and positive.");
}

void RlsReadout::fit(const Matrix& states, const Matrix& targets) {
    // Cleared before partialFit validates, so a rejected fit leaves the readout untrained.
    initialized = false;
    partialFit(states, targets);
}

void RlsReadout::partialFit(const Matrix& state, const Matrix& target) {
    checkTrainingPair(state, "state", target, "target");

    const Eigen::Index D = state.cols() + (include_bias ? 1 : 0);
    const Eigen::Index m = target.cols();
    const bool was_initialized = initialized;
    if (was_initialized && (W_out.rows() != D || W_out.cols() != m))
        throw std::invalid_argument("state or target dimensions changed after RlsReadout initialization.");
    // Sized on every call, not only on initialisation: a readout restored from a file
    // comes with W_out and P but may not have its scratch sized yet.
    if (regressor.size() != D) {
        regressor.resize(D);
        projection.resize(D);
        gain.resize(D);
    }
    if (!was_initialized) {
        Matrix initial_weights = Matrix::Zero(D, m);
        Matrix initial_P = Matrix::Zero(D, D);
        initial_P.diagonal().setConstant(1.0 / delta);
        W_out.swap(initial_weights);
        P.swap(initial_P);
        initialized = true;
    }

    try {
        if (solver == RANK_K_UPDATE && state.rows() > 1 && lambda >= 1.0)
            blockUpdate(state, target);
        else
            rank1Updates(state, target);
    } catch (...) {
        // Only memory exhaustion gets here; a first update that fails leaves no training.
        if (!was_initialized) initialized = false;
        throw;
    }
}

void RlsReadout::rank1Updates(const Matrix& state, const Matrix& target) {
    const Eigen::Index f = state.cols();
    const double inv_lambda = 1.0 / lambda;
    Eigen::VectorXd error(target.cols());
    for (Eigen::Index i = 0; i < state.rows(); ++i) {
        regressor.head(f) = state.row(i).transpose();
        if (include_bias) regressor(f) = 1.0;
        projection.noalias() = P.selfadjointView<Eigen::Upper>() * regressor;
        const double gamma = lambda + regressor.dot(projection);
        gain = projection / gamma;
        // A-priori error, with the weights before this row.
        error = target.row(i).transpose();
        error.noalias() -= W_out.transpose() * regressor;
        W_out.noalias() += gain * error.transpose();
        // P <- (P - pi pi' / gamma) / lambda on the upper triangle. Without forgetting the
        // scaling pass would multiply by exactly 1 and is skipped.
        if (inv_lambda != 1.0) P.triangularView<Eigen::Upper>() *= inv_lambda;
        P.selfadjointView<Eigen::Upper>().rankUpdate(projection, -1.0 / (lambda * gamma));
    }
}

// Woodbury form of k successive rank-1 updates (k > 1, lambda = 1):
// O(D^2 k + D k^2 + k^3) instead of k times O(D^2), in matrix-matrix products.
void RlsReadout::blockUpdate(const Matrix& state, const Matrix& target) {
    const Eigen::Index k = state.rows();
    const Eigen::Index f = state.cols();
    const Eigen::Index D = W_out.rows();
    Matrix Xa(k, D);
    Xa.leftCols(f) = state;
    if (include_bias) Xa.col(f).setOnes();
    const double c = std::pow(lambda, static_cast<double>(k));

    Matrix Q(D, k);
    Q.noalias() = P.selfadjointView<Eigen::Upper>() * Xa.transpose();
    Matrix S(k, k);
    S.noalias() = Xa * Q;
    S.diagonal().array() += c;
    const Matrix Z = Eigen::LDLT<Matrix, Eigen::Lower>(S).solve(Q.transpose());
    // A-priori errors with the weights before this batch; every temporary is allocated
    // before P and W_out change.
    Matrix E = target;
    E.noalias() -= Xa * W_out;
    Matrix block_gain(D, k);

    P.noalias() -= Q * Z;  // the whole matrix, both triangles
    P /= c;
    // P_new X_a' equals the block gain Q S^-1.
    block_gain.noalias() = P.selfadjointView<Eigen::Upper>() * Xa.transpose();
    W_out.noalias() += block_gain * E;
}

void RlsReadout::predictInto(const Matrix& states, Matrix& augmented, Matrix& result) const {
    augmentedProduct(states, W_out, include_bias, augmented, result);
}

Matrix RlsReadout::predict(const Matrix& states) const {
    if (!initialized) throw std::runtime_error("RlsReadout must be fit before predict.");
    checkNonEmpty(states, "states");
    if (states.cols() != W_out.rows() - (include_bias ? 1 : 0))
        throw std::invalid_argument("states column count does not match initialized RlsReadout.");
    Matrix augmented;
    Matrix result(states.rows(), W_out.cols());
    predictInto(states, augmented, result);
    return result;
}

bool RlsReadout::predictRow(const Matrix& state, Matrix& output, Matrix& scratch) const {
    if (!initialized || state.rows() != 1 || state.cols() != W_out.rows() - (include_bias ? 1 : 0)) return false;
    if (output.rows() != 1 || output.cols() != W_out.cols()) output.resize(1, W_out.cols());
    predictInto(state, scratch, output);
    return true;
}

int RlsReadout::getInputDim() const {
    if (!initialized) return 0;
    return static_cast<int>(W_out.rows() - (include_bias ? 1 : 0));
}

void RlsReadout::foldAffineMap(const Matrix& feature_scale, const Matrix& output_scale,
                               const Matrix& output_shift, const Matrix& added) {
    if (!initialized) throw std::runtime_error("RlsReadout must be fit before its weights are folded.");
    Matrix folded = affinelyFoldedWeights(W_out, include_bias, feature_scale, output_scale, output_shift, added);
    // P is the inverse correlation of the augmented rows; rows s .* feature_scale have
    // inverse correlation D P D (D = diag(feature_scale, 1)), so later updates on the raw
    // rows continue as they would have on the transformed ones.
    Eigen::VectorXd d = Eigen::VectorXd::Ones(P.rows());
    d.head(feature_scale.cols()) = feature_scale.row(0).transpose();
    Matrix rescaled = d.asDiagonal() * P * d.asDiagonal();
    W_out.swap(folded);
    P.swap(rescaled);
}
