#pragma once

#include <memory>

#include "core/capabilities.hpp"
#include "core/parallel_team.hpp"
#include "core/types.hpp"

// The sufficient statistics of a ridge fit on rows of states X (n x f) and targets Y
// (n x m): the lower triangle of X'X, X'Y, the column sums of X and of Y (for the bias)
// and the row count n. Memory O(f^2 + f m), whatever n.
//
// Bits. X'X and X'[Y 1] are formed by BLIS (symmetric rank-k update, general product),
// which sums the rows in blocks of gramRowBlock() rows from the first row of each call,
// taking the whole rest at once where it is at most gramRowBlockMaximum(); the column sums
// of Y are summed the same way (each block in row order, then added to the total). So add
// calls over consecutive row ranges give the bits of one add over all rows when every range
// but the last has nextBlockRows rows (a multiple of the block, followed by more than the
// maximum); and merging statistics that each hold one such range, in row order, gives the
// same bits again. RidgeReadout::fit forms its Gram matrix through one add, so statistics
// filled that way solve to its very weights. No entry depends on the thread count, so where
// add() is left to choose (threads <= 0) and the Gram matrix is large enough for a team, it
// times the team against one thread, call by call (see TeamChoice).
class RidgeStatistics final : public StreamingStatistics {
public:
    // features, outputs >= 1.
    RidgeStatistics(Eigen::Index features, Eigen::Index outputs, bool include_bias);

    Eigen::Index nextBlockRows(Eigen::Index remaining) const override;
    Eigen::Index maximumBlockRows() const override;
    std::unique_ptr<StreamingStatistics> emptyLike() const override;
    void clear() override;
    void add(const double* states, Eigen::Index rows, Eigen::Index states_stride, const double* targets,
             Eigen::Index targets_stride, int threads) override;
    void merge(const StreamingStatistics& later) override;
    Eigen::Index rows() const override { return count; }

    // add() for whole matrices (states.cols() == features, targets.cols() == outputs, equal
    // row counts); throws std::invalid_argument otherwise.
    void add(const Matrix& states, const Matrix& targets, int threads = 0);

    // Statistics from the parts the accessors return (as kept outside the process): the
    // lower triangle of X'X (upper triangle zero), X'[Y 1], the target sums and the row
    // count. Throws std::invalid_argument unless the shapes agree, every entry is finite, the
    // Gram diagonal is non-negative and statistics of no rows are all zero.
    static RidgeStatistics fromParts(bool include_bias, Eigen::Index rows, const Matrix& gram_lower,
                                     const Matrix& cross_products, const Eigen::RowVectorXd& target_sums);

    Eigen::Index features() const { return f; }
    Eigen::Index outputs() const { return m; }
    bool includeBias() const { return include_bias; }
    // f x f, lower triangle of X'X (upper triangle zero).
    const Matrix& gramLower() const { return gram; }
    // f x (m + 1): X'Y, then the column sums of X.
    const Matrix& crossProducts() const { return cross; }
    // 1 x m.
    const Eigen::RowVectorXd& targetSums() const { return target_sums; }

    // The normal equations of the ridge problem, D = f + include_bias unknowns:
    // G = X_a'X_a + alpha I (D x D, exactly symmetric) and B = X_a'Y (D x m).
    Matrix normalMatrix(double alpha) const;
    Matrix rightHandSide() const;

private:
    // One call of BLIS over rows [0, rows) of the block.
    void addRows(const double* states, Eigen::Index rows, Eigen::Index states_stride, const double* targets,
                 Eigen::Index targets_stride, int threads);

    Eigen::Index f;
    Eigen::Index m;
    bool include_bias;
    Eigen::Index count = 0;
    Matrix gram;
    Matrix cross;
    Eigen::RowVectorXd target_sums;
    Matrix augmented_targets;  // scratch: [Y 1] of the rows of one call
    // A call is a few tens of milliseconds at the sizes that use a team: trials of a few calls
    // span several time slices.
    TeamChoice gram_team{2, 24};
};
