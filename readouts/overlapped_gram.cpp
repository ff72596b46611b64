#include "readouts/overlapped_gram.hpp"

#include <omp.h>

#include <utility>

#include "readouts/ridge_solvers.hpp"

namespace {

// Below about this many multiply-adds (a few milliseconds on one core) a second thread
// costs more than it hides.
constexpr double kMinimumWork = 1e8;

}  // namespace

bool OverlappedGram::worthwhile(Eigen::Index n, Eigen::Index f) {
    const Eigen::Index block = gramRowBlock();
    const Eigen::Index maximum = gramRowBlockMaximum();
    return omp_get_max_threads() > 1 && maximum < 2 * block && n > block + maximum &&
           static_cast<double>(n) * static_cast<double>(f) * static_cast<double>(f) / 2 >= kMinimumWork;
}

OverlappedGram::OverlappedGram(const double* data, Eigen::Index n, Eigen::Index f, Eigen::Index unknowns)
    : data(data), n(n), f(f), G(unknowns, unknowns), block(gramRowBlock()) {
    worker = std::thread([this] { addPublishedRows(); });
}

OverlappedGram::~OverlappedGram() { stopWorker(); }

void OverlappedGram::rowsWritten(Eigen::Index rows) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        written = rows;
    }
    changed.notify_one();
}

void OverlappedGram::addPublishedRows() {
    try {
        // A block is added only while more than BLIS's largest block follows it, so that
        // the last call, over the rest, is split as one call over all rows would be.
        const Eigen::Index maximum = gramRowBlockMaximum();
        while (n - (added + block) > maximum) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stopping || written >= added + block; });
                if (stopping) return;
            }
            addGramRows(data, n, f, added, added + block, G, 1);
            added += block;
        }
    } catch (...) {
        error = std::current_exception();
    }
}

void OverlappedGram::stopWorker() {
    if (!worker.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_one();
    worker.join();
}

Matrix OverlappedGram::finish() {
    stopWorker();
    if (error) std::rethrow_exception(error);
    EigenThreadLimit thread_limit(G.rows());
    addGramRows(data, n, f, added, n, G, gramThreads(G.rows()));
    return std::move(G);
}
