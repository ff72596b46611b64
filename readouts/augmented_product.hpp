#pragma once

#include "core/types.hpp"

// result = [states 1] * weights for the online readouts, whose weights carry the bias as a
// last row when include_bias: the ones column is written into `augmented`, kept by the
// caller, so that a prediction per step allocates nothing once the shapes have settled.
inline void augmentedProduct(const Matrix& states, const Matrix& weights, bool include_bias, Matrix& augmented,
                             Matrix& result) {
    const Eigen::Index f = weights.rows() - (include_bias ? 1 : 0);
    if (augmented.rows() != states.rows() || augmented.cols() != weights.rows()) {
        augmented.resize(states.rows(), weights.rows());
    }
    augmented.leftCols(f) = states;
    if (include_bias) augmented.col(f).setOnes();
    result.noalias() = augmented * weights;
}
