#pragma once

#include <stdexcept>
#include <vector>

#include "core/types.hpp"

// Optional interfaces through which a trained model takes transforms of its data into its
// own weights (an estimator's standardisation, the increment form), so that a plain model
// file reproduces what the estimator computes around the model. Reached by dynamic_cast to
// the interface, never to a kind. Every fold checks everything first and throws, the
// component unchanged, when it cannot be done exactly.

// A reservoir that can take a per-column standardisation of its input.
class InputStandardizationFolding {
public:
    // Afterwards the reservoir fed the row x gives the features it gave fed the row
    // (x - offset) / scale (offset and scale: 1 x input width, scale finite and non-zero),
    // feature k multiplied by factor k of the result (1 x output width; all ones where the
    // weights took the whole transform). The current state carries over: a continuation fed
    // raw rows goes on as the old reservoir fed standardised rows would. Requires the input
    // width to be locked. Throws std::invalid_argument, unchanged, where no such factors
    // exist.
    virtual Matrix foldInputStandardization(const Matrix& offset, const Matrix& scale) = 0;
    // The state columns that hold the current input row, one per input column in order, or
    // an empty list when the state does not hold it. Requires the input width to be locked.
    virtual std::vector<Eigen::Index> currentInputColumns() const = 0;

protected:
    ~InputStandardizationFolding() = default;
};

// The argument checks of foldInputStandardization, for a reservoir locked to `input_width`.
inline void checkInputStandardization(const Matrix& offset, const Matrix& scale, Eigen::Index input_width) {
    if (offset.rows() != 1 || scale.rows() != 1 || offset.cols() != input_width || scale.cols() != input_width) {
        throw std::invalid_argument("offset and scale must be rows of one value per input column.");
    }
    if (!offset.allFinite() || !scale.allFinite() || (scale.array() == 0.0).any()) {
        throw std::invalid_argument("offset must be finite and scale finite and non-zero.");
    }
}

// A trained linear readout whose map can be rewritten in place.
class ReadoutFolding {
public:
    // For n state columns and m outputs: afterwards the readout maps the state row s to
    //   predict_before(s .* feature_scale) .* output_scale + output_shift + s * added
    // (feature_scale 1 x n, output_scale and output_shift 1 x m, added n x m or empty for
    // none). Online training continues as it would have on the transformed rows where the
    // kind allows it (RLS: its P is rescaled with the features). Throws
    // std::invalid_argument, unchanged, for wrong shapes, non-finite values, or a non-zero
    // output_shift without a bias row to carry it; std::runtime_error when untrained.
    virtual void foldAffineMap(const Matrix& feature_scale, const Matrix& output_scale,
                               const Matrix& output_shift, const Matrix& added) = 0;

protected:
    ~ReadoutFolding() = default;
};
