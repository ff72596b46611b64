/*
 * Pins down the LMS readout's arithmetic, its reset and width rules, and the exact text of its
 * errors. The hand-worked cases use values that binary floating point holds exactly, so weights
 * are compared with == and no tolerance. partialFit continues from the present weights with one
 * step averaged over the batch, while fit starts from zero and steps through the rows. Both share
 * the weight matrix, whose widths the first training locks until the next fit.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "readouts/lms_readout.hpp"
#include "test_support.hpp"

TEST(LmsReadoutConstruction, RejectsRatesThatAreNotFiniteAndPositive) {
    // NaN compares false with everything, so a plain "rate <= 0" test would let it pass; it has to
    // be refused separately, as does infinity, which is positive.
    for (double rate : {0.0, -0.0, -0.1, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()})
        expectThrowWithMessage<std::invalid_argument>([&] { LmsReadout(rate, false); },
                                                      "learning_rate must be finite and positive.");
    const LmsReadout readout(0.25, true);
    EXPECT_EQ(readout.getLearningRate(), 0.25);
    EXPECT_TRUE(readout.getIncludeBias());
    // Zero means that no width is locked yet; the bias switched on above does not count towards
    // it.
    EXPECT_EQ(readout.getInputDim(), 0);
    // The training test comes before the shape test.
    expectThrowWithMessage<std::runtime_error>([&] { readout.predict(Matrix()); },
                                               "LmsReadout must be fit before predict.");
}

TEST(LmsReadoutUpdate, OneStepFromZeroWeights) {
    // w <- 0 + 0.5 * x' (3 - 0): (1.5, 3.0), then x w = 1.5 + 6 = 7.5; with the bias
    // column the step also gives the bias 1.5 and the prediction 9.
    LmsReadout plain(0.5, false), biased(0.5, true);
    plain.partialFit(row({1, 2}), row({3}));
    biased.partialFit(row({1, 2}), row({3}));
    // Weights hold a row for each feature and a column for each target, so the expected row is
    // transposed before the comparison.
    EXPECT_TRUE(plain.getWeights() == Matrix(row({1.5, 3.0}).transpose()));
    EXPECT_EQ(plain.predict(row({1, 2}))(0, 0), 7.5);
    EXPECT_TRUE(biased.getWeights() == Matrix(row({1.5, 3.0, 1.5}).transpose()));
    EXPECT_EQ(biased.predict(row({1, 2}))(0, 0), 9.0);
    // The bias adds a third weight row but not an input column: 3 weight rows, input width 2.
    EXPECT_EQ(biased.getInputDim(), 2);
}

TEST(LmsReadoutUpdate, BatchStepAveragesWhileFitStepsRowByRow) {
    // States (1), (1), targets (2), (4), rate 1: one averaged step gives 3; fit gives 2
    // after the first row and 4 after the second.
    const Matrix states = Matrix::Ones(2, 1);
    Matrix targets(2, 1);
    targets << 2.0, 4.0;
    LmsReadout averaged(1.0, false), sequential(1.0, false);
    // Both errors are measured against the starting weight 0, so the step is (2 + 4) / 2 = 3.
    averaged.partialFit(states, targets);
    EXPECT_EQ(averaged.getWeights()(0, 0), 3.0);
    sequential.fit(states.topRows(1), targets.topRows(1));
    EXPECT_EQ(sequential.getWeights()(0, 0), 2.0);
    // The second row's error is measured after the first update: 0 + 2 = 2, then 2 + (4 - 2) = 4.
    sequential.fit(states, targets);
    EXPECT_EQ(sequential.getWeights()(0, 0), 4.0);
}

TEST(LmsReadoutFit, StartsFromZeroEveryTime) {
    const Matrix X = randomMatrix(12, 4, 1), Y = randomMatrix(12, 2, 2);
    LmsReadout readout(0.1, true), fresh(0.1, true);
    readout.fit(X, Y);
    const Matrix first = readout.getWeights();
    // Training now goes on from the fitted weights, so the fit below can give the first result
    // again only by dropping what this step did.
    readout.partialFit(X, Y);
    readout.fit(X, Y);
    fresh.fit(X, Y);
    EXPECT_TRUE(readout.getWeights() == first);
    EXPECT_TRUE(fresh.getWeights() == first);
    EXPECT_EQ(first.rows(), 5);
    EXPECT_EQ(first.cols(), 2);
}

TEST(LmsReadoutFit, WidthsAreLockedUntilTheNextFit) {
    LmsReadout readout(0.1, false);
    readout.fit(randomMatrix(6, 4, 3), randomMatrix(6, 1, 4));
    const Matrix W = readout.getWeights();
    const char* changed = "state or target dimensions changed after LmsReadout initialization.";
    expectThrowWithMessage<std::invalid_argument>([&] { readout.partialFit(Matrix::Ones(1, 5), Matrix::Ones(1, 1)); },
                                                  changed);
    expectThrowWithMessage<std::invalid_argument>([&] { readout.partialFit(Matrix::Ones(1, 4), Matrix::Ones(1, 2)); },
                                                  changed);
    expectThrowWithMessage<std::invalid_argument>([&] { readout.predict(Matrix::Ones(1, 5)); },
                                                  "states column count does not match initialized LmsReadout.");
    EXPECT_TRUE(readout.getWeights() == W);
    // Five columns are accepted here although partialFit refused them above, because fit takes its
    // widths from the new data.
    readout.fit(randomMatrix(6, 5, 5), randomMatrix(6, 1, 6));
    EXPECT_EQ(readout.getInputDim(), 5);
}

TEST(LmsReadoutValidation, MessagesInCheckOrderAndNothingChanges) {
    LmsReadout readout(0.1, true);
    readout.fit(randomMatrix(5, 3, 7), randomMatrix(5, 2, 8));
    const Matrix W = readout.getWeights();
    // One bad input serves both entry points; their texts differ, since fit speaks of "states" and
    // "targets" and partialFit of "state" and "target".
    struct Case {
        Matrix states, targets;
        const char* fit_message;
        const char* partial_message;
    };
    // Each row also fails the later checks.
    const Case cases[] = {
        {Matrix(0, 3), Matrix(0, 2), "states must be a non-empty 2D matrix.", "state must be a non-empty 2D matrix."},
        {Matrix(2, 0), Matrix(3, 0), "states must be a non-empty 2D matrix.", "state must be a non-empty 2D matrix."},
        {Matrix::Ones(2, 3), Matrix(3, 0), "targets must have the same number of rows as states.",
         "target must have the same number of rows as state."},
        {Matrix::Ones(2, 3), Matrix(2, 0), "targets must have at least one column.",
         "target must have at least one column."},
    };
    for (const Case& c : cases) {
        expectThrowWithMessage<std::invalid_argument>([&] { readout.fit(c.states, c.targets); }, c.fit_message);
        expectThrowWithMessage<std::invalid_argument>([&] { readout.partialFit(c.states, c.targets); },
                                                      c.partial_message);
    }
    expectThrowWithMessage<std::invalid_argument>([&] { readout.predict(Matrix(0, 3)); },
                                                  "states must be a non-empty 2D matrix.");
    // A rejected fit validates before it starts over: the earlier training stays.
    EXPECT_EQ(readout.getInputDim(), 3);
    EXPECT_TRUE(readout.getWeights() == W);
}
