#include "python/src/ext/series_states.hpp"

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace {

const char* const kNotConfigured =
    "Model is not fully configured. Add at least one reservoir and a readout.";

void requireReservoirs(const Model& model) {
    if (model.getNumReservoirs() == 0) throw std::runtime_error(kNotConfigured);
}

std::shared_ptr<Readout> requireReadout(const Model& model) {
    try {
        return model.getReadout();
    } catch (const std::runtime_error&) {
        throw std::runtime_error(kNotConfigured);
    }
}

// The checks Model::fit makes on one series, made for all of them before anything runs,
// so that a rejected call leaves the model as it was.
void checkSeries(const std::vector<Matrix>& inputs, int washout) {
    if (inputs.empty()) throw std::invalid_argument("at least one series is required.");
    if (washout < 0) throw std::out_of_range("washout must be non-negative.");
    const Eigen::Index width = inputs.front().cols();
    for (const Matrix& series : inputs) {
        if (series.rows() == 0 || series.cols() == 0) {
            throw std::invalid_argument("every series must be a non-empty 2D matrix.");
        }
        if (series.cols() != width) {
            throw std::invalid_argument("all series must have the same number of columns.");
        }
        if (series.rows() <= washout) {
            throw std::out_of_range("every series must have more rows than the washout.");
        }
    }
}

}  // namespace

void fitSeries(Model& model, const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets,
               int washout) {
    requireReservoirs(model);
    const auto readout = requireReadout(model);
    checkSeries(inputs, washout);
    if (targets.size() != inputs.size()) {
        throw std::invalid_argument("targets must hold one matrix per input series.");
    }
    const Eigen::Index outputs = targets.front().cols();
    Eigen::Index kept_rows = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (targets[i].rows() != inputs[i].rows()) {
            throw std::invalid_argument("targets must have the same number of rows as inputs.");
        }
        if (targets[i].cols() == 0 || targets[i].cols() != outputs) {
            throw std::invalid_argument("all targets must have the same, non-zero number of columns.");
        }
        kept_rows += inputs[i].rows() - washout;
    }

    // One series' full state block at a time (k_i x W, freed after its rows are copied):
    // the stacked matrices are the only allocation that grows with the number of series.
    Matrix kept_states;
    Matrix kept_targets(kept_rows, outputs);
    Eigen::Index row = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Eigen::Index rows = inputs[i].rows() - washout;
        model.resetReservoirs();
        const Matrix states = model.collectStates(inputs[i]);
        if (i == 0) kept_states.resize(kept_rows, states.cols());
        kept_states.middleRows(row, rows) = states.bottomRows(rows);
        kept_targets.middleRows(row, rows) = targets[i].bottomRows(rows);
        row += rows;
    }
    readout->fit(kept_states, kept_targets);
}

Matrix pooledStates(Model& model, const std::vector<Matrix>& inputs, int washout, Pooling pooling) {
    requireReservoirs(model);
    checkSeries(inputs, washout);
    Matrix pooled;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        model.resetReservoirs();
        const Matrix states = model.collectStates(inputs[i]);
        if (i == 0) pooled.resize(static_cast<Eigen::Index>(inputs.size()), states.cols());
        const auto slot = static_cast<Eigen::Index>(i);
        if (pooling == Pooling::LAST) {
            pooled.row(slot) = states.bottomRows(1);
        } else {
            pooled.row(slot) = states.bottomRows(states.rows() - washout).colwise().mean();
        }
    }
    return pooled;
}

void advanceStates(Model& model, const Matrix& inputs) {
    requireReservoirs(model);
    if (inputs.rows() == 0) return;
    if (inputs.cols() == 0) throw std::invalid_argument("inputs must have at least one column.");
    model.collectStates(inputs);
}
