#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/capabilities.hpp"
#include "core/readout.hpp"
#include "core/state_stream.hpp"

// A readout's batch fit on the kept state rows of several series, stacked in series order,
// without holding the rows where the readout allows it:
//  - a readout that trains from streamed statistics (StreamingTraining) gets them summed in
//    blocks: memory O(block x width + width^2), the bits of one fit;
//  - one whose fit is a pass over the rows (SequentialTraining) gets them in blocks as they
//    are made, on the calling thread's set: memory O(block x width);
//  - any other gets the stacked state matrix.
// `may_overlap`: with one set, the statistics may be added on a second thread beside the
// stepping. Returns the index of the set that stepped the last series. When `made_from` is
// given, it receives what the fit was made from (the statistics, or the stacked states and
// targets; nothing for a sequential fit), for checks of the solve.
struct FitSource {
    std::unique_ptr<StreamingStatistics> statistics;
    Matrix states;
    Matrix targets;
};
std::size_t fitReadoutOnSeries(const std::vector<ReservoirList*>& sets, bool serial,
                               const std::vector<SeriesRows>& series, Readout& readout, bool may_overlap,
                               const StreamSettings& settings, FitSource* made_from = nullptr);
