/*
 * Checks the NVAR reservoir against hand-worked numbers, a recursive enumeration of the same
 * monomials and the exact texts of its exceptions. Tables of cases go through expectOutcome, which
 * runs a call and either compares its integer result or demands one exception type with one
 * message. recursiveFeatures rebuilds the feature row from the reservoir's current lag buffer, so
 * it has to run after the advance it checks and before the next one. The later tests depend on
 * call order: the first successful advance fixes the input width, and neither a reset nor a
 * refused advance may change it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "reservoirs/nvar_reservoir.hpp"
#include "test_support.hpp"

namespace {

// None means that the call must return the expected value. The other three each select one
// standard exception class in expectOutcome.
enum class Failure { None, InvalidArgument, Overflow, Length };

// Two limits are told apart: a count beyond int raises overflow_error, while one that still fits
// an int but is above the library's own ceiling raises length_error.
const char* const kFeatureOverflow = "NVAR feature count exceeds int range.";
const char* const kFeatureTooMany = "NVAR feature count exceeds the supported maximum.";

// Runs `call`, expecting `failure` with `message` (or no exception and `value`).
template <typename Call>
void expectOutcome(Call call, Failure failure, const std::string& message, std::int64_t value,
                   const std::string& label) {
    // All table rows fail on the same few lines of this helper, so the label is what shows which
    // row went wrong.
    SCOPED_TRACE(label);
    switch (failure) {
        // Only this branch reads value, and only the throwing ones read message. The comparison is
        // compiled for every call passed in, so even a call expected to throw must have an integer
        // return type.
        case Failure::None: EXPECT_EQ(call(), value); break;
        case Failure::InvalidArgument: expectThrowWithMessage<std::invalid_argument>(call, message); break;
        case Failure::Overflow: expectThrowWithMessage<std::overflow_error>(call, message); break;
        case Failure::Length: expectThrowWithMessage<std::length_error>(call, message); break;
    }
}

// The recursive reference: degree blocks 1 ... order over the lag buffer, newest row first.
std::vector<double> recursiveFeatures(const NvarReservoir& reservoir) {
    const Matrix& lags = reservoir.getPastInputs();
    // The lag buffer is flattened row by row, with column j of lag k at index k * cols + j. Two
    // lags of width 2 give the two newest inputs first, then the two older ones. This order
    // decides where each monomial lands.
    Eigen::VectorXd v(lags.size());
    for (Eigen::Index k = 0; k < lags.rows(); ++k) {
        v.segment(k * lags.cols(), lags.cols()) = lags.row(k).transpose();
    }
    std::vector<double> features;
    // Each degree is appended behind the lower ones. For v = (3, 2) and order 2 the result is 3,
    // 2, then 9, 6, 4.
    for (int degree = 1; degree <= reservoir.getPolynomialOrder(); ++degree) {
        reservoir.appendMonomials(v, 0, degree, 1.0, features);
    }
    return features;
}

}  // namespace

// The rows {0, 0} and {-1, 40} break both rules but expect the lag message, which pins the lag
// check ahead of the order check.
TEST(NvarReservoir, ConstructorChecksInOrder) {
    struct Case {
        int lags, order;
        const char* message;
    };
    const Case cases[] = {
        {0, 0, "num_lags must be positive."},
        {-1, 40, "num_lags must be positive."},
        {1, 0, "polynomial_order must be positive."},
        {1, -3, "polynomial_order must be positive."},
        {1, 33, "polynomial_order exceeds the supported maximum (32)."},
    };
    for (const Case& c : cases) {
        // A constructor yields no integer, so the lambda returns a 0 that is reached only if
        // nothing was thrown.
        expectOutcome([&] { NvarReservoir(c.lags, c.order); return std::int64_t{0}; },
                      Failure::InvalidArgument, c.message, 0,
                      std::to_string(c.lags) + "," + std::to_string(c.order));
    }
    // Order 32 is the last accepted value, next to the refused 33 above. Leaving the order out
    // gives 1.
    const NvarReservoir largest(1, 32);
    EXPECT_EQ(largest.getNumLags(), 1);
    EXPECT_EQ(largest.getPolynomialOrder(), 32);
    EXPECT_EQ(NvarReservoir(3).getPolynomialOrder(), 1);
}

// The count is C(n + degree - 1, degree), the number of products of that degree with repetition: n
// = 10 and degree 6 give C(15, 6) = 5005. A degree of zero or below counts as the one empty
// product, and no variables with a positive degree give 0.
TEST(NvarReservoir, CountMonomials) {
    struct Case {
        int n, degree;
        Failure failure;
        const char* message;
        std::int64_t value;
    };
    const Case cases[] = {
        {5, 0, Failure::None, "", 1},
        {5, -2, Failure::None, "", 1},
        {0, 3, Failure::None, "", 0},
        {1, 32, Failure::None, "", 1},
        {7, 1, Failure::None, "", 7},
        {10, 6, Failure::None, "", 5005},
        {200, 3, Failure::Length, kFeatureTooMany, 0},     // C(202, 3) = 1 353 400
        {1000001, 1, Failure::Length, kFeatureTooMany, 0},
        {65536, 2, Failure::Overflow, kFeatureOverflow, 0},  // C(65537, 2) = 2^31 + 32768
        {INT_MAX, 1, Failure::Length, kFeatureTooMany, 0},  // 2^31 - 1 still fits an int
    };
    for (const Case& c : cases) {
        expectOutcome([&] { return NvarReservoir::countMonomials(c.n, c.degree); }, c.failure,
                      c.message, c.value, std::to_string(c.n) + "," + std::to_string(c.degree));
    }
}

// The dimension is the sum of the monomial counts for degrees 1 to order over V = lags * input_dim
// variables. For {2, 3, 3}, V is 6 and the blocks hold 6, 21 and 56 features. V is checked before
// any block is counted: {1 << 30, 1, 2} makes V = 2^31, one more than an int holds, and gets the
// variable count message.
TEST(NvarReservoir, OutputDimensionBeforeInitialization) {
    struct Case {
        int lags, order, input_dim;
        Failure failure;
        const char* message;
        std::int64_t value;
    };
    const Case cases[] = {
        {1, 1, 3, Failure::None, "", 3},
        {2, 2, 1, Failure::None, "", 5},
        {1, 32, 1, Failure::None, "", 32},
        {10, 6, 1, Failure::None, "", 8007},
        {2, 3, 3, Failure::None, "", 6 + 21 + 56},
        {1, 2, 1412, Failure::None, "", 998990},  // 1412 + 997578
        {1, 2, 1413, Failure::Length, kFeatureTooMany, 0},  // 1413 + 998991: the sum does not fit
        {200, 3, 1, Failure::Length, kFeatureTooMany, 0},
        {1, 1, 1000001, Failure::Length, kFeatureTooMany, 0},
        {1, 2, 65536, Failure::Overflow, kFeatureOverflow, 0},
        {1, 1, INT_MAX, Failure::Length, kFeatureTooMany, 0},
        {2, 2, 32768, Failure::Overflow, kFeatureOverflow, 0},  // V = 2^16
        {1 << 30, 1, 2, Failure::Overflow, "NVAR variable count exceeds int range.", 0},
        {INT_MAX, 32, INT_MAX, Failure::Overflow, "NVAR variable count exceeds int range.", 0},
        {3, 2, 0, Failure::InvalidArgument, "input_dim must be positive.", 0},
        {3, 2, -4, Failure::InvalidArgument, "input_dim must be positive.", 0},
    };
    for (const Case& c : cases) {
        const NvarReservoir reservoir(c.lags, c.order);
        expectOutcome([&] { return std::int64_t{reservoir.getOutputDim(c.input_dim)}; }, c.failure,
                      c.message, c.value,
                      std::to_string(c.lags) + "," + std::to_string(c.order) + "," +
                          std::to_string(c.input_dim));
        // Asking for a dimension must not fix the input width, whether the query succeeds or
        // throws.
        EXPECT_FALSE(reservoir.isInitialized());
    }
}

TEST(NvarReservoir, WorkedExampleWithTwoLags) {
    NvarReservoir reservoir(2, 2);
    EXPECT_EQ(reservoir.getState().rows(), 0);
    EXPECT_EQ(reservoir.getState().cols(), 0);
    EXPECT_EQ(reservoir.getInputDim(), 0);

    // With two lags of one input the features are a, b, a*a, a*b, b*b for newest a and older b.
    // After one step the older lag is still zero, so a = 2 gives 2, 0, 4, 0, 0.
    const Matrix& first = reservoir.advance(row({2.0}));
    EXPECT_TRUE(first == row({2.0, 0.0, 4.0, 0.0, 0.0}));
    EXPECT_EQ(reservoir.getInputDim(), 1);
    const Matrix& second = reservoir.advance(row({3.0}));
    EXPECT_TRUE(second == row({3.0, 2.0, 9.0, 6.0, 4.0}));
    // The addresses are equal, so advance hands out the state itself. A caller that needs a row
    // beyond the next step has to copy it.
    EXPECT_EQ(&second, &reservoir.getState());
}

// One lag and degree 1 leave neither older inputs nor products, so the row must equal u with no
// rounding at all.
TEST(NvarReservoir, FirstOrderSingleLagIsTheInputItself) {
    NvarReservoir reservoir(1, 1);
    const Matrix u = row({0.5, -1.25, 3.0});
    EXPECT_TRUE(reservoir.advance(u) == u);
}

// A single variable has one monomial per degree, so column k - 1 holds the k-th power.
TEST(NvarReservoir, Order32OfOneVariableGivesItsPowers) {
    NvarReservoir reservoir(1, 32);
    const Matrix& features = reservoir.advance(row({-1.5}));
    ASSERT_EQ(features.cols(), 32);
    // (-1.5)^k = (-3)^k / 2^k is exact in double for k <= 32.
    std::int64_t numerator = 1;
    // 3^32 is about 1.85e15, below 2^53, so the numerator fits both types exactly and ldexp only
    // shifts the exponent. For k = 2 this is 9 / 4 = 2.25.
    for (int k = 1; k <= 32; ++k) {
        numerator *= -3;
        EXPECT_EQ(features(0, k - 1), std::ldexp(static_cast<double>(numerator), -k)) << k;
    }
}

// The doubles are compared for equality, not closeness, so a change in the order of multiplication
// that alters rounding fails here.
TEST(NvarReservoir, FastEnumerationEqualsRecursiveAppendMonomials) {
    struct Case {
        int lags, order, width;
    };
    const Case cases[] = {{1, 1, 1}, {1, 1, 4}, {2, 3, 2}, {3, 4, 3}, {1, 6, 5},
                          {4, 2, 7}, {2, 5, 1}, {1, 12, 2}, {5, 3, 3}};
    std::mt19937 generator(123);
    std::uniform_real_distribution<double> value(-2.0, 2.0);  // test data only
    for (const Case& c : cases) {
        NvarReservoir reservoir(c.lags, c.order);
        const int features = reservoir.getOutputDim(c.width);
        // Two steps more than there are lags cover a partly zero buffer, a full one and one that
        // drops old rows. With 3 lags, steps 4 and 5 push out the first and second inputs.
        for (int t = 0; t < c.lags + 2; ++t) {
            Matrix u(1, c.width);
            for (int j = 0; j < c.width; ++j) u(0, j) = value(generator);
            const Matrix& state = reservoir.advance(u);
            const std::vector<double> expected = recursiveFeatures(reservoir);
            // The sizes are asserted first because the loop below indexes both rows up to
            // features, which was computed before the reservoir had seen any input.
            ASSERT_EQ(static_cast<int>(expected.size()), features);
            ASSERT_EQ(state.cols(), features);
            for (int k = 0; k < features; ++k) {
                ASSERT_EQ(state(0, k), expected[static_cast<std::size_t>(k)])
                    << c.lags << "," << c.order << "," << c.width << " t " << t << " k " << k;
            }
        }
    }
}

// Start index 1 leaves out v(0) = 2, and factor indices never decrease, so 3*5 appears once.
// Degree 0 appends the bare coefficient. The reservoir's own lags and order play no part.
TEST(NvarReservoir, AppendMonomialsFromAStartIndex) {
    const NvarReservoir reservoir(1, 1);
    Eigen::VectorXd v(3);
    v << 2.0, 3.0, 5.0;
    std::vector<double> out;
    reservoir.appendMonomials(v, 1, 2, 7.0, out);  // 7 * {3*3, 3*5, 5*5}
    EXPECT_EQ(out, (std::vector<double>{63.0, 105.0, 175.0}));
    // appendMonomials adds to the vector without emptying it, so the earlier three values must go
    // first.
    out.clear();
    reservoir.appendMonomials(v, 0, 0, 7.0, out);
    EXPECT_EQ(out, (std::vector<double>{7.0}));
}

TEST(NvarReservoir, ResetZeroesTheLags) {
    NvarReservoir reservoir(3, 2);
    reservoir.resetState();  // before initialization: nothing happens
    EXPECT_EQ(reservoir.getState().size(), 0);
    EXPECT_FALSE(reservoir.isInitialized());

    // Three steps fill all three lag rows, so zeros found afterwards come from the reset and not
    // from rows that were never written.
    for (double u : {1.0, 2.0, 3.0}) reservoir.advance(row({u, -u}));
    reservoir.resetState();
    EXPECT_TRUE(reservoir.getPastInputs() == Matrix::Zero(3, 2));
    // Three lags of width 2 make 6 variables and 6 + 21 = 27 features. The reset keeps this shape
    // and the input width.
    EXPECT_TRUE(reservoir.getState() == Matrix::Zero(1, 27));
    EXPECT_EQ(reservoir.getInputDim(), 2);

    const Matrix& features = reservoir.advance(row({4.0, 5.0}));
    const Matrix expected_first = row({4.0, 5.0, 0.0, 0.0, 0.0, 0.0});
    EXPECT_TRUE(features.leftCols(6) == expected_first);
    NvarReservoir fresh(3, 2);
    // After a reset the reservoir must behave like a new one, with nothing left over from the
    // earlier inputs.
    EXPECT_TRUE(features == fresh.advance(row({4.0, 5.0})));
}

TEST(NvarReservoir, AdvanceErrorsLeaveTheReservoirUnchanged) {
    NvarReservoir reservoir(1, 3);
    const auto expectFailure = [&](const Matrix& input, Failure failure, const char* message) {
        expectOutcome([&] { reservoir.advance(input); return std::int64_t{0}; }, failure, message,
                      0, message);
    };
    expectFailure(Matrix::Zero(2, 1), Failure::InvalidArgument,
                  "NvarReservoir::advance expects a single input row.");
    expectFailure(Matrix::Zero(1, 0), Failure::InvalidArgument, "input_dim must be positive.");
    // 200 variables at order 3 include C(202, 3) = 1 353 400 cubic terms. The refusal must come
    // before any width or buffer is set, as the checks below confirm.
    expectFailure(Matrix::Zero(1, 200), Failure::Length, kFeatureTooMany);
    expectOutcome([&] { reservoir.initialize(0); return std::int64_t{0}; },
                  Failure::InvalidArgument, "input_dim must be positive.", 0, "initialize(0)");
    EXPECT_FALSE(reservoir.isInitialized());
    EXPECT_EQ(reservoir.getInputDim(), 0);
    EXPECT_EQ(reservoir.getState().size(), 0);
    EXPECT_EQ(reservoir.getPastInputs().size(), 0);

    // This is a copy on purpose: a reference would follow the state, and the comparison at the end
    // would then hold whatever had changed.
    const Matrix first = reservoir.advance(row({2.0, 1.0}));
    EXPECT_EQ(first.cols(), 2 + 3 + 4);
    expectFailure(row({1.0, 2.0, 3.0}), Failure::InvalidArgument,
                  "input dimension changed after NVAR initialization.");
    // Once the width is fixed, a zero width is reported as a changed dimension and no longer as a
    // non-positive one.
    expectFailure(Matrix::Zero(1, 0), Failure::InvalidArgument,
                  "input dimension changed after NVAR initialization.");
    expectFailure(Matrix::Zero(3, 2), Failure::InvalidArgument,
                  "NvarReservoir::advance expects a single input row.");
    EXPECT_TRUE(reservoir.getState() == first);
    EXPECT_TRUE(reservoir.getPastInputs() == row({2.0, 1.0}));
    EXPECT_EQ(reservoir.getInputDim(), 2);
}
