#pragma once

#include <memory>
#include <string>

#include "core/types.hpp"

class Reservoir;
class Readout;

// Small optional interfaces that the component kinds implement beside Reservoir or Readout
// and that core/ reaches by dynamic_cast to the interface (never to a kind). A component
// without one simply takes the general path. The specified virtual slots of Reservoir and
// Readout are not touched.

// ---- reservoirs -----------------------------------------------------------------------

// Where a reservoir's advance runs.
class SteppingThreads {
public:
    // True when advance runs on the calling thread alone (starts no OpenMP team), so that a
    // second thread can work beside the stepping without competing with it. Otherwise the
    // teams advance starts are no larger than the calling thread's OpenMP maximum, so a
    // caller that caps it at one gets the same step on its own thread.
    virtual bool stepsOnCallingThread() const = 0;

protected:
    ~SteppingThreads() = default;
};

// Copies that step independently: each holds the same weights and a state of its own, so
// that several threads can step several series at once. A copy never changes the reservoir
// it was made from.
class ReservoirCopying {
public:
    // A reservoir equal to this one (weights, locked input width, state).
    virtual std::shared_ptr<Reservoir> copyReservoir() const = 0;
    // Takes over the dynamic state of `copy` (made by copyReservoir of this reservoir, then
    // stepped), including the input width it locked and what its first step drew.
    virtual void adoptStateOf(const Reservoir& copy) = 0;

protected:
    ~ReservoirCopying() = default;
};

// The input row a reservoir consumed last, where it keeps it (a lag buffer does): the
// increment form of a closed loop continues from it.
class InputHistory {
public:
    // Writes the last consumed input (1 x d) into `row` and returns true, or returns false
    // when the reservoir has consumed nothing since its reset.
    virtual bool lastInput(Matrix& row) const = 0;

protected:
    ~InputHistory() = default;
};

// The weights of an echo-state layer, x <- (1 - a) x + a tanh(u W_in + x W_res + b), for the
// estimators' fitted attributes and exports. W_in is empty until the first input.
class EchoStateWeightAccess {
public:
    virtual const Matrix& inputWeights() const = 0;        // d x N
    virtual const SparseMatrix& recurrentWeights() const = 0;  // N x N
    virtual Matrix biasRow() const = 0;                    // 1 x N
    virtual int units() const = 0;

protected:
    ~EchoStateWeightAccess() = default;
};

// ---- readouts -------------------------------------------------------------------------

// The prediction for one state row into buffers the caller keeps from row to row.
class RowPrediction {
public:
    // predict(state) for a 1 x n `state`, written into `output` (resized only when its shape
    // differs) with the same bits; `scratch` is the caller's buffer for anything else the
    // readout needs per row. Returns false without touching `output` when predict would
    // reject the row (untrained readout, wrong width): the caller then calls predict, which
    // reports it. Safe on several threads at once with their own buffers.
    virtual bool predictRow(const Matrix& state, Matrix& output, Matrix& scratch) const = 0;

protected:
    ~RowPrediction() = default;
};

// The trained weights of a linear readout: (state width + bias) x outputs, the bias row last
// when it has one; empty until trained.
class LinearReadoutWeights {
public:
    virtual const Matrix& outputWeights() const = 0;
    virtual bool hasBiasRow() const = 0;

protected:
    ~LinearReadoutWeights() = default;
};

// Copies of a readout: the same settings, weights and online-learning state, sharing nothing
// with the original (a model copied for another thread, or kept aside while a call may fail).
class ReadoutCopying {
public:
    virtual std::shared_ptr<Readout> copyReadout() const = 0;

protected:
    ~ReadoutCopying() = default;
};

// The sufficient statistics of a batch fit, added up block by block from the state rows and
// their targets, so that the rows never need to be held all at once.
class StreamingStatistics {
public:
    virtual ~StreamingStatistics() = default;

    // The row count of the next add, when `remaining` (> 0) rows are still to come, for the
    // result to have the bits of one fit over all rows: a fixed block while enough rows
    // follow, then all the rest. (Any add sequence gives the right statistics; only this one
    // gives the very bits.)
    virtual Eigen::Index nextBlockRows(Eigen::Index remaining) const = 0;
    // The largest row count nextBlockRows answers.
    virtual Eigen::Index maximumBlockRows() const = 0;
    // Empty statistics of the same shape and kind.
    virtual std::unique_ptr<StreamingStatistics> emptyLike() const = 0;
    // Back to no rows, keeping the memory (statistics reused for block after block).
    virtual void clear() = 0;
    // Appends `rows` state rows (column-major, `rows` x features, column stride
    // `states_stride`) and their target rows (`rows` x outputs, stride `targets_stride`).
    // `threads` bounds the threads the addition may use; 0 leaves the choice to the kind.
    virtual void add(const double* states, Eigen::Index rows, Eigen::Index states_stride, const double* targets,
                     Eigen::Index targets_stride, int threads) = 0;
    // Appends the rows of `later` (statistics of the same kind and shape) after this one's.
    // Merging into empty statistics copies. A merge of statistics made by one add of one
    // block of nextBlockRows gives the bits of that add made here.
    virtual void merge(const StreamingStatistics& later) = 0;
    // Rows added so far.
    virtual Eigen::Index rows() const = 0;
};

// A readout whose batch fit is one pass over the rows in order, so that it can take them in
// blocks as they are made: fit(first block) followed by continueFit(each later block), in
// order, gives the bits of one fit over all the rows.
class SequentialTraining {
public:
    // False where this readout's settings make its fit depend on all rows at once (the
    // caller then hands it every row in one fit).
    virtual bool fitsSequentially() const = 0;
    // The next rows of a fit begun by fit(...); checks them as fit would.
    virtual void continueFit(const Matrix& states, const Matrix& targets) = 0;

protected:
    ~SequentialTraining() = default;
};

// How well a fitted readout's weights W satisfy the normal equations G W = B they were
// solved from (G = X_a'X_a + alpha I, B = X_a'Y, X_a the states with the ones column of the
// bias), and, for a factorised solve the penalty does not bound, how well G is conditioned.
struct SolveReport {
    // The solver that ran (an automatic choice resolved), by its enumerator name.
    std::string solver;
    // ||G W - B||_F / ||B||_F: near the rounding of a direct solve of a well-posed system; at
    // most about the tolerance for a conjugate gradient that converged.
    double relative_residual = 0.0;
    // An estimate of 1 / cond_1(G) (NaN where not estimated): below the double epsilon, G is
    // singular to working precision.
    double reciprocal_condition = 0.0;
    // The conjugate-gradient tolerance.
    double tolerance = 0.0;
    // Whether the solver iterates.
    bool iterative = false;
};

// The report of a solve, from what it was made from: the statistics (made by the readout's
// StreamingTraining) or the state rows (n x f) and targets (n x m). Throws
// std::invalid_argument when they do not have the shape of the weights.
class SolveChecking {
public:
    virtual SolveReport reportFromStatistics(const StreamingStatistics& statistics) const = 0;
    virtual SolveReport reportFromStates(const Matrix& states, const Matrix& targets) const = 0;

protected:
    ~SolveChecking() = default;
};

// A readout that trains from StreamingStatistics instead of the state rows, where its fit of
// a given shape allows it.
class StreamingTraining {
public:
    // Empty statistics for a fit on `rows` rows of `features` state columns and `outputs`
    // target columns, or null when that fit needs the state rows themselves.
    virtual std::unique_ptr<StreamingStatistics> statisticsFor(Eigen::Index rows, Eigen::Index features,
                                                               Eigen::Index outputs) const = 0;
    // Trains from statistics made by statisticsFor and filled with every row: the result of
    // fit over those rows. Throws, leaving the readout as it was, for statistics of another
    // kind or shape.
    virtual void fitStatistics(const StreamingStatistics& statistics) = 0;

protected:
    ~StreamingTraining() = default;
};
