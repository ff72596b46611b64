#include "core/state_stream.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/huge_pages.hpp"
#include "core/parallel_team.hpp"
#include "core/serialization_error.hpp"

namespace {

// How long a waiting calling thread goes between two polls of the stop test.
constexpr std::chrono::milliseconds kPollInterval(20);
// Below about this many multiply-adds of the Gram product (a few milliseconds on one core),
// a second thread adding the state blocks costs more than it hides.
constexpr double kMinimumOverlapWork = 1e8;
// Memory for the statistics of series that wait for earlier ones to be merged.
constexpr double kParkedStatisticsBytes = 64.0 * 1024 * 1024;
// With a second thread adding the blocks: memory for the blocks it has not added yet.
constexpr double kQueuedBlockBytes = 64.0 * 1024 * 1024;

bool listsDuplicate(const ReservoirList& reservoirs) {
    std::unordered_set<const Reservoir*> seen;
    for (const auto& reservoir : reservoirs) {
        if (!seen.insert(reservoir.get()).second) return true;
    }
    return false;
}

// A state tile is written one step per contiguous column and copied into the destination
// rows every few dozen steps, so that consecutive time steps fill whole cache lines instead
// of each value going to its own line. About 512 KiB of tile, in L2; never fewer than 16
// steps (two cache lines per column), at most 256.
Eigen::Index tileSteps(Eigen::Index width) {
    return std::clamp<Eigen::Index>(65536 / std::max<Eigen::Index>(width, 1), 16, 256);
}

// Steps per tile when parallel reservoirs step on an OpenMP team.
constexpr Eigen::Index kTeamTileSteps = 2048;

// Copies the first `width` values of a reservoir's returned state (row 0) to `out`.
void copyStateRow(const Matrix& state, Eigen::Index width, double* out) {
    if (state.rows() == 1) {
        std::copy_n(state.data(), width, out);
    } else {
        for (Eigen::Index j = 0; j < width; ++j) out[j] = state(0, j);
    }
}

// Steps one reservoir set through rows of a series: a serial chain row by row through every
// reservoir, or parallel reservoirs each over the rows (on an OpenMP team when allowed).
// Each reservoir's input is a row copied out of the series or out of the reservoir before
// it, in a buffer kept from row to row.
class SetStepper {
public:
    SetStepper(ReservoirList& set, bool serial, bool team, Eigen::Index input_width)
        : set(set), serial(serial), team(team && !serial && set.size() > 1 && !listsDuplicate(set)) {
        widths.reserve(set.size());
        Eigen::Index source = input_width;
        Eigen::Index column = 0;
        for (const auto& reservoir : set) {
            const Eigen::Index width = reservoir->getOutputDim(static_cast<int>(serial ? source : input_width));
            widths.push_back(width);
            columns.push_back(column);
            if (serial) {
                source = width;
            } else {
                column += width;
            }
        }
        rows.resize(set.size());
        outputs.resize(set.size());
        errors.resize(set.size());
    }

    void reset() {
        for (const auto& reservoir : set) reservoir->resetState();
    }

    // Steps rows [first, first + steps) of `inputs`; with a tile (width x >= steps), step s
    // writes its state row into column s.
    void step(const Matrix& inputs, Eigen::Index first, Eigen::Index steps, Matrix* tile) {
        if (serial) {
            const std::size_t last = set.size() - 1;
            for (Eigen::Index s = 0; s < steps; ++s) {
                rows[0] = inputs.row(first + s);
                const Matrix* source = &rows[0];
                for (std::size_t r = 0; r < set.size(); ++r) {
                    const Matrix& state = set[r]->advance(*source);
                    if (r < last) {
                        if (outputs[r].rows() != 1 || outputs[r].cols() != widths[r]) outputs[r].resize(1, widths[r]);
                        copyStateRow(state, widths[r], outputs[r].data());
                        source = &outputs[r];
                    } else if (tile) {
                        copyStateRow(state, widths[r], tile->col(s).data());
                    }
                }
            }
            return;
        }
        const int count = static_cast<int>(set.size());
#pragma omp parallel for schedule(static) if (team) num_threads(parallelTeamSize(count))
        for (int i = 0; i < count; ++i) {
            const auto r = static_cast<std::size_t>(i);
            try {
                for (Eigen::Index s = 0; s < steps; ++s) {
                    rows[r] = inputs.row(first + s);
                    const Matrix& state = set[r]->advance(rows[r]);
                    if (tile) copyStateRow(state, widths[r], tile->col(s).data() + columns[r]);
                }
            } catch (...) {
                errors[r] = std::current_exception();
            }
        }
        for (auto& error : errors) {
            if (error) {
                const std::exception_ptr first_error = error;
                for (auto& other : errors) other = nullptr;
                std::rethrow_exception(first_error);
            }
        }
    }

    // Steps the series: reset (when asked), the skipped rows, then the kept rows in tiles
    // handed to `deliver(first kept row, tile, steps)`; polls between pieces.
    template <typename Deliver>
    void run(const SeriesRows& series, Eigen::Index width, const std::function<void()>& poll, Deliver deliver) {
        if (series.reset) reset();
        const Matrix& inputs = *series.inputs;
        // A team over parallel reservoirs is started once per tile: long tiles, so that its
        // threads do not spin between short ones (a spinning thread slows the stepping one).
        const Eigen::Index tile_steps = team ? kTeamTileSteps : tileSteps(width);
        for (Eigen::Index first = 0; first < series.skip; first += tile_steps) {
            poll();
            step(inputs, first, std::min(tile_steps, series.skip - first), nullptr);
        }
        const Eigen::Index kept = inputs.rows() - series.skip;
        if (tile.rows() != width || tile.cols() < std::min(kept, tile_steps)) tile.resize(width, std::min(kept, tile_steps));
        for (Eigen::Index first = 0; first < kept; first += tile_steps) {
            poll();
            const Eigen::Index steps = std::min(tile_steps, kept - first);
            step(inputs, series.skip + first, steps, &tile);
            deliver(first, tile, steps);
        }
    }

private:
    ReservoirList& set;
    bool serial;
    bool team;
    std::vector<Eigen::Index> widths;
    std::vector<Eigen::Index> columns;  // parallel: each reservoir's first column
    std::vector<Matrix> rows;           // each reservoir's input row (serial: the series row)
    std::vector<Matrix> outputs;        // serial: each reservoir's output row
    std::vector<std::exception_ptr> errors;
    Matrix tile;
};

// The stop test, the abort flag and the first error of a run on several threads.
class RunControl {
public:
    explicit RunControl(const StreamSettings& settings) : settings(settings), caller(std::this_thread::get_id()) {}

    void poll() {
        if (aborted.load(std::memory_order_relaxed)) throw StreamStopped();
        if (settings.stop && std::this_thread::get_id() == caller && settings.stop()) {
            aborted = true;
            throw StreamStopped();
        }
    }

    // Waits on `changed` until `ready()`, polling the stop test on the calling thread.
    template <typename Ready>
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Ready ready) {
        while (!ready()) {
            changed.wait_for(lock, kPollInterval);
            if (aborted.load()) throw StreamStopped();
            if (!ready() && settings.stop && std::this_thread::get_id() == caller) {
                lock.unlock();
                const bool stop = settings.stop();
                lock.lock();
                if (stop) {
                    aborted = true;
                    throw StreamStopped();
                }
            }
        }
    }

    void fail(std::exception_ptr error) {
        {
            const std::lock_guard<std::mutex> lock(error_mutex);
            if (!first_error) first_error = std::move(error);
        }
        aborted = true;
    }

    bool isAborted() const { return aborted.load(); }

    void rethrow() const {
        if (first_error) std::rethrow_exception(first_error);
    }

    void count(Eigen::Index rows) const {
        if (settings.rows_done) settings.rows_done->fetch_add(rows, std::memory_order_relaxed);
    }

private:
    const StreamSettings& settings;
    std::thread::id caller;
    std::atomic<bool> aborted{false};
    std::mutex error_mutex;
    std::exception_ptr first_error;
};

// Sets the calling thread's OpenMP maximum for a scope.
class OpenMpThreads {
public:
    explicit OpenMpThreads(bool single) : saved(omp_get_max_threads()), active(single) {
        if (active) omp_set_num_threads(1);
    }
    ~OpenMpThreads() {
        if (active) omp_set_num_threads(saved);
    }
    OpenMpThreads(const OpenMpThreads&) = delete;
    OpenMpThreads& operator=(const OpenMpThreads&) = delete;

private:
    int saved;
    bool active;
};

// Runs the series on the threads of `set_count` sets with `control`.
std::size_t runSeries(std::size_t series_count, std::size_t set_count, RunControl& control,
                      const std::function<void(std::size_t, std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> last_set{0};
    const bool several = set_count > 1;
    auto loop = [&](std::size_t set) {
        const OpenMpThreads threads(several);
        try {
            for (std::size_t series = next++; series < series_count && !control.isAborted(); series = next++) {
                work(series, set);
                if (series + 1 == series_count) last_set = set;
            }
        } catch (...) {
            control.fail(std::current_exception());
        }
    };
    std::vector<std::thread> threads;
    try {
        for (std::size_t set = 1; set < set_count; ++set) threads.emplace_back(loop, set);
    } catch (...) {
        control.fail(std::current_exception());  // no thread to be had: stop the others
    }
    loop(0);
    for (auto& thread : threads) thread.join();
    control.rethrow();
    return last_set.load();
}

// The statistics of a streamed run. Each series' kept rows are added, in the blocks
// `total.nextBlockRows` asks for from the series' first kept row, to statistics of that
// series alone (the first series' straight into `total`, which starts empty), and these are
// merged into `total` strictly in series order. So the bits follow from the series and
// their order only, never from the threads or their schedule, and one series gets the bits
// of one add over its rows. Each stepping thread adds its own blocks (the Gram products run
// on every stepping thread); a thread that finishes a series early parks its statistics
// until the earlier ones are in, and one that runs too far ahead waits before its next
// series, so memory stays O(threads x (block x width + width^2)). With `overlap` (one set),
// a second thread makes the adds while the calling thread steps.
class SeriesFolder {
public:
    SeriesFolder(StreamingStatistics& total, const std::vector<SeriesRows>& series, Eigen::Index width,
                 Eigen::Index outputs, std::size_t stepping_threads, const StreamSettings& settings,
                 RunControl& control)
        : total(total), series(series), width(width), outputs(outputs),
          overlap(settings.overlap && stepping_threads == 1), control(control), lanes(stepping_threads) {
        block_rows = total.maximumBlockRows();
        const double block_bytes = 8.0 * static_cast<double>(block_rows) * static_cast<double>(width + outputs);
        const double partial_bytes = 8.0 * static_cast<double>(width) * static_cast<double>(width + outputs + 1);
        window = std::max<std::size_t>(2 * stepping_threads,
                                       static_cast<std::size_t>(kParkedStatisticsBytes / partial_bytes));
        queue_capacity = std::max<std::size_t>(4, static_cast<std::size_t>(kQueuedBlockBytes / block_bytes));
        add_threads = stepping_threads > 1 ? 1 : settings.add_threads;
        if (overlap) helper = std::thread([this] { addQueued(); });
    }

    ~SeriesFolder() { stopHelper(); }
    SeriesFolder(const SeriesFolder&) = delete;
    SeriesFolder& operator=(const SeriesFolder&) = delete;

    // Before set `set` steps series `index`: waits while that series is too far ahead of the
    // merged ones, then takes its statistics.
    void begin(std::size_t set, std::size_t index) {
        Lane& lane = lanes[set];
        lane.series = index;
        lane.remaining = series[index].inputs->rows() - series[index].skip;
        if (index == 0) {
            lane.statistics = &total;
        } else {
            std::unique_lock<std::mutex> lock(mutex);
            control.wait(lock, changed, [&] { return index < front + window; });
            if (spare.empty()) {
                lock.unlock();
                lane.owned = total.emptyLike();
            } else {
                lane.owned = std::move(spare.back());
                spare.pop_back();
            }
            lane.statistics = lane.owned.get();
        }
        startBlock(lane);
    }

    // Set `set` hands on `steps` state rows (tile columns) of its series, with their targets
    // from `target_row` on.
    void write(std::size_t set, const Matrix& tile, Eigen::Index steps, const Matrix& targets,
               Eigen::Index target_row) {
        Lane& lane = lanes[set];
        Eigen::Index done = 0;
        while (done < steps) {
            Block& block = *lane.block;
            const Eigen::Index count = std::min(steps - done, block.rows - block.filled);
            block.states.middleRows(block.filled, count) = tile.middleCols(done, count).transpose();
            block.targets.middleRows(block.filled, count) = targets.middleRows(target_row + done, count);
            block.filled += count;
            done += count;
            if (block.filled == block.rows) endBlock(lane);
        }
    }

    // After every row is written: waits for the adding thread; checks every series is in.
    void finish() {
        if (overlap) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                stepping_done = true;
                changed.notify_all();
                control.wait(lock, changed, [&] { return front == series.size() || helper_failed; });
            }
            stopHelper();
        }
        if (front != series.size()) throw std::logic_error("a streamed run lost a series.");
    }

    void stopHelper() {
        if (!helper.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stop_helper = true;
        }
        changed.notify_all();
        helper.join();
    }

private:
    struct Block {
        Matrix states;   // block_rows x width; the first `rows` rows are used
        Matrix targets;  // block_rows x outputs
        Eigen::Index rows = 0;
        Eigen::Index filled = 0;
        // Where the block goes: the statistics of its series, and whether it is the last.
        StreamingStatistics* statistics = nullptr;
        std::size_t series = 0;
        bool last = false;
    };

    // What a stepping thread holds for the series it steps.
    struct Lane {
        std::size_t series = 0;
        Eigen::Index remaining = 0;  // kept rows not yet in a block
        StreamingStatistics* statistics = nullptr;
        std::unique_ptr<StreamingStatistics> owned;  // the series' statistics, but for the first
        std::unique_ptr<Block> block;
    };

    std::unique_ptr<Block> newBlock() {
        auto block = std::make_unique<Block>();
        block->states.resize(block_rows, width);
        block->targets.resize(block_rows, outputs);
        return block;
    }

    void startBlock(Lane& lane) {
        if (!lane.block) {
            if (overlap) {
                std::unique_lock<std::mutex> lock(mutex);
                control.wait(lock, changed, [&] { return !free_blocks.empty() || blocks_made < queue_capacity; });
                if (!free_blocks.empty()) {
                    lane.block = std::move(free_blocks.back());
                    free_blocks.pop_back();
                } else {
                    ++blocks_made;
                }
            }
            if (!lane.block) lane.block = newBlock();
        }
        Block& block = *lane.block;
        block.rows = total.nextBlockRows(lane.remaining);
        block.filled = 0;
        block.statistics = lane.statistics;
        block.series = lane.series;
        lane.remaining -= block.rows;
        block.last = lane.remaining == 0;
    }

    void endBlock(Lane& lane) {
        const bool last = lane.block->last;
        if (overlap) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (last && lane.owned) handed.emplace(lane.series, std::move(lane.owned));
                queue.push_back(std::move(lane.block));
            }
            changed.notify_all();
        } else {
            addTo(*lane.statistics, *lane.block, add_threads);
            if (last) seriesDone(lane.series, std::move(lane.owned));
        }
        if (!last) startBlock(lane);
    }

    static void addTo(StreamingStatistics& statistics, const Block& block, int threads) {
        statistics.add(block.states.data(), block.rows, block.states.rows(), block.targets.data(),
                       block.targets.rows(), threads);
    }

    // The statistics of series `index` are complete (`owned` is null for the first series,
    // added straight into the total): parked, then merged in order.
    void seriesDone(std::size_t index, std::unique_ptr<StreamingStatistics> owned) {
        std::unique_lock<std::mutex> lock(mutex);
        if (owned) {
            parked.emplace(index, std::move(owned));
        } else {
            front = 1;
        }
        if (!merging) {
            merging = true;
            try {
                mergeParked(lock);
            } catch (...) {
                merging = false;
                throw;
            }
            merging = false;
        }
        changed.notify_all();
    }

    // Merges the parked statistics that are next in order (with the lock, which it lets go
    // while merging); they are cleared and kept for later series.
    void mergeParked(std::unique_lock<std::mutex>& lock) {
        for (auto next = parked.find(front); next != parked.end(); next = parked.find(front)) {
            std::unique_ptr<StreamingStatistics> statistics = std::move(next->second);
            parked.erase(next);
            lock.unlock();
            try {
                total.merge(*statistics);
                statistics->clear();
            } catch (...) {
                lock.lock();
                throw;
            }
            lock.lock();
            spare.push_back(std::move(statistics));
            ++front;
        }
    }

    // The second thread of an overlapped run: adds the queued blocks in order, on one thread
    // while the rows are being stepped and on the statistics' own choice after.
    void addQueued() {
        try {
            std::unique_lock<std::mutex> lock(mutex);
            while (true) {
                changed.wait_for(lock, kPollInterval, [&] { return !queue.empty() || stop_helper; });
                if (stop_helper) return;
                if (queue.empty()) continue;
                std::unique_ptr<Block> block = std::move(queue.front());
                queue.pop_front();
                std::unique_ptr<StreamingStatistics> owned;
                if (block->last) {
                    const auto entry = handed.find(block->series);
                    if (entry != handed.end()) {
                        owned = std::move(entry->second);
                        handed.erase(entry);
                    }
                }
                const int threads = stepping_done ? add_threads : 1;
                lock.unlock();
                addTo(*block->statistics, *block, threads);
                if (block->last) seriesDone(block->series, std::move(owned));
                lock.lock();
                free_blocks.push_back(std::move(block));
                changed.notify_all();
            }
        } catch (...) {
            control.fail(std::current_exception());
            const std::lock_guard<std::mutex> lock(mutex);
            helper_failed = true;
            changed.notify_all();
        }
    }

    StreamingStatistics& total;
    const std::vector<SeriesRows>& series;
    Eigen::Index width;
    Eigen::Index outputs;
    bool overlap;
    RunControl& control;
    std::vector<Lane> lanes;  // one per stepping thread
    Eigen::Index block_rows = 0;
    std::size_t window = 2;
    std::size_t queue_capacity = 4;
    int add_threads = 0;
    std::map<std::size_t, std::unique_ptr<StreamingStatistics>> parked;
    std::vector<std::unique_ptr<StreamingStatistics>> spare;
    // With overlap: the statistics of series whose last block is queued, for the adding thread.
    std::map<std::size_t, std::unique_ptr<StreamingStatistics>> handed;
    std::size_t front = 0;  // series merged into `total`
    bool merging = false;
    std::deque<std::unique_ptr<Block>> queue;
    std::vector<std::unique_ptr<Block>> free_blocks;
    std::size_t blocks_made = 0;
    bool stepping_done = false;
    bool stop_helper = false;
    bool helper_failed = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread helper;
};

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

Eigen::Index keptRows(const std::vector<SeriesRows>& series) {
    Eigen::Index rows = 0;
    for (const auto& one : series) rows += one.inputs->rows() - one.skip;
    return rows;
}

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
    std::int64_t sum = 0;
    for (const std::int64_t width : widths) {
        sum += width;
        if (sum > 2147483646) throw SerializationError("Model: the combined reservoir output width is too large.");
    }
    return static_cast<Eigen::Index>(sum);
}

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
        states.middleRows(first, steps) = tile.leftCols(steps).transpose();
    });
    return states;
}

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
        control.fail(std::current_exception());
        folder.stopHelper();
        control.rethrow();  // the first failure, not what it caused elsewhere
        throw;
    }
    control.rethrow();
    return last_set;
}

bool overlapPaysOff(const ReservoirList& reservoirs, bool serial, Eigen::Index rows, Eigen::Index width,
                    const StreamingStatistics& statistics) {
    return omp_get_max_threads() > 1 && stepsOnCallingThread(reservoirs) && (!serial || reservoirs.size() == 1) &&
           rows > 2 * statistics.maximumBlockRows() &&
           static_cast<double>(rows) * static_cast<double>(width) * static_cast<double>(width) / 2 >=
               kMinimumOverlapWork;
}
