#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/capabilities.hpp"
#include "core/reservoir.hpp"
#include "core/types.hpp"

// Runs of series through reservoirs whose state rows are handed on as they come, never all
// held at once (Model::fit, and ilvar._ext over many series on several threads).

using ReservoirList = std::vector<std::shared_ptr<Reservoir>>;

// One series of a run: its inputs (k x d), its targets (k x m; may be null where a run
// keeps no targets), and how many leading rows only advance the reservoirs (skip < k).
struct SeriesRows {
    const Matrix* inputs;
    const Matrix* targets;
    Eigen::Index skip;
    // Whether the reservoirs are reset before the series (collectStates continues them).
    bool reset = true;
};

// Thrown out of a run that its stop test stopped.
class StreamStopped : public std::runtime_error {
public:
    StreamStopped() : std::runtime_error("the run was stopped.") {}
};

struct StreamSettings {
    // With one reservoir set: a second thread adds the state blocks to the statistics while
    // the calling thread steps the next ones.
    bool overlap = false;
    // Threads of an add made by a stepping thread; 0 leaves the choice to the statistics.
    int add_threads = 0;
    // Polled on the calling thread between tiles of rows and while it waits; true stops the
    // run (StreamStopped). Empty: never stops.
    std::function<bool()> stop;
    // When set: increased by the rows whose states are written, as they are (for progress
    // reports read on another thread).
    std::atomic<std::int64_t>* rows_done = nullptr;
    // A fit calls this on the calling thread once every row has run, before the readout takes
    // what they gave: an exception it throws stops the fit with the readout as it was.
    std::function<void()> rows_finished;
};

// Rows kept from the series (each k - skip), summed.
Eigen::Index keptRows(const std::vector<SeriesRows>& series);

// Width of the state rows of `reservoirs` ("serial" chain or "parallel" concatenation) for
// inputs of `input_width` columns; throws SerializationError past 2147483646.
Eigen::Index stateWidth(const ReservoirList& reservoirs, bool serial, Eigen::Index input_width);

// True when every reservoir says it steps on the calling thread (SteppingThreads).
bool stepsOnCallingThread(const ReservoirList& reservoirs);
// True when every reservoir says where it steps (SteppingThreads): on the calling thread,
// or on a team no larger than the calling thread's OpenMP maximum.
bool declaresSteppingThreads(const ReservoirList& reservoirs);

// Steps every series from reset reservoirs and adds its kept state rows, with their target
// rows, to `total` (empty on entry): each series' rows, in the blocks `total.nextBlockRows`
// asks for from its first kept row, go into statistics of that series, merged into `total`
// in series order. So the bits depend on the series and their order only, whatever the
// number of sets, and one series gets the bits of one add over its rows. Set s is stepped
// by thread s (the calling thread steps with set 0); each set has the same reservoirs
// (copies), and a series runs on one set from start to end. A set whose thread runs ahead
// waits before its next series once a bounded number of series wait for earlier ones, so
// memory stays O(sets x (block x width + width^2)).
// Returns the index of the set that stepped the last series. On an exception (a
// reservoir's, or StreamStopped) every thread is stopped and joined first; `total` is then
// unspecified.
std::size_t streamStatistics(const std::vector<ReservoirList*>& sets, bool serial,
                             const std::vector<SeriesRows>& series, StreamingStatistics& total,
                             const StreamSettings& settings);

// Steps every series from reset reservoirs and writes its kept state rows into `states`
// (keptRows x width, allocated by the caller), stacked in series order; sets as above.
std::size_t collectSeriesStates(const std::vector<ReservoirList*>& sets, bool serial,
                                const std::vector<SeriesRows>& series, Matrix& states, const StreamSettings& settings);

// Steps every series in order through `set` on the calling thread (reset first) and hands its
// kept state rows, with their target rows, on in order, in blocks of `block_rows` rows (the
// last block of each series may be shorter): for readouts that train as the rows come.
void streamRowBlocks(ReservoirList& set, bool serial, const std::vector<SeriesRows>& series, Eigen::Index block_rows,
                     const std::function<void(const Matrix& states, const Matrix& targets)>& consume,
                     const StreamSettings& settings);

// Runs `work(series index, set index, poll)` for every series on the sets' threads (the
// calling thread is set 0), series handed out in order, with the same stopping and error
// handling; `work` calls poll() between pieces of work (it throws to stop). Returns the set
// that ran the last series. With more than one set, every thread runs with an OpenMP
// maximum of one thread (the series are the parallelism).
std::size_t forEachSeries(std::size_t series_count, std::size_t set_count,
                          const std::function<void(std::size_t, std::size_t, const std::function<void()>&)>& work,
                          const StreamSettings& settings);

// Steps series.inputs rows [0, k) through `set` (reset first when series.reset) and returns
// the states of rows skip ... k - 1 (used per series by the many-series operations).
Matrix stepSeries(ReservoirList& set, bool serial, const SeriesRows& series, bool team,
                  const std::function<void()>& poll);

// Whether a streamed run of `rows` rows of `width` state columns through one set should add
// its blocks on a second thread: more than one OpenMP thread allowed, reservoirs that say
// where they step (one reservoir, or parallel ones; those that would step on a team then
// step on the calling thread alone), a few blocks of rows, and a Gram product worth a
// thread.
bool overlapPaysOff(const ReservoirList& reservoirs, bool serial, Eigen::Index rows, Eigen::Index width,
                    const StreamingStatistics& statistics);
