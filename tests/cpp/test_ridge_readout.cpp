/*
 * Exercises the readout's public contract: parameter checks, the unfitted state, fitting and
 * prediction, and the choice of solver. A readout reports input width 0 until a fit succeeds, and
 * predict and getWeights raise until then. Each fit records the solver it used, which is separate
 * from the one requested. Rejected calls must leave the weights, the width and that record
 * untouched, so several tests take a copy first and compare exactly afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "readouts/ridge_readout.hpp"
#include "test_support.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();



}  // namespace

// The row with alpha -1 and tolerance 0 breaks both rules and must report alpha. Alpha may be 0
// but tolerance may not, and -1e-300 shows that no small negative value is rounded up to an
// accepted zero.
TEST(RidgeReadoutConstruction, RejectsBadParametersAlphaFirst) {
    struct Case {
        double alpha, tolerance;
        const char* message;
    };
    const char* bad_alpha = "alpha must be finite and non-negative.";
    const char* bad_tolerance = "tolerance must be finite and positive.";
    const Case cases[] = {
        {-1.0, 1e-10, bad_alpha}, {kNaN, 1e-10, bad_alpha}, {kInf, 1e-10, bad_alpha},
        {-1e-300, 1e-10, bad_alpha}, {-1.0, 0.0, bad_alpha}, {1.0, 0.0, bad_tolerance},
        {1.0, -1e-10, bad_tolerance}, {1.0, kNaN, bad_tolerance}, {1.0, kInf, bad_tolerance},
    };
    for (const Case& c : cases)
        expectThrowWithMessage<std::invalid_argument>(
            [&] { RidgeReadout(c.alpha, false, RidgeReadout::CHOLESKY, c.tolerance); }, c.message);
}

TEST(RidgeReadoutConstruction, NewReadoutIsUnfittedAndKeepsItsParameters) {
    // Negative zero passes because -0.0 < 0.0 is false; a check on the sign bit would wrongly
    // reject it.
    for (double alpha : {0.0, -0.0, 2.5}) EXPECT_NO_THROW(RidgeReadout(alpha, true));
    const RidgeReadout automatic(0.5, true);
    EXPECT_EQ(automatic.getSolver(), RidgeReadout::AUTO);
    // Before a fit the effective solver simply equals the requested one, so AUTO here means that
    // no choice has been made yet.
    EXPECT_EQ(automatic.getEffectiveSolver(), RidgeReadout::AUTO);
    EXPECT_EQ(automatic.getTolerance(), 1e-10);
    EXPECT_EQ(automatic.getInputDim(), 0);
    const RidgeReadout cg(0.5, false, RidgeReadout::CONJUGATE_GRADIENT, 1e-6);
    EXPECT_EQ(cg.getEffectiveSolver(), RidgeReadout::CONJUGATE_GRADIENT);
    EXPECT_EQ(cg.getAlpha(), 0.5);
    EXPECT_FALSE(cg.getIncludeBias());
    EXPECT_EQ(cg.getTolerance(), 1e-6);
}

// An unfitted readout raises runtime_error, whereas a bad shape raises invalid_argument, so
// callers can tell the two apart. The empty matrix would fail the shape test too, which makes the
// order visible.
TEST(RidgeReadoutUnfitted, PredictAndGetWeightsFailWithRuntimeError) {
    const RidgeReadout readout(1.0, true);
    // The fitted test comes before the shape test.
    expectThrowWithMessage<std::runtime_error>([&] { readout.predict(Matrix()); },
                                               "RidgeReadout must be fit before predict.");
    expectThrowWithMessage<std::runtime_error>([&] { readout.predict(Matrix::Ones(2, 3)); },
                                               "RidgeReadout must be fit before predict.");
    expectThrowWithMessage<std::runtime_error>([&] { readout.getWeights(); },
                                               "RidgeReadout must be fit before getWeights.");
}

class FittedRidgeReadout : public ::testing::Test {
protected:
    // f = 3 features, m = 2 outputs, bias on.
    FittedRidgeReadout() : readout(0.1, true), X(randomMatrix(20, 3, 1)), Y(randomMatrix(20, 2, 2)) {
        // Runs in the body, after the readout and both matrices have been constructed. Every test
        // in the fixture thus starts from its own freshly fitted readout.
        readout.fit(X, Y);
    }
    RidgeReadout readout;
    Matrix X, Y;
};

TEST_F(FittedRidgeReadout, HoldsBiasRowLastAndPredictsTheAffineMap) {
    EXPECT_EQ(readout.getInputDim(), 3);
    EXPECT_EQ(readout.getEffectiveSolver(), RidgeReadout::CHOLESKY);
    const Matrix& W = readout.getWeights();
    // Three feature rows plus one bias row; the columns are the two outputs.
    ASSERT_EQ(W.rows(), 4);
    ASSERT_EQ(W.cols(), 2);
    const Matrix states = randomMatrix(5, 3, 3);
    // Adds the bias row to each predicted row, which equals appending a column of ones to the
    // states before multiplying by W.
    const Matrix expected = (states * W.topRows(3)).rowwise() + W.row(3);
    EXPECT_LT((readout.predict(states) - expected).norm(), 1e-14);
}

TEST_F(FittedRidgeReadout, RejectedCallsLeaveTheFitIntact) {
    // A copy, because getWeights returns a reference in its other use here and a reference would
    // make the final comparison trivial.
    const Matrix weights = readout.getWeights();
    struct Case {
        Matrix states, targets;
        const char* message;
    };
    // Rows in check order: each one also fails the later checks.
    const Case fit_cases[] = {
        {Matrix(0, 3), Matrix(0, 2), "states must be a non-empty 2D matrix."},
        {Matrix(4, 0), Matrix(5, 0), "states must be a non-empty 2D matrix."},
        {Matrix::Ones(4, 3), Matrix::Ones(5, 2), "targets must have the same number of rows as states."},
        {Matrix::Ones(4, 3), Matrix(5, 0), "targets must have the same number of rows as states."},
        {Matrix::Ones(4, 3), Matrix(4, 0), "targets must have at least one column."},
    };
    // The second row has no columns and also a wrong target row count, yet must report the states.
    // The fourth has mismatched rows and no target columns, and must report the rows.
    for (const Case& c : fit_cases)
        expectThrowWithMessage<std::invalid_argument>([&] { readout.fit(c.states, c.targets); }, c.message);
    expectThrowWithMessage<std::invalid_argument>([&] { readout.predict(Matrix(0, 3)); },
                                                  "states must be a non-empty 2D matrix.");
    // Width 4 equals the number of weight rows, bias included. States must be passed without a
    // ones column, so this is refused like any other wrong width.
    expectThrowWithMessage<std::invalid_argument>([&] { readout.predict(Matrix::Ones(2, 4)); },
                                                  "states column count does not match fitted RidgeReadout.");
    expectThrowWithMessage<std::invalid_argument>([&] { readout.predict(Matrix::Ones(2, 2)); },
                                                  "states column count does not match fitted RidgeReadout.");
    EXPECT_TRUE(readout.getWeights() == weights);
    EXPECT_EQ(readout.getEffectiveSolver(), RidgeReadout::CHOLESKY);
}

// partialFit must raise whether or not a fit exists, and must neither mark the fresh readout as
// fitted nor disturb the weights of the fitted one.
TEST_F(FittedRidgeReadout, PartialFitIsRefusedBeforeAndAfterFit) {
    const Matrix before = readout.predict(X);
    RidgeReadout fresh(1.0, false);
    for (RidgeReadout* r : {&fresh, &readout})
        expectThrowWithMessage<std::logic_error>([&] { r->partialFit(X, Y); },
                                                 "partialFit is not implemented for RidgeReadout");
    EXPECT_EQ(fresh.getInputDim(), 0);
    EXPECT_TRUE(readout.predict(X) == before);
}

TEST(RidgeReadoutSolverChoice, AutoRecordsTheSolverOfEachFit) {
    RidgeReadout readout(0.5, true);
    // 150 features exceed 100, but 200 samples are at least as many, so the primal form is chosen.
    readout.fit(randomMatrix(200, 150, 4), randomMatrix(200, 1, 5));
    EXPECT_EQ(readout.getEffectiveSolver(), RidgeReadout::CHOLESKY);
    EXPECT_EQ(readout.getInputDim(), 150);

    // Now there are fewer samples than features and the width is just above 100, so the same
    // readout switches to the dual form; the 10 x 10 kernel is smaller than the 102 x 102 primal
    // system.
    const Matrix X = randomMatrix(10, 101, 6), Y = randomMatrix(10, 2, 7);
    readout.fit(X, Y);
    EXPECT_EQ(readout.getEffectiveSolver(), RidgeReadout::DUAL_CHOLESKY);
    EXPECT_EQ(readout.getSolver(), RidgeReadout::AUTO);
    // The dual solution is converted back to primal weights: 101 features plus the bias, not one
    // row per sample.
    EXPECT_EQ(readout.getWeights().rows(), 102);
    const Matrix prediction = readout.predict(X);

    // A rejected fit on data the rule would send elsewhere changes nothing.
    EXPECT_THROW(readout.fit(randomMatrix(300, 5, 8), randomMatrix(299, 1, 9)), std::invalid_argument);
    EXPECT_EQ(readout.getEffectiveSolver(), RidgeReadout::DUAL_CHOLESKY);
    EXPECT_TRUE(readout.predict(X) == prediction);
}

TEST(RidgeReadoutSolverChoice, ExplicitSolversAreUsedWhateverTheSize) {
    const Matrix X = randomMatrix(10, 101, 10), Y = randomMatrix(10, 2, 11);
    Matrix reference;
    for (RidgeReadout::Solver solver : {RidgeReadout::CHOLESKY, RidgeReadout::DUAL_CHOLESKY,
                                        RidgeReadout::CONJUGATE_GRADIENT, RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT}) {
        // The tight tolerance brings the iterative solvers close enough to the direct ones for the
        // 1e-9 relative comparison.
        RidgeReadout readout(0.5, true, solver, 1e-13);
        readout.fit(X, Y);
        EXPECT_EQ(readout.getEffectiveSolver(), solver);
        // The first solver, CHOLESKY, supplies the reference; its own comparison is then trivially
        // zero and the other three are measured against it.
        if (reference.size() == 0) reference = readout.getWeights();
        EXPECT_LT((readout.getWeights() - reference).norm(), 1e-9 * reference.norm());
    }
}

TEST(RidgeReadoutSolverChoice, UnknownSolverValueFailsFitAndChangesNothing) {
    // The constructor accepts a value without an enumerator; the error appears only when fit has
    // to dispatch on it. The requested value stays recorded as the effective solver.
    RidgeReadout readout(0.5, false, static_cast<RidgeReadout::Solver>(7));
    EXPECT_THROW(readout.fit(Matrix::Ones(3, 2), Matrix::Ones(3, 1)), std::invalid_argument);
    EXPECT_EQ(readout.getInputDim(), 0);
    EXPECT_EQ(static_cast<int>(readout.getEffectiveSolver()), 7);
}

TEST(RidgeReadoutSolverChoice, SolverNamesAreTheEnumeratorNames) {
    const std::pair<RidgeReadout::Solver, std::string> names[] = {
        {RidgeReadout::AUTO, "AUTO"},
        {RidgeReadout::CHOLESKY, "CHOLESKY"},
        {RidgeReadout::DUAL_CHOLESKY, "DUAL_CHOLESKY"},
        {RidgeReadout::CONJUGATE_GRADIENT, "CONJUGATE_GRADIENT"},
        {RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT, "CONJUGATE_GRADIENT_IMPLICIT"},
    };
    // The expected names are std::string, so the text is compared and not a pointer.
    for (const auto& [solver, name] : names) EXPECT_EQ(RidgeReadout::solverName(solver), name);
    for (int value : {-1, 5})
        expectThrowWithMessage<std::invalid_argument>(
            [&] { RidgeReadout::solverName(static_cast<RidgeReadout::Solver>(value)); },
            "unknown RidgeReadout solver value.");
}
