/*
 * Drives Model with two fakes that count what reaches them, so the tests see the order and extent
 * of the work as well as its results. Inputs go through the reservoirs, chained in "serial" mode
 * or side by side in "parallel" mode, and the resulting states go to the readout. The reservoirs
 * keep their state between calls: fit resets it, predict does so by default, and predictOnline and
 * predictGenerative continue from it. Failing calls are checked for their message and, through
 * counters and states, for what had run by then.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/model.hpp"
#include "core/serialization_error.hpp"
#include "model_fakes.hpp"
#include "test_support.hpp"

namespace {

const std::string kNotConfigured = "Model is not fully configured. Add at least one reservoir and a readout.";
const std::string kUninitialized = "Cannot generate without priming an uninitialized reservoir.";


// Fills row by row with sin(scale * k), where k counts entries from 1: with 2 columns, entry (1,
// 0) is sin(0.03). Counting from 1 keeps the first entry away from zero.
Matrix ramp(Eigen::Index rows, Eigen::Index cols, double scale = 0.01) {
    Matrix m(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < cols; ++j) m(i, j) = std::sin(scale * double(i * cols + j + 1));
    return m;
}

// GoogleTest builds a new fixture object for each test, so the counters start at zero. The model
// shares both fakes with the fixture, which lets a test read them after a call.
struct ModelFixture : ::testing::Test {
    std::shared_ptr<ToyReservoir> first = std::make_shared<ToyReservoir>(4);
    std::shared_ptr<RecordingReadout> readout = std::make_shared<RecordingReadout>(2);
    Model model;

    void SetUp() override {
        model.addReservoir(first, "serial");
        model.setReadout(readout);
    }
};

}  // namespace

TEST(ModelComposition, NewModelIsEmptyAndSerial) {
    Model model;
    EXPECT_EQ(model.getNumReservoirs(), 0u);
    EXPECT_EQ(model.getConnectionType(), "serial");
    expectThrowWithMessage<std::out_of_range>([&] { model.getReservoir(0); }, "Reservoir index out of bounds.");
    expectThrowWithMessage<std::runtime_error>([&] { model.getReadout(); }, "Readout not set.");
}

TEST(ModelComposition, AddReservoirChecksInOrderAndChangesNothingOnFailure) {
    Model model;
    auto r = std::make_shared<ToyReservoir>(3);
    // Both arguments are bad, so the message shows that the pointer is checked before the type.
    expectThrowWithMessage<std::invalid_argument>([&] { model.addReservoir(nullptr, "bogus"); },
                                                  "Reservoir must not be null.");
    // The match is exact: a capital letter, an empty string or a space at either end is refused.
    for (const char* type : {"Serial", "", " serial", "parallel "}) {
        expectThrowWithMessage<std::invalid_argument>([&] { model.addReservoir(r, type); },
                                                      "connection_type must be 'serial' or 'parallel'.");
    }
    EXPECT_EQ(model.getNumReservoirs(), 0u);

    model.addReservoir(r, "parallel");
    EXPECT_EQ(model.getConnectionType(), "parallel");
    // The first reservoir added fixes the mode for the whole model; the checks below show that the
    // refused one was not added and did not switch it.
    expectThrowWithMessage<std::invalid_argument>([&] { model.addReservoir(r, "serial"); },
                                                  "All reservoirs in a model must use the same connection_type.");
    EXPECT_EQ(model.getNumReservoirs(), 1u);
    EXPECT_EQ(model.getConnectionType(), "parallel");

    model.addReservoir(r, "parallel");  // duplicates are allowed
    EXPECT_EQ(model.getNumReservoirs(), 2u);
    EXPECT_EQ(model.getReservoir(1), r);
    expectThrowWithMessage<std::out_of_range>([&] { model.getReservoir(2); }, "Reservoir index out of bounds.");
}

TEST(ModelComposition, SetReadoutRejectsNullAndKeepsThePreviousOne) {
    Model model;
    auto readout = std::make_shared<RecordingReadout>();
    model.setReadout(readout);
    expectThrowWithMessage<std::invalid_argument>([&] { model.setReadout(nullptr); }, "Readout must not be null.");
    EXPECT_EQ(model.getReadout(), readout);
}

TEST(ModelStates, SerialChainFeedsEachReservoirTheOutputOfThePrevious) {
    Model model;
    auto a = std::make_shared<ToyReservoir>(50);
    auto b = std::make_shared<ToyReservoir>(20);
    model.addReservoir(a, "serial");
    model.addReservoir(b, "serial");
    // Widths run 3 -> 50 -> 20: a locks to the input columns, b to a's 50 outputs, and the result
    // holds b's 20 columns alone.
    const Matrix inputs = ramp(100, 3);
    const Matrix states = model.collectStates(inputs);
    EXPECT_EQ(states.rows(), 100);
    EXPECT_EQ(states.cols(), 20);
    EXPECT_EQ(a->getInputDim(), 3);
    EXPECT_EQ(b->getInputDim(), 50);

    // Stepping the chain row by row gives the same states.
    ToyReservoir a2(50), b2(20);
    // New reservoirs of the same widths replay the chain one row at a time. The comparison is
    // exact, so handling rows in larger blocks may not change a single bit.
    for (Eigen::Index t = 0; t < inputs.rows(); ++t) {
        const Matrix row = inputs.row(t);
        const Matrix mid = a2.advance(row);
        EXPECT_EQ(Matrix(b2.advance(mid)), Matrix(states.row(t))) << "row " << t;
    }
    EXPECT_EQ(model.collectCurrentStates(), Matrix(states.bottomRows(1)));
}

TEST(ModelStates, ParallelBlocksAreConcatenatedInListOrderForAnyThreadCount) {
    const Matrix inputs = ramp(100, 3);
    Matrix reference;
    for (int threads : {1, 2}) {
        // The thread count outlives the test, so it is put back as soon as the states are
        // collected.
        const int saved = omp_get_max_threads();
        omp_set_num_threads(threads);
        Model model;
        auto a = std::make_shared<ToyReservoir>(50);
        auto b = std::make_shared<ToyReservoir>(20);
        model.addReservoir(a, "parallel");
        model.addReservoir(b, "parallel");
        const Matrix states = model.collectStates(inputs);
        omp_set_num_threads(saved);

        // These stop the test on a wrong shape, since the block expressions below would then reach
        // outside the matrix.
        ASSERT_EQ(states.rows(), 100);
        ASSERT_EQ(states.cols(), 70);
        EXPECT_EQ(a->getInputDim(), 3);
        EXPECT_EQ(b->getInputDim(), 3);
        EXPECT_EQ(Matrix(states.rightCols(20).bottomRows(1)), b->getState());
        EXPECT_EQ(Matrix(states.leftCols(50).bottomRows(1)), a->getState());
        EXPECT_EQ(model.collectCurrentStates(), Matrix(states.bottomRows(1)));
        // The one-thread pass fills the reference and so compares with itself; the two-thread pass
        // must match it exactly.
        if (reference.size() == 0) reference = states;
        EXPECT_EQ(states, reference);
    }
}

// A serial chain whose second reservoir rejects its input, reached through each operation
// that runs the chain: the first reservoir has consumed every row (its state is that of the
// whole series), the failing one and the later one nothing.
struct SerialFailureCase {
    // The name becomes the suffix of the test name. run is a plain function pointer, so the
    // lambdas given to it must not capture anything.
    const char* name;
    void (*run)(Model&, const Matrix&);
};

class SerialChainFailure : public ::testing::TestWithParam<SerialFailureCase> {};

TEST_P(SerialChainFailure, EarlierReservoirsConsumeEveryRowLaterOnesNone) {
    for (const Eigen::Index rows : {Eigen::Index(5), Eigen::Index(700)}) {  // one tile, several
        Model model;
        auto first = std::make_shared<ToyReservoir>(50);
        auto failing = std::make_shared<ToyReservoir>(20);
        auto last = std::make_shared<ToyReservoir>(10);
        // The first reservoir outputs 50 columns, exactly the width this one is told to refuse.
        failing->reject_width = 50;
        model.addReservoir(first, "serial");
        model.addReservoir(failing, "serial");
        model.addReservoir(last, "serial");
        // Without a readout, the training and prediction calls would stop at the configuration
        // check and not reach the chain.
        model.setReadout(std::make_shared<RecordingReadout>(1));
        const Matrix inputs = ramp(rows, 3);
        expectThrowWithMessage<std::invalid_argument>([&] { GetParam().run(model, inputs); },
                                                      "ToyReservoir width 20 rejects input.");
        ToyReservoir alone(50);
        for (Eigen::Index t = 0; t < rows; ++t) alone.advance(Matrix(inputs.row(t)));
        // With 700 rows too the count must be complete, even though the second reservoir could
        // already refuse the first block.
        EXPECT_EQ(first->steps, rows);
        EXPECT_EQ(first->getState(), alone.getState());
        EXPECT_EQ(failing->steps, 0);
        EXPECT_EQ(last->steps, 0);
    }
}

// Each lambda turns the common signature into one call. fit uses a washout of 1, valid for both
// row counts; predictGenerative gets the rows as priming input, so it fails before generating. The
// last lambda names the tests, for example
// Operations/SerialChainFailure.EarlierReservoirsConsumeEveryRowLaterOnesNone/fit.
INSTANTIATE_TEST_SUITE_P(
    Operations, SerialChainFailure,
    ::testing::Values(SerialFailureCase{"collectStates", [](Model& m, const Matrix& x) { m.collectStates(x); }},
                      SerialFailureCase{"fit", [](Model& m, const Matrix& x) { m.fit(x, Matrix(x.leftCols(1)), 1); }},
                      SerialFailureCase{"predict", [](Model& m, const Matrix& x) { m.predict(x); }},
                      SerialFailureCase{"predictOnline", [](Model& m, const Matrix& x) { m.predictOnline(x); }},
                      SerialFailureCase{"partialFit",
                                        [](Model& m, const Matrix& x) { m.partialFit(x, Matrix(x.leftCols(1))); }},
                      SerialFailureCase{"predictGenerative",
                                        [](Model& m, const Matrix& x) { m.predictGenerative(x, 2); }}),
    [](const ::testing::TestParamInfo<SerialFailureCase>& info) { return std::string(info.param.name); });

TEST(ModelStates, ParallelErrorsAreRethrownAfterEveryReservoirRanLowestIndexFirst) {
    Model model;
    auto ok = std::make_shared<ToyReservoir>(5);
    auto bad_second = std::make_shared<ToyReservoir>(6);
    auto bad_third = std::make_shared<ToyReservoir>(7);
    bad_second->reject_width = 3;
    model.addReservoir(ok, "parallel");
    model.addReservoir(bad_second, "parallel");
    model.addReservoir(bad_third, "parallel");
    expectThrowWithMessage<std::invalid_argument>([&] { model.collectStates(ramp(10, 3)); },
                                                  "ToyReservoir width 6 rejects input.");
    EXPECT_EQ(ok->steps, 10);
    EXPECT_EQ(bad_third->steps, 10);

    // Now the three reservoirs all refuse width 3, and the error reported is that of index 0, with
    // width 5.
    bad_third->reject_width = 3;
    ok->reject_width = 3;
    expectThrowWithMessage<std::invalid_argument>([&] { model.collectStates(ramp(10, 3)); },
                                                  "ToyReservoir width 5 rejects input.");
}

// The same object stands in both places, so its two turns must not overlap in time: the second
// continues from the state the first left.
TEST(ModelStates, ParallelModelWithADuplicateStepsItOnOneThreadInListOrder) {
    Model model;
    auto r = std::make_shared<ToyReservoir>(3);
    model.addReservoir(r, "parallel");
    model.addReservoir(r, "parallel");
    const Matrix inputs = ramp(20, 2);
    const Matrix states = model.collectStates(inputs);

    ToyReservoir replay(3);
    Matrix expected(20, 6);
    // Pass 0 fills columns 0-2 with the states after steps 1 to 20, pass 1 columns 3-5 with those
    // after steps 21 to 40.
    for (int pass = 0; pass < 2; ++pass)
        for (Eigen::Index t = 0; t < 20; ++t) expected.block(t, 3 * pass, 1, 3) = replay.advance(inputs.row(t));
    EXPECT_EQ(states, expected);
    EXPECT_EQ(r->steps, 40);
    model.resetReservoirs();
    // The reset goes through the list without regard to duplicates, so the shared object is reset
    // twice.
    EXPECT_EQ(r->resets, 2);
}

TEST(ModelStates, CurrentStatesNeedAPrimedReservoir) {
    Model serial;
    expectThrowWithMessage<std::runtime_error>([&] { serial.collectCurrentStates(); }, kNotConfigured);
    serial.addReservoir(std::make_shared<ToyReservoir>(4), "serial");
    // A reservoir that is not lazy has a zero state from the start and counts as primed.
    EXPECT_EQ(serial.collectCurrentStates(), Matrix::Zero(1, 4));
    // A lazy one has no state before its first input, and one such reservoir is enough to make the
    // call fail.
    serial.addReservoir(std::make_shared<ToyReservoir>(2, /*lazy=*/true), "serial");
    expectThrowWithMessage<std::runtime_error>([&] { serial.collectCurrentStates(); }, kUninitialized);

    Model parallel;
    parallel.addReservoir(std::make_shared<ToyReservoir>(4), "parallel");
    EXPECT_EQ(parallel.collectCurrentStates().cols(), 4);
    parallel.addReservoir(std::make_shared<ToyReservoir>(2, /*lazy=*/true), "parallel");
    expectThrowWithMessage<std::runtime_error>([&] { parallel.collectCurrentStates(); }, kUninitialized);
}

TEST(ModelStates, ASerialModelWithoutReservoirsPassesTheInputsThrough) {
    Model model;
    const Matrix inputs = ramp(4, 3);
    EXPECT_EQ(model.collectStates(inputs), inputs);
}

TEST(SumFeatureWidths, BoundIsOneBelowIntMax) {
    EXPECT_EQ(sumFeatureWidths({}), 0);
    // 2147483646 is one below the largest 32-bit int and still accepted. In the loop below, adding
    // 1 gives 2147483647, already too large, and 2 * 1073741824 gives 2147483648, which an int
    // could not hold; hence the 64-bit inputs.
    EXPECT_EQ(sumFeatureWidths({2147483646}), 2147483646);
    EXPECT_EQ(sumFeatureWidths({1000, 2000, 3}), 3003);
    for (const std::vector<std::int64_t>& widths :
         {std::vector<std::int64_t>{2147483646, 1}, std::vector<std::int64_t>{1073741824, 1073741824}}) {
        expectThrowWithMessage<SerializationError>([&] { sumFeatureWidths(widths); },
                                                   "Model: the combined reservoir output width is too large.");
    }
}

TEST(ModelTraining, EveryOperationFirstRequiresAFullConfiguration) {
    const Matrix x = ramp(5, 1);
    Model no_readout;
    no_readout.addReservoir(std::make_shared<ToyReservoir>(2), "serial");
    Model no_reservoir;
    no_reservoir.setReadout(std::make_shared<RecordingReadout>());
    for (Model* model : {&no_readout, &no_reservoir}) {
        // The arguments are bad in their own right (empty matrices, washout -1, and -1 steps
        // further down), so this message proves that the configuration is checked first.
        expectThrowWithMessage<std::runtime_error>([&] { model->fit(Matrix(), Matrix(), -1); }, kNotConfigured);
        expectThrowWithMessage<std::runtime_error>([&] { model->partialFit(x, x); }, kNotConfigured);
        expectThrowWithMessage<std::runtime_error>([&] { model->predict(x, true); }, kNotConfigured);
        expectThrowWithMessage<std::runtime_error>([&] { model->predictOnline(x); }, kNotConfigured);
        expectThrowWithMessage<std::runtime_error>([&] { model->predictGenerative(x, -1); }, kNotConfigured);
    }
}

TEST_F(ModelFixture, FitValidatesInOrderAndTouchesNothingOnFailure) {
    const Matrix x = ramp(6, 2);
    const Matrix y = ramp(6, 1);
    struct Case {
        Matrix inputs, targets;
        int washout;
        std::string message;
    };
    // The first, third and fourth entries break later rules too, washout -1 among them, so the
    // message tells which check came first.
    const std::vector<Case> invalid = {
        {Matrix(0, 2), Matrix(3, 0), -1, "inputs must be a non-empty 2D matrix."},
        {Matrix(6, 0), y, 0, "inputs must be a non-empty 2D matrix."},
        {x, ramp(5, 1), -1, "targets must have the same number of rows as inputs."},
        {x, Matrix(6, 0), -1, "targets must have at least one column."},
    };
    for (const auto& c : invalid) {
        expectThrowWithMessage<std::invalid_argument>([&] { model.fit(c.inputs, c.targets, c.washout); }, c.message);
    }
    // With 6 rows the largest washout is 5, which leaves one row to train on; 6 would leave none.
    for (int washout : {-1, 6, 100}) {
        expectThrowWithMessage<std::out_of_range>(
            [&] { model.fit(x, y, washout); },
            "washout_len must be non-negative and less than the number of input rows.");
    }
    // The reset counter is also zero: validation comes before the reset.
    EXPECT_EQ(first->steps, 0);
    EXPECT_EQ(first->resets, 0);
    EXPECT_EQ(readout->fits, 0);
}

TEST_F(ModelFixture, FitResetsRunsAllRowsAndTrainsAfterTheWashout) {
    const Matrix x = ramp(6, 2);
    const Matrix y = ramp(6, 1, 0.3);
    // All 6 rows step the reservoir, and the 5 washout rows are then cut from states and targets
    // alike, leaving the last row.
    model.fit(x, y, 5);
    EXPECT_EQ(first->steps, 6);
    EXPECT_EQ(readout->fitted_states.rows(), 1);
    EXPECT_EQ(Matrix(readout->fitted_targets), Matrix(y.bottomRows(1)));

    model.fit(x, y, 2);
    const Matrix first_states = readout->fitted_states;
    EXPECT_EQ(first_states.rows(), 4);
    EXPECT_EQ(Matrix(readout->fitted_targets), Matrix(y.bottomRows(4)));
    model.fit(x, y, 2);  // the reservoirs are reset each time
    EXPECT_EQ(readout->fitted_states, first_states);
}

TEST_F(ModelFixture, PredictResetsByDefaultAndContinuesOtherwise) {
    const Matrix x = ramp(8, 2);
    model.fit(x, ramp(8, 2), 0);
    // With no washout, the recorded states are those of x run from zero, so a predict that resets
    // first must give the same output.
    const Matrix training = readout->predict(readout->fitted_states);
    EXPECT_EQ(model.predict(x, true), training);
    EXPECT_NE(model.predict(x, false), training);

    model.predictOnline(x);  // move the state away from zero
    expectThrowWithMessage<std::invalid_argument>([&] { model.predict(Matrix(0, 2), true); },
                                                  "inputs must be a non-empty 2D matrix.");
    EXPECT_EQ(first->getState(), Matrix::Zero(1, 4));  // reset before the input was checked
    model.predictOnline(x);
    expectThrowWithMessage<std::invalid_argument>([&] { model.predict(Matrix(3, 0), false); },
                                                  "inputs must be a non-empty 2D matrix.");
    EXPECT_NE(first->getState(), Matrix::Zero(1, 4));
}

TEST_F(ModelFixture, PredictOnlineRowByRowEqualsOneCall) {
    const Matrix x = ramp(12, 2);
    model.fit(x, ramp(12, 2), 3);
    const Matrix all = model.predictOnline(x);
    // Fitting again brings the reservoir back to the state in which the single call began;
    // otherwise the row-by-row pass would start 12 steps later.
    model.fit(x, ramp(12, 2), 3);
    for (Eigen::Index t = 0; t < x.rows(); ++t) {
        EXPECT_EQ(model.predictOnline(x.row(t)), Matrix(all.row(t))) << "row " << t;
    }
    expectThrowWithMessage<std::invalid_argument>([&] { model.predictOnline(Matrix(0, 2)); },
                                                  "input must be a non-empty 2D matrix.");
}

TEST_F(ModelFixture, PartialFitValidatesThenRunsTheReservoirsBeforeTheReadout) {
    const Matrix x = ramp(5, 2);
    expectThrowWithMessage<std::invalid_argument>([&] { model.partialFit(Matrix(0, 2), x); },
                                                  "input must be a non-empty 2D matrix.");
    expectThrowWithMessage<std::invalid_argument>([&] { model.partialFit(x, ramp(4, 1)); },
                                                  "target must have the same number of rows as input.");
    expectThrowWithMessage<std::invalid_argument>([&] { model.partialFit(x, Matrix(5, 0)); },
                                                  "target must have at least one column.");
    EXPECT_EQ(first->steps, 0);

    readout->reject_partial = true;
    expectThrowWithMessage<std::logic_error>([&] { model.partialFit(x, ramp(5, 1)); },
                                             "partialFit is not implemented for RecordingReadout");
    EXPECT_EQ(first->steps, 5);  // consumed before the readout refused
}

TEST(ModelGeneration, ClosedLoopContinuesAcrossCalls) {
    // Each call builds an equal, independent model, so one can run 10 steps at once and the other
    // 5 and 5.
    auto make = [] {
        auto model = std::make_unique<Model>();
        model->addReservoir(std::make_shared<ToyReservoir>(6), "serial");
        model->setReadout(std::make_shared<RecordingReadout>(2));
        return model;
    };
    const Matrix prime = ramp(7, 2);
    auto whole = make();
    const Matrix ten = whole->predictGenerative(prime, 10);
    ASSERT_EQ(ten.rows(), 10);
    ASSERT_EQ(ten.cols(), 2);

    auto split = make();
    const Matrix a = split->predictGenerative(prime, 5);
    // The fifth output was already fed back by the first call, so the loop goes on with step 6 and
    // needs no input; the odd width 5 is ignored with zero rows.
    const Matrix b = split->predictGenerative(Matrix(0, 5), 5);  // 0 x 5 counts as no priming
    EXPECT_EQ(a, Matrix(ten.topRows(5)));
    EXPECT_EQ(b, Matrix(ten.bottomRows(5)));
    EXPECT_EQ(split->getReservoir(0)->getState(), whole->getReservoir(0)->getState());
}

TEST(ModelGeneration, ZeroStepsAndPrimingRules) {
    Model model;
    auto reservoir = std::make_shared<ToyReservoir>(3);
    model.addReservoir(reservoir, "serial");
    model.setReadout(std::make_shared<RecordingReadout>(1));
    model.predictOnline(ramp(4, 1));
    const Matrix before = reservoir->getState();
    const Matrix none = model.predictGenerative(Matrix(), 0);
    EXPECT_EQ(none.rows(), 0);
    EXPECT_EQ(none.cols(), 1);
    EXPECT_EQ(reservoir->getState(), before);

    model.predictGenerative(ramp(3, 1), 0);  // priming rows are consumed even for 0 steps
    EXPECT_EQ(reservoir->steps, 7);

    expectThrowWithMessage<std::invalid_argument>([&] { model.predictGenerative(Matrix(), -1); },
                                                  "n_steps must be non-negative.");
    // Three rows without columns are an error, whereas zero rows mean no priming.
    expectThrowWithMessage<std::invalid_argument>([&] { model.predictGenerative(Matrix(3, 0), 2); },
                                                  "prime_inputs must have at least one column when non-empty.");

    Model lazy;
    lazy.addReservoir(std::make_shared<ToyReservoir>(3, /*lazy=*/true), "serial");
    lazy.setReadout(std::make_shared<RecordingReadout>(1));
    expectThrowWithMessage<std::runtime_error>([&] { lazy.predictGenerative(Matrix(), 3); }, kUninitialized);
}

TEST(ModelGeneration, FedBackWidthMismatchSurfacesAsTheReservoirError) {
    Model model;
    // No reject_width is set here: the refusal comes from the width that priming locks. Step 1
    // gives a 1 x 2 row, and feeding it back meets a reservoir locked to 1 column.
    auto reservoir = std::make_shared<ToyReservoir>(3);
    model.addReservoir(reservoir, "serial");
    model.setReadout(std::make_shared<RecordingReadout>(2));
    // Primed with width 1, but the readout produces 2 columns: the final feed-back fails.
    expectThrowWithMessage<std::invalid_argument>([&] { model.predictGenerative(ramp(3, 1), 1); },
                                                  "ToyReservoir width 3 rejects input.");
}
