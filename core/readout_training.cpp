#include "core/readout_training.hpp"

#include <memory>
#include <utility>

#include "core/capabilities.hpp"
#include "core/huge_pages.hpp"

namespace {

// Rows handed to a sequentially trained readout at a time: a few MiB of states at the
// usual widths, far more rows than a step's overhead needs.
constexpr Eigen::Index kSequentialBlockRows = 1024;

}  // namespace

std::size_t fitReadoutOnSeries(const std::vector<ReservoirList*>& sets, bool serial,
                               const std::vector<SeriesRows>& series, Readout& readout, bool may_overlap,
                               const StreamSettings& settings, FitSource* made_from) {
    const Eigen::Index kept = keptRows(series);
    const Eigen::Index width = stateWidth(*sets.front(), serial, series.front().inputs->cols());
    const Eigen::Index outputs = series.front().targets->cols();

    auto* streaming = dynamic_cast<StreamingTraining*>(&readout);
    std::unique_ptr<StreamingStatistics> statistics =
        streaming ? streaming->statisticsFor(kept, width, outputs) : nullptr;
    if (statistics) {
        StreamSettings streamed = settings;
        // The blocks are added on a second core while the next ones are stepped, where the
        // reservoirs step on the calling thread alone and the product is worth a thread.
        streamed.overlap = may_overlap && sets.size() == 1 &&
                           overlapPaysOff(*sets.front(), serial, kept, width, *statistics);
        const std::size_t last = streamStatistics(sets, serial, series, *statistics, streamed);
        if (settings.rows_finished) settings.rows_finished();
        streaming->fitStatistics(*statistics);
        if (made_from) made_from->statistics = std::move(statistics);
        return last;
    }

    auto* sequential = dynamic_cast<SequentialTraining*>(&readout);
    if (sequential && sequential->fitsSequentially()) {
        bool first = true;
        streamRowBlocks(*sets.front(), serial, series, kSequentialBlockRows,
                        [&](const Matrix& states, const Matrix& targets) {
                            if (first) {
                                readout.fit(states, targets);
                                first = false;
                            } else {
                                sequential->continueFit(states, targets);
                            }
                        },
                        settings);
        if (settings.rows_finished) settings.rows_finished();
        return 0;
    }

    Matrix states(kept, width);
    adviseHugePages(states);
    Matrix targets(kept, outputs);
    Eigen::Index row = 0;
    for (const SeriesRows& one : series) {
        const Eigen::Index rows = one.inputs->rows() - one.skip;
        targets.middleRows(row, rows) = one.targets->bottomRows(rows);
        row += rows;
    }
    const std::size_t last = collectSeriesStates(sets, serial, series, states, settings);
    if (settings.rows_finished) settings.rows_finished();
    readout.fit(states, targets);
    if (made_from) {
        made_from->states = std::move(states);
        made_from->targets = std::move(targets);
    }
    return last;
}
