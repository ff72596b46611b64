#pragma once

#include <memory>
#include <vector>

#include "core/model.hpp"
#include "core/readout.hpp"
#include "core/types.hpp"

// The checks every many-series entry point makes before any work, in one place so that the
// same mistake gets the same exception and message wherever it is made. Argument errors are
// std::invalid_argument; the configuration errors are Model's own (std::runtime_error).

// Throws std::runtime_error unless the model has a reservoir.
void requireReservoirs(const Model& model);

// The model's readout; throws std::runtime_error unless it has a reservoir and a readout.
std::shared_ptr<Readout> requireConfigured(const Model& model);

// At least one series; a non-negative washout; every series a non-empty matrix of the first
// one's width, with at least washout + min_kept rows, holding finite values only.
void checkSeries(const std::vector<Matrix>& inputs, int washout, int min_kept = 1);

// One target matrix per series, with its rows, all of one non-zero width, finite.
void checkTargets(const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets);

// n_threads: 0 (the calling thread) or a positive count.
void checkThreads(int threads);

// Statistics or a readout of `features` state columns fit the model's reservoirs, where
// their width is known (a reservoir that has locked its input width, or one whose width does
// not depend on it).
void checkStateWidth(const Model& model, Eigen::Index features);
