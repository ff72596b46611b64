#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "readouts/ridge_linear_operator.hpp"
#include "readouts/ridge_solvers.hpp"
#include "test_support.hpp"

namespace {

using Solver = RidgeReadout::Solver;


Matrix withOnesColumn(const Matrix& X, bool include_bias) {
    Matrix Xa(X.rows(), X.cols() + (include_bias ? 1 : 0));
    Xa.leftCols(X.cols()) = X;
    if (include_bias) Xa.col(X.cols()).setOnes();
    return Xa;
}

// Ridge as an ordinary least-squares problem on [X_a; sqrt(alpha) I] and [Y; 0], solved by
// QR: independent of the normal equations and of the kernel form.
Matrix referenceRidge(const Matrix& X, const Matrix& Y, double alpha, bool include_bias) {
    const Matrix Xa = withOnesColumn(X, include_bias);
    const Eigen::Index n = Xa.rows(), D = Xa.cols();
    Matrix stacked(n + D, D);
    stacked << Xa, std::sqrt(alpha) * Matrix::Identity(D, D);
    Matrix rhs(n + D, Y.cols());
    rhs << Y, Matrix::Zero(D, Y.cols());
    return stacked.colPivHouseholderQr().solve(rhs);
}

double relativeError(const Matrix& actual, const Matrix& expected) {
    return (actual - expected).norm() / expected.norm();
}

bool isConjugateGradient(Solver solver) {
    return solver == RidgeReadout::CONJUGATE_GRADIENT || solver == RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT;
}

}  // namespace

TEST(RidgeSizeRule, PicksBySamplesAndFeatures) {
    struct Case {
        Eigen::Index n, f;
        Solver expected;
    };
    const Case cases[] = {
        {10, 100, RidgeReadout::CHOLESKY},
        {10, 101, RidgeReadout::DUAL_CHOLESKY},
        {200, 150, RidgeReadout::CHOLESKY},
        {150, 150, RidgeReadout::CHOLESKY},
        {149, 150, RidgeReadout::DUAL_CHOLESKY},
        {50, 3999, RidgeReadout::DUAL_CHOLESKY},
        {10, 4000, RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT},
        {100000, 4000, RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT},
        {1, 1, RidgeReadout::CHOLESKY},
    };
    for (const Case& c : cases) EXPECT_EQ(selectRidgeSolver(c.n, c.f), c.expected) << c.n << " x " << c.f;
}

TEST(RidgeSizeRule, BiasDoesNotChangeTheChoice) {
    // The rule counts feature columns only, so a bias that lifts D from 100 to 101 or
    // from 3999 to 4000 must not move the choice.
    const double alpha = 1.0;
    for (const auto& [n, f] : {std::pair<Eigen::Index, Eigen::Index>{10, 100}, {20, 3999}}) {
        RidgeReadout with_bias(alpha, true), without_bias(alpha, false);
        const Matrix X = randomMatrix(n, f, 1), Y = randomMatrix(n, 1, 2);
        with_bias.fit(X, Y);
        without_bias.fit(X, Y);
        EXPECT_EQ(with_bias.getEffectiveSolver(), selectRidgeSolver(n, f));
        EXPECT_EQ(without_bias.getEffectiveSolver(), selectRidgeSolver(n, f));
    }
}

class RidgeSolverTest : public ::testing::TestWithParam<Solver> {};

INSTANTIATE_TEST_SUITE_P(AllSolvers, RidgeSolverTest,
                         ::testing::Values(RidgeReadout::CHOLESKY, RidgeReadout::DUAL_CHOLESKY,
                                           RidgeReadout::CONJUGATE_GRADIENT,
                                           RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT),
                         [](const ::testing::TestParamInfo<Solver>& info) {
                             return std::string(RidgeReadout::solverName(info.param));
                         });

TEST_P(RidgeSolverTest, AgreesWithDenseReference) {
    const double tolerance = 1e-13;
    // Tall (more samples than features) and wide shapes, with and without bias; the
    // features get an offset so that the bias column is not orthogonal to them.
    for (const auto& [n, f] : {std::pair<Eigen::Index, Eigen::Index>{40, 6}, {12, 30}}) {
        const Matrix X = (randomMatrix(n, f, 3).array() + 0.5).matrix();
        const Matrix Y = randomMatrix(n, 3, 4);
        for (bool include_bias : {false, true}) {
            const double alpha = 0.1;
            const Matrix W = solveRidge(GetParam(), X, Y, alpha, include_bias, tolerance);
            const Matrix expected = referenceRidge(X, Y, alpha, include_bias);
            ASSERT_EQ(W.rows(), f + (include_bias ? 1 : 0));
            ASSERT_EQ(W.cols(), 3);
            EXPECT_LT(relativeError(W, expected), 1e-9) << n << " x " << f << " bias " << include_bias;
        }
    }
}

TEST_P(RidgeSolverTest, BiasIsPenalisedLikeEveryWeight) {
    // All-zero states and a constant target c: the bias solves (n + alpha) b = n c.
    const Eigen::Index n = 5;
    const double alpha = 0.5, c = 2.0;
    const Matrix X = Matrix::Zero(n, 3);
    Matrix Y(n, 2);
    Y.col(0).setConstant(c);
    Y.col(1).setConstant(-3.0 * c);
    const Matrix W = solveRidge(GetParam(), X, Y, alpha, true, 1e-12);
    const double tol = isConjugateGradient(GetParam()) ? 1e-10 : 1e-14;
    EXPECT_NEAR(W(3, 0), n * c / (n + alpha), tol);
    EXPECT_NEAR(W(3, 1), n * -3.0 * c / (n + alpha), tol);
    EXPECT_NEAR(W.topRows(3).cwiseAbs().maxCoeff(), 0.0, tol);
}

TEST_P(RidgeSolverTest, SingleSampleHasClosedForm) {
    // n = 1: W = x_a' y / (|x_a|^2 + alpha), whatever the solver.
    const Matrix X = randomMatrix(1, 150, 5);
    const Matrix Y = randomMatrix(1, 2, 6);
    const double alpha = 0.3;
    const Matrix W = solveRidge(GetParam(), X, Y, alpha, true, 1e-12);
    const Matrix Xa = withOnesColumn(X, true);
    const Matrix expected = Xa.transpose() * Y / (Xa.squaredNorm() + alpha);
    EXPECT_LT(relativeError(W, expected), 1e-10);
}

TEST_P(RidgeSolverTest, ZeroTargetColumnGivesZeroWeights) {
    const Matrix X = randomMatrix(20, 4, 7);
    Matrix Y = randomMatrix(20, 3, 8);
    Y.col(1).setZero();
    const Matrix W = solveRidge(GetParam(), X, Y, 0.1, true, 1e-10);
    EXPECT_TRUE((W.col(1).array() == 0.0).all()) << W.col(1).transpose();
    EXPECT_GT(W.col(0).norm(), 0.0);
}

TEST_P(RidgeSolverTest, ZeroFeatureColumnWithoutPenaltyGetsZeroWeight) {
    // alpha = 0 leaves the system singular in the direction of the zero column; no solver
    // may raise, and that column's weight must be 0. The data are otherwise well posed
    // for the solver: more samples than features for the primal forms, fewer for the
    // kernel form.
    const bool dual = GetParam() == RidgeReadout::DUAL_CHOLESKY;
    Matrix X = randomMatrix(dual ? 4 : 30, dual ? 9 : 5, 9);
    X.col(2).setZero();
    const Matrix Y = randomMatrix(X.rows(), 2, 10);
    for (bool include_bias : {false, true}) {
        Matrix W;
        ASSERT_NO_THROW(W = solveRidge(GetParam(), X, Y, 0.0, include_bias, 1e-12));
        EXPECT_TRUE(W.allFinite());
        EXPECT_NEAR(W.row(2).cwiseAbs().maxCoeff(), 0.0, 1e-12) << "bias " << include_bias;
    }
}

TEST(RidgeConjugateGradient, TinyToleranceStopsSilentlyAtTheIterationLimit) {
    // 1e-300 cannot be reached; both solvers run their 2 D iterations and return the
    // last iterate, which is by then converged to rounding.
    const Matrix X = randomMatrix(30, 8, 11), Y = randomMatrix(30, 2, 12);
    const Matrix expected = referenceRidge(X, Y, 0.2, true);
    for (Solver solver : {RidgeReadout::CONJUGATE_GRADIENT, RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT}) {
        Matrix W;
        ASSERT_NO_THROW(W = solveRidge(solver, X, Y, 0.2, true, 1e-300));
        EXPECT_LT(relativeError(W, expected), 1e-9);
    }
}

TEST(RidgeSolverDispatch, RejectsAutoAndUnknownValues) {
    const Matrix X = randomMatrix(5, 2, 13), Y = randomMatrix(5, 1, 14);
    for (Solver solver : {RidgeReadout::AUTO, static_cast<Solver>(5), static_cast<Solver>(-1)}) {
        try {
            solveRidge(solver, X, Y, 1.0, false, 1e-10);
            ADD_FAILURE() << "no exception for " << static_cast<int>(solver);
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "unknown RidgeReadout solver value.");
        }
    }
}

TEST(RidgeLinearOperator, ProductMatchesTheExplicitMatrix) {
    const Matrix X = randomMatrix(7, 4, 15);
    const double alpha = 0.25;
    for (bool include_bias : {false, true}) {
        const Matrix Xa = withOnesColumn(X, include_bias);
        const Eigen::Index D = Xa.cols();
        const Matrix explicit_matrix = Xa.transpose() * Xa + alpha * Matrix::Identity(D, D);
        const RidgeLinearOperator<Matrix> op(X, alpha, include_bias);
        ASSERT_EQ(op.rows(), D);
        ASSERT_EQ(op.cols(), D);

        const Eigen::VectorXd v = randomMatrix(D, 1, 16);
        const Eigen::VectorXd product = op * v;
        EXPECT_LT((product - explicit_matrix * v).norm(), 1e-13);

        Matrix columns = randomMatrix(D, 3, 17);
        const Eigen::VectorXd from_column = op * columns.col(1);
        EXPECT_LT((from_column - explicit_matrix * columns.col(1)).norm(), 1e-13);

        // y += s * (op v) accumulates and scales.
        Eigen::VectorXd y = Eigen::VectorXd::Ones(D);
        op.addScaledProductTo(y, v, -0.5);
        const Eigen::VectorXd expected = Eigen::VectorXd::Ones(D) - 0.5 * (explicit_matrix * v);
        EXPECT_LT((y - expected).norm(), 1e-13);
    }
}

class EigenThreadLimitTest : public ::testing::Test {
protected:
    void SetUp() override { saved = Eigen::nbThreads(); }
    void TearDown() override { Eigen::setNbThreads(saved); }
    int saved = 0;
};

TEST_F(EigenThreadLimitTest, SmallProductsRunOnOneThreadAndTheCountIsRestored) {
    const int openmp_max = omp_get_max_threads();
    Eigen::setNbThreads(openmp_max + 3);
    {
        EigenThreadLimit limit(1000);
        EXPECT_EQ(Eigen::nbThreads(), 1);
    }
    // The restored count never exceeds what OpenMP offers.
    EXPECT_EQ(Eigen::nbThreads(), openmp_max);

    Eigen::setNbThreads(1);
    {
        EigenThreadLimit limit(1001);
        EXPECT_EQ(Eigen::nbThreads(), 1);
    }
    EXPECT_EQ(Eigen::nbThreads(), 1);

    Eigen::setNbThreads(openmp_max);
    try {
        EigenThreadLimit limit(10);
        throw std::runtime_error("inside the product");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Eigen::nbThreads(), openmp_max);
}

TEST(RidgeSolverThreads, OneThreadEqualsTwoAboveTheParallelThreshold) {
    // D = 1101 > 1000: the right-hand side runs in two sections and the implicit solver
    // spreads its columns over the team.
    const Matrix X = randomMatrix(40, 1100, 18), Y = randomMatrix(40, 3, 19);
    const int saved_threads = omp_get_max_threads();
    for (Solver solver : {RidgeReadout::CONJUGATE_GRADIENT, RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT}) {
        omp_set_num_threads(1);
        const Matrix one = solveRidge(solver, X, Y, 0.5, true, 1e-12);
        omp_set_num_threads(2);
        const Matrix two = solveRidge(solver, X, Y, 0.5, true, 1e-12);
        omp_set_num_threads(saved_threads);
        EXPECT_LT(relativeError(two, one), 1e-12);
    }
    const Matrix direct = solveRidge(RidgeReadout::DUAL_CHOLESKY, X, Y, 0.5, true, 1e-12);
    EXPECT_LT(relativeError(solveRidge(RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT, X, Y, 0.5, true, 1e-12), direct),
              1e-9);
}

TEST(RidgeSolverThreads, CholeskyWeightsHaveTheSameBitsOnOneAndTwoThreads) {
    // D = 1101: the Gram matrix is formed on the whole team; each of its entries is still
    // summed by one thread in one order.
    const Matrix X = randomMatrix(300, 1100, 20), Y = randomMatrix(300, 2, 21);
    const int saved_threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const Matrix one = solveRidge(RidgeReadout::CHOLESKY, X, Y, 0.5, true, 1e-12);
    omp_set_num_threads(2);
    const Matrix two = solveRidge(RidgeReadout::CHOLESKY, X, Y, 0.5, true, 1e-12);
    omp_set_num_threads(saved_threads);
    EXPECT_TRUE(one == two);
}
