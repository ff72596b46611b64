#pragma once

#include <cstddef>
#include <vector>

#include "core/model.hpp"
#include "core/state_stream.hpp"

// The reservoir sets of a many-series run: one set of copies per thread (weights copied,
// each with its own state), or the model's own reservoirs.
//
// SHARED_WHEN_ALONE steps the model's own reservoirs when there is one thread or series (a
// fit of a model that nobody else holds). PRIVATE_COPIES steps copies even then, so that the
// model's reservoirs are read only while the sets are made and written only by
// adoptLastState: a call that makes the sets and adopts with the interpreter lock held, and
// runs the series without it, never touches a reservoir that another Python thread is using.
// Either way, a model whose reservoirs cannot be copied (or that lists one twice) is stepped
// itself, on the calling thread.
class ReservoirSets {
public:
    enum class Use { SHARED_WHEN_ALONE, PRIVATE_COPIES };

    ReservoirSets(const Model& model, int threads, std::size_t series_count, Use use = Use::SHARED_WHEN_ALONE);

    // The model's reservoirs take the state of the set that ran the last series.
    void adoptStateOf(std::size_t set);
    // The same for the set recorded in `last_set` by the run (nothing before a run).
    void adoptLastState();

    ReservoirList originals;
    std::vector<ReservoirList> copies;
    std::vector<ReservoirList*> pointers;
    // The set that stepped the last series, once a run has finished.
    std::ptrdiff_t last_set = -1;
};
