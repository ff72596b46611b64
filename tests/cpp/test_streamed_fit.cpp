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
