#pragma once

#include <omp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/state_stream.hpp"

// Scheduling of a run over several series: the series handed out in order to the threads of
// the reservoir sets, the stop test polled on the calling thread, the first error kept and
// rethrown once every thread has been joined.

// How long a waiting calling thread goes between two polls of the stop test.
constexpr std::chrono::milliseconds kPollInterval(20);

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
                      const std::function<void(std::size_t, std::size_t)>& work);
