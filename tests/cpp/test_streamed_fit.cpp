// The Gram matrix formed on a second thread while the states are still being collected
// must have the bits of one product over the finished states, however the rows arrive,
// and a model fit that uses it must give the weights of a readout fitted afterwards.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "core/model.hpp"
#include "model_fakes.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/ridge_solvers.hpp"
#include "readouts/ridge_statistics.hpp"
#include "core/state_stream.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "test_matrices.hpp"

namespace {

// Sets the OpenMP maximum for one test and puts the old one back.
class ThreadCount {
public:
    explicit ThreadCount(int threads) : saved(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ThreadCount() { omp_set_num_threads(saved); }

private:
    int saved;
};

}  // namespace

namespace {

Model echoModel(std::shared_ptr<Readout> readout) {
    Model model;
    model.addReservoir(std::make_shared<RandomSparseReservoir>(300, 0.9, 0.05, 0.3, 1.0, true, 8), "serial");
    model.setReadout(std::move(readout));
    return model;
}

}  // namespace

// Model::fit forms the Gram matrix while the states are collected (3000 rows of 300 units
// is worth it); the weights are those of the same readout fitted on the collected states.
TEST(ModelFitStreamed, GivesTheWeightsOfAFitOnTheCollectedStates) {
    using Solver = RidgeReadout::Solver;
    const ThreadCount threads(2);
    const Matrix inputs = randomMatrix(3000, 2, 32), targets = randomMatrix(3000, 2, 33);
    const int washout = 100;
    for (Solver solver : {RidgeReadout::AUTO, RidgeReadout::CHOLESKY, RidgeReadout::CONJUGATE_GRADIENT}) {
        for (bool bias : {true, false}) {
            SCOPED_TRACE(std::string(RidgeReadout::solverName(solver)) + (bias ? " with bias" : " without bias"));
            auto fitted = std::make_shared<RidgeReadout>(1e-3, bias, solver);
            Model model = echoModel(fitted);
            model.fit(inputs, targets, washout);

            auto reference = std::make_shared<RidgeReadout>(1e-3, bias, solver);
            Model collecting = echoModel(reference);
            collecting.resetReservoirs();
            const Matrix states = collecting.collectStates(inputs).bottomRows(inputs.rows() - washout);
            reference->fit(states, targets.bottomRows(inputs.rows() - washout));

            EXPECT_EQ(fitted->getEffectiveSolver(), reference->getEffectiveSolver());
            EXPECT_TRUE(fitted->getWeights() == reference->getWeights());
        }
    }
}

// A reservoir above the team threshold steps on the calling thread alone while the second
// thread adds the blocks: the weights are still those of a fit on the collected states
// (stepped on the team), and the calling thread's OpenMP maximum is put back.
TEST(ModelFitStreamed, LargeReservoirStepsAloneBesideTheAddingThread) {
    const ThreadCount threads(2);
    const int units = RandomSparseReservoir::parallel_unit_threshold + 100;
    const Matrix inputs = randomMatrix(1700, 3, 34), targets = randomMatrix(1700, 3, 35);
    const int washout = 50;
    auto make = [&](std::shared_ptr<Readout> readout) {
        Model model;
        model.addReservoir(std::make_shared<RandomSparseReservoir>(units, 0.9, 0.05, 0.3, 1.0, true, 9), "serial");
        model.setReadout(std::move(readout));
        return model;
    };
    auto fitted = std::make_shared<RidgeReadout>(1e-6, true, RidgeReadout::CHOLESKY);
    Model model = make(fitted);
    const Eigen::Index kept = inputs.rows() - washout;
    ASSERT_TRUE(overlapPaysOff({model.getReservoir(0)}, true, kept, units, *fitted->statisticsFor(kept, units, 3)));
    model.fit(inputs, targets, washout);
    EXPECT_EQ(omp_get_max_threads(), 2);

    auto reference = std::make_shared<RidgeReadout>(1e-6, true, RidgeReadout::CHOLESKY);
    Model collecting = make(reference);
    collecting.resetReservoirs();
    const Matrix states = collecting.collectStates(inputs).bottomRows(kept);
    reference->fit(states, targets.bottomRows(kept));
    EXPECT_TRUE(sameBits(fitted->getWeights(), reference->getWeights()));
    EXPECT_TRUE(sameBits(model.getReservoir(0)->getState(), collecting.getReservoir(0)->getState()));
}

// A reservoir that fails midway through the states: the Gram thread stops before the
// states are freed, and the readout keeps its earlier fit.
TEST(ModelFitStreamed, FailedCollectionLeavesTheReadoutAsItWas) {
    class FailingAt : public ToyReservoir {
    public:
        FailingAt(int width, long failing_step) : ToyReservoir(width), failing_step(failing_step) {}
        const Matrix& advance(const Matrix& input) override {
            if (steps + 1 == failing_step) throw std::runtime_error("step refused");
            return ToyReservoir::advance(input);
        }
        long failing_step;
    };
    const ThreadCount threads(2);
    const Matrix inputs = randomMatrix(4000, 1, 34), targets = randomMatrix(4000, 1, 35);
    auto readout = std::make_shared<RidgeReadout>(1.0, true, RidgeReadout::CHOLESKY);
    readout->fit(randomMatrix(10, 300, 36), randomMatrix(10, 1, 37));
    const Matrix before = readout->getWeights();
    auto reservoir = std::make_shared<FailingAt>(300, 0);
    Model model;
    model.addReservoir(reservoir, "serial");
    model.setReadout(readout);
    for (long failing_step : {2L, 1500L, 3990L}) {  // in the washout, midway, in the last block
        reservoir->failing_step = failing_step;
        EXPECT_THROW(model.fit(inputs, targets, 50), std::runtime_error);
        EXPECT_TRUE(readout->getWeights() == before);
    }
}

// Model::fit streams its state rows into the statistics block by block: across block
// boundaries (rows around multiples of 256 after the washout), for serial chains and
// parallel reservoirs, the weights are those of the readout fitted on the collected states.
TEST(ModelFitStreamed, KeepsTheBitsAcrossBlockBoundariesForChainsAndParallelReservoirs) {
    const ThreadCount threads(2);
    for (const char* connection : {"serial", "parallel"}) {
        for (int rows : {20, 256, 257, 300, 512, 513, 1100}) {
            for (int washout : {0, 1, 7}) {
                SCOPED_TRACE(std::string(connection) + " " + std::to_string(rows) + " rows, washout " +
                             std::to_string(washout));
                const Matrix inputs = randomMatrix(rows, 2, 60), targets = randomMatrix(rows, 2, 61);
                auto build = [&](std::shared_ptr<Readout> readout) {
                    Model model;
                    model.addReservoir(std::make_shared<ToyReservoir>(5), connection);
                    model.addReservoir(std::make_shared<ToyReservoir>(9), connection);
                    model.setReadout(std::move(readout));
                    return model;
                };
                auto fitted = std::make_shared<RidgeReadout>(1e-3, true, RidgeReadout::CHOLESKY);
                Model model = build(fitted);
                model.fit(inputs, targets, washout);
                auto reference = std::make_shared<RidgeReadout>(1e-3, true, RidgeReadout::CHOLESKY);
                Model collecting = build(reference);
                collecting.resetReservoirs();
                const Matrix states = collecting.collectStates(inputs).bottomRows(rows - washout);
                reference->fit(states, targets.bottomRows(rows - washout));
                EXPECT_TRUE(sameBits(fitted->getWeights(), reference->getWeights()));
                // The reservoirs end where the last row left them.
                EXPECT_TRUE(sameBits(model.collectCurrentStates(), collecting.collectCurrentStates()));
            }
        }
    }
}

namespace {

// Copies of a reservoir list for several stepping threads.
std::vector<ReservoirList> copiesOf(const ReservoirList& reservoirs, std::size_t count) {
    std::vector<ReservoirList> sets(count);
    for (auto& set : sets) {
        for (const auto& reservoir : reservoirs) {
            set.push_back(dynamic_cast<const ReservoirCopying&>(*reservoir).copyReservoir());
        }
    }
    return sets;
}

}  // namespace

// Many series stepped on 1, 2 or 5 threads (each with its own copies of the reservoirs) give
// the statistics of each series' states merged in series order: the same bits every time,
// and, to rounding, those of a readout fitted on the stacked states.
TEST(StreamStatistics, AnyNumberOfThreadsGivesTheSeriesStatisticsInOrder) {
    const ThreadCount threads(2);
    auto reservoir = std::make_shared<RandomSparseReservoir>(60, 0.9, 0.1, 0.4, 1.0, true, 3);
    std::vector<Matrix> inputs, targets;
    for (int length : {300, 40, 700, 257, 9, 1200, 512, 80}) {
        inputs.push_back(randomMatrix(length, 2, 70 + length));
        targets.push_back(randomMatrix(length, 1, 71 + length));
    }
    const int washout = 8;
    std::vector<SeriesRows> series;
    Eigen::Index kept = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        series.push_back({&inputs[i], &targets[i], washout, true});
        kept += inputs[i].rows() - washout;
    }
    Matrix states(kept, 60), rows(kept, 1);
    RidgeStatistics in_order(60, 1, true);
    {
        Model model;
        model.addReservoir(reservoir, "serial");
        Eigen::Index row = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            model.resetReservoirs();
            const Eigen::Index count = inputs[i].rows() - washout;
            states.middleRows(row, count) = model.collectStates(inputs[i]).bottomRows(count);
            rows.middleRows(row, count) = targets[i].bottomRows(count);
            RidgeStatistics one(60, 1, true);
            one.add(Matrix(states.middleRows(row, count)), Matrix(rows.middleRows(row, count)));
            in_order.merge(one);
            row += count;
        }
    }
    RidgeReadout reference(1e-4, true, RidgeReadout::CHOLESKY);
    reference.fitStatistics(in_order);
    RidgeReadout stacked(1e-4, true, RidgeReadout::CHOLESKY);
    stacked.fit(states, rows);
    EXPECT_TRUE(reference.getWeights().isApprox(stacked.getWeights(), 1e-10));

    for (std::size_t count : {1u, 2u, 5u}) {
        SCOPED_TRACE(std::to_string(count) + " threads");
        std::vector<ReservoirList> sets = copiesOf({reservoir}, count);
        std::vector<ReservoirList*> pointers;
        for (auto& set : sets) pointers.push_back(&set);
        for (bool overlap : {false, true}) {
            if (overlap && count > 1) continue;
            RidgeReadout readout(1e-4, true, RidgeReadout::CHOLESKY);
            auto statistics = readout.statisticsFor(kept, 60, 1);
            StreamSettings settings;
            settings.overlap = overlap;
            streamStatistics(pointers, true, series, *statistics, settings);
            readout.fitStatistics(*statistics);
            EXPECT_TRUE(sameBits(readout.getWeights(), reference.getWeights()));
        }

        Matrix collected(kept, 60);
        collectSeriesStates(pointers, true, series, collected, StreamSettings());
        EXPECT_TRUE(sameBits(collected, states));
    }
}

// A stop test that answers true stops the run with StreamStopped; an error of a reservoir,
// on whichever thread it steps, comes out of the calling thread.
TEST(StreamStatistics, StopsWhenAskedAndReportsTheFirstError) {
    const ThreadCount threads(2);
    const Matrix inputs = randomMatrix(3000, 1, 80), targets = randomMatrix(3000, 1, 81);
    std::vector<SeriesRows> series(6, SeriesRows{&inputs, &targets, 0, true});
    auto reservoir = std::make_shared<RandomSparseReservoir>(40, 0.9, 0.1, 0.4, 1.0, true, 4);
    std::vector<ReservoirList> sets = copiesOf({reservoir}, 2);
    std::vector<ReservoirList*> pointers{&sets[0], &sets[1]};
    RidgeStatistics statistics(40, 1, true);
    StreamSettings settings;
    int polls = 0;
    settings.stop = [&] { return ++polls > 5; };
    EXPECT_THROW(streamStatistics(pointers, true, series, statistics, settings), StreamStopped);

    class Failing : public ToyReservoir {
    public:
        Failing() : ToyReservoir(4) {}
        const Matrix& advance(const Matrix& input) override {
            if (steps == 1000) throw std::runtime_error("step refused");
            return ToyReservoir::advance(input);
        }
        void resetState() override { ToyReservoir::resetState(); steps = 0; }
    };
    // Both sets fail: which thread takes which series is not fixed, and one quick thread may
    // take them all before the other starts.
    ReservoirList first{std::make_shared<Failing>()}, second{std::make_shared<Failing>()};
    std::vector<ReservoirList*> failing{&first, &second};
    RidgeStatistics toy(4, 1, true);
    EXPECT_THROW(streamStatistics(failing, true, series, toy, StreamSettings()), std::runtime_error);
}
