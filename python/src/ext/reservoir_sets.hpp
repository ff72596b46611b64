#pragma once

#include <cstddef>
#include <vector>

#include "core/model.hpp"
#include "core/state_stream.hpp"

// The reservoir sets of a many-series run: the model's own reservoirs, or one set of copies
// per thread (weights copied, each with its own state) when there is more than one thread
// and series, every reservoir can be copied and none appears twice.
class ReservoirSets {
public:
    ReservoirSets(const Model& model, int threads, std::size_t series_count);

    // The model's reservoirs take the state of the set that ran the last series.
    void adoptStateOf(std::size_t set);

    ReservoirList originals;
    std::vector<ReservoirList> copies;
    std::vector<ReservoirList*> pointers;
};
