/*
 * Steps reservoir sets through series and passes their kept state rows on as one series' matrix,
 * as blocks with matching targets, as rows of a stacked matrix, or as tiles folded into
 * statistics. A SetStepper fills a tile with one step per column, and a callback transposes or
 * folds it. Apart from stepSeries, which is handed its poll, each run makes a RunControl that
 * carries the stop test, the abort flag and the first error.
 */
#include "core/state_stream.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include "core/huge_pages.hpp"
#include "core/model.hpp"
#include "core/ordered_merge.hpp"
#include "core/series_schedule.hpp"
#include "core/set_stepper.hpp"

namespace {

// Below about this many multiply-adds of the Gram product (a few milliseconds on one core),
// a second thread adding the state blocks costs more than it hides.
constexpr double kMinimumOverlapWork = 1e8;

// Running sum that excludes the series itself: 100 rows with skip 10, then 50 rows with skip 5,
// start at rows 0 and 90 of the stacked matrix.
std::vector<Eigen::Index> seriesOffsets(const std::vector<SeriesRows>& series) {
    std::vector<Eigen::Index> offsets;
    offsets.reserve(series.size());
    Eigen::Index row = 0;
    for (const auto& one : series) {
        offsets.push_back(row);
        row += one.inputs->rows() - one.skip;
    }
    return offsets;
}

}  // namespace

// Must use the same rows-minus-skip term as seriesOffsets, or the stacked matrix would not fit its
// offsets.
Eigen::Index keptRows(const std::vector<SeriesRows>& series) {
    Eigen::Index rows = 0;
    for (const auto& one : series) rows += one.inputs->rows() - one.skip;
    return rows;
}

// In a chain each reservoir is asked with the width of the one before it and the last width is the
// result; in parallel each is asked with input_width and the widths are summed. Output widths 100
// and 200 give 200 in a chain, 300 in parallel.
Eigen::Index stateWidth(const ReservoirList& reservoirs, bool serial, Eigen::Index input_width) {
    std::vector<std::int64_t> widths;
    Eigen::Index source = input_width;
    for (const auto& reservoir : reservoirs) {
        const Eigen::Index width = reservoir->getOutputDim(static_cast<int>(serial ? source : input_width));
        if (serial) {
            source = width;
        } else {
            widths.push_back(width);
        }
    }
    if (serial) return reservoirs.empty() ? input_width : source;
    return static_cast<Eigen::Index>(sumFeatureWidths(widths));
}

bool declaresSteppingThreads(const ReservoirList& reservoirs) {
    for (const auto& reservoir : reservoirs) {
        if (!dynamic_cast<const SteppingThreads*>(reservoir.get())) return false;
    }
    return true;
}

// A reservoir that does not implement SteppingThreads counts as false, so callers treat it as one
// that may start a team.
bool stepsOnCallingThread(const ReservoirList& reservoirs) {
    for (const auto& reservoir : reservoirs) {
        const auto* threads = dynamic_cast<const SteppingThreads*>(reservoir.get());
        if (!threads || !threads->stepsOnCallingThread()) return false;
    }
    return true;
}

Matrix stepSeries(ReservoirList& set, bool serial, const SeriesRows& series, bool team,
                  const std::function<void()>& poll) {
    const Eigen::Index width = stateWidth(set, serial, series.inputs->cols());
    Matrix states(series.inputs->rows() - series.skip, width);
    adviseHugePages(states);
    SetStepper stepper(set, serial, team, series.inputs->cols());
    stepper.run(series, width, poll, [&](Eigen::Index first, const Matrix& tile, Eigen::Index steps) {
        // A short last piece leaves older steps in the tile's later columns, so only the first
        // `steps` are taken.
        states.middleRows(first, steps) = tile.leftCols(steps).transpose();
    });
    return states;
}

// Blocks never mix series: with 1024-row blocks, 2500 kept rows arrive as 1024, 1024 and 452. Both
// buffers are refilled after each hand-on, so consume must be done with them when it returns.
// Needs at least one series and block_rows above zero.
void streamRowBlocks(ReservoirList& set, bool serial, const std::vector<SeriesRows>& series, Eigen::Index block_rows,
                     const std::function<void(const Matrix& states, const Matrix& targets)>& consume,
                     const StreamSettings& settings) {
    RunControl control(settings);
    const std::function<void()> poll = [&control] { control.poll(); };
    const Eigen::Index width = stateWidth(set, serial, series.front().inputs->cols());
    const Eigen::Index outputs = series.front().targets->cols();
    Matrix states(block_rows, width);
    Matrix targets(block_rows, outputs);
    Eigen::Index filled = 0;
    auto hand_on = [&] {
        if (filled == block_rows) {
            consume(states, targets);
        } else {
            consume(states.topRows(filled), targets.topRows(filled));  // a series' short last block
        }
        filled = 0;
    };
    for (const SeriesRows& one : series) {
        SetStepper stepper(set, serial, true, one.inputs->cols());
        stepper.run(one, width, poll, [&](Eigen::Index first, const Matrix& tile, Eigen::Index steps) {
            for (Eigen::Index done = 0; done < steps;) {
                // Limited by both tile and block: with 131-step tiles, the eighth finds 917 rows
                // filled, gives 107 to complete 1024, and its other 24 open the next block.
                const Eigen::Index count = std::min(steps - done, block_rows - filled);
                states.middleRows(filled, count) = tile.middleCols(done, count).transpose();
                targets.middleRows(filled, count) = one.targets->middleRows(one.skip + first + done, count);
                filled += count;
                done += count;
                if (filled == block_rows) hand_on();
            }
            control.count(steps);
        });
        if (filled > 0) hand_on();
    }
}

// A set_count of 0 still runs, on the calling thread as set 0. The schedule checks for an abort
// only between series, so work must call poll to stop within one.
std::size_t forEachSeries(std::size_t series_count, std::size_t set_count,
                          const std::function<void(std::size_t, std::size_t, const std::function<void()>&)>& work,
                          const StreamSettings& settings) {
    RunControl control(settings);
    const std::function<void()> poll = [&control] { control.poll(); };
    return runSeries(series_count, std::max<std::size_t>(set_count, 1), control,
                     [&](std::size_t series, std::size_t set) { work(series, set, poll); });
}

std::size_t collectSeriesStates(const std::vector<ReservoirList*>& sets, bool serial,
                                const std::vector<SeriesRows>& series, Matrix& states, const StreamSettings& settings) {
    RunControl control(settings);
    const std::function<void()> poll = [&control] { control.poll(); };
    const std::vector<Eigen::Index> offsets = seriesOffsets(series);
    const bool team = sets.size() == 1;
    // Each series writes its own row range of states, so the sets' threads need no lock.
    return runSeries(series.size(), sets.size(), control, [&](std::size_t index, std::size_t set) {
        const SeriesRows& one = series[index];
        SetStepper stepper(*sets[set], serial, team, one.inputs->cols());
        stepper.run(one, states.cols(), poll, [&](Eigen::Index first, const Matrix& tile, Eigen::Index steps) {
            states.middleRows(offsets[index] + first, steps) = tile.leftCols(steps).transpose();
            control.count(steps);
        });
    });
}

std::size_t streamStatistics(const std::vector<ReservoirList*>& sets, bool serial,
                             const std::vector<SeriesRows>& series, StreamingStatistics& total,
                             const StreamSettings& settings) {
    RunControl control(settings);
    const std::function<void()> poll = [&control] { control.poll(); };
    const Eigen::Index width = stateWidth(*sets.front(), serial, series.front().inputs->cols());
    const Eigen::Index outputs = series.front().targets->cols();
    SeriesFolder folder(total, series, width, outputs, sets.size(), settings, control);
    const bool team = sets.size() == 1;
    std::size_t last_set = 0;
    try {
        // Overlapped, a reservoir that would step on a team steps on this thread alone: the
        // second core adds the blocks, and a team of two beside that thread would leave them
        // three threads on two cores, meeting at a barrier every step.
        const OpenMpThreads alone(settings.overlap && sets.size() == 1 && !stepsOnCallingThread(*sets.front()));
        last_set = runSeries(series.size(), sets.size(), control, [&](std::size_t index, std::size_t set) {
            const SeriesRows& one = series[index];
            folder.begin(set, index);
            SetStepper stepper(*sets[set], serial, team, one.inputs->cols());
            stepper.run(one, width, poll, [&](Eigen::Index first, const Matrix& tile, Eigen::Index steps) {
                folder.write(set, tile, steps, *one.targets, one.skip + first);
                control.count(steps);
            });
        });
        folder.finish();
    } catch (...) {
        // Ignored as an error if an earlier one is kept, but it still raises the abort flag before
        // the helper is stopped.
        control.fail(std::current_exception());
        folder.stopHelper();
        control.rethrow();  // the first failure, not what it caused elsewhere
        throw;
    }
    // An error recorded in control without being thrown on this thread would otherwise be lost.
    control.rethrow();
    return last_set;
}

// Half of rows x width^2 estimates the product: at width 500, 800 rows reach exactly 1e8 and 799
// do not. The factors are doubles so that large sizes cannot overflow an integer. A chain of
// several reservoirs is refused, as are rows that fill no more than two blocks.
bool overlapPaysOff(const ReservoirList& reservoirs, bool serial, Eigen::Index rows, Eigen::Index width,
                    const StreamingStatistics& statistics) {
    return omp_get_max_threads() > 1 && declaresSteppingThreads(reservoirs) && (!serial || reservoirs.size() == 1) &&
           rows > 2 * statistics.maximumBlockRows() &&
           static_cast<double>(rows) * static_cast<double>(width) * static_cast<double>(width) / 2 >=
               kMinimumOverlapWork;
}
