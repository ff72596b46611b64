#pragma once

// Small deterministic components for testing the Model without the real reservoirs and
// readouts: their behaviour is trivial to recompute by hand in a test.

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/readout.hpp"
#include "core/reservoir.hpp"

// x <- tanh(0.5 x + (sum of the input row) * scale_j) with scale_j = 0.1 (j + 1); locks the
// input width on the first step. A `lazy` toy has no state (0 columns) until its first step.
class ToyReservoir : public Reservoir {
public:
    explicit ToyReservoir(int width, bool lazy = false) : width(width), lazy(lazy) {
        if (!lazy) state = Matrix::Zero(1, width);
    }

    const Matrix& advance(const Matrix& input) override {
        if (input.rows() != 1) throw std::invalid_argument("ToyReservoir expects a single row.");
        if (input_dim != 0 && input.cols() != input_dim) {
            throw std::invalid_argument("ToyReservoir width " + std::to_string(width) + " rejects input.");
        }
        if (reject_width > 0 && input.cols() == reject_width) {
            throw std::invalid_argument("ToyReservoir width " + std::to_string(width) + " rejects input.");
        }
        if (state.cols() == 0) state = Matrix::Zero(1, width);
        input_dim = static_cast<int>(input.cols());
        const double sum = input.sum();
        for (int j = 0; j < width; ++j) state(0, j) = std::tanh(0.5 * state(0, j) + sum * 0.1 * (j + 1));
        ++steps;
        return state;
    }
    void resetState() override {
        if (state.cols() != 0) state.setZero();
        ++resets;
    }
    const Matrix& getState() const override { return state; }
    int getOutputDim(int) const override { return width; }
    int getInputDim() const override { return input_dim; }

    int width;
    bool lazy;
    int input_dim = 0;
    int reject_width = 0;  // an input of this width is refused
    long steps = 0;
    long resets = 0;
    Matrix state;
};

// predict = states * 0.5 summed into `outputs` columns; fit / partialFit record what they saw.
class RecordingReadout : public Readout {
public:
    explicit RecordingReadout(int outputs = 1) : outputs(outputs) {}

    void fit(const Matrix& states, const Matrix& targets) override {
        fitted_states = states;
        fitted_targets = targets;
        input_dim = static_cast<int>(states.cols());
        ++fits;
    }
    void partialFit(const Matrix& states, const Matrix& targets) override {
        if (reject_partial) throw std::logic_error("partialFit is not implemented for RecordingReadout");
        fit(states, targets);
    }
    Matrix predict(const Matrix& states) const override {
        Matrix result(states.rows(), outputs);
        for (Eigen::Index t = 0; t < states.rows(); ++t) {
            for (int j = 0; j < outputs; ++j) result(t, j) = 0.5 * states.row(t).sum() + 0.01 * j;
        }
        return result;
    }
    int getInputDim() const override { return input_dim; }

    int outputs;
    bool reject_partial = false;
    int input_dim = 0;
    int fits = 0;
    Matrix fitted_states;
    Matrix fitted_targets;
};
