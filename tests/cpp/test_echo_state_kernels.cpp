// The echo-state step's kernels: the sliced recurrent product against the plain column
// loop (bit for bit, every instruction set this processor runs, any split into parts),
// the row tanh of every set, and whole reservoir steps against a scalar reference written
// here, over sizes, densities, input widths, leak rates, bias and thread counts.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "readouts/ridge_readout.hpp"
#include "reservoirs/echo_state_kernels.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "test_support.hpp"

namespace {

// Each test drives a kernel and a plain counterpart from identical seeded data, then compares the
// results. Products and whole steps must match to the last bit, so the references fix the order of
// additions as well as the formula; only tanh gets a tolerance, against std::tanh. The reference
// step calls the library's own tanh, so the step tests check everything around it while the tanh
// test checks its accuracy. Instruction sets the processor lacks are skipped, so coverage depends
// on the machine.
const KernelIsa kAllIsas[] = {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512};

// n x n with each position present with probability `fraction`, values in [-1, 1).
SparseMatrix randomSparse(int n, double fraction, unsigned seed) {
    // One engine decides both presence and value, and a value is drawn only for a present
    // position. The matrix therefore depends on the seed, the fraction and this loop order
    // together.
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::bernoulli_distribution present(fraction);
    std::vector<Eigen::Triplet<double>> entries;
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r)
            if (present(engine)) entries.emplace_back(r, c, uniform(engine));
    SparseMatrix W(n, n);
    W.setFromTriplets(entries.begin(), entries.end());
    W.makeCompressed();
    return W;
}

// p[i] + (sum from +0 over the stored weights of column i, in stored order).
std::vector<double> referenceProduct(const SparseMatrix& W, const std::vector<double>& x,
                                     const std::vector<double>& p) {
    // Column i holds the weights that feed unit i, so the row index picks the source unit in x.
    // Adding p last is part of the contract: starting the sum from p[i] would round differently
    // and break the bitwise comparison.
    std::vector<double> out(p);
    for (int i = 0; i < W.cols(); ++i) {
        double sum = 0.0;
        for (SparseMatrix::InnerIterator it(W, i); it; ++it) sum += x[static_cast<std::size_t>(it.row())] * it.value();
        out[static_cast<std::size_t>(i)] = sum + p[static_cast<std::size_t>(i)];
    }
    return out;
}

// Comparing bytes tells +0 from -0 and lets a NaN match a NaN with the same bits, which == would
// do the other way round on both counts.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// One step of the echo-state update in plain loops: input term (as the reservoir forms
// it for narrow inputs: a sum from +0 in input order), bias, recurrent sum in stored
// order, the library's row tanh, leaky update.
Matrix referenceStep(const RandomSparseReservoir& r, const Matrix& x, const Matrix& u) {
    const int n = r.getNNeurons();
    const Matrix& W_in = r.getWIn();
    Matrix p(1, n);
    // The branches mirror how the input term is summed, since each way can round differently. With
    // one input there is no sum from +0, which would turn a -0 product into +0.
    if (W_in.rows() > 16) {
        p.noalias() = u * W_in;  // wide inputs go through Eigen's product in the library too
        for (int i = 0; i < n; ++i) p(0, i) = p(0, i) + r.getBias()[i];
    } else if (W_in.rows() == 1) {
        for (int i = 0; i < n; ++i) p(0, i) = u(0, 0) * W_in(0, i) + r.getBias()[i];
    } else {
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (Eigen::Index k = 0; k < W_in.rows(); ++k) sum += u(0, k) * W_in(k, i);
            p(0, i) = sum + r.getBias()[i];
        }
    }
    const SparseMatrix& W = r.getWRes();
    // x still holds the previous state for every unit here; the new state goes into a separate
    // row, so no unit sees a neighbour's updated value.
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (SparseMatrix::InnerIterator it(W, i); it; ++it) sum += x(0, it.row()) * it.value();
        p(0, i) = sum + p(0, i);
    }
    tanhInPlace(p.data(), n);
    const double a = r.getLeakRate();
    Matrix next(1, n);
    // A leak rate of 1 keeps none of the old finite state; with 0.3 the result is 0.7 of the old
    // state plus 0.3 of the tanh.
    for (int i = 0; i < n; ++i) next(0, i) = (1.0 - a) * x(0, i) + a * p(0, i);
    return next;
}

// The unit is the gap from |b| to the next larger double, so b must be finite. Equal values return
// 0 early, and that includes +0 against -0, so callers that care about the sign check it
// separately.
double ulpDistance(double a, double b) {
    if (a == b) return 0.0;
    const double ulp = std::nextafter(std::fabs(b), std::numeric_limits<double>::infinity()) - std::fabs(b);
    return std::fabs(a - b) / ulp;
}

}  // namespace

TEST(SlicedRecurrentWeights, EverySetAndSplitSumsLikeTheColumnLoop) {
    struct Case {
        int n;
        double fraction;
    };
    // One unit; all columns empty; mostly empty columns; uneven lengths; a full matrix;
    // sizes on both sides of a chunk boundary.
    const Case cases[] = {{1, 1.0}, {1, 0.0}, {5, 0.0}, {8, 1.0}, {9, 0.5}, {17, 0.2},
                          {100, 0.01}, {100, 1.0}, {300, 0.05}, {1003, 0.004}};
    for (const Case& c : cases) {
        const SparseMatrix W = randomSparse(c.n, c.fraction, 17u + static_cast<unsigned>(c.n));
        const SlicedRecurrentWeights sliced(W);
        const Matrix xs = randomMatrix(1, c.n, 3);
        std::vector<double> x(xs.data(), xs.data() + c.n);
        // Non-finite values in x reach only the units that read them: masked lanes stay +0.
        if (c.n > 2) {
            // Infinity times zero is NaN, so a product formed for a weight that is not stored
            // would show up in a unit that should stay finite.
            x[0] = std::numeric_limits<double>::quiet_NaN();
            x[1] = std::numeric_limits<double>::infinity();
        }
        const Matrix ps = randomMatrix(1, c.n, 4);
        const std::vector<double> p(ps.data(), ps.data() + c.n);
        const std::vector<double> expected = referenceProduct(W, x, p);

        std::vector<double> columns(p);
        accumulateRecurrentColumns(W, x.data(), columns.data(), 0, c.n);
        EXPECT_TRUE(sameBits(columns, expected)) << "column loop, n " << c.n;
        EXPECT_EQ(sliced.units(), c.n);
        // Chunks hold eight units, rounded up: 8 units give 1 chunk, 9 give 2 and 1003 give 126.
        EXPECT_EQ(sliced.chunks(), (c.n + 7) / 8);
        EXPECT_GE(sliced.paddedWeights(), W.nonZeros());

        for (KernelIsa isa : kAllIsas) {
            if (!kernelIsaSupported(isa)) continue;
            for (int parts = 1; parts <= 5; ++parts) {
                // The kernel adds into its output, so each split needs a fresh copy of p; reusing
                // one would add the recurrent sums twice.
                std::vector<double> out(p);
                for (int part = 0; part < parts; ++part) {
                    // Bounds are counted in chunks, not units. With one unit there is a single
                    // chunk, so splitting it into five parts leaves at least four of them empty,
                    // and those must change nothing.
                    const int first = sliced.partStart(part, parts);
                    const int end = sliced.partStart(part + 1, parts);
                    ASSERT_LE(first, end);
                    sliced.accumulate(isa, x.data(), out.data(), first, end);
                }
                EXPECT_TRUE(sameBits(out, expected))
                    << kernelIsaName(isa) << ", n " << c.n << ", fraction " << c.fraction << ", parts " << parts;
            }
        }
    }
}

// A part ends where the next begins, so a first bound of 0, a last bound of chunks() and bounds
// that never decrease together rule out gaps and overlaps. Here 250 units make 32 chunks.
TEST(SlicedRecurrentWeights, PartsCoverEveryChunkOnce) {
    const SlicedRecurrentWeights sliced(randomSparse(250, 0.05, 9));
    for (int parts = 1; parts <= 7; ++parts) {
        EXPECT_EQ(sliced.partStart(0, parts), 0);
        EXPECT_EQ(sliced.partStart(parts, parts), sliced.chunks());
        for (int part = 0; part < parts; ++part) EXPECT_LE(sliced.partStart(part, parts), sliced.partStart(part + 1, parts));
    }
}

TEST(EchoStateKernels, TanhOfEverySetIsAccurateAtEveryPositionOfTheRow) {
    const double arguments[] = {0.0, -0.0, 1e-300, -3e-9, 0.02, -0.4, 0.7, -1.3, 3.5, -9.0, 19.5, -400.0};
    for (KernelIsa isa : kAllIsas) {
        if (!kernelIsaSupported(isa)) continue;
        // Counts up to 19 cover short rows, full vectors and leftovers: 19 is two groups of eight
        // plus three.
        for (int count = 1; count <= 19; ++count) {
            for (double argument : arguments) {
                std::vector<double> row(static_cast<std::size_t>(count));
                // Scaling by position gives each nonzero argument a different value in every slot,
                // so a result written to the wrong place is noticed. For -0.4, position 18 holds
                // -0.4 * 3.25 = -1.3.
                for (int i = 0; i < count; ++i) row[static_cast<std::size_t>(i)] = argument * (1.0 + 0.125 * i);
                tanhInPlace(isa, row.data(), count);
                for (int i = 0; i < count; ++i) {
                    const double expected = std::tanh(argument * (1.0 + 0.125 * i));
                    EXPECT_LE(ulpDistance(row[static_cast<std::size_t>(i)], expected), 4.0)
                        << kernelIsaName(isa) << " count " << count << " position " << i;
                    // Needed for the -0.0 argument, whose tanh is -0.0: the distance above counts
                    // both zeros as equal.
                    EXPECT_EQ(std::signbit(row[static_cast<std::size_t>(i)]), std::signbit(expected));
                }
            }
        }
        double specials[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
        tanhInPlace(isa, specials, 3);
        EXPECT_EQ(specials[0], 1.0);
        EXPECT_EQ(specials[1], -1.0);
        EXPECT_TRUE(std::isnan(specials[2]));
    }
}

TEST(EchoStateKernels, ReservoirStepsEqualThePlainScalarStep) {
    struct Case {
        int n;
        double fraction;
        int input_width;
        double leak;
        bool bias;
        int threads;
    };
    const Case cases[] = {
        {1, 1.0, 1, 1.0, true, 1},     {1, 0.0, 2, 0.5, false, 1},    {7, 0.0, 1, 0.3, true, 1},
        {9, 1.0, 3, 0.7, true, 1},     {100, 0.05, 2, 0.3, true, 1},  {100, 0.002, 1, 1.0, false, 1},
        {300, 5.0 / 300, 20, 0.9, true, 1}, {1001, 0.01, 1, 0.3, true, 2}, {1001, 0.01, 1, 0.3, true, 1},
        {1203, 0.004, 3, 0.5, false, 3}, {1100, 0.5, 1, 0.2, true, 2},
    };
    const int saved_threads = omp_get_max_threads();
    for (const Case& c : cases) {
        omp_set_num_threads(c.threads);
        RandomSparseReservoir reservoir(c.n, 0.9, c.fraction, c.leak, 1.0, c.bias, 21);
        const Matrix inputs = randomMatrix(6, c.input_width, 5);
        // The reference starts from zero, as a newly built reservoir is expected to. Recurrent
        // weights therefore first matter on the second row.
        Matrix x = Matrix::Zero(1, c.n);
        for (Eigen::Index t = 0; t < inputs.rows(); ++t) {
            const Matrix u = inputs.row(t);
            const Matrix& state = reservoir.advance(u);
            // The reference feeds on its own previous result, not the reservoir's. A mismatch
            // would carry into later steps, so the assertion stops at the first one.
            x = referenceStep(reservoir, x, u);
            ASSERT_TRUE(sameBits(state, x)) << "n " << c.n << " fraction " << c.fraction << " width "
                                            << c.input_width << " threads " << c.threads << " step " << t;
        }
    }
    omp_set_num_threads(saved_threads);
}

TEST(EchoStateKernels, LoadedReservoirsStepLikeTheOriginal) {
    for (const int n : {1, 13, 1100}) {
        Model model;
        auto reservoir = std::make_shared<RandomSparseReservoir>(n, 0.9, 0.05, 0.4, 1.0, true, 8);
        model.addReservoir(reservoir, "serial");
        model.setReadout(std::make_shared<RidgeReadout>(1e-3, true));
        const Matrix inputs = randomMatrix(30, 2, 6);
        model.fit(inputs, inputs, 5);
        model.collectStates(inputs.topRows(3));

        std::stringstream file;
        model.save(file);
        // Taking the string copies the buffer without moving the read position, so the load below
        // still starts at the first byte.
        const std::string bytes = file.str();
        Model loaded = Model::load(file);
        std::ostringstream again;
        loaded.save(again);
        EXPECT_EQ(again.str(), bytes) << "n " << n;

        // The loaded reservoir steps with its own derived layout, bit for bit like the original.
        const auto& copy = static_cast<const RandomSparseReservoir&>(*loaded.getReservoir(0));
        // Copied by value before collectStates moves the loaded reservoir on; the reference step
        // below needs the state as it was restored.
        Matrix x = copy.getState();
        const Matrix more = randomMatrix(4, 2, 7);
        const Matrix original_states = model.collectStates(more);
        const Matrix loaded_states = loaded.collectStates(more);
        EXPECT_TRUE(sameBits(original_states, loaded_states)) << "n " << n;
        // This ties both models to the plain formula: agreeing with each other would not reveal an
        // error they share. It matches only if collectStates carries on from the saved state
        // instead of resetting it.
        x = referenceStep(copy, x, more.row(0));
        EXPECT_TRUE(sameBits(x, original_states.topRows(1))) << "n " << n;
    }
}
