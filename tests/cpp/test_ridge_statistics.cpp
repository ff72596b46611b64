// The streamed statistics of a ridge fit: added block by block (in the blocks they name) or
// merged in row order, they solve to the very weights of RidgeReadout::fit on all rows, for
// every solver that forms the Gram matrix, with and without bias, on any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "readouts/ridge_readout.hpp"
#include "readouts/ridge_solvers.hpp"
#include "readouts/ridge_statistics.hpp"
#include "test_matrices.hpp"

namespace {

using Solver = RidgeReadout::Solver;

// Adds the rows of X, Y in the blocks the statistics ask for.
void addInBlocks(StreamingStatistics& statistics, const Matrix& X, const Matrix& Y, int threads) {
    for (Eigen::Index first = 0; first < X.rows();) {
        const Eigen::Index rows = statistics.nextBlockRows(X.rows() - first);
        statistics.add(X.data() + first, rows, X.rows(), Y.data() + first, Y.rows(), threads);
        first += rows;
    }
}

// The same rows, each block into statistics of its own, merged in row order.
std::unique_ptr<StreamingStatistics> mergedBlocks(const StreamingStatistics& empty, const Matrix& X,
                                                  const Matrix& Y) {
    std::unique_ptr<StreamingStatistics> total = empty.emptyLike();
    for (Eigen::Index first = 0; first < X.rows();) {
        const Eigen::Index rows = total->nextBlockRows(X.rows() - first);
        std::unique_ptr<StreamingStatistics> block = empty.emptyLike();
        block->add(X.data() + first, rows, X.rows(), Y.data() + first, Y.rows(), 1);
        total->merge(*block);
        first += rows;
    }
    return total;
}

const char* label(Solver solver) { return RidgeReadout::solverName(solver); }

}  // namespace

// (rows, features, outputs): one row, around BLIS's row block of 256 and its multiples,
// and more than 1000 unknowns (the Gram product on two threads).
class RidgeStatisticsShapes : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

INSTANTIATE_TEST_SUITE_P(Shapes, RidgeStatisticsShapes,
                         ::testing::Values(std::make_tuple(1, 3, 1), std::make_tuple(255, 7, 2),
                                           std::make_tuple(256, 7, 1), std::make_tuple(257, 7, 3),
                                           std::make_tuple(513, 20, 1), std::make_tuple(768, 64, 2),
                                           std::make_tuple(1300, 130, 2), std::make_tuple(3001, 40, 1),
                                           std::make_tuple(700, 1001, 1)));

TEST_P(RidgeStatisticsShapes, SolveToTheWeightsOfFit) {
    const auto [n, f, m] = GetParam();
    const Matrix X = randomMatrix(n, f, 40), Y = randomMatrix(n, m, 41);
    for (Solver solver : {RidgeReadout::AUTO, RidgeReadout::CHOLESKY, RidgeReadout::CONJUGATE_GRADIENT}) {
        // The iterations of CG on a thousand unknowns cost seconds; its G and B are those of
        // CHOLESKY.
        if (solver == RidgeReadout::CONJUGATE_GRADIENT && f > 500) continue;
        for (bool bias : {true, false}) {
            SCOPED_TRACE(std::string(label(solver)) + (bias ? " with bias" : " without bias"));
            RidgeReadout reference(1e-3, bias, solver);
            reference.fit(X, Y);

            RidgeReadout streamed(1e-3, bias, solver);
            std::unique_ptr<StreamingStatistics> statistics = streamed.statisticsFor(n, f, m);
            if (!ridgeSolverFormsGram(streamed.solverFor(n, f))) {
                EXPECT_EQ(statistics, nullptr);  // AUTO chose a solver that needs the states
                continue;
            }
            ASSERT_NE(statistics, nullptr);
            // 0: each call on the team or one thread, as timed (more than 1000 unknowns).
            for (int threads : {0, 1, 2}) {
                std::unique_ptr<StreamingStatistics> blocks = statistics->emptyLike();
                addInBlocks(*blocks, X, Y, threads);
                ASSERT_EQ(blocks->rows(), n);
                streamed.fitStatistics(*blocks);
                EXPECT_EQ(streamed.getEffectiveSolver(), reference.getEffectiveSolver());
                EXPECT_TRUE(sameBits(streamed.getWeights(), reference.getWeights())) << threads << " threads";
            }
            // Merged in row order, block after block.
            RidgeReadout merged(1e-3, bias, solver);
            merged.fitStatistics(*mergedBlocks(*statistics, X, Y));
            EXPECT_TRUE(sameBits(merged.getWeights(), reference.getWeights()));
        }
    }
}

TEST(RidgeStatistics, OneAddOverAllRowsIsTheFitAndKeepsTheLowerTriangleOnly) {
    const Matrix X = randomMatrix(700, 9, 42), Y = randomMatrix(700, 2, 43);
    RidgeStatistics statistics(9, 2, true);
    statistics.add(X, Y);
    EXPECT_EQ(statistics.rows(), 700);
    for (Eigen::Index j = 1; j < 9; ++j) {
        for (Eigen::Index i = 0; i < j; ++i) EXPECT_EQ(statistics.gramLower()(i, j), 0.0);
    }
    EXPECT_TRUE(statistics.gramLower().triangularView<Eigen::Lower>().toDenseMatrix().isApprox(
        (X.transpose() * X).triangularView<Eigen::Lower>().toDenseMatrix(), 1e-12));
    EXPECT_TRUE(statistics.crossProducts().leftCols(2).isApprox(X.transpose() * Y, 1e-12));
    EXPECT_TRUE(statistics.crossProducts().col(2).isApprox(X.colwise().sum().transpose(), 1e-12));
    EXPECT_TRUE(statistics.targetSums().isApprox(Y.colwise().sum(), 1e-12));
    const Matrix G = statistics.normalMatrix(0.5);
    EXPECT_TRUE(G == G.transpose());
    EXPECT_EQ(G(9, 9), 700.5);
}

// Merging is the sum "earlier then later": merging into empty statistics copies, and merging
// in another order gives the same statistics to rounding (not the same bits).
TEST(RidgeStatistics, MergeOrderIsRowOrder) {
    const Matrix X = randomMatrix(2000, 30, 44), Y = randomMatrix(2000, 1, 45);
    RidgeStatistics first(30, 1, true), second(30, 1, true), forward(30, 1, true), backward(30, 1, true);
    first.add(X.topRows(1024), Y.topRows(1024));
    second.add(X.bottomRows(976), Y.bottomRows(976));
    forward.merge(first);
    EXPECT_TRUE(sameBits(forward.gramLower(), first.gramLower()));
    forward.merge(second);
    backward.merge(second);
    backward.merge(first);
    EXPECT_EQ(forward.rows(), 2000);
    EXPECT_TRUE(forward.gramLower().isApprox(backward.gramLower(), 1e-13));
    RidgeStatistics all(30, 1, true);
    all.add(X, Y);
    EXPECT_TRUE(forward.crossProducts().isApprox(all.crossProducts(), 1e-13));
}

TEST(RidgeStatistics, RefusesWhatItCannotHold) {
    EXPECT_THROW(RidgeStatistics(0, 1, true), std::invalid_argument);
    RidgeStatistics statistics(3, 1, true);
    EXPECT_THROW(statistics.add(randomMatrix(4, 2, 1), randomMatrix(4, 1, 2)), std::invalid_argument);
    RidgeStatistics other(3, 1, false);
    EXPECT_THROW(statistics.merge(other), std::invalid_argument);
    EXPECT_EQ(statistics.rows(), 0);
}

TEST(RidgeReadoutStreaming, SolversThatNeedTheStatesGetNoStatistics) {
    EXPECT_EQ(RidgeReadout(1.0, true, RidgeReadout::DUAL_CHOLESKY).statisticsFor(100, 5, 1), nullptr);
    EXPECT_EQ(RidgeReadout(1.0, true, RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT).statisticsFor(100, 5, 1), nullptr);
    EXPECT_EQ(RidgeReadout(1.0, true).statisticsFor(50, 200, 1), nullptr);   // AUTO: dual
    EXPECT_EQ(RidgeReadout(1.0, true).statisticsFor(9000, 4000, 1), nullptr);  // AUTO: implicit CG
    EXPECT_NE(RidgeReadout(1.0, true).statisticsFor(500, 200, 1), nullptr);  // AUTO: Cholesky
}

TEST(RidgeReadoutStreaming, StatisticsOfAnotherReadoutLeaveTheFitAsItWas) {
    RidgeReadout readout(1.0, true, RidgeReadout::CHOLESKY);
    readout.fit(randomMatrix(20, 3, 46), randomMatrix(20, 1, 47));
    const Matrix before = readout.getWeights();
    RidgeStatistics without_bias(3, 1, false);
    without_bias.add(randomMatrix(20, 3, 48), randomMatrix(20, 1, 49));
    EXPECT_THROW(readout.fitStatistics(without_bias), std::invalid_argument);
    RidgeStatistics empty(3, 1, true);
    EXPECT_THROW(readout.fitStatistics(empty), std::invalid_argument);
    RidgeReadout dual(1.0, true, RidgeReadout::DUAL_CHOLESKY);
    RidgeStatistics filled(3, 1, true);
    filled.add(randomMatrix(20, 3, 50), randomMatrix(20, 1, 51));
    EXPECT_THROW(dual.fitStatistics(filled), std::invalid_argument);
    EXPECT_TRUE(sameBits(readout.getWeights(), before));
    EXPECT_EQ(dual.getInputDim(), 0);
}

// A streamed CHOLESKY fit keeps the condition estimate of its own factors for the report on
// the statistics it solved; statistics of other rows (same shape) get their own estimate, and
// a penalty that bounds the condition gets none.
TEST(RidgeReadoutStreaming, ReportTakesTheConditionOfTheStatisticsItIsGiven) {
    const Matrix X = randomMatrix(300, 12, 52);
    const Matrix Y = randomMatrix(300, 2, 53);
    Matrix collinear = X;
    collinear.col(11) = collinear.col(10);  // cond(G) about 1 / alpha
    for (const bool bias : {false, true}) {
        SCOPED_TRACE(bias ? "bias" : "no bias");
        RidgeReadout readout(1e-12, bias, RidgeReadout::CHOLESKY);
        RidgeStatistics solved(12, 2, bias);
        solved.add(collinear, Y);
        RidgeStatistics other(12, 2, bias);
        other.add(X, Y);
        readout.fitStatistics(solved);
        const double own = readout.reportFromStatistics(solved).reciprocal_condition;
        EXPECT_EQ(own, reciprocalConditionOf(solved, 1e-12));
        EXPECT_LT(own, 1e-10);
        const double others = readout.reportFromStatistics(other).reciprocal_condition;
        EXPECT_EQ(others, reciprocalConditionOf(other, 1e-12));
        EXPECT_GT(others, 1e-6);
        readout.fit(collinear, Y);  // the same G, fitted on the rows
        EXPECT_EQ(readout.reportFromStatistics(solved).reciprocal_condition, own);
    }
    RidgeReadout bounded(10.0, true, RidgeReadout::CHOLESKY);
    RidgeStatistics statistics(12, 2, true);
    statistics.add(X, Y);
    bounded.fitStatistics(statistics);
    EXPECT_TRUE(std::isnan(bounded.reportFromStatistics(statistics).reciprocal_condition));
}

// BLIS falls back to its portable reference kernels on processors it does not know; the
// library then picks the kernels of the widest set the processor runs.
TEST(RidgeStatistics, GramProductsRunVectorKernelsWhereTheProcessorHasThem) {
    __builtin_cpu_init();
    if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) GTEST_SKIP() << "no AVX2";
    EXPECT_STRNE(gramKernelsName(), "generic");
}
