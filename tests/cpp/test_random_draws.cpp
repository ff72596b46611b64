/*
 * Checks that the random draws, and the sparse matrices built from them, take a fixed number of
 * Mersenne Twister outputs in a fixed order and turn them into exact values. Most tests seed two
 * generators alike, give one to the tested function, replay the raw outputs from the other, and
 * then compare the next output of both to show that equally many were used. Cases too rare to meet
 * by seeding use generatorYielding, which builds a generator state that produces chosen outputs.
 * The last test gives largest_eigenvalue matrices whose answer is known.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "reservoirs/random_draws.hpp"
#include "reservoirs/sparse_random_matrix.hpp"

namespace {

// Inverts one tempering step y = x ^ ((x << shift) & mask) (or >> shift) by fixed-point
// iteration; 32 rounds always suffice.
std::uint32_t undoLeft(std::uint32_t y, int shift, std::uint32_t mask) {
    // The lowest shift bits of y are already those of x, and each round makes at least shift more
    // bits right. With shift 7 that is 7, 14, 21, 28 and then all 32 after four rounds.
    std::uint32_t x = y;
    for (int i = 0; i < 32; ++i) x = y ^ ((x << shift) & mask);
    return x;
}
// The mirror case: the highest shift bits are right from the start and correctness spreads
// downwards. For shift 18 one round is enough.
std::uint32_t undoRight(std::uint32_t y, int shift) {
    std::uint32_t x = y;
    for (int i = 0; i < 32; ++i) x = y ^ (x >> shift);
    return x;
}
// Tempering shifts right by 11, left by 7, left by 15 and right by 18, so the inverses run in the
// opposite order, each left shift with its own mask.
std::uint32_t untemper(std::uint32_t y) {
    std::uint32_t x = undoRight(y, 18);
    x = undoLeft(x, 15, 0xefc60000u);
    x = undoLeft(x, 7, 0x9d2c5680u);
    return undoRight(x, 11);
}

// A generator whose next outputs are exactly `outputs` (at most 624), built through
// libstdc++'s textual state (the 624 state words, then the read position).
std::mt19937 generatorYielding(const std::vector<std::uint32_t>& outputs) {
    std::vector<std::uint32_t> words(624, 0x12345678u);
    // The wanted words sit at the end of the state: two outputs give position 622, so words 622
    // and 623 are read next. After them the generator refills its state, so a test must list every
    // output it wants to control.
    const std::size_t position = 624 - outputs.size();
    for (std::size_t k = 0; k < outputs.size(); ++k) words[position + k] = untemper(outputs[k]);
    std::stringstream text;
    for (std::uint32_t word : words) text << word << ' ';
    text << position;
    std::mt19937 generator;
    text >> generator;
    return generator;
}

// Exact value of (high * 2^32 + low) * 2^-64, rounded once to double.
double unitFromWords(std::uint32_t low, std::uint32_t high) {
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // The multiplication by 2^-64 below is exact, so only the conversion to double rounds. Words
    // close to 2^64 round up to 1.0 here, as nothing is clamped.
    const std::uint64_t word = (std::uint64_t{high} << 32) | low;
    return static_cast<double>(word) * 0x1p-64;
}

}  // namespace

TEST(RandomDraws, UnitAndSignedDrawsFollowTheRawOutputs) {
    for (unsigned seed : {0u, 42u, 5489u, 4294967295u}) {
        std::mt19937 generator(seed);
        std::mt19937 reference(seed);
        for (int k = 0; k < 200; ++k) {
            // The two outputs are taken in separate statements because their order matters: the
            // first is the low half of the 64-bit word, the second the high half.
            const auto x0 = static_cast<std::uint32_t>(reference());
            const auto x1 = static_cast<std::uint32_t>(reference());
            const double u = unitFromWords(x0, x1);
            // Both kinds of draw alternate on one stream, so a draw that used too many or too few
            // outputs would also spoil the ones after it.
            if (k % 2 == 0) {
                EXPECT_EQ(draw_unit_interval(generator), u);
            } else {
                EXPECT_EQ(draw_signed_unit(generator), 2.0 * u - 1.0);
            }
        }
        EXPECT_EQ(generator(), reference());  // exactly two outputs per draw
    }
}

TEST(RandomDraws, FirstDrawsOfTheDefaultSeed) {
    // The first two MT19937 outputs for seed 5489 are 3499211612 and 581869302.
    std::mt19937 generator(5489u);
    // Scaling by 2^32 and dividing by 2^64 are exact, so only the addition rounds. The value is
    // about 0.1355.
    EXPECT_EQ(draw_unit_interval(generator),
              (581869302.0 * 4294967296.0 + 3499211612.0) / 18446744073709551616.0);
    std::mt19937 bounded(5489u);
    EXPECT_EQ(draw_bounded_int(bounded, 10), 8u);  // 3499211612 * 10 / 2^32 = 8.15
}

#ifdef __GLIBCXX__
// Doubles just below 2^64 are 2048 apart, so the last 11 bits of the word decide the rounding.
// 0xFFFFFC00 in the low word lies 1024 below 2^64, exactly halfway. Without a clamp such words
// would give 1.0, outside the half-open interval.
TEST(RandomDraws, UnitDrawClampsBelowOne) {
    const double below_one = 1.0 - 0x1p-53;
    struct Case {
        std::uint32_t x0, x1;
        double u;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, 0xFFFFFFFFu, below_one},  // rounds to 2^64: clamped
        {0xFFFFFC00u, 0xFFFFFFFFu, below_one},  // tie, rounds up to even 2^64: clamped
        {0xFFFFFBFFu, 0xFFFFFFFFu, below_one},  // rounds down
        {0xFFFFF800u, 0xFFFFFFFFu, below_one},  // exact
        {0x00000000u, 0x80000000u, 0.5},
        {0x00000001u, 0x00000000u, 0x1p-64},
    };
    for (const Case& c : cases) {
        std::mt19937 generator = generatorYielding({c.x0, c.x1});
        EXPECT_EQ(draw_unit_interval(generator), c.u) << c.x0 << ' ' << c.x1;
    }
    std::mt19937 generator = generatorYielding({0xFFFFFFFFu, 0xFFFFFFFFu});
    // The clamp carries over to the signed draw: 2 * (1 - 2^-53) - 1 = 1 - 2^-52, still below 1.
    EXPECT_EQ(draw_signed_unit(generator), 0.9999999999999998);
}

// The result is the high word of x * bound, and a low word below 2^32 mod bound causes a redraw.
// In the last case the threshold is 2^31 - 1: x = 2 leaves low word 2 and is redrawn, while x =
// 2^31 gives 2^62 + 2^31, so high word 2^30 and a low word that passes.
TEST(RandomDraws, BoundedDrawRejectsTheBiasedLowWords) {
    struct Case {
        std::uint32_t bound;
        std::vector<std::uint32_t> outputs;
        std::uint32_t result;
        std::size_t consumed;
    };
    // For bound 6 the threshold is 2^32 mod 6 = 4; for bound 3 it is 1.
    const std::vector<Case> cases = {
        {6, {1431655766u, 7u}, 2, 1},             // 6x = 2 * 2^32 + 4: low equals threshold
        {6, {0u, 1431655766u, 7u}, 2, 2},         // low 0 < 4: redrawn
        {3, {0u, 0u, 0x80000000u, 7u}, 1, 3},     // two rejections
        {10, {0xFFFFFFFFu, 7u}, 9, 1},            // largest output gives bound - 1
        {1, {0u, 7u}, 0, 1},                      // bound 1 never rejects
        {0x80000001u, {2u, 0x80000000u, 7u}, 0x40000000u, 2},
    };
    for (const Case& c : cases) {
        std::mt19937 generator = generatorYielding(c.outputs);
        EXPECT_EQ(draw_bounded_int(generator, c.bound), c.result) << c.bound;
        // The next output must be the first one not consumed, so each list needs at least one
        // entry beyond the consumed count.
        EXPECT_EQ(static_cast<std::uint32_t>(generator()), c.outputs[c.consumed]) << c.bound;
    }
}
#endif

TEST(RandomDraws, BoundedDrawStaysInRangeOnSeededOutputs) {
    std::mt19937 generator(7u);
    std::mt19937 reference(7u);
    for (std::uint32_t bound : {1u, 2u, 3u, 1000u, 2147483647u}) {
        // The product stays below 2^63 even for the largest bound, so 64 bits hold it. The
        // assertion guards the replay: after a redraw the reference would lag one output behind
        // and the later comparisons would fail too.
        for (int k = 0; k < 100; ++k) {
            const std::uint64_t x = static_cast<std::uint32_t>(reference());
            // Only a low word below 2^32 mod bound is redrawn: vanishingly rare here.
            ASSERT_GE(static_cast<std::uint32_t>(x * bound), (std::uint64_t{1} << 32) % bound);
            EXPECT_EQ(draw_bounded_int(generator, bound), (x * bound) >> 32);
        }
    }
}

namespace {

// One draw, not one matrix element: several entries may name the same position.
struct Entry {
    int row, column;
    double value;
};

// Replays the draws of generate_sparse_random_matrix: value, column, row per draw.
std::vector<Entry> replayDraws(int n, std::int64_t draws, std::mt19937& generator) {
    std::vector<Entry> entries;
    for (std::int64_t k = 0; k < draws; ++k) {
        // The order of these three draws decides which outputs each one gets. The value takes two,
        // column and row one each unless an output is redrawn, and the column comes before the
        // row.
        const double value = draw_signed_unit(generator);
        const int column = static_cast<int>(draw_bounded_int(generator, n));
        const int row = static_cast<int>(draw_bounded_int(generator, n));
        entries.push_back({row, column, value});
    }
    return entries;
}

void expectSortedAndCompressed(const SparseMatrix& W) {
    // Only in compressed form does the next outer index mark the end of the current column, so the
    // loop below depends on this. Its strict comparison also rules out duplicate indices, and
    // columns with fewer than two entries skip it.
    ASSERT_TRUE(W.isCompressed());
    for (int c = 0; c < W.outerSize(); ++c) {
        for (int k = W.outerIndexPtr()[c] + 1; k < W.outerIndexPtr()[c + 1]; ++k) {
            EXPECT_LT(W.innerIndexPtr()[k - 1], W.innerIndexPtr()[k]);
        }
    }
}

}  // namespace

TEST(SparseRandomMatrix, DrawCountIsTruncatedFractionOfPositions) {
    struct Case {
        int n;
        double sparsity;
        std::int64_t draws;
    };
    const Case cases[] = {{1, 1.0, 1}, {1, 0.0, 0}, {3, 0.1, 0}, {10, 0.015, 1},
                          {7, 0.3, 14}, {10, 0.5, 50}, {20, 1.0, 400}};
    for (const Case& c : cases) {
        std::mt19937 generator(11u);
        std::mt19937 reference(11u);
        const SparseMatrix W = generate_sparse_random_matrix(c.n, c.sparsity, generator);
        const std::vector<Entry> entries = replayDraws(c.n, c.draws, reference);
        EXPECT_EQ(generator(), reference()) << "n " << c.n << " sparsity " << c.sparsity;
        EXPECT_EQ(W.rows(), c.n);
        EXPECT_EQ(W.cols(), c.n);
        expectSortedAndCompressed(W);

        // Coinciding positions are summed in draw order.
        std::map<std::pair<int, int>, double> expected;
        for (const Entry& e : entries) {
            // The first value at a position is stored and later ones are added in draw order,
            // because another order could round differently and the comparison below is exact.
            auto [slot, fresh] = expected.try_emplace({e.row, e.column}, e.value);
            if (!fresh) slot->second += e.value;
        }
        EXPECT_EQ(W.nonZeros(), static_cast<Eigen::Index>(expected.size()));
        for (const auto& [position, value] : expected) {
            EXPECT_EQ(W.coeff(position.first, position.second), value);
        }
    }
}

TEST(SparseRandomMatrix, SingleUnitHoldsItsOneDraw) {
    std::mt19937 generator(3u);
    std::mt19937 reference(3u);
    const SparseMatrix W = generate_sparse_random_matrix(1, 1.0, generator);
    // The value uses two outputs. Column and row have bound 1, whose rejection threshold is 0, so
    // neither can be redrawn and skipping exactly two more is right.
    const double value = draw_signed_unit(reference);
    reference.discard(2);  // column and row draws in [0, 0] still consume one output each
    EXPECT_EQ(generator(), reference());
    ASSERT_EQ(W.nonZeros(), 1);
    EXPECT_EQ(W.coeff(0, 0), value);
}

TEST(SparseRandomMatrix, CoincidingDrawsAreSummed) {
    // 9 draws on 9 positions: find a seed where some position is hit twice.
    for (unsigned seed = 0; seed < 100; ++seed) {
        std::mt19937 reference(seed);
        const std::vector<Entry> entries = replayDraws(3, 9, reference);
        for (std::size_t a = 0; a < entries.size(); ++a) {
            for (std::size_t b = a + 1; b < entries.size(); ++b) {
                if (entries[a].row != entries[b].row || entries[a].column != entries[b].column) continue;
                // The replay has used up its generator, so the matrix is built from a fresh one
                // with the same seed.
                std::mt19937 generator(seed);
                const SparseMatrix W = generate_sparse_random_matrix(3, 1.0, generator);
                // Nine draws with at least one repeated position fill at most eight.
                EXPECT_LT(W.nonZeros(), 9);
                double sum = 0.0;
                // All entries are scanned, not just the pair found, since a third draw may have
                // hit the same position.
                for (const Entry& e : entries) {
                    if (e.row == entries[a].row && e.column == entries[a].column) sum += e.value;
                }
                EXPECT_EQ(W.coeff(entries[a].row, entries[a].column), sum);
                return;
            }
        }
    }
    // Reached only when none of the 100 seeds repeats a position, so the test cannot pass without
    // having checked a sum.
    FAIL() << "no coinciding draws found";
}

TEST(SparseRandomMatrix, SameSeedGivesTheSameMatrixBitForBit) {
    std::mt19937 first(2024u);
    const SparseMatrix a = generate_sparse_random_matrix(200, 0.05, first);
    for (int i = 0; i < 17; ++i) std::rand();  // unrelated process state must not matter
    std::mt19937 second(2024u);
    const SparseMatrix b = generate_sparse_random_matrix(200, 0.05, second);
    ASSERT_EQ(a.nonZeros(), b.nonZeros());
    // There is one outer index more than there are columns, hence the inclusive bound. Equal
    // counts were asserted above so that the element loop stays within both matrices.
    for (int c = 0; c <= 200; ++c) EXPECT_EQ(a.outerIndexPtr()[c], b.outerIndexPtr()[c]);
    for (Eigen::Index k = 0; k < a.nonZeros(); ++k) {
        EXPECT_EQ(a.innerIndexPtr()[k], b.innerIndexPtr()[k]);
        EXPECT_EQ(a.valuePtr()[k], b.valuePtr()[k]);
    }
}

TEST(LargestEigenvalue, DiagonalNilpotentAndEmpty) {
    SparseMatrix diagonal(2, 2);
    diagonal.insert(0, 0) = 3.0;
    diagonal.insert(1, 1) = -5.0;
    diagonal.makeCompressed();
    // The result is a magnitude: -5 outweighs 3 and is returned as 5.
    EXPECT_NEAR(largest_eigenvalue(diagonal, 100), 5.0, 1e-12);

    // The square of this matrix is zero, so its only eigenvalue is 0 although it stores a 4.
    SparseMatrix nilpotent(2, 2);
    nilpotent.insert(0, 1) = 4.0;
    nilpotent.makeCompressed();
    EXPECT_EQ(largest_eigenvalue(nilpotent, 100), 0.0);

    // Matrices with no stored elements, including the 0 x 0 one, must give exactly 0. A NaN from
    // dividing by a zero norm would fail the comparison.
    EXPECT_EQ(largest_eigenvalue(SparseMatrix(3, 3), 100), 0.0);
    EXPECT_EQ(largest_eigenvalue(SparseMatrix(0, 0), 100), 0.0);

    std::mt19937 generator(1u);
    EXPECT_EQ(largest_eigenvalue(generate_sparse_random_matrix(5, 0.0, generator), 100), 0.0);
}
