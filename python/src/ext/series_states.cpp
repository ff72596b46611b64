#include "python/src/ext/series_states.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "core/capabilities.hpp"
#include "python/src/ext/reservoir_sets.hpp"
#include "python/src/ext/series_checks.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/ridge_statistics.hpp"

namespace {

// The checks Model::fit makes on one series, made for all of them before anything runs,
// so that a rejected call leaves the model as it was.
void checkSeries(const std::vector<Matrix>& inputs, int washout) {
    checkSeriesShapes(inputs, washout);
    for (const Matrix& series : inputs) {
        if (series.rows() <= washout) {
            throw std::out_of_range("every series must have more rows than the washout.");
        }
    }
}

void checkThreads(int threads) {
    if (threads < 0) throw std::invalid_argument("n_threads must be None or a positive number.");
}

}  // namespace

Eigen::Index seriesRows(const std::vector<Matrix>& inputs, int washout) {
    Eigen::Index rows = 0;
    for (const Matrix& series : inputs) rows += std::max<Eigen::Index>(series.rows() - washout, 0);
    return rows;
}

std::optional<SolveReport> fitSeries(Model& model, const std::vector<Matrix>& inputs,
                                     const std::vector<Matrix>& targets, int washout, int threads,
                                     const StreamSettings& hooks) {
    const auto readout = requireConfigured(model);
    checkSeries(inputs, washout);
    checkThreads(threads);
    if (targets.size() != inputs.size()) {
        throw std::invalid_argument("targets must hold one matrix per input series.");
    }
    const Eigen::Index outputs = targets.front().cols();
    std::vector<SeriesRows> series;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (targets[i].rows() != inputs[i].rows()) {
            throw std::invalid_argument("targets must have the same number of rows as inputs.");
        }
        if (targets[i].cols() == 0 || targets[i].cols() != outputs) {
            throw std::invalid_argument("all targets must have the same, non-zero number of columns.");
        }
        series.push_back({&inputs[i], &targets[i], washout, true});
    }

    ReservoirSets sets(model, threads, inputs.size());
    const bool serial = model.getConnectionType() == "serial";
    const Eigen::Index kept = keptRows(series);
    const Eigen::Index width = stateWidth(sets.originals, serial, inputs.front().cols());
    StreamSettings settings = hooks;
    settings.add_threads = threads;

    // The readout is touched only once every series has run: a stopped or failed run leaves
    // it as it was.
    auto* streaming = dynamic_cast<StreamingTraining*>(readout.get());
    std::unique_ptr<StreamingStatistics> statistics =
        streaming ? streaming->statisticsFor(kept, width, outputs) : nullptr;
    if (statistics) {
        settings.overlap = threads == 0 && overlapPaysOff(sets.originals, serial, kept, width, *statistics);
        sets.adoptStateOf(streamStatistics(sets.pointers, serial, series, *statistics, settings));
        streaming->fitStatistics(*statistics);
        const auto* ridge = dynamic_cast<const RidgeReadout*>(readout.get());
        const auto* sums = dynamic_cast<const RidgeStatistics*>(statistics.get());
        if (ridge && sums) return solveReportFromStatistics(*ridge, *sums);
        return std::nullopt;
    }
    Matrix states(kept, width);
    Matrix kept_targets(kept, outputs);
    Eigen::Index row = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Eigen::Index rows = inputs[i].rows() - washout;
        kept_targets.middleRows(row, rows) = targets[i].bottomRows(rows);
        row += rows;
    }
    sets.adoptStateOf(collectSeriesStates(sets.pointers, serial, series, states, settings));
    readout->fit(states, kept_targets);
    if (const auto* ridge = dynamic_cast<const RidgeReadout*>(readout.get())) {
        return solveReportFromStates(*ridge, states, kept_targets);
    }
    return std::nullopt;
}

Matrix pooledStates(Model& model, const std::vector<Matrix>& inputs, int washout, Pooling pooling,
                    ReservoirSets& sets, const StreamSettings& hooks) {
    requireReservoirs(model);
    checkSeries(inputs, washout);
    const bool serial = model.getConnectionType() == "serial";
    Matrix pooled(static_cast<Eigen::Index>(inputs.size()), stateWidth(sets.originals, serial, inputs.front().cols()));
    const bool team = sets.pointers.size() == 1;
    auto work = [&](std::size_t i, std::size_t set, const std::function<void()>& poll) {
        const Matrix& series = inputs[i];
        const auto slot = static_cast<Eigen::Index>(i);
        if (pooling == Pooling::LAST) {
            const Matrix last = stepSeries(*sets.pointers[set], serial, {&series, nullptr, series.rows() - 1, true},
                                           team, poll);
            pooled.row(slot) = last.row(0);
        } else {
            // The mean over the rows after the washout within all the series' states, as
            // Model::collectStates returns them (the same sums).
            const Matrix states = stepSeries(*sets.pointers[set], serial, {&series, nullptr, 0, true}, team, poll);
            pooled.row(slot) = states.bottomRows(states.rows() - washout).colwise().mean();
        }
    };
    sets.last_set = static_cast<std::ptrdiff_t>(forEachSeries(inputs.size(), sets.pointers.size(), work, hooks));
    return pooled;
}

std::vector<Matrix> predictSeries(Model& model, const std::vector<Matrix>& inputs, ReservoirSets& sets,
                                  const StreamSettings& hooks) {
    const auto readout = requireConfigured(model);
    checkSeries(inputs, 0);
    const bool serial = model.getConnectionType() == "serial";
    const bool team = sets.pointers.size() == 1;
    std::vector<Matrix> outputs(inputs.size());
    auto work = [&](std::size_t i, std::size_t set, const std::function<void()>& poll) {
        const Matrix states = stepSeries(*sets.pointers[set], serial, {&inputs[i], nullptr, 0, true}, team, poll);
        outputs[i] = readout->predict(states);
    };
    sets.last_set = static_cast<std::ptrdiff_t>(forEachSeries(inputs.size(), sets.pointers.size(), work, hooks));
    return outputs;
}

void advanceStates(Model& model, const Matrix& inputs) {
    requireReservoirs(model);
    if (inputs.rows() == 0) return;
    if (inputs.cols() == 0) throw std::invalid_argument("inputs must have at least one column.");
    model.collectStates(inputs);
}
