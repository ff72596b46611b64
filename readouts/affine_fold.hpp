#pragma once

#include "core/types.hpp"

// The weights of a readout after ReadoutFolding::foldAffineMap (core/weight_folding.hpp):
// W_out is (n + include_bias) x m, bias row last. Row i < n becomes
// feature_scale(i) * W_out(i, :) .* output_scale + added(i, :), the bias row
// W_out(n, :) .* output_scale + output_shift. Checks every argument first (the messages of
// foldAffineMap); W_out must have entries.
Matrix affinelyFoldedWeights(const Matrix& W_out, bool include_bias, const Matrix& feature_scale,
                             const Matrix& output_scale, const Matrix& output_shift, const Matrix& added);
