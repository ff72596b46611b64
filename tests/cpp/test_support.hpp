#pragma once

// Helpers shared by the C++ tests.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "core/serialization_error.hpp"
#include "core/types.hpp"

// Uniform entries in [-1, 1) from a fixed seed (test data only; not the library's draws).
inline Matrix randomMatrix(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Matrix M(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) M(i, j) = uniform(engine);
    return M;
}

// Runs call and expects exactly the exception kind E with exactly `message`.
template <typename E, typename Call>
void expectThrowWithMessage(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected an exception: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception kind, message: " << e.what();
    }
}

// The message of the SerializationError that f throws.
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const SerializationError& e) {
        return e.what();
    }
    return "<no SerializationError>";
}

// Same shape and the same bits in every entry (NaN payloads and signed zeros included).
inline bool sameBits(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}
