#pragma once

// Test matrices shared by the C++ tests and the benchmarks (no GoogleTest here, so that
// the benchmarks can include it).

#include <cstring>
#include <initializer_list>
#include <random>

#include "core/types.hpp"

// Uniform entries in [-1, 1) from a fixed seed, drawn in storage (column-major) order
// (test data only; not the library's draws).
inline Matrix randomMatrix(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Matrix M(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) M(i, j) = uniform(engine);
    return M;
}

// One input step: a 1 x values.size() row.
inline Matrix row(std::initializer_list<double> values) {
    Matrix M(1, static_cast<Eigen::Index>(values.size()));
    Eigen::Index j = 0;
    for (double v : values) M(0, j++) = v;
    return M;
}

// Same shape and the same bits in every entry (NaN payloads and signed zeros included).
inline bool sameBits(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}
