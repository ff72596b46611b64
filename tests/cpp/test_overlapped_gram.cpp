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
#include "readouts/overlapped_gram.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/ridge_solvers.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "test_matrices.hpp"

namespace {

bool sameLowerTriangle(const Matrix& a, const Matrix& b, Eigen::Index f) {
    for (Eigen::Index j = 0; j < f; ++j) {
        if (std::memcmp(&a(j, j), &b(j, j), sizeof(double) * static_cast<std::size_t>(f - j)) != 0) return false;
    }
    return true;
}

// Sets the OpenMP maximum for one test and puts the old one back.
class ThreadCount {
public:
    explicit ThreadCount(int threads) : saved(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ThreadCount() { omp_set_num_threads(saved); }

private:
    int saved;
};

}  // namespace

// (rows, features, rows written between notices): around BLIS's row block of 256 and its
// multiples, one row at a time up to all rows at once, and more than 1000 unknowns so that
// the rest is added on two threads.
class OverlappedGramRows : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

INSTANTIATE_TEST_SUITE_P(Shapes, OverlappedGramRows,
                         ::testing::Values(std::make_tuple(1, 3, 1), std::make_tuple(255, 7, 16),
                                           std::make_tuple(513, 7, 1), std::make_tuple(768, 64, 65),
                                           std::make_tuple(769, 64, 769), std::make_tuple(1300, 301, 100),
                                           std::make_tuple(3001, 40, 7), std::make_tuple(2000, 1001, 256)));

TEST_P(OverlappedGramRows, HaveTheBitsOfOneProduct) {
    const auto [n, f, step] = GetParam();
    const ThreadCount threads(2);
    const Matrix source = randomMatrix(n, f, 30);
    Matrix one(f + 1, f + 1);
    addGramRows(source, 0, n, one, gramThreads(f + 1));

    // Rows are written into a zero matrix only before they are announced, so a worker that
    // read ahead would see zeros.
    Matrix X = Matrix::Zero(n, f);
    OverlappedGram gram(X.data(), n, f, f + 1);
    for (int first = 0; first < n; first += step) {
        const int rows = std::min(step, n - first);
        X.middleRows(first, rows) = source.middleRows(first, rows);
        gram.rowsWritten(first + rows);
    }
    const Matrix overlapped = gram.finish();
    ASSERT_EQ(overlapped.rows(), f + 1);
    EXPECT_TRUE(sameLowerTriangle(overlapped, one, f));
}

TEST(OverlappedGram, AbandonedWorkStopsTheThread) {
    const ThreadCount threads(2);
    const Matrix X = randomMatrix(5000, 50, 31);
    for (Eigen::Index written : {0, 300, 2600}) {
        OverlappedGram gram(X.data(), X.rows(), X.cols(), X.cols());
        if (written > 0) gram.rowsWritten(written);
    }  // destroyed without finish(): must return, not wait for rows that never come
}

TEST(OverlappedGram, WorthwhileOnlyWithASecondThreadAndEnoughWork) {
    {
        const ThreadCount threads(1);
        EXPECT_FALSE(OverlappedGram::worthwhile(20000, 500));
    }
    const ThreadCount threads(2);
    EXPECT_TRUE(OverlappedGram::worthwhile(20000, 500));
    EXPECT_FALSE(OverlappedGram::worthwhile(20000, 20));  // a product of milliseconds
    EXPECT_FALSE(OverlappedGram::worthwhile(300, 5000));  // rows for less than one block
}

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
TEST(ModelFitWithOverlappedGram, GivesTheWeightsOfAFitOnTheCollectedStates) {
    using Solver = RidgeReadout::Solver;
    const ThreadCount threads(2);
    const Matrix inputs = randomMatrix(3000, 2, 32), targets = randomMatrix(3000, 2, 33);
    const int washout = 100;
    ASSERT_TRUE(OverlappedGram::worthwhile(inputs.rows() - washout, 300));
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
TEST(ModelFitWithOverlappedGram, FailedCollectionLeavesTheReadoutAsItWas) {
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
