#pragma once

#include <memory>
#include <vector>

#include "core/model.hpp"
#include "core/readout.hpp"
#include "core/types.hpp"

// The checks the many-series helpers make before any work, worded as Model's own.

// Throws std::runtime_error unless the model has a reservoir.
void requireReservoirs(const Model& model);

// The model's readout; throws std::runtime_error unless it has a reservoir and a readout.
std::shared_ptr<Readout> requireConfigured(const Model& model);

// At least one series, a non-negative washout, every series a non-empty matrix of the first
// one's width (std::invalid_argument, washout: std::out_of_range). Lengths are the caller's.
void checkSeriesShapes(const std::vector<Matrix>& inputs, int washout);
