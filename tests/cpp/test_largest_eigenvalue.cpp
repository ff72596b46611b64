#include <gtest/gtest.h>
#include <omp.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "readouts/ridge_readout.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "reservoirs/sparse_random_matrix.hpp"

namespace {

Eigen::VectorXcd denseEigenvalues(const SparseMatrix& W) {
    const Eigen::EigenSolver<Matrix> solver{Matrix(W), false};
    EXPECT_EQ(solver.info(), Eigen::Success);
    return solver.eigenvalues();
}

double denseRadius(const SparseMatrix& W) { return denseEigenvalues(W).cwiseAbs().maxCoeff(); }

SparseMatrix randomMatrix(int n, double sparsity, unsigned seed) {
    std::mt19937 generator(seed);
    return generate_sparse_random_matrix(n, sparsity, generator);
}

// Every stored value and position, bit for bit.
void expectIdentical(const SparseMatrix& a, const SparseMatrix& b) {
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.nonZeros(), b.nonZeros());
    EXPECT_TRUE(std::equal(a.outerIndexPtr(), a.outerIndexPtr() + a.outerSize() + 1, b.outerIndexPtr()));
    EXPECT_TRUE(std::equal(a.innerIndexPtr(), a.innerIndexPtr() + a.nonZeros(), b.innerIndexPtr()));
    for (Eigen::Index k = 0; k < a.nonZeros(); ++k) {
        EXPECT_EQ(a.valuePtr()[k], b.valuePtr()[k]) << "entry " << k;
    }
}

// Block-diagonal matrix of the given blocks, rows and columns shuffled by one permutation
// (a similarity: the eigenvalues are those of the blocks together).
SparseMatrix shuffledBlockDiagonal(const std::vector<SparseMatrix>& blocks, unsigned seed) {
    int n = 0;
    for (const SparseMatrix& block : blocks) n += static_cast<int>(block.rows());
    std::vector<int> position(static_cast<std::size_t>(n));
    std::iota(position.begin(), position.end(), 0);
    std::mt19937 generator(seed);
    std::shuffle(position.begin(), position.end(), generator);
    std::vector<Eigen::Triplet<double, int>> triplets;
    int offset = 0;
    for (const SparseMatrix& block : blocks) {
        for (int j = 0; j < block.outerSize(); ++j) {
            for (SparseMatrix::InnerIterator it(block, j); it; ++it) {
                triplets.emplace_back(position[offset + it.row()], position[offset + it.col()], it.value());
            }
        }
        offset += static_cast<int>(block.rows());
    }
    SparseMatrix W(n, n);
    W.setFromTriplets(triplets.begin(), triplets.end());
    return W;
}

// The OpenMP and Eigen thread counts for the life of the object.
class ThreadCount {
public:
    explicit ThreadCount(int threads) : saved_openmp(omp_get_max_threads()), saved_eigen(Eigen::nbThreads()) {
        omp_set_num_threads(threads);
        Eigen::setNbThreads(threads);
    }
    ~ThreadCount() {
        omp_set_num_threads(saved_openmp);
        Eigen::setNbThreads(saved_eigen);
    }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int saved_openmp;
    int saved_eigen;
};

// A reservoir's recurrent matrix with its dominant eigenvalue of a given kind. `gap` bounds
// the relative distance in modulus to the next eigenvalue (other than the conjugate).
struct RadiusCase {
    int n;
    double sparsity;
    unsigned seed;
    bool complex_pair;
    double gap;
};

void PrintTo(const RadiusCase& c, std::ostream* os) {
    *os << c.n << " units, sparsity " << c.sparsity << ", seed " << c.seed;
}

class ReservoirSpectralRadius : public ::testing::TestWithParam<RadiusCase> {};

TEST_P(ReservoirSpectralRadius, IsTheRequestedOneToOneMillionth) {
    const RadiusCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // The dense oracle of a 1000-unit matrix takes minutes under the sanitizers, and the
    // smaller cases run the same code there; the plain build runs this case.
    if (c.n >= 1000) GTEST_SKIP() << "the dense oracle is too slow under the sanitizers";
#endif
    const RandomSparseReservoir reservoir(c.n, 0.9, c.sparsity, 0.3, 1.0, false, c.seed);
    const Eigen::VectorXcd eigenvalues = denseEigenvalues(reservoir.getWRes());
    std::vector<Eigen::Index> order(static_cast<std::size_t>(eigenvalues.size()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
        return std::abs(eigenvalues[a]) > std::abs(eigenvalues[b]);
    });
    const std::complex<double> dominant = eigenvalues[order[0]];
    // The case is what it says it is.
    EXPECT_EQ(dominant.imag() != 0.0, c.complex_pair);
    const double next = std::abs(eigenvalues[order[c.complex_pair ? 2 : 1]]);
    EXPECT_LT((std::abs(dominant) - next) / std::abs(dominant), c.gap);

    EXPECT_NEAR(std::abs(dominant), 0.9, 0.9e-6);
}

INSTANTIATE_TEST_SUITE_P(
    ComplexPairsAndNearTies, ReservoirSpectralRadius,
    ::testing::Values(RadiusCase{100, 0.1, 14, true, 3e-3}, RadiusCase{100, 0.1, 3, false, 5e-3},
                      RadiusCase{300, 0.05, 18, true, 1e-3}, RadiusCase{300, 0.05, 2, false, 3e-2},
                      RadiusCase{500, 0.01, 5, true, 1.2e-3}, RadiusCase{500, 0.01, 13, false, 7e-3},
                      RadiusCase{1000, 0.005, 5, true, 6e-3}));

TEST(LargestEigenvalue, ExactTieOfOppositeEigenvalues) {
    // diag(A, -A): every eigenvalue comes with its negative, the dominant ones included.
    const SparseMatrix A = randomMatrix(300, 0.05, 18);
    const SparseMatrix W = shuffledBlockDiagonal({A, SparseMatrix(-A)}, 5);
    EXPECT_NEAR(largest_eigenvalue(W, 100), denseRadius(A), 1e-6 * denseRadius(A));
}

TEST(LargestEigenvalue, TwoThousandUnitsWithinOneHundredth) {
    // Ten random blocks of 200: ten near-tied dominant moduli in a 2000 x 2000 matrix whose
    // eigenvalues are cheap to know.
    std::vector<SparseMatrix> blocks;
    double radius = 0.0;
    for (unsigned seed = 1; seed <= 10; ++seed) {
        blocks.push_back(randomMatrix(200, 0.05, seed));
        radius = std::max(radius, denseRadius(blocks.back()));
    }
    const SparseMatrix W = shuffledBlockDiagonal(blocks, 3);
    EXPECT_NEAR(largest_eigenvalue(W, 100), radius, 1e-2 * radius);
}

TEST(LargestEigenvalue, UnconvergedArnoldiFallsBackToAnAccurateResult) {
    const SparseMatrix W = randomMatrix(400, 0.02, 7);
    const double radius = denseRadius(W);
    for (int iterations : {0, 1}) {
        EXPECT_NEAR(largest_eigenvalue(W, iterations), radius, 1e-6 * radius) << iterations;
    }
}

TEST(LargestEigenvalue, ExactForSingleEntryDiagonalAndNilpotentMatrices) {
    SparseMatrix diagonal(2, 2);
    diagonal.insert(0, 0) = 3.0;
    diagonal.insert(1, 1) = -5.0;
    EXPECT_EQ(largest_eigenvalue(diagonal, 100), 5.0);  // uncompressed input is fine too
    diagonal.makeCompressed();
    EXPECT_EQ(largest_eigenvalue(diagonal, 100), 5.0);

    for (double value : {-2.7, 0.3, 1e-300}) {
        SparseMatrix single(1, 1);
        single.insert(0, 0) = value;
        single.makeCompressed();
        EXPECT_EQ(largest_eigenvalue(single, 100), std::abs(value));
    }

    // Strictly lower triangular and large: rounding would give its zero eigenvalues (long
    // Jordan chains) moduli far above zero.
    SparseMatrix triangular = randomMatrix(600, 0.05, 4);
    triangular.prune([](Eigen::Index row, Eigen::Index column, double) { return row > column; });
    ASSERT_GT(triangular.nonZeros(), 0);
    EXPECT_EQ(largest_eigenvalue(triangular, 100), 0.0);
}

TEST(LargestEigenvalue, NilpotentRecurrentMatrixStaysUnscaled) {
    // 270 draws on 300 units form no cycle for this seed: a dense eigen-solver puts the
    // spectral radius near 0.01, and rescaling by 0.9 / 0.01 would be a plain error.
    const SparseMatrix raw = randomMatrix(300, 0.003, 27);
    ASSERT_GT(raw.nonZeros(), 0);
    EXPECT_EQ(largest_eigenvalue(raw, 100), 0.0);
    const RandomSparseReservoir reservoir(300, 0.9, 0.003, 0.3, 1.0, false, 27);
    expectIdentical(reservoir.getWRes(), raw);
}

TEST(LargestEigenvalue, SameBitsForOneAndTwoThreads) {
    // Dense, accurate Arnoldi and large Arnoldi sizes; the last two hold more than the
    // 20000 entries above which Eigen's own sparse product would go multi-threaded.
    for (const auto& [n, sparsity] : std::vector<std::pair<int, double>>{{120, 0.5}, {800, 0.05}, {1500, 0.02}}) {
        const SparseMatrix W = randomMatrix(n, sparsity, 11);
        double one = 0.0;
        double two = 0.0;
        {
            const ThreadCount threads(1);
            one = largest_eigenvalue(W, 100);
        }
        {
            const ThreadCount threads(2);
            two = largest_eigenvalue(W, 100);
            const double from_a_team = [&] {
                double result = 0.0;
#pragma omp parallel num_threads(2)
                {
#pragma omp single
                    result = largest_eigenvalue(W, 100);
                }
                return result;
            }();
            EXPECT_EQ(from_a_team, one) << n;
        }
        EXPECT_EQ(one, two) << n;
        EXPECT_GT(one, 0.0);
    }
}

std::string modelBytes(const std::shared_ptr<RandomSparseReservoir>& reservoir) {
    Model model;
    model.addReservoir(reservoir, "serial");
    model.setReadout(std::make_shared<RidgeReadout>(1e-3, true));
    std::ostringstream out;
    model.save(out);
    return out.str();
}

TEST(RandomSparseReservoir, SameArgumentsGiveBitIdenticalReservoirsWhateverRanBefore) {
    for (const auto& [n, sparsity] : std::vector<std::pair<int, double>>{{100, 0.1}, {300, 0.05}, {1200, 0.01}}) {
        const auto first = std::make_shared<RandomSparseReservoir>(n, 0.9, sparsity, 0.3, 1.0, true, 42);
        // Unrelated work in between: other reservoirs and the process-wide generator.
        for (unsigned seed : {1u, 2u}) RandomSparseReservoir other(n, 1.1, sparsity, 0.5, 1.0, true, seed);
        std::srand(12345u);
        for (int i = 0; i < 1001; ++i) std::rand();
        const auto second = std::make_shared<RandomSparseReservoir>(n, 0.9, sparsity, 0.3, 1.0, true, 42);

        expectIdentical(first->getWRes(), second->getWRes());
        EXPECT_EQ(modelBytes(first), modelBytes(second)) << n;
    }
}

}  // namespace
