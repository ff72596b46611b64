#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/capabilities.hpp"
#include "core/series_schedule.hpp"
#include "core/state_stream.hpp"

// Memory for the statistics of series that wait for earlier ones to be merged.
constexpr double kParkedStatisticsBytes = 64.0 * 1024 * 1024;
// With a second thread adding the blocks: memory for the blocks it has not added yet.
constexpr double kQueuedBlockBytes = 64.0 * 1024 * 1024;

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
