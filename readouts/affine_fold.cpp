/*
 * Absorbs a scaling of a linear readout's features, and a scale and shift of its outputs, into its
 * weight matrix. The checks all run before the new matrix is filled, and the input weights are
 * only read, so a throw costs the caller nothing.
 */
#include "readouts/affine_fold.hpp"

#include <stdexcept>

Matrix affinelyFoldedWeights(const Matrix& W_out, bool include_bias, const Matrix& feature_scale,
                             const Matrix& output_scale, const Matrix& output_shift, const Matrix& added) {
    const Eigen::Index n = W_out.rows() - (include_bias ? 1 : 0);
    const Eigen::Index m = W_out.cols();
    if (feature_scale.rows() != 1 || feature_scale.cols() != n) {
        throw std::invalid_argument("feature_scale must be one row of one value per state column.");
    }
    if (output_scale.rows() != 1 || output_scale.cols() != m || output_shift.rows() != 1 ||
        output_shift.cols() != m) {
        throw std::invalid_argument("output_scale and output_shift must be rows of one value per output.");
    }
    if (added.size() > 0 && (added.rows() != n || added.cols() != m)) {
        throw std::invalid_argument("added must be empty or state columns x outputs.");
    }
    if (!feature_scale.allFinite() || !output_scale.allFinite() || !output_shift.allFinite() ||
        !added.allFinite()) {
        throw std::invalid_argument("the folded maps must hold finite values only.");
    }
    // Without a bias row a constant offset has nowhere to go, so only a shift of exact zeros
    // passes.
    if (!include_bias && (output_shift.array() != 0.0).any()) {
        throw std::invalid_argument("the readout has no bias row to carry a non-zero output shift.");
    }

    Matrix folded(W_out.rows(), m);
    for (Eigen::Index j = 0; j < m; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
            // For example, weight 3 with feature scale 2, output scale 0.5 and an added 1 becomes
            // 2 * 3 * 0.5 + 1 = 4.
            double weight = feature_scale(0, i) * W_out(i, j) * output_scale(0, j);
            if (added.size() > 0) weight += added(i, j);
            folded(i, j) = weight;
        }
        // The bias multiplies a constant one, not a state column, so no feature scale applies to
        // it.
        if (include_bias) folded(n, j) = W_out(n, j) * output_scale(0, j) + output_shift(0, j);
    }
    return folded;
}
