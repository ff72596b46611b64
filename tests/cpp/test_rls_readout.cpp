/*
 * Checks recursive least squares, which carries weights W and a matrix P from row to row, against
 * a closed form, a ridge fit and other readouts of its own class. A readout takes its shapes from
 * the first accepted data; partialFit then continues from the kept W and P, while fit drops them
 * and starts over. Where two readouts must follow the same arithmetic the tests compare with ==,
 * and where the paths differ they allow a small error. Refusals are matched by message as well as
 * type, which pins down the order of the checks.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "test_support.hpp"

namespace {

// NaN makes every ordered comparison false, so a range check written as "too low or too high"
// would let it through; the cases below rule that out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();



// Only the upper triangle of P carries meaning.
Matrix upperP(const RlsReadout& readout) { return readout.getP().triangularView<Eigen::Upper>(); }

// Frobenius norms, so the bound doesn't depend on the scale of the data. A zero expected matrix
// would give NaN or infinity, and EXPECT_LT fails on both.
double relativeError(const Matrix& actual, const Matrix& expected) {
    return (actual - expected).norm() / expected.norm();
}

}  // namespace

TEST(RlsReadoutConstruction, RejectsBadParameters) {
    struct Case {
        double lambda, delta;
        const char* message;
    };
    const char* bad_lambda = "lambda must be in (0, 1].";
    const char* bad_delta = "delta must be finite and positive.";
    // The row with both values zero expects the lambda message, so lambda is checked before delta.
    // The rows with lambda 1.0 fail on delta alone, which shows that the upper end of the range is
    // allowed.
    const Case cases[] = {
        {0.0, 1.0, bad_lambda},   {-0.5, 1.0, bad_lambda}, {1.0000001, 1.0, bad_lambda},
        {kNaN, 1.0, bad_lambda},  {kInf, 1.0, bad_lambda}, {0.0, 0.0, bad_lambda},
        {1.0, 0.0, bad_delta},    {1.0, -1.0, bad_delta},  {1.0, kInf, bad_delta},
        {0.5, kNaN, bad_delta},
    };
    for (const Case& c : cases)
        expectThrowWithMessage<std::invalid_argument>([&] { RlsReadout(c.lambda, c.delta, false); }, c.message);
    const RlsReadout readout(1.0, 2.0, true);
    EXPECT_EQ(readout.getLambda(), 1.0);
    EXPECT_EQ(readout.getDelta(), 2.0);
    EXPECT_TRUE(readout.getIncludeBias());
    // No solver was passed, so this is the default that the shorter constructor calls in the later
    // tests rely on.
    EXPECT_EQ(readout.getSolver(), RlsReadout::RANK1_UPDATE);
    EXPECT_EQ(readout.getInputDim(), 0);
    EXPECT_FALSE(readout.isInitialized());
}

TEST(RlsReadoutUpdate, FirstRowHasClosedForm) {
    // lambda = delta = 1, bias: gamma = 1 + |u|^2 + 1, W = [u, 1]' y / gamma,
    // P = I - [u, 1]'[u, 1] / gamma.
    RlsReadout readout(1.0, 1.0, true);
    // With these numbers |u|^2 = 0.25 + 1 + 4 = 5.25 and gamma = 7.25, so W(0, 0) = 0.5 / 7.25,
    // about 0.069, and P(0, 0) = 1 - 0.25 / 7.25, about 0.966.
    Matrix u(1, 3), y(1, 2);
    u << 0.5, -1.0, 2.0;
    y << 1.0, -2.0;
    readout.partialFit(u, y);
    Eigen::VectorXd x(4);
    x << 0.5, -1.0, 2.0, 1.0;
    const double gamma = 1.0 + u.squaredNorm() + 1.0;
    const Matrix expected_W = x * y / gamma;
    const Matrix expected_P = Matrix::Identity(4, 4) - x * x.transpose() / gamma;
    EXPECT_LT((readout.getWeights() - expected_W).norm(), 1e-15);
    // Turning the triangular view into a Matrix puts zeros below the diagonal, as upperP does, so
    // the lower triangles cancel and can't add to the norm.
    EXPECT_LT((upperP(readout) - Matrix(expected_P.triangularView<Eigen::Upper>())).norm(), 1e-15);
    EXPECT_EQ(readout.getInputDim(), 3);
    EXPECT_TRUE(readout.predict(u).isApprox(x.transpose() * expected_W));
}

TEST(RlsReadoutUpdate, WithoutForgettingEqualsRidgeWithAlphaDelta) {
    // Starting from P = I / delta, lambda = 1 makes RLS the exact ridge solution with
    // alpha = delta, the bias penalised as well.
    const Matrix X = randomMatrix(30, 4, 1), Y = randomMatrix(30, 2, 2);
    // Thirty rows in one call without forgetting let RANK_K_UPDATE work on them as a block, so
    // both update paths are held to the ridge solution.
    for (RlsReadout::Solver solver : {RlsReadout::RANK1_UPDATE, RlsReadout::RANK_K_UPDATE}) {
        RlsReadout rls(1.0, 0.7, true, solver);
        rls.fit(X, Y);
        RidgeReadout ridge(0.7, true, RidgeReadout::CHOLESKY);
        ridge.fit(X, Y);
        EXPECT_LT(relativeError(rls.getWeights(), ridge.getWeights()), 1e-11);
    }
}

TEST(RlsReadoutUpdate, RowByRowEqualsOneCall) {
    const Matrix X = randomMatrix(6, 3, 3), Y = randomMatrix(6, 2, 4);
    RlsReadout batch(0.95, 0.5, true), rows(0.95, 0.5, true);
    batch.partialFit(X, Y);
    // With lambda 0.95 a row counts less with each one after it: the first of six ends with weight
    // 0.95^5, about 0.77. One call must therefore take its rows in order, forgetting once per row,
    // to match these six calls bit for bit.
    for (Eigen::Index i = 0; i < X.rows(); ++i) rows.partialFit(X.row(i), Y.row(i));
    EXPECT_TRUE(batch.getWeights() == rows.getWeights());
    EXPECT_TRUE(upperP(batch) == upperP(rows));
}

TEST(RlsReadoutUpdate, RankKAgreesWithRank1WithoutForgetting) {
    RlsReadout rank1(1.0, 0.5, true, RlsReadout::RANK1_UPDATE);
    RlsReadout rank_k(1.0, 0.5, true, RlsReadout::RANK_K_UPDATE);
    // Several batches make the later updates start from a P that is no longer diagonal and from
    // non-zero weights, which a single batch would not test.
    for (unsigned batch = 0; batch < 4; ++batch) {
        const Matrix X = randomMatrix(5, 6, 10 + batch), Y = randomMatrix(5, 2, 20 + batch);
        rank1.partialFit(X, Y);
        rank_k.partialFit(X, Y);
    }
    EXPECT_LT(relativeError(rank_k.getWeights(), rank1.getWeights()), 1e-12);
    EXPECT_LT(relativeError(upperP(rank_k), upperP(rank1)), 1e-12);
    const Matrix probe = randomMatrix(3, 6, 30);
    EXPECT_LT(relativeError(rank_k.predict(probe), rank1.predict(probe)), 1e-12);
}

TEST(RlsReadoutUpdate, RankKFallsBackToRank1WithForgettingOrOneRow) {
    // Same path, so bit-identical results.
    struct Case {
        double lambda;
        Eigen::Index rows;
    };
    // Each case meets one condition for the fallback: 0.99 forgets over five rows, and 1.0 doesn't
    // forget but brings a single row.
    for (const Case c : {Case{0.99, 5}, Case{1.0, 1}}) {
        RlsReadout rank1(c.lambda, 2.0, false, RlsReadout::RANK1_UPDATE);
        RlsReadout rank_k(c.lambda, 2.0, false, RlsReadout::RANK_K_UPDATE);
        for (unsigned batch = 0; batch < 3; ++batch) {
            const Matrix X = randomMatrix(c.rows, 4, 40 + batch), Y = randomMatrix(c.rows, 1, 50 + batch);
            rank1.partialFit(X, Y);
            rank_k.partialFit(X, Y);
        }
        EXPECT_TRUE(rank_k.getWeights() == rank1.getWeights()) << c.lambda;
        EXPECT_TRUE(upperP(rank_k) == upperP(rank1)) << c.lambda;
    }
}

TEST(RlsReadoutUpdate, RejectedPartialFitChangesNothing) {
    RlsReadout readout(0.98, 1.0, true);
    readout.partialFit(randomMatrix(4, 3, 60), randomMatrix(4, 2, 61));
    // Copies, to be compared after the refusals. P is compared whole here, not through upperP: a
    // refused call may not write even to the triangle without meaning.
    const Matrix W = readout.getWeights(), P = readout.getP();
    struct Case {
        Matrix state, target;
        const char* message;
    };
    // Rows in check order: each one also fails the later checks.
    const Case cases[] = {
        {Matrix(0, 3), Matrix(0, 2), "state must be a non-empty 2D matrix."},
        {Matrix(2, 0), Matrix(3, 0), "state must be a non-empty 2D matrix."},
        {Matrix::Ones(2, 3), Matrix::Ones(3, 2), "target must have the same number of rows as state."},
        {Matrix::Ones(2, 4), Matrix(3, 0), "target must have the same number of rows as state."},
        {Matrix::Ones(2, 4), Matrix(2, 0), "target must have at least one column."},
        {Matrix::Ones(2, 4), Matrix::Ones(2, 2), "state or target dimensions changed after RlsReadout initialization."},
        {Matrix::Ones(2, 3), Matrix::Ones(2, 1), "state or target dimensions changed after RlsReadout initialization."},
    };
    // One readout serves all the cases, so a refused call that altered its shapes would also
    // disturb the cases after it.
    for (const Case& c : cases)
        expectThrowWithMessage<std::invalid_argument>([&] { readout.partialFit(c.state, c.target); }, c.message);
    expectThrowWithMessage<std::invalid_argument>([&] { readout.predict(Matrix(0, 3)); },
                                                  "states must be a non-empty 2D matrix.");
    expectThrowWithMessage<std::invalid_argument>([&] { readout.predict(Matrix::Ones(1, 4)); },
                                                  "states column count does not match initialized RlsReadout.");
    EXPECT_TRUE(readout.getWeights() == W);
    EXPECT_TRUE(readout.getP() == P);

    // fit starts over and may change the shapes.
    readout.fit(Matrix::Ones(2, 4), Matrix::Ones(2, 1));
    EXPECT_EQ(readout.getInputDim(), 4);
    // Four states and the row of the bias.
    EXPECT_EQ(readout.getWeights().rows(), 5);
    EXPECT_EQ(readout.getWeights().cols(), 1);
}

TEST(RlsReadoutFit, RefitEqualsAFreshFit) {
    const Matrix X = randomMatrix(8, 3, 70), Y = randomMatrix(8, 2, 71);
    RlsReadout used(0.97, 0.3, true), fresh(0.97, 0.3, true);
    // Leaves weights, P and shapes of another size (6 states, 1 target) behind; anything that
    // survived the next fit would make the results below differ from the fresh readout.
    used.fit(randomMatrix(5, 6, 72), randomMatrix(5, 1, 73));
    used.partialFit(randomMatrix(5, 6, 74), randomMatrix(5, 1, 75));
    used.fit(X, Y);
    fresh.fit(X, Y);
    EXPECT_TRUE(used.getWeights() == fresh.getWeights());
    EXPECT_TRUE(upperP(used) == upperP(fresh));
    EXPECT_TRUE(used.predict(X) == fresh.predict(X));
}

TEST(RlsReadoutFit, RejectedFitLeavesTheReadoutUntrained) {
    RlsReadout readout(1.0, 1.0, false);
    const char* untrained = "RlsReadout must be fit before predict.";
    // The empty matrix is a bad shape as well, yet the error is runtime_error: predict asks
    // whether it was fit before it looks at the states.
    expectThrowWithMessage<std::runtime_error>([&] { readout.predict(Matrix()); }, untrained);
    readout.fit(Matrix::Ones(3, 2), Matrix::Ones(3, 1));
    ASSERT_EQ(readout.getInputDim(), 2);
    // Unlike a refused partialFit, which keeps the earlier training, a refused fit has already
    // given it up, so callers can't go on predicting with the old weights.
    expectThrowWithMessage<std::invalid_argument>([&] { readout.fit(Matrix::Ones(3, 2), Matrix::Ones(4, 1)); },
                                                  "target must have the same number of rows as state.");
    EXPECT_FALSE(readout.isInitialized());
    EXPECT_EQ(readout.getInputDim(), 0);
    expectThrowWithMessage<std::runtime_error>([&] { readout.predict(Matrix::Ones(1, 2)); }, untrained);
    // Any shape is accepted again.
    readout.partialFit(Matrix::Ones(1, 5), Matrix::Ones(1, 3));
    EXPECT_EQ(readout.getInputDim(), 5);
}

TEST(RlsReadoutConstruction, SolverNamesAreTheEnumeratorNames) {
    EXPECT_STREQ(RlsReadout::solverName(RlsReadout::RANK1_UPDATE), "RANK1_UPDATE");
    EXPECT_STREQ(RlsReadout::solverName(RlsReadout::RANK_K_UPDATE), "RANK_K_UPDATE");
    // The casts give values just outside the two enumerators; solverName must throw for them, not
    // return a pointer that a caller would print.
    for (int value : {-1, 2})
        expectThrowWithMessage<std::invalid_argument>(
            [&] { RlsReadout::solverName(static_cast<RlsReadout::Solver>(value)); },
            "unknown RlsReadout solver value.");
}
