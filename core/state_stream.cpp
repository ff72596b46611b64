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
// Memory for the blocks (and partial statistics) that may wait for earlier series.
constexpr double kWaitingBlockBytes = 128.0 * 1024 * 1024;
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

// The blocks of the stacked rows of a streamed run, each filled by the threads that step the
// series it covers, and added to the statistics strictly in order: by the thread that
// completes the next block to add, or (out of order) first into partial statistics of their
// own that are merged in order. With `overlap`, a second thread adds every block instead.
class BlockFolder {
public:
    BlockFolder(StreamingStatistics& total, Eigen::Index rows, Eigen::Index width, Eigen::Index outputs,
                std::size_t stepping_threads, const StreamSettings& settings, RunControl& control)
        : total(total), width(width), outputs(outputs), overlap(settings.overlap && stepping_threads == 1),
          control(control) {
        for (Eigen::Index first = 0; first < rows;) {
            starts.push_back(first);
            first += total.nextBlockRows(rows - first);
        }
        starts.push_back(rows);
        live.resize(starts.size() - 1);
        const double block_bytes = 8.0 * static_cast<double>(total.maximumBlockRows()) *
                                   static_cast<double>(width + outputs);
        const double partial_bytes = 8.0 * static_cast<double>(width) * static_cast<double>(width + outputs + 1);
        const double window_blocks = overlap ? kQueuedBlockBytes / block_bytes
                                             : kWaitingBlockBytes / (block_bytes + partial_bytes);
        window = std::max<Eigen::Index>(static_cast<Eigen::Index>(4 * stepping_threads),
                                        static_cast<Eigen::Index>(window_blocks));
        add_threads = stepping_threads > 1 ? 1 : settings.add_threads;
        if (overlap) helper = std::thread([this] { addQueued(); });
    }

    ~BlockFolder() { stopHelper(); }
    BlockFolder(const BlockFolder&) = delete;
    BlockFolder& operator=(const BlockFolder&) = delete;

    // Writes `steps` state rows (tile columns) and their targets from stacked row `row` on.
    void write(Eigen::Index row, const Matrix& tile, Eigen::Index steps, const Matrix& targets,
               Eigen::Index target_row) {
        Eigen::Index done = 0;
        while (done < steps) {
            const auto index = blockOf(row + done);
            Block& block = acquire(index);
            const Eigen::Index offset = row + done - starts[index];
            const Eigen::Index count = std::min(steps - done, block.rows - offset);
            block.states.middleRows(offset, count) = tile.middleCols(done, count).transpose();
            block.targets.middleRows(offset, count) = targets.middleRows(target_row + done, count);
            done += count;
            if (block.pending.fetch_sub(count) == count) complete(index);
        }
    }

    // After every row is written: waits for the adding thread; checks every block is in.
    void finish() {
        if (overlap) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                stepping_done = true;
                changed.notify_all();
                control.wait(lock, changed, [&] { return front == blockCount() || helper_failed; });
            }
            stopHelper();
        }
        if (front != blockCount()) throw std::logic_error("a streamed run lost a block of rows.");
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
        Matrix states;
        Matrix targets;
        std::atomic<Eigen::Index> pending{0};
        Eigen::Index rows = 0;
    };

    Eigen::Index blockCount() const { return static_cast<Eigen::Index>(live.size()); }

    std::size_t blockOf(Eigen::Index row) const {
        const auto after = std::upper_bound(starts.begin(), starts.end(), row);
        return static_cast<std::size_t>(after - starts.begin() - 1);
    }

    Block& acquire(std::size_t index) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!live[index]) {
            control.wait(lock, changed, [&] { return static_cast<Eigen::Index>(index) < front + window; });
            std::unique_ptr<Block> block;
            if (!pool.empty()) {
                block = std::move(pool.back());
                pool.pop_back();
            } else {
                block = std::make_unique<Block>();
            }
            block->rows = starts[index + 1] - starts[index];
            if (block->states.rows() != block->rows || block->states.cols() != width) {
                block->states.resize(block->rows, width);
            }
            if (block->targets.rows() != block->rows || block->targets.cols() != outputs) {
                block->targets.resize(block->rows, outputs);
            }
            block->pending = block->rows;
            live[index] = std::move(block);
        }
        return *live[index];
    }

    void addTo(StreamingStatistics& statistics, const Block& block, int threads) {
        statistics.add(block.states.data(), block.rows, block.states.rows(), block.targets.data(),
                       block.targets.rows(), threads);
    }

    void release(std::size_t index) {
        // under the lock
        pool.push_back(std::move(live[index]));
    }

    void complete(std::size_t index) {
        std::unique_lock<std::mutex> lock(mutex);
        if (overlap) {
            queue.push_back(index);
            changed.notify_all();
            return;
        }
        const auto position = static_cast<Eigen::Index>(index);
        if (position == front && !folding) {
            folding = true;
            lock.unlock();
            try {
                addTo(total, *live[index], add_threads);
            } catch (...) {
                lock.lock();
                folding = false;
                throw;
            }
            lock.lock();
            release(index);
            ++front;
            drainPartials(lock);
            folding = false;
        } else {
            lock.unlock();
            std::unique_ptr<StreamingStatistics> partial = total.emptyLike();
            addTo(*partial, *live[index], 1);
            lock.lock();
            release(index);
            partials.emplace(position, std::move(partial));
            if (!folding) {
                folding = true;
                drainPartials(lock);
                folding = false;
            }
        }
        changed.notify_all();
    }

    // Merges the partial statistics that are next in order (with the lock, which it lets go
    // while merging).
    void drainPartials(std::unique_lock<std::mutex>& lock) {
        for (auto next = partials.find(front); next != partials.end(); next = partials.find(front)) {
            std::unique_ptr<StreamingStatistics> partial = std::move(next->second);
            partials.erase(next);
            lock.unlock();
            try {
                total.merge(*partial);
            } catch (...) {
                lock.lock();
                throw;
            }
            lock.lock();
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
                const std::size_t index = queue.front();
                queue.pop_front();
                const int threads = stepping_done ? add_threads : 1;
                lock.unlock();
                addTo(total, *live[index], threads);
                lock.lock();
                release(index);
                ++front;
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
    Eigen::Index width;
    Eigen::Index outputs;
    bool overlap;
    RunControl& control;
    std::vector<Eigen::Index> starts;  // first stacked row of each block, then the row count
    std::vector<std::unique_ptr<Block>> live;
    std::vector<std::unique_ptr<Block>> pool;
    std::map<Eigen::Index, std::unique_ptr<StreamingStatistics>> partials;
    Eigen::Index front = 0;  // blocks added to `total`
    Eigen::Index window = 4;
    int add_threads = 0;
    bool folding = false;
    std::deque<std::size_t> queue;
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
    const std::vector<Eigen::Index> offsets = seriesOffsets(series);
    const Eigen::Index width = stateWidth(*sets.front(), serial, series.front().inputs->cols());
    const Eigen::Index outputs = series.front().targets->cols();
    BlockFolder folder(total, keptRows(series), width, outputs, sets.size(), settings, control);
    const bool team = sets.size() == 1;
    std::size_t last_set = 0;
    try {
        last_set = runSeries(series.size(), sets.size(), control, [&](std::size_t index, std::size_t set) {
            const SeriesRows& one = series[index];
            SetStepper stepper(*sets[set], serial, team, one.inputs->cols());
            stepper.run(one, width, poll, [&](Eigen::Index first, const Matrix& tile, Eigen::Index steps) {
                folder.write(offsets[index] + first, tile, steps, *one.targets, one.skip + first);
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
