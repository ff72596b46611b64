// The closed loop shared by Model::predictGenerative and the estimators' forecasts: its
// options (drivers, increment form, divergence stop) and a failed call leaving the model as
// it was.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/closed_loop.hpp"
#include "core/model.hpp"
#include "readouts/ridge_readout.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "test_support.hpp"

namespace {

Matrix wave(Eigen::Index rows, Eigen::Index cols) {
    Matrix m(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < cols; ++j) m(i, j) = std::sin(0.1 * double(i) + 0.7 * double(j));
    return m;
}

// A model of one echo-state reservoir trained to map each row of `series` to the next one's
// first `outputs` columns.
Model trainedModel(const Matrix& series, Eigen::Index outputs, unsigned seed = 7) {
    Model model;
    model.addReservoir(std::make_shared<RandomSparseReservoir>(40, 0.9, 0.2, 0.5, 0.5, false, seed), "serial");
    model.setReadout(std::make_shared<RidgeReadout>(1e-6, true));
    const Eigen::Index rows = series.rows() - 1;
    model.fit(series.topRows(rows), series.bottomRows(rows).leftCols(outputs), 10);
    return model;
}

Matrix stateOf(const Model& model) { return model.getReservoir(0)->getState(); }

}  // namespace

TEST(ClosedLoop, PredictGenerativeIsTheLoopWithoutOptions) {
    const Matrix series = wave(300, 2);
    Model model = trainedModel(series, 2);
    Model copy = copyModel(model);
    const Matrix prime = series.topRows(50);
    copy.resetReservoirs();
    const ClosedLoopResult forecast = forecastClosedLoop(copy, prime, 30, 2, ClosedLoopSettings());
    model.resetReservoirs();
    EXPECT_EQ(model.predictGenerative(prime, 30), forecast.generated);
    EXPECT_EQ(forecast.first_bad_step, -1);
    // Both continue the same trajectory.
    EXPECT_EQ(stateOf(model), stateOf(copy));
}

TEST(ClosedLoop, DriversCompleteEachFedBackRow) {
    const Matrix series = wave(300, 3);  // two fed-back columns and one driver
    Model model = trainedModel(series, 2);
    const Matrix drivers = wave(320, 3).bottomRows(20).rightCols(1);
    ClosedLoopSettings settings;
    settings.drivers = drivers;
    const Matrix prime = series.topRows(60);
    const ClosedLoopResult result = forecastClosedLoop(model, prime, 20, 2, settings);

    // Step by step with the model's own operations.
    Model check = copyModel(model);
    check.resetReservoirs();
    Matrix output = check.predict(prime, false).bottomRows(1);
    for (Eigen::Index step = 0; step < 20; ++step) {
        // A product over many rows may round differently from one over a single row.
        EXPECT_LT((result.generated.row(step) - output).norm(), 1e-12) << "step " << step;
        Matrix input(1, 3);
        input << output, drivers.row(step);
        output = check.predictOnline(input);
    }
    EXPECT_LT((stateOf(model) - stateOf(check)).norm(), 1e-12);
}

TEST(ClosedLoop, ArgumentsAreCheckedBeforeAnyWork) {
    const Matrix series = wave(200, 3);
    Model model = trainedModel(series, 2);
    const Matrix before = stateOf(model);
    ClosedLoopSettings settings;
    settings.drivers = Matrix::Ones(4, 1);
    expectThrowWithMessage<std::invalid_argument>([&] { forecastClosedLoop(model, series.topRows(20), 5, 2, settings); },
                                                  "drivers must have one row per generated step.");
    settings.drivers = Matrix::Ones(5, 1);
    settings.drivers(2, 0) = NAN;
    expectThrowWithMessage<std::invalid_argument>([&] { forecastClosedLoop(model, series.topRows(20), 5, 2, settings); },
                                                  "drivers must be finite.");
    settings.drivers = Matrix::Ones(5, 1);
    expectThrowWithMessage<std::invalid_argument>(
        [&] { forecastClosedLoop(model, series.topRows(20).leftCols(2), 5, 2, settings); },
        "prime must have as many columns as the outputs and the drivers together.");
    EXPECT_EQ(stateOf(model), before);
}

// A loop stopped by its poll (Ctrl-C), or one that diverged when its state is not to be kept,
// leaves the reservoirs where they were.
TEST(ClosedLoop, AFailedOrDivergedCallLeavesTheModelAsItWas) {
    const Matrix series = wave(300, 2);
    Model model = trainedModel(series, 2);
    model.predict(series.topRows(40));
    const Matrix before = stateOf(model);

    ClosedLoopSettings stopped;
    stopped.poll = [] { throw std::runtime_error("interrupted"); };
    expectThrowWithMessage<std::runtime_error>([&] { forecastClosedLoop(model, Matrix(), 5000, 2, stopped); },
                                               "interrupted");
    EXPECT_EQ(stateOf(model), before);

    ClosedLoopSettings bounded;
    bounded.stop_at_divergence = true;
    bounded.lower = Matrix::Constant(1, 2, -1e-9);  // the first row already leaves the bounds
    bounded.upper = Matrix::Constant(1, 2, 1e-9);
    bounded.keep_diverged_state = false;
    const ClosedLoopResult diverged = forecastClosedLoop(model, series.topRows(30), 10, 2, bounded);
    EXPECT_EQ(diverged.first_bad_step, 0);
    EXPECT_TRUE(diverged.generated.array().isNaN().all());
    EXPECT_EQ(stateOf(model), before);

    bounded.keep_diverged_state = true;
    forecastClosedLoop(model, series.topRows(30), 10, 2, bounded);
    EXPECT_NE(stateOf(model), before);  // the prime's state is kept
}

TEST(ClosedLoop, IncrementFormContinuesFromTheLastInputANvarReservoirKept) {
    const Matrix series = wave(300, 2);
    Model model;
    model.addReservoir(std::make_shared<NvarReservoir>(2, 2), "serial");
    model.setReadout(std::make_shared<RidgeReadout>(1e-8, true));
    const Matrix inputs = series.topRows(299);
    model.fit(inputs, Matrix(series.bottomRows(299) - inputs), 1);
    ClosedLoopSettings settings;
    settings.add_input = true;
    const ClosedLoopResult primed = forecastClosedLoop(model, series.topRows(50), 5, 2, settings);
    // Without a prime, the loop continues from the row the lag buffer kept.
    Model other = copyModel(model);
    const ClosedLoopResult continued = forecastClosedLoop(model, Matrix(), 5, 2, settings);
    other.resetReservoirs();
    forecastClosedLoop(other, series.topRows(50), 5, 2, settings);
    EXPECT_EQ(forecastClosedLoop(other, Matrix(), 5, 2, settings).generated, continued.generated);
    EXPECT_LT((primed.generated.row(0) - series.row(50)).norm(), 0.05);
}

TEST(MeanClosedLoop, TwinModelsRunTheSingleLoopAndDistinctOnesAreRequired) {
    const Matrix series = wave(300, 3);  // two fed-back columns and one driver
    Model model = trainedModel(series, 2);
    Model first = copyModel(model);
    Model second = copyModel(model);
    ClosedLoopSettings settings;
    settings.drivers = wave(330, 3).bottomRows(30).rightCols(1);
    const Matrix prime = series.topRows(50);
    // The mean of two equal outputs is that output, bit for bit.
    const ClosedLoopResult single = forecastClosedLoop(model, prime, 30, 2, settings);
    const ClosedLoopResult mean = forecastMeanClosedLoop({&first, &second}, prime, 30, 2, settings);
    EXPECT_EQ(mean.generated, single.generated);
    EXPECT_EQ(stateOf(first), stateOf(model));
    EXPECT_EQ(stateOf(second), stateOf(model));
    EXPECT_THROW(forecastMeanClosedLoop({&first, &first}, prime, 30, 2, settings), std::invalid_argument);
    EXPECT_THROW(forecastMeanClosedLoop({}, prime, 30, 2, settings), std::invalid_argument);
}

TEST(MeanClosedLoop, MembersLeftOutOfTheMeanAreFedItAndMoveWithTheLoop) {
    const Matrix series = wave(300, 2);
    Model model = trainedModel(series, 2);
    Model first = copyModel(model);
    Model second = copyModel(model);
    Model other = trainedModel(series, 2, 13);
    Model other_alone = copyModel(other);
    const Matrix prime = series.topRows(50);
    const ClosedLoopResult single = forecastClosedLoop(model, prime, 30, 2, ClosedLoopSettings());
    // Averaged: the two twins only, whose mean is the single loop, bit for bit.
    const ClosedLoopResult mean = forecastMeanClosedLoop({&first, &other, &second}, prime, 30, 2,
                                                         ClosedLoopSettings(), 1, {true, false, true});
    EXPECT_EQ(mean.generated, single.generated);
    // The one left out stepped through the prime and every mean it was fed.
    Matrix fed(80, 2);
    fed << prime, mean.generated;
    other_alone.resetReservoirs();
    other_alone.collectStates(fed);
    EXPECT_EQ(stateOf(other), stateOf(other_alone));
    EXPECT_THROW(forecastMeanClosedLoop({&first, &other}, prime, 30, 2, ClosedLoopSettings(), 1, {true}),
                 std::invalid_argument);
    EXPECT_THROW(forecastMeanClosedLoop({&first, &other}, prime, 30, 2, ClosedLoopSettings(), 1, {false, false}),
                 std::invalid_argument);
}

TEST(MeanClosedLoop, MembersOnTwoThreadsGiveTheBitsOfOne) {
    const Matrix series = wave(300, 2);
    std::vector<Model> on_one, on_two;
    for (unsigned seed : {3u, 5u, 11u}) {
        on_one.push_back(trainedModel(series, 2, seed));
        on_two.push_back(copyModel(on_one.back()));
    }
    auto pointers = [](std::vector<Model>& models) {
        std::vector<Model*> out;
        for (Model& model : models) out.push_back(&model);
        return out;
    };
    // Long enough for the members' team to try two threads, then one, then settle.
    const int steps = 40000;
    const ClosedLoopResult one = forecastMeanClosedLoop(pointers(on_one), series.topRows(50), steps, 2, {}, 1);
    const ClosedLoopResult two = forecastMeanClosedLoop(pointers(on_two), series.topRows(50), steps, 2, {}, 2);
    EXPECT_EQ(two.generated, one.generated);
    for (std::size_t k = 0; k < on_one.size(); ++k) EXPECT_EQ(stateOf(on_two[k]), stateOf(on_one[k]));
}
