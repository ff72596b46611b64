/*
 * Runs a model's reservoirs over a list of separate series to train the readout, pool states,
 * predict, or just advance the reservoirs. The first three validate their arguments, describe each
 * series as a SeriesRows and hand the stepping to the core, with one set of reservoirs per worker.
 * Pooling and prediction write each result into a slot reserved for its series, so the order in
 * which workers finish does not show. They also leave the index of the set that ran last in the
 * ReservoirSets, whereas fitSeries adopts that state itself.
 */
#include "python/src/ext/series_states.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "core/capabilities.hpp"
#include "core/readout_training.hpp"
#include "python/src/ext/reservoir_sets.hpp"
#include "python/src/ext/series_checks.hpp"


Eigen::Index seriesRows(const std::vector<Matrix>& inputs, int washout) {
    Eigen::Index rows = 0;
    // A series shorter than the washout counts as 0, not negative: 5 rows with a washout of 10 add
    // nothing. This matters because the lengths may not have been checked yet.
    for (const Matrix& series : inputs) rows += std::max<Eigen::Index>(series.rows() - washout, 0);
    return rows;
}

std::optional<SolveReport> fitSeries(Model& model, const std::vector<Matrix>& inputs,
                                     const std::vector<Matrix>& targets, int washout, int threads,
                                     const StreamSettings& hooks) {
    const auto readout = requireConfigured(model);
    checkSeries(inputs, washout);
    checkTargets(inputs, targets);
    checkThreads(threads);
    std::vector<SeriesRows> series;
    // The entries point into inputs and targets without copying them, so both lists must stay
    // alive and unmoved until the fit returns.
    for (std::size_t i = 0; i < inputs.size(); ++i) series.push_back({&inputs[i], &targets[i], washout, true});

    ReservoirSets sets(model, threads, inputs.size());
    StreamSettings settings = hooks;
    settings.add_threads = threads;
    // A readout that takes the rows as they come trains on a copy, which replaces the model's
    // once every series has run: a stopped or failed run leaves the model as it was. (The
    // others are touched only once every series has run.)
    const auto* sequential = dynamic_cast<const SequentialTraining*>(readout.get());
    const auto* copying = dynamic_cast<const ReadoutCopying*>(readout.get());
    const bool on_copy = sequential && sequential->fitsSequentially() && copying;
    const std::shared_ptr<Readout> trained = on_copy ? copying->copyReadout() : readout;
    FitSource made_from;
    const std::size_t last = fitReadoutOnSeries(sets.pointers, model.getConnectionType() == "serial", series,
                                                *trained, threads == 0, settings, &made_from);
    // Both changes to the model come after the fit has returned; an exception from it skips them.
    sets.adoptStateOf(last);
    if (trained != readout) model.setReadout(trained);

    const auto* checking = dynamic_cast<const SolveChecking*>(readout.get());
    if (!checking) return std::nullopt;
    // made_from tells which path the fit took: it holds either the merged statistics or the
    // stacked states and targets, and the residual is computed from whichever is there.
    if (made_from.statistics) return checking->reportFromStatistics(*made_from.statistics);
    return checking->reportFromStates(made_from.states, made_from.targets);
}

Matrix pooledStates(Model& model, const std::vector<Matrix>& inputs, int washout, Pooling pooling,
                    ReservoirSets& sets, const StreamSettings& hooks) {
    requireReservoirs(model);
    checkSeries(inputs, washout);
    const bool serial = model.getConnectionType() == "serial";
    Matrix pooled(static_cast<Eigen::Index>(inputs.size()), stateWidth(sets.originals, serial, inputs.front().cols()));
    const bool team = sets.pointers.size() == 1;
    // Each call writes only row i of pooled and steps only the reservoirs of its own set, so calls
    // on different sets share no mutable data here.
    auto work = [&](std::size_t i, std::size_t set, const std::function<void()>& poll) {
        const Matrix& series = inputs[i];
        const auto slot = static_cast<Eigen::Index>(i);
        if (pooling == Pooling::LAST) {
            // Passing rows - 1 as the washout still steps the whole series but keeps one state
            // row: for 50 rows, 49 are dropped and row 0 of the result is the state after the
            // 50th.
            const Matrix last = stepSeries(*sets.pointers[set], serial, {&series, nullptr, series.rows() - 1, true},
                                           team, poll);
            pooled.row(slot) = last.row(0);
        } else {
            // The mean over the rows after the washout within all the series' states, as
            // Model::collectStates returns them (the same sums).
            const Matrix states = stepSeries(*sets.pointers[set], serial, {&series, nullptr, 0, true}, team, poll);
            // With 100 rows and a washout of 20 this averages the last 80. checkSeries guarantees
            // at least one row remains, so the mean is never taken over nothing.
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
    // Sized before the run so that each worker assigns its own element and the vector never
    // reallocates under another one.
    std::vector<Matrix> outputs(inputs.size());
    auto work = [&](std::size_t i, std::size_t set, const std::function<void()>& poll) {
        const Matrix states = stepSeries(*sets.pointers[set], serial, {&inputs[i], nullptr, 0, true}, team, poll);
        // All sets share the one readout, so with several threads predict must not modify it.
        outputs[i] = readout->predict(states);
    };
    sets.last_set = static_cast<std::ptrdiff_t>(forEachSeries(inputs.size(), sets.pointers.size(), work, hooks));
    return outputs;
}

void advanceStates(Model& model, const Matrix& inputs) {
    requireReservoirs(model);
    // Zero rows are a no-op whatever the column count, which is why this comes before the column
    // check.
    if (inputs.rows() == 0) return;
    if (inputs.cols() == 0) throw std::invalid_argument("inputs must have at least one column.");
    if (!inputs.allFinite()) throw std::invalid_argument("series 0 holds a value that is not finite.");
    // Called for its side effect: the reservoirs keep the state reached after the last row, and
    // the returned matrix is dropped.
    model.collectStates(inputs);
}
