#pragma once

#include "core/types.hpp"

// A trainable linear map from state rows (k x n) to output rows (k x m). With
// include_bias a readout appends a column of 1.0 after the last state column, so its
// W_out is (n + 1) x m with the bias row last.
class Readout {
public:
    virtual ~Readout() = default;

    // Batch training from scratch on k rows; afterwards trained for n columns, m outputs.
    virtual void fit(const Matrix& states, const Matrix& targets) = 0;
    // Incremental training; the first call fixes n and m, later calls must keep them.
    virtual void partialFit(const Matrix& states, const Matrix& targets) = 0;
    // Requires a trained readout and n equal to getInputDim(); returns k x m.
    virtual Matrix predict(const Matrix& states) const = 0;
    // State columns the trained readout expects (bias not counted); 0 while untrained.
    virtual int getInputDim() const = 0;
};
