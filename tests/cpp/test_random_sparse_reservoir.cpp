/*
 * Checks the reservoir against independent recomputation: weights are redrawn here from the same
 * seeds, states are stepped by a dense formula, and errors are matched by message. W_res and the
 * bias exist after construction, while W_in stays empty until the first accepted advance, which
 * fixes the input width. Tests that read W_in or call the reference step therefore advance the
 * reservoir first. Many comparisons are exact rather than within a tolerance, because equal seeds
 * must give equal bits.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "reservoirs/random_draws.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "reservoirs/sparse_random_matrix.hpp"
#include "test_support.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares shape and sparsity pattern but not the stored values, so callers that care about values
// check them separately. Reading the raw index arrays this way relies on both matrices being in
// compressed form.
bool sameSparse(const SparseMatrix& a, const SparseMatrix& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros()) return false;
    // The bound is inclusive because the outer index array has outerSize() + 1 entries; the last
    // one holds the total number of stored entries.
    for (Eigen::Index c = 0; c <= a.outerSize(); ++c) {
        if (a.outerIndexPtr()[c] != b.outerIndexPtr()[c]) return false;
    }
    for (Eigen::Index k = 0; k < a.nonZeros(); ++k) {
        if (a.innerIndexPtr()[k] != b.innerIndexPtr()[k]) return false;
    }
    return true;
}

// x <- (1 - a) x + a tanh(u W_in + bias + x W_res), in plain dense arithmetic.
Matrix referenceStep(const RandomSparseReservoir& r, const Matrix& dense_W_res, const Matrix& x,
                     const Matrix& u) {
    // Samples are rows, so weights multiply from the right. W_in must already be drawn: before the
    // first advance it is empty and this product has mismatched sizes.
    const Matrix p = u * r.getWIn() + Matrix(r.getBias()) + x * dense_W_res;
    const double a = r.getLeakRate();
    // With a = 0.3, x = 0.5 and p = 0, the result is 0.7 * 0.5 + 0.3 * 0 = 0.35. At a = 1 the old
    // state enters only through p.
    return ((1.0 - a) * x.array() + a * p.array().tanh()).matrix();
}

}  // namespace

// The expected order is n_neurons, spectral_radius, sparsity, leak_rate, input_scaling. NaN rows
// matter because NaN compares false with everything, so a check written as a plain "less than zero
// or greater than one" would let it through.
TEST(RandomSparseReservoir, ParameterChecksInOrder) {
    struct Case {
        int n;
        double radius, sparsity, leak, scaling;
        const char* message;
    };
    // Every later parameter is also bad, so each row shows which check comes first.
    const Case cases[] = {
        {0, kInf, 2.0, 0.0, -1.0, "n_neurons must be positive."},
        {-3, 0.9, 0.1, 0.5, 1.0, "n_neurons must be positive."},
        {10, kInf, 2.0, 0.0, -1.0, "spectral_radius must be finite and non-negative."},
        {10, kNaN, 0.1, 0.5, 1.0, "spectral_radius must be finite and non-negative."},
        {10, -0.1, 0.1, 0.5, 1.0, "spectral_radius must be finite and non-negative."},
        {10, 0.9, 1.0000001, 0.0, -1.0, "sparsity must be in [0, 1]."},
        {10, 0.9, -0.01, 0.5, 1.0, "sparsity must be in [0, 1]."},
        {10, 0.9, kNaN, 0.5, 1.0, "sparsity must be in [0, 1]."},
        {10, 0.9, 0.1, 0.0, -1.0, "leak_rate must be in (0, 1]."},
        {10, 0.9, 0.1, 1.5, 1.0, "leak_rate must be in (0, 1]."},
        {10, 0.9, 0.1, kNaN, 1.0, "leak_rate must be in (0, 1]."},
        {10, 0.9, 0.1, 1.0, -1.0, "input_scaling must be finite and non-negative."},
        {10, 0.9, 0.1, 1.0, kInf, "input_scaling must be finite and non-negative."},
        {10, 0.9, 0.1, 1.0, kNaN, "input_scaling must be finite and non-negative."},
    };
    for (const Case& c : cases) {
        expectThrowWithMessage<std::invalid_argument>(
            [&] { RandomSparseReservoir(c.n, c.radius, c.sparsity, c.leak, c.scaling, false, 1); },
            c.message);
    }
    // Range ends are accepted.
    EXPECT_NO_THROW(RandomSparseReservoir(1, 0.0, 0.0, 1.0, 0.0, false, 0));
    // The leak interval is open at 0, so 1e-300 stands for its lower end, while sparsity includes
    // both 0 and 1.
    EXPECT_NO_THROW(RandomSparseReservoir(1, 0.0, 1.0, 1e-300, 0.0, false, 0));
}

// Pins the order of draws: W_res first, then one bias value per unit from the same generator.
// Changing that order, or drawing an extra number in between, alters the weights a seed stands
// for.
TEST(RandomSparseReservoir, WeightsComeFromTheSeed) {
    const unsigned seed = 99;
    RandomSparseReservoir reservoir(30, 0.0, 0.2, 0.5, 0.7, true, seed);

    std::mt19937 generator(seed);
    const SparseMatrix expected_W_res = generate_sparse_random_matrix(30, 0.2, generator);
    ASSERT_TRUE(sameSparse(reservoir.getWRes(), expected_W_res));
    EXPECT_TRUE(Matrix(reservoir.getWRes()) == Matrix(expected_W_res));  // radius 0: unscaled
    // The generator continues from where the matrix generation left it, so this also proves that
    // the reservoir consumed exactly the same number of draws for W_res.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(reservoir.getBias()[i], draw_signed_unit(generator));

    EXPECT_EQ(reservoir.getInputDim(), 0);
    EXPECT_EQ(reservoir.getWIn().size(), 0);
    EXPECT_TRUE(reservoir.getState() == Matrix::Zero(1, 30));

    // Without a bias the row is filled with zeros rather than left empty. W_res is unaffected,
    // since it is drawn before the bias would be.
    RandomSparseReservoir no_bias(30, 0.0, 0.2, 0.5, 0.7, false, seed);
    EXPECT_TRUE(no_bias.getBias() == Eigen::RowVectorXd::Zero(30));
    EXPECT_TRUE(sameSparse(no_bias.getWRes(), expected_W_res));

    // W_in: drawn from seed + 1 in column-major order, whatever include_bias says.
    reservoir.advance(row({0.1, 0.2}));
    // The input values differ from those given to the other reservoir on purpose: only the width
    // of the row may influence W_in.
    no_bias.advance(row({0.3, 0.4}));
    std::mt19937 input_generator(seed + 1);
    ASSERT_EQ(reservoir.getWIn().rows(), 2);
    ASSERT_EQ(reservoir.getWIn().cols(), 30);
    for (int c = 0; c < 30; ++c) {
        for (int r = 0; r < 2; ++r) {
            // The scale is applied as one multiplication per draw. Exact equality holds only if
            // the reservoir does the same arithmetic; another grouping could differ in the last
            // bit.
            EXPECT_EQ(reservoir.getWIn()(r, c), draw_signed_unit(input_generator) * 0.7);
        }
    }
    EXPECT_TRUE(no_bias.getWIn() == reservoir.getWIn());
}

TEST(RandomSparseReservoir, InputWeightsOfTheLargestSeedUseSeedZero) {
    // The input seed is seed + 1 in unsigned arithmetic, so 4294967295 + 1 wraps to 0. Input
    // scaling 1.0 lets the weights be compared with the raw draws.
    RandomSparseReservoir reservoir(4, 0.0, 0.5, 1.0, 1.0, false, 4294967295u);
    reservoir.advance(row({1.0}));
    std::mt19937 generator(0u);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(reservoir.getWIn()(0, c), draw_signed_unit(generator));
}

TEST(RandomSparseReservoir, SameArgumentsGiveTheSameWeights) {
    RandomSparseReservoir a(50, 0.9, 0.1, 0.3, 1.0, true, 5);
    RandomSparseReservoir b(50, 0.9, 0.1, 0.3, 1.0, true, 5);
    a.advance(row({1.0, -1.0, 0.5}));
    // An all-zero row still triggers the drawing of W_in, with the same width of 3.
    b.advance(row({0.0, 0.0, 0.0}));
    EXPECT_TRUE(a.getWIn() == b.getWIn());
    EXPECT_TRUE(a.getBias() == b.getBias());
    EXPECT_TRUE(sameSparse(a.getWRes(), b.getWRes()));
    // The scale factor too: the spectral radius is computed deterministically.
    for (Eigen::Index k = 0; k < a.getWRes().nonZeros(); ++k) {
        // Exact comparison, because sameSparse has covered only the pattern and a scale factor
        // that varied between runs would show up here.
        EXPECT_EQ(a.getWRes().valuePtr()[k], b.getWRes().valuePtr()[k]);
    }
}

TEST(RandomSparseReservoir, RescalesToTheRequestedSpectralRadius) {
    // Small reservoirs (dense eigenvalues); the pattern and the ratios of the draws stay.
    for (unsigned seed : {1u, 2u, 7u}) {
        RandomSparseReservoir reservoir(20, 0.9, 0.1, 0.5, 1.0, false, seed);
        std::mt19937 generator(seed);
        const SparseMatrix raw = generate_sparse_random_matrix(20, 0.1, generator);
        const SparseMatrix& scaled = reservoir.getWRes();
        ASSERT_TRUE(sameSparse(scaled, raw));
        // The factor below is taken from the first stored entry, so an empty matrix must stop the
        // test before that read.
        ASSERT_GT(raw.nonZeros(), 0);
        // One common factor must explain every entry. If the raw radius were 1.8, the factor would
        // be 0.9 / 1.8 = 0.5 throughout.
        const double factor = scaled.valuePtr()[0] / raw.valuePtr()[0];
        for (Eigen::Index k = 0; k < raw.nonZeros(); ++k) {
            EXPECT_NEAR(scaled.valuePtr()[k], raw.valuePtr()[k] * factor, 1e-15);
        }
        EXPECT_NEAR(largest_eigenvalue(scaled, 100), 0.9, 1e-6) << seed;
        // Cross-checks largest_eigenvalue with Eigen's own solver; false skips the eigenvectors.
        // The eigenvalues of a nonsymmetric matrix may be complex, so the modulus is compared.
        const Eigen::EigenSolver<Matrix> solver(Matrix(scaled), false);
        EXPECT_NEAR(solver.eigenvalues().cwiseAbs().maxCoeff(), 0.9, 1e-6) << seed;
    }
}

TEST(RandomSparseReservoir, EmptyRecurrentMatrixStaysUnscaled) {
    // Sparsity 0.0 gives no stored entries, so the spectral radius is 0 and no factor can bring it
    // to 0.9. Dividing by it would put infinities or NaN into the weights.
    RandomSparseReservoir reservoir(1, 0.9, 0.0, 1.0, 1.0, false, 7);
    EXPECT_EQ(reservoir.getWRes().nonZeros(), 0);
    EXPECT_EQ(reservoir.getWRes().rows(), 1);
    for (double u : {0.5, -2.0, 3.0}) {
        const Matrix& x = reservoir.advance(row({u}));
        // With leak 1, no bias and no recurrence, each state depends on the current input alone.
        // Running three inputs in succession would expose any trace of the previous state.
        EXPECT_DOUBLE_EQ(x(0, 0), std::tanh(u * reservoir.getWIn()(0, 0)));
    }
}

TEST(RandomSparseReservoir, StepsFollowTheLeakyTanhUpdate) {
    struct Case {
        int n;
        double radius, sparsity, leak;
        bool bias;
    };
    // 1500 units take the parallel loop over units.
    const Case cases[] = {{40, 0.9, 0.2, 0.3, true}, {40, 0.0, 0.5, 1.0, false},
                          {1500, 1.1, 0.005, 0.6, true}};
    for (const Case& c : cases) {
        RandomSparseReservoir reservoir(c.n, c.radius, c.sparsity, c.leak, 0.8, c.bias, 3);
        std::mt19937 generator(17);
        const Matrix dense_W_res = Matrix(reservoir.getWRes());
        // The reference keeps its own state instead of restarting from the reservoir's, so an
        // error in one step carries into the later comparisons.
        Matrix expected = Matrix::Zero(1, c.n);
        for (int t = 0; t < 5; ++t) {
            const Matrix u = row({draw_signed_unit(generator), draw_signed_unit(generator)});
            const Matrix& state = reservoir.advance(u);
            // Must follow advance, since the first advance creates the W_in that the reference
            // reads.
            expected = referenceStep(reservoir, dense_W_res, expected, u);
            ASSERT_EQ(state.rows(), 1);
            ASSERT_EQ(state.cols(), c.n);
            EXPECT_LT((state - expected).cwiseAbs().maxCoeff(), 1e-12) << "n " << c.n << " t " << t;
            // advance returns a reference to the internal state, not a copy. Callers that need an
            // old state must copy it before the next step.
            EXPECT_EQ(&state, &reservoir.getState());
        }
    }
}

TEST(RandomSparseReservoir, ThreadCountDoesNotChangeTheState) {
    // Inside an active parallel region the unit loop runs on one thread; outside it,
    // on the whole team. Both must give the same bits.
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "needs two OpenMP threads";
    // Both reservoirs share seed and parameters, so any difference in state can come only from how
    // the unit loop was run.
    RandomSparseReservoir serial(1200, 0.0, 0.02, 0.4, 1.0, true, 8);
    RandomSparseReservoir twin(1200, 0.0, 0.02, 0.4, 1.0, true, 8);
    const Matrix u = row({0.3, -0.7, 1.1});
    for (int t = 0; t < 3; ++t) {
        twin.advance(u);
        bool in_team = false;
#pragma omp parallel num_threads(2)
        {
#pragma omp single
            {
                // omp_in_parallel is true only inside an active region. If the runtime supplied a
                // single thread, both reservoirs would take the same path and the comparison would
                // prove nothing, hence the assertion after the region.
                in_team = omp_in_parallel() != 0;
                // The single construct lets one thread make this call, so the state moves one step
                // per iteration and is not updated concurrently.
                serial.advance(u);
            }
        }
        ASSERT_TRUE(in_team);
        EXPECT_TRUE(serial.getState() == twin.getState()) << t;
    }
}

TEST(RandomSparseReservoir, AdvanceErrorsLeaveTheReservoirUnchanged) {
    RandomSparseReservoir reservoir(6, 0.9, 0.5, 0.5, 1.0, true, 21);
    expectThrowWithMessage<std::invalid_argument>([&] { reservoir.advance(Matrix::Zero(2, 3)); },
                          "RandomSparseReservoir::advance expects a single input row.");
    expectThrowWithMessage<std::invalid_argument>([&] { reservoir.advance(Matrix::Zero(0, 3)); },
                          "RandomSparseReservoir::advance expects a single input row.");
    // A zero width reports the positive-width message only while no width is fixed; the same row
    // given later reports a changed dimension instead.
    expectThrowWithMessage<std::invalid_argument>([&] { reservoir.advance(Matrix::Zero(1, 0)); },
                          "input_dim must be positive.");
    expectThrowWithMessage<std::invalid_argument>([&] { reservoir.initialize_W_in(0); }, "input_dim must be positive.");
    EXPECT_EQ(reservoir.getInputDim(), 0);
    EXPECT_EQ(reservoir.getWIn().size(), 0);
    EXPECT_TRUE(reservoir.getState() == Matrix::Zero(1, 6));

    // Still fresh: the first good row behaves as on a new reservoir.
    RandomSparseReservoir fresh(6, 0.9, 0.5, 0.5, 1.0, true, 21);
    const Matrix u = row({0.2, 0.4, -0.6});
    // Copied by value: a reference would follow the live state and make the later comparison with
    // first compare the state with itself.
    const Matrix first = reservoir.advance(u);
    EXPECT_EQ(reservoir.getInputDim(), 3);
    EXPECT_TRUE(first == fresh.advance(u));  // from a zero state the scale of W_res is irrelevant

    expectThrowWithMessage<std::invalid_argument>([&] { reservoir.advance(row({1.0, 2.0, 3.0, 4.0})); },
                          "input dimension changed after RandomSparseReservoir initialization.");
    expectThrowWithMessage<std::invalid_argument>([&] { reservoir.advance(Matrix::Zero(1, 0)); },
                          "input dimension changed after RandomSparseReservoir initialization.");
    expectThrowWithMessage<std::invalid_argument>([&] { reservoir.advance(Matrix::Zero(2, 3)); },
                          "RandomSparseReservoir::advance expects a single input row.");
    EXPECT_TRUE(reservoir.getState() == first);
    EXPECT_EQ(reservoir.getInputDim(), 3);
}

TEST(RandomSparseReservoir, ResetZeroesTheStateAndKeepsTheWidth) {
    RandomSparseReservoir reservoir(8, 0.9, 0.3, 0.5, 1.0, true, 4);
    // Resetting before any input is allowed and does not fix a width.
    reservoir.resetState();
    EXPECT_EQ(reservoir.getInputDim(), 0);

    const Matrix u = row({0.5, -0.25, 1.0});
    const Matrix first = reservoir.advance(u);
    // Moves the state past the first step, so the replay at the end can match only if the reset
    // really cleared it.
    reservoir.advance(u);
    const Matrix W_in = reservoir.getWIn();
    reservoir.resetState();
    EXPECT_TRUE(reservoir.getState() == Matrix::Zero(1, 8));
    EXPECT_EQ(reservoir.getInputDim(), 3);
    EXPECT_TRUE(reservoir.getWIn() == W_in);
    EXPECT_TRUE(reservoir.advance(u) == first);
}

TEST(RandomSparseReservoir, OutputWidthIsTheUnitCountForAnyInputWidth) {
    RandomSparseReservoir reservoir(13, 0.5, 0.1, 1.0, 1.0, false, 0);
    // The argument is ignored, so even negative and zero widths return the unit count instead of
    // raising.
    for (int k : {-5, 0, 1, 3, 1000000}) EXPECT_EQ(reservoir.getOutputDim(k), 13);
    EXPECT_EQ(reservoir.getNNeurons(), 13);
    EXPECT_EQ(reservoir.getSpectralRadius(), 0.5);
    EXPECT_EQ(reservoir.getSparsity(), 0.1);
    EXPECT_EQ(reservoir.getLeakRate(), 1.0);
    EXPECT_EQ(reservoir.getInputScaling(), 1.0);
    EXPECT_FALSE(reservoir.getIncludeBias());
    EXPECT_EQ(reservoir.getSeed(), 0u);
}
