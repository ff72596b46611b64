#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/model.hpp"
#include "core/state_stream.hpp"
#include "core/types.hpp"
#include "python/src/ext/reservoir_sets.hpp"
#include "core/capabilities.hpp"

// Operations of a Model over several independent series (recordings), each a k_i x d
// matrix of rows in time order. Every series starts from reset reservoirs and consumes
// its own first `washout` rows without using their states. All arguments are checked
// before anything runs, so that a rejected call leaves the model as it was.
//
// Threads. `threads` = 0 steps the series one after another on the calling thread as
// Model::fit does (with its second thread adding the state blocks where that pays off);
// threads >= 1 steps them on exactly that many threads, each with its own copies of the
// reservoirs (ReservoirCopying; a model whose reservoirs cannot be copied, or that lists
// one twice, runs on the calling thread). The results have the same bits for every
// thread count. Afterwards the model's reservoirs stand where the last series left them
// (the operations that take ReservoirSets record the set that ran it in `sets.last_set`, and
// the caller adopts its state with ReservoirSets::adoptLastState).
// `hooks.stop` is polled on the calling thread between blocks of rows (StreamStopped then
// comes out, before the readout is touched).

// Trains the readout once on the states and targets of rows washout ... k_i - 1 of every
// series; a ridge readout whose solver forms the Gram matrix from statistics streamed in
// blocks (each series' own, merged in series order; memory independent of the row count),
// any other on the states stacked in series order. For a single series and threads = 0 this is exactly Model::fit.
// Returns the SolveReport of a ridge readout (nothing for other readouts).
std::optional<SolveReport> fitSeries(Model& model, const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets, int washout,
               int threads = 0, const StreamSettings& hooks = StreamSettings());

// Row counts of the series after the washout, summed (for progress reports); checks nothing.
Eigen::Index seriesRows(const std::vector<Matrix>& inputs, int washout);

enum class Pooling { LAST, MEAN };

// One row per series: its last state row (LAST) or the mean of its state rows
// washout ... k_i - 1 (MEAN). The readout is neither needed nor used.
Matrix pooledStates(Model& model, const std::vector<Matrix>& inputs, int washout, Pooling pooling,
                    ReservoirSets& sets, const StreamSettings& hooks = StreamSettings());

// Model::predict of every series (each from reset reservoirs), one result per series.
std::vector<Matrix> predictSeries(Model& model, const std::vector<Matrix>& inputs, ReservoirSets& sets,
                                  const StreamSettings& hooks = StreamSettings());

// Runs the rows through the reservoirs from where they are and discards the states:
// warms up a stream before online training.
void advanceStates(Model& model, const Matrix& inputs);
