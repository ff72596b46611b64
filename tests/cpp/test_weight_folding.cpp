/*
 * Checks that a scaling or shift applied around a readout or reservoir can be folded into the
 * object itself without changing what it computes. Most tests build a reference by applying the
 * transformation explicitly, fold it into a trained or already stepped object, then compare both
 * on the same rows within a relative tolerance. Refused folds are checked for exception kind and
 * exact message, and afterwards the object must match its earlier values bit for bit. Folding
 * works in place, so references are taken beforehand or from a separate object.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/weight_folding.hpp"
#include "readouts/lms_readout.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "test_support.hpp"

namespace {

// The largest absolute difference is divided by the largest absolute expected value, so small
// entries are judged against the biggest one. With expected {2, 4} and actual {2, 5} the result is
// 1 / 4 = 0.25. The expected matrix needs at least one non-zero entry.
double relativeError(const Matrix& actual, const Matrix& expected) {
    return (actual - expected).cwiseAbs().maxCoeff() / expected.cwiseAbs().maxCoeff();
}

// (x - offset) / scale, column by column.
Matrix standardized(const Matrix& x, const Matrix& offset, const Matrix& scale) {
    Matrix u(x.rows(), x.cols());
    for (Eigen::Index i = 0; i < x.rows(); ++i)
        for (Eigen::Index j = 0; j < x.cols(); ++j) u(i, j) = (x(i, j) - offset(0, j)) / scale(0, j);
    return u;
}

// A factory rather than an instance, so a test can build separate untrained readouts with and
// without a bias.
struct ReadoutKind {
    std::string name;
    std::function<std::shared_ptr<Readout>(bool include_bias)> make;
};

// gtest names the cases by kind instead of dumping the object's bytes.
void PrintTo(const ReadoutKind& kind, std::ostream* os) { *os << kind.name; }

class ReadoutFoldingContract : public ::testing::TestWithParam<ReadoutKind> {};

}  // namespace

// Every readout kind maps s to predict_before(s .* feature_scale) .* output_scale +
// output_shift + s * added after the fold, and refuses without changing anything.
TEST_P(ReadoutFoldingContract, FoldsTheAffineMapAndRefusesWhatItCannotCarry) {
    const Matrix states = randomMatrix(40, 5, 1);
    const Matrix targets = randomMatrix(40, 3, 2);
    const Matrix feature_scale = randomMatrix(1, 5, 3).array() + 2.0;
    const Matrix output_scale = randomMatrix(1, 3, 4).array() + 2.0;
    const Matrix output_shift = randomMatrix(1, 3, 5) * 10.0;
    const Matrix added = randomMatrix(5, 3, 6);
    const Matrix probe = randomMatrix(7, 5, 7);

    std::shared_ptr<Readout> readout = GetParam().make(true);
    readout->fit(states, targets);
    // The reference must be computed before the fold, which overwrites the weights. For a linear
    // readout with weight 1 and bias 0, s = 2, feature scale 3, output scale 2, shift 10 and added
    // 0.5 give 6 * 2 + 10 + 1 = 23; a folded weight of 3 * 1 * 2 + 0.5 = 6.5 with bias 10 gives
    // the same.
    Matrix expected = readout->predict(probe.array().rowwise() * feature_scale.row(0).array());
    expected = (expected.array().rowwise() * output_scale.row(0).array()).rowwise() + output_shift.row(0).array();
    // The added term uses the unscaled probe and comes after the output scaling, so neither scale
    // touches it.
    expected += probe * added;
    dynamic_cast<ReadoutFolding&>(*readout).foldAffineMap(feature_scale, output_scale, output_shift, added);
    EXPECT_LE(relativeError(readout->predict(probe), expected), 1e-14);

    std::shared_ptr<Readout> unbiased = GetParam().make(false);
    auto& folding = dynamic_cast<ReadoutFolding&>(*unbiased);
    // A zero shift and an empty added matrix leave the lack of training as the only ground for
    // refusal, hence this has to run before fit.
    EXPECT_THROW(folding.foldAffineMap(feature_scale, output_scale, Matrix::Zero(1, 3), Matrix()),
                 std::runtime_error);  // untrained
    unbiased->fit(states, targets);
    const Matrix before = unbiased->predict(probe);
    expectThrowWithMessage<std::invalid_argument>(
        [&] { folding.foldAffineMap(feature_scale, output_scale, output_shift, Matrix()); },
        "the readout has no bias row to carry a non-zero output shift.");
    // Four values for five state columns. The shift is zero here and below, so the bias refusal
    // cannot hide the check being tested.
    expectThrowWithMessage<std::invalid_argument>(
        [&] { folding.foldAffineMap(Matrix::Ones(1, 4), output_scale, Matrix::Zero(1, 3), Matrix()); },
        "feature_scale must be one row of one value per state column.");
    expectThrowWithMessage<std::invalid_argument>(
        [&] { folding.foldAffineMap(feature_scale, output_scale, Matrix::Zero(1, 3), Matrix::Ones(4, 3)); },
        "added must be empty or state columns x outputs.");
    // The shape stays correct and a single entry is infinite, so only the finiteness check can
    // refuse.
    Matrix infinite = output_scale;
    infinite(0, 1) = std::numeric_limits<double>::infinity();
    expectThrowWithMessage<std::invalid_argument>(
        [&] { folding.foldAffineMap(feature_scale, infinite, Matrix::Zero(1, 3), Matrix()); },
        "the folded maps must hold finite values only.");
    // Exact equality after the four refusals shows that none of them left a partly applied fold
    // behind.
    EXPECT_TRUE(sameBits(unbiased->predict(probe), before));
}

INSTANTIATE_TEST_SUITE_P(
    AllReadouts, ReadoutFoldingContract,
    ::testing::Values(
        ReadoutKind{"Ridge", [](bool bias) { return std::make_shared<RidgeReadout>(1e-6, bias); }},
        ReadoutKind{"Rls", [](bool bias) { return std::make_shared<RlsReadout>(1.0, 1.0, bias); }},
        ReadoutKind{"Lms", [](bool bias) { return std::make_shared<LmsReadout>(0.05, bias); }}),
    [](const ::testing::TestParamInfo<ReadoutKind>& info) { return info.param.name; });

// Comparing predictions right after the fold would miss a P left unscaled, so both readouts learn
// further rows first. With P = 1, f = 2 and s = 3, the original sees 6 * 1 * 6 = 36, and the
// folded one with P = 4 sees 3 * 4 * 3 = 36.
TEST(RlsReadoutFolding, KeepsLearningAsOnTheTransformedRows) {
    // Rows s .* f learnt by the original are rows s learnt by the folded readout (P -> D P D).
    const Matrix states = randomMatrix(30, 4, 11);
    const Matrix targets = randomMatrix(30, 2, 12);
    const Matrix more = randomMatrix(20, 4, 13);
    const Matrix more_targets = randomMatrix(20, 2, 14);
    const Matrix scale = randomMatrix(1, 4, 15).array() + 2.0;
    const Matrix scaled_more = more.array().rowwise() * scale.row(0).array();
    RlsReadout original(0.99, 1.0, true), folded(0.99, 1.0, true);
    original.fit(states.array().rowwise() * scale.row(0).array(), targets);
    folded.fit(states.array().rowwise() * scale.row(0).array(), targets);
    folded.foldAffineMap(scale, Matrix::Ones(1, 2), Matrix::Zero(1, 2), Matrix());
    original.partialFit(scaled_more, more_targets);
    folded.partialFit(more, more_targets);
    EXPECT_LE(relativeError(folded.predict(more), original.predict(scaled_more)), 1e-12);
}

// The offset ends up as a constant drive in the bias. For the third column, raw 340 standardises
// to (340 - 300) / 40 = 1; an input weight w becomes w / 40 with a bias part of -7.5w, and 8.5w -
// 7.5w = w again.
TEST(RandomSparseReservoirFolding, StepsOnRawRowsAsOnStandardisedOnes) {
    RandomSparseReservoir original(30, 0.9, 0.2, 0.5, 1.0, false, 3);
    const Matrix offset = row({5.0, -2.0, 300.0});
    const Matrix scale = row({2.0, 0.5, 40.0});
    const Matrix inputs = randomMatrix(20, 3, 21).array().rowwise() * scale.row(0).array();
    const Matrix raw = inputs.array().rowwise() + offset.row(0).array();
    const Matrix u = standardized(raw, offset, scale);
    // One step has to come first, because a reservoir that has seen no input refuses the fold.
    // Copying afterwards starts both from the same state, and the loop below therefore begins at
    // row 1.
    original.advance(u.row(0));
    RandomSparseReservoir folded = original;
    const Matrix factors = folded.foldInputStandardization(offset, scale);
    EXPECT_TRUE(sameBits(factors, Matrix::Ones(1, 30)));
    // The reservoir was constructed without a bias, so the fold itself has to switch it on.
    EXPECT_TRUE(folded.getIncludeBias());  // the folded bias is not zero
    EXPECT_TRUE(folded.currentInputColumns().empty());
    for (Eigen::Index t = 1; t < raw.rows(); ++t) {
        const Matrix expected = original.advance(u.row(t));
        EXPECT_LE(relativeError(folded.advance(raw.row(t)), expected), 1e-13) << "step " << t;
    }

    RandomSparseReservoir fresh(30, 0.9, 0.2, 0.5, 1.0, false, 3);
    expectThrowWithMessage<std::runtime_error>(
        [&] { fresh.foldInputStandardization(offset, scale); },
        "RandomSparseReservoir has no input weights to fold into: it has seen no input.");
    const Matrix W_in = original.getWIn();
    expectThrowWithMessage<std::invalid_argument>(
        [&] { original.foldInputStandardization(row({0.0, 0.0}), row({1.0, 1.0})); },
        "offset and scale must be rows of one value per input column.");
    expectThrowWithMessage<std::invalid_argument>(
        [&] { original.foldInputStandardization(offset, row({1.0, 0.0, 1.0})); },
        "offset must be finite and scale finite and non-zero.");
    EXPECT_TRUE(sameBits(original.getWIn(), W_in));
}

// Each monomial only changes by a constant factor, which the fold returns. For raw (4, 1) the
// standardised row is (2, 4): the product is 4 raw and 8 standardised, so its factor is 1 / (2 *
// 0.25) = 2. Both scales are powers of two, which keeps the divisions exact and allows the tight
// 1e-15 bound.
TEST(NvarReservoirFolding, ScalesItsFeaturesAndRefusesAnOffset) {
    NvarReservoir original(2, 3);
    const Matrix scale = row({2.0, 0.25});
    const Matrix raw = randomMatrix(6, 2, 31) * 3.0;
    const Matrix u = standardized(raw, Matrix::Zero(1, 2), scale);
    original.advance(u.row(0));
    original.advance(u.row(1));
    NvarReservoir folded = original;
    const Matrix state_before = original.getState();
    expectThrowWithMessage<std::invalid_argument>(
        [&] { folded.foldInputStandardization(row({0.0, 1.0}), scale); },
        "NvarReservoir cannot fold a non-zero input offset: the monomials of x - offset are not "
        "multiples of the monomials of x.");
    EXPECT_TRUE(sameBits(folded.getState(), state_before));

    const Matrix factors = folded.foldInputStandardization(Matrix::Zero(1, 2), scale);
    // The state carries over: the lag buffer now holds the raw rows.
    EXPECT_LE(relativeError(Matrix(folded.getState().array() * factors.array()), state_before), 1e-15);
    // Row 0 of the past inputs is the latest row seen, here raw row 1.
    EXPECT_LE(relativeError(Matrix(folded.getPastInputs().row(0)), Matrix(raw.row(1))), 1e-15);
    EXPECT_EQ(folded.currentInputColumns(), (std::vector<Eigen::Index>{0, 1}));
    for (Eigen::Index t = 2; t < raw.rows(); ++t) {
        const Matrix expected = original.advance(u.row(t));
        // The folded state stays in raw units, so the factors must be applied at every step before
        // comparing.
        const Matrix actual = folded.advance(raw.row(t)).array() * factors.array();
        EXPECT_LE(relativeError(actual, expected), 1e-15) << "step " << t;
    }
}
