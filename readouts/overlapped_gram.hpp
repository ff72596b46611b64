#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/types.hpp"

// The lower triangle of X'X formed while the rows of X are still being written, in order:
// a second thread adds the rows published so far, a block at a time on one BLIS thread,
// and finish() adds the rest on the usual Gram threads. The block boundaries follow BLIS's
// own blocking over the rows, so the result has the same bits as one product over the
// finished X (see addGramRows).
class OverlappedGram {
public:
    // Whether overlapping pays off for an n x f matrix here: more than one OpenMP thread
    // allowed, enough rows for a block, a product worth a thread, and a BLIS blocking that
    // keeps the bits.
    static bool worthwhile(Eigen::Index n, Eigen::Index f);

    // X is the n x f column-major matrix at `data`, nothing of it written yet; it stays in
    // place until finish() or destruction. `unknowns` (f or f + 1) sizes the result.
    OverlappedGram(const double* data, Eigen::Index n, Eigen::Index f, Eigen::Index unknowns);
    ~OverlappedGram();  // abandons the work, waiting for the block under way
    OverlappedGram(const OverlappedGram&) = delete;
    OverlappedGram& operator=(const OverlappedGram&) = delete;

    // Rows 0 ... rows - 1 of X are written.
    void rowsWritten(Eigen::Index rows);

    // Once every row is written: the unknowns x unknowns matrix with the lower triangle of
    // X'X in its top-left f x f corner, the rest unset. Call at most once.
    Matrix finish();

private:
    void addPublishedRows();
    void stopWorker();

    const double* data;
    Eigen::Index n;
    Eigen::Index f;
    Matrix G;
    Eigen::Index block;
    Eigen::Index added = 0;  // rows in G; the worker's alone until it is joined
    Eigen::Index written = 0;
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::exception_ptr error;
    std::thread worker;
};
