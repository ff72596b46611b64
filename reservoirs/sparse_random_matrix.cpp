#include "reservoirs/sparse_random_matrix.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reservoirs/random_draws.hpp"

namespace {

// Uniform in [-1, 1) from two rand() calls: 31 + 21 random mantissa bits under the
// exponent of [2, 4), shifted down by 3.
double randSignedUnit() {
    const auto r1 = static_cast<std::uint64_t>(std::rand());
    const auto r2 = static_cast<std::uint64_t>(std::rand());
    const std::uint64_t bits = r1 | ((r2 >> 10) << 31) | 0x4000000000000000ull;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value - 3.0;
}

}  // namespace

SparseMatrix generate_sparse_random_matrix(int n, double sparsity, std::mt19937& generator) {
    const std::int64_t positions = std::int64_t{n} * n;
    const auto draws = static_cast<std::int64_t>(static_cast<double>(positions) * sparsity);
    const auto bound = static_cast<std::uint32_t>(n);

    std::vector<Eigen::Triplet<double, int>> triplets;
    triplets.reserve(static_cast<std::size_t>(draws));
    for (std::int64_t k = 0; k < draws; ++k) {
        // The order value, column, row is part of what a seed reproduces.
        const double value = draw_signed_unit(generator);
        const auto column = static_cast<int>(draw_bounded_int(generator, bound));
        const auto row = static_cast<int>(draw_bounded_int(generator, bound));
        triplets.emplace_back(row, column, value);
    }

    SparseMatrix W(n, n);
    // Coinciding positions are summed; the result is compressed with sorted row indices.
    W.setFromTriplets(triplets.begin(), triplets.end());
    W.makeCompressed();
    return W;
}

double largest_eigenvalue(const SparseMatrix& W, int iterations) {
    const Eigen::Index n = W.rows();
    if (n == 0) return 0.0;

    Eigen::VectorXd b(n);
    for (Eigen::Index i = 0; i < n; ++i) b[i] = randSignedUnit();

    Eigen::VectorXd y(n);
    for (int iteration = 0; iteration < iterations; ++iteration) {
        y.noalias() = W * b;
        const double norm = y.norm();
        // A vector this small has been annihilated (nilpotent or empty W): radius 0.
        if (norm < 1e-9) return 0.0;
        b = y / norm;
    }
    y.noalias() = W * b;
    return y.norm();
}
