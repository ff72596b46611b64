#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/state_stream.hpp"
#include "python/src/ext/reservoir_sets.hpp"

namespace py = pybind11;

using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

// How often the calling thread looks at the signals, and at most how often it reports progress.
constexpr std::chrono::milliseconds kSignalInterval(50);
constexpr std::chrono::milliseconds kProgressInterval(200);

// Runs one operation over many series with the interpreter lock released. The calling thread
// takes the lock back briefly between blocks of rows to run the signal handlers (Ctrl-C) and
// the progress callback; a KeyboardInterrupt (or an exception of the callback) stops every
// thread and comes out of the call, with the readout as it was.
class ReleasedRun {
public:
    ReleasedRun(std::optional<ProgressCallback> progress, std::int64_t total_rows)
        : progress(std::move(progress)), total_rows(total_rows) {
        settings.stop = [this] { return stopRequested(); };
        if (this->progress) {
            settings.rows_done = &rows_done;
            // A fit reports its end before its readout takes the rows, so that a callback
            // raising there still leaves the readout as it was.
            settings.rows_finished = [this] { reportFinished(); };
        }
    }

    template <typename Work>
    auto run(Work work) -> decltype(work(std::declval<const StreamSettings&>())) {
        try {
            py::gil_scoped_release release;
            return work(settings);
        } catch (const StreamStopped&) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw;
        }
    }

    // The final report, with the lock held (made already where a fit reported its end).
    void reportDone() {
        if (progress && !finished_reported) (*progress)(rows_done.load(), total_rows);
    }

private:
    void reportFinished() {
        py::gil_scoped_acquire acquire;
        finished_reported = true;
        try {
            (*progress)(rows_done.load(), total_rows);
        } catch (py::error_already_set& error) {
            error.restore();
            throw StreamStopped();
        }
    }

    bool stopRequested() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check < kSignalInterval) return false;
        last_check = now;
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) return true;  // the exception stays set
        if (progress && now - last_report >= kProgressInterval) {
            last_report = now;
            try {
                (*progress)(rows_done.load(), total_rows);
            } catch (py::error_already_set& error) {
                error.restore();
                return true;
            }
        }
        return false;
    }

    std::optional<ProgressCallback> progress;
    std::int64_t total_rows;
    std::atomic<std::int64_t> rows_done{0};
    bool finished_reported = false;
    StreamSettings settings;
    std::chrono::steady_clock::time_point last_check = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
};

// A ReleasedRun of an operation that must not step the model's own reservoirs (predictions,
// pooled states, representations, statistics): the sets are private copies, made here with
// the interpreter lock held, stepped with it released, and the model takes the state of the
// set that ran the last series once the lock is held again. So several Python threads may run
// such operations on one model at once, beside calls that hold the lock throughout.
class PrivateRun {
public:
    PrivateRun(const Model& model, int threads, std::size_t series_count)
        : sets(model, threads, series_count, ReservoirSets::Use::PRIVATE_COPIES), released(std::nullopt, 0) {}

    template <typename Work>
    auto run(Work work) {
        auto result = released.run([&](const StreamSettings& settings) { return work(sets, settings); });
        sets.adoptLastState();
        return result;
    }

private:
    ReservoirSets sets;
    ReleasedRun released;
};

// n_threads of a many-series call: None is 0 (the one-thread path of Model.fit), else a
// positive count (ValueError otherwise).
int threadCount(std::optional<int> n_threads);
