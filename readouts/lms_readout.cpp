/*
 * Trains a linear readout online by gradient steps on the squared error and predicts with the
 * weights reached so far. Training funnels into partialFit: fit clears the initialized flag and
 * hands over to continueFit, which feeds it one row at a time. The flag, not the size of W_out,
 * decides whether weights exist, and prediction, folding and the input width all consult it. Both
 * prediction entries check shapes themselves and then share predictInto, which checks nothing.
 */
#include "readouts/lms_readout.hpp"

#include <cmath>
#include <stdexcept>

#include "core/readout_checks.hpp"
#include "readouts/affine_fold.hpp"
#include "readouts/augmented_product.hpp"

namespace {

// states with a column of 1.0 appended when include_bias.
Matrix augmented(const Matrix& states, bool include_bias) {
    Matrix X(states.rows(), states.cols() + (include_bias ? 1 : 0));
    X.leftCols(states.cols()) = states;
    if (include_bias) X.col(states.cols()).setOnes();
    return X;
}

}  // namespace

LmsReadout::LmsReadout(double learning_rate, bool include_bias)
    : learning_rate(learning_rate), include_bias(include_bias) {
    if (!std::isfinite(learning_rate) || learning_rate <= 0.0)
        throw std::invalid_argument("learning_rate must be finite and positive.");
}

// The check precedes the reset, so a rejected pair leaves the earlier weights in use. Only the
// flag is cleared here; the first partialFit then replaces W_out, whatever its old shape.
void LmsReadout::fit(const Matrix& states, const Matrix& targets) {
    checkTrainingPair(states, "states", targets, "targets");

    // Start again from zero weights of the new widths, then one pass of single-row steps.
    initialized = false;
    continueFit(states, targets);
}

void LmsReadout::continueFit(const Matrix& states, const Matrix& targets) {
    checkTrainingPair(states, "states", targets, "targets");
    Matrix state_row(1, states.cols());
    Matrix target_row(1, targets.cols());
    // Row order matters: each error is measured against weights already moved by the rows before
    // it. Splitting the rows over several calls therefore gives the same weights as one call.
    for (Eigen::Index t = 0; t < states.rows(); ++t) {
        state_row = states.row(t);
        target_row = targets.row(t);
        partialFit(state_row, target_row);
    }
}

void LmsReadout::partialFit(const Matrix& state, const Matrix& target) {
    checkTrainingPair(state, "state", target, "target");

    const Eigen::Index f = state.cols() + (include_bias ? 1 : 0);
    const Eigen::Index m = target.cols();
    // The first call after construction or a reset fixes both widths; only fit can change them
    // later.
    if (initialized && (W_out.rows() != f || W_out.cols() != m))
        throw std::invalid_argument("state or target dimensions changed after LmsReadout initialization.");

    // Everything that allocates comes before the weights change.
    const Matrix X = augmented(state, include_bias);
    Matrix E = target;  // target - X W_out, all rows against the weights before this call
    if (initialized) {
        E.noalias() -= X * W_out;
    } else {
        // Zero weights predict zero, so E is already the target and the product is skipped. The
        // zeros are allocated before the swap, so a failed allocation leaves W_out and the flag as
        // they were.
        Matrix zeros = Matrix::Zero(f, m);
        W_out.swap(zeros);
        initialized = true;
    }
    // With rate 0.1, one state value 2, target 1 and no bias, the weight goes from 0 to 0.1 * 2 *
    // 1 = 0.2; repeating the row gives error 0.6 and weight 0.32. A tiny rate over many rows can
    // underflow to 0, and skipping the step then avoids the NaN of 0 times an infinite error.
    const double eta = learning_rate / static_cast<double>(state.rows());
    if (eta != 0.0) W_out.noalias() += eta * X.transpose() * E;
}

void LmsReadout::predictInto(const Matrix& states, Matrix& augmented, Matrix& result) const {
    augmentedProduct(states, W_out, include_bias, augmented, result);
}

Matrix LmsReadout::predict(const Matrix& states) const {
    if (!initialized) throw std::runtime_error("LmsReadout must be fit before predict.");
    checkNonEmpty(states, "states");
    if (states.cols() != W_out.rows() - (include_bias ? 1 : 0))
        throw std::invalid_argument("states column count does not match initialized LmsReadout.");
    Matrix augmented;
    Matrix result(states.rows(), W_out.cols());
    predictInto(states, augmented, result);
    return result;
}

// Unfitted weights or a wrong shape give false, with output untouched, where predict would throw.
bool LmsReadout::predictRow(const Matrix& state, Matrix& output, Matrix& scratch) const {
    if (!initialized || state.rows() != 1 || state.cols() != W_out.rows() - (include_bias ? 1 : 0)) return false;
    if (output.rows() != 1 || output.cols() != W_out.cols()) output.resize(1, W_out.cols());
    predictInto(state, scratch, output);
    return true;
}

int LmsReadout::getInputDim() const {
    if (!initialized) return 0;
    return static_cast<int>(W_out.rows() - (include_bias ? 1 : 0));
}

void LmsReadout::foldAffineMap(const Matrix& feature_scale, const Matrix& output_scale,
                               const Matrix& output_shift, const Matrix& added) {
    if (!initialized) throw std::runtime_error("LmsReadout must be fit before its weights are folded.");
    // Folded into a separate matrix first, so a rejected argument leaves W_out intact; later
    // partialFit calls continue from the folded weights.
    Matrix folded = affinelyFoldedWeights(W_out, include_bias, feature_scale, output_scale, output_shift, added);
    W_out.swap(folded);
}
