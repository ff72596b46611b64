// RidgeStatistics restored from its parts (as another process keeps them): the same sums and
// the same solve, and a clear refusal of parts that no statistics could have.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "readouts/ridge_solvers.hpp"
#include "readouts/ridge_statistics.hpp"
#include "test_matrices.hpp"

namespace {

// Fixed seeds and one thread give the same sums on each call, so the argument decides only whether
// a bias is kept. With it the cross products are 6 x 3: two target columns, then the column sums
// of the states.
RidgeStatistics filled(bool bias) {
    RidgeStatistics statistics(6, 2, bias);
    statistics.add(randomMatrix(40, 6, 3), randomMatrix(40, 2, 4), 1);
    return statistics;
}

// Passes through the public getters alone, so whatever they don't expose would be lost here and
// show up as different weights.
RidgeStatistics restored(const RidgeStatistics& statistics) {
    return RidgeStatistics::fromParts(statistics.includeBias(), statistics.rows(), statistics.gramLower(),
                                      statistics.crossProducts(), statistics.targetSums());
}

}  // namespace

TEST(RidgeStatisticsParts, RestoredStatisticsSolveToTheSameWeights) {
    for (const bool bias : {true, false}) {
        const RidgeStatistics original = filled(bias);
        const RidgeStatistics copy = restored(original);
        EXPECT_EQ(copy.rows(), 40);
        EXPECT_EQ(copy.includeBias(), bias);
        // The weights are compared with ==, not to a tolerance: restoring has to keep the sums bit
        // for bit.
        const Matrix expected = solveRidgeFromStatistics(RidgeReadout::CHOLESKY, original, 1e-3, 1e-10);
        EXPECT_TRUE(solveRidgeFromStatistics(RidgeReadout::CHOLESKY, copy, 1e-3, 1e-10) == expected);
    }
    // Zero rows are legal as long as the sums are zero too; the last case of the next test has
    // zero rows with non-zero sums and is refused.
    const RidgeStatistics empty(3, 1, true);
    EXPECT_EQ(restored(empty).rows(), 0);
}

TEST(RidgeStatisticsParts, ImpossiblePartsAreRefused) {
    const RidgeStatistics statistics = filled(true);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        // Edits valid parts in place to break one rule; message is a fragment to look for in the
        // error text.
        std::function<void(Matrix&, Matrix&, Eigen::RowVectorXd&, Eigen::Index&)> change;
        std::string message;
    };
    // Shrinking cross to 6 x 2 gives the shape that fits statistics without bias, while the call
    // below says true. A diagonal entry of the Gram matrix is a sum of squares, so -1 can't occur.
    const Case cases[] = {
        {[](Matrix& gram, Matrix&, Eigen::RowVectorXd&, Eigen::Index&) { gram.conservativeResize(5, 6); },
         "matching shapes"},
        {[](Matrix&, Matrix& cross, Eigen::RowVectorXd&, Eigen::Index&) { cross.conservativeResize(6, 2); },
         "matching shapes"},
        {[](Matrix&, Matrix&, Eigen::RowVectorXd&, Eigen::Index& rows) { rows = -1; }, "negative"},
        {[nan](Matrix&, Matrix& cross, Eigen::RowVectorXd&, Eigen::Index&) { cross(1, 1) = nan; }, "not finite"},
        {[](Matrix& gram, Matrix&, Eigen::RowVectorXd&, Eigen::Index&) { gram(0, 3) = 1.0; }, "above its diagonal"},
        {[](Matrix& gram, Matrix&, Eigen::RowVectorXd&, Eigen::Index&) { gram(2, 2) = -1.0; }, "negative diagonal"},
        {[](Matrix&, Matrix&, Eigen::RowVectorXd&, Eigen::Index& rows) { rows = 0; }, "no rows hold non-zero"},
    };
    for (const Case& one : cases) {
        // Fresh copies for each case, so that one case's damage doesn't reach the next.
        Matrix gram = statistics.gramLower();
        Matrix cross = statistics.crossProducts();
        Eigen::RowVectorXd sums = statistics.targetSums();
        Eigen::Index rows = statistics.rows();
        one.change(gram, cross, sums, rows);
        try {
            RidgeStatistics::fromParts(true, rows, gram, cross, sums);
            // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted: " << one.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(one.message), std::string::npos) << error.what();
        }
    }
}
