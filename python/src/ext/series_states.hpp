#pragma once

#include <vector>

#include "core/model.hpp"
#include "core/types.hpp"

// Operations of a Model over several independent series (recordings), each a k_i x d
// matrix of rows in time order. Every series starts from reset reservoirs and consumes
// its own first `washout` rows without using their states.

// Trains the readout once on the states and targets of rows washout ... k_i - 1 of every
// series, stacked in series order. For a single series this is exactly Model::fit.
// Leaves the reservoirs in the state reached after the last row of the last series.
void fitSeries(Model& model, const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets,
               int washout);

enum class Pooling { LAST, MEAN };

// One row per series: its last state row (LAST) or the mean of its state rows
// washout ... k_i - 1 (MEAN). The readout is neither needed nor used.
Matrix pooledStates(Model& model, const std::vector<Matrix>& inputs, int washout, Pooling pooling);

// Runs the rows through the reservoirs from where they are and discards the states:
// warms up a stream before online training.
void advanceStates(Model& model, const Matrix& inputs);
