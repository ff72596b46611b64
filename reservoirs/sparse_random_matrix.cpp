#include "reservoirs/sparse_random_matrix.hpp"

#include <Spectra/GenEigsSolver.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "reservoirs/random_draws.hpp"

namespace {

// Up to this size the dense eigenvalues cost about as much as an Arnoldi run and are
// exact to rounding.
constexpr Eigen::Index kDenseLimit = 128;
// Up to this size the Arnoldi run is taken to full accuracy.
constexpr Eigen::Index kAccurateLimit = 1000;
// Ritz values requested and Krylov subspace size. A subspace of 20 vectors settled on the
// wrong eigenvalue (6e-3 low) at 1000 units, 40 at 5000 units (4e-4 low).
constexpr Eigen::Index kAccurateWanted = 6;
constexpr Eigen::Index kAccurateSubspace = 60;
constexpr double kAccurateTolerance = 1e-12;
constexpr Eigen::Index kLargeWanted = 10;
constexpr Eigen::Index kLargeSubspace = 100;
constexpr double kLargeTolerance = 1e-2;
// The start vector of every Arnoldi run: signed unit draws from this seed.
constexpr std::uint32_t kStartVectorSeed = 20240607u;

// y = W x for Spectra: column by column in stored order, on the calling thread, so that
// the sums are rounded the same way whatever the thread count.
class FixedOrderProduct {
public:
    using Scalar = double;

    explicit FixedOrderProduct(const SparseMatrix& W) : W(W) {}

    Eigen::Index rows() const { return W.rows(); }
    Eigen::Index cols() const { return W.cols(); }

    void perform_op(const double* x, double* y) const {
        const Eigen::Index n = W.rows();
        const int* column_start = W.outerIndexPtr();
        const int* row_index = W.innerIndexPtr();
        const double* weight = W.valuePtr();
        std::fill(y, y + n, 0.0);
        for (Eigen::Index j = 0; j < n; ++j) {
            const double xj = x[j];
            for (int k = column_start[j]; k < column_start[j + 1]; ++k) y[row_index[k]] += weight[k] * xj;
        }
    }

private:
    const SparseMatrix& W;
};

// True when the directed graph of the stored entries has no cycle: then W is nilpotent and
// every eigenvalue is exactly 0 (Kahn's topological sort; a diagonal entry is a cycle).
bool hasNoCycle(const SparseMatrix& W) {
    const auto n = static_cast<int>(W.rows());
    const int* column_start = W.outerIndexPtr();
    const int* row_index = W.innerIndexPtr();
    std::vector<int> incoming(static_cast<std::size_t>(n), 0);
    for (int j = 0; j < n; ++j) {
        for (int k = column_start[j]; k < column_start[j + 1]; ++k) ++incoming[row_index[k]];
    }
    std::vector<int> ready;
    ready.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (incoming[i] == 0) ready.push_back(i);
    }
    int removed = 0;
    while (!ready.empty()) {
        const int j = ready.back();
        ready.pop_back();
        ++removed;
        for (int k = column_start[j]; k < column_start[j + 1]; ++k) {
            if (--incoming[row_index[k]] == 0) ready.push_back(row_index[k]);
        }
    }
    return removed == n;
}

// Hessenberg reduction and real Schur form: Householder reflections and Givens rotations
// on the calling thread, no blocked (multi-threaded) products.
double denseSpectralRadius(const SparseMatrix& W) {
    const Eigen::EigenSolver<Matrix> solver(Matrix(W), false);
    if (solver.info() != Eigen::Success) {
        throw std::runtime_error("largest_eigenvalue: the dense eigenvalues did not converge.");
    }
    return solver.eigenvalues().cwiseAbs().maxCoeff();
}

// Implicitly restarted Arnoldi for the `wanted` eigenvalues of largest modulus; false when
// the run did not converge within `restarts`. Its vector products are matrix-vector
// products (never Eigen's multi-threaded matrix-matrix kernel), so with the fixed-order
// operator the run is serial and reproducible.
bool arnoldiSpectralRadius(const SparseMatrix& W, Eigen::Index wanted, Eigen::Index subspace,
                           double tolerance, int restarts, double& radius) {
    const Eigen::Index n = W.rows();
    std::mt19937 generator(kStartVectorSeed);
    Eigen::VectorXd start(n);
    for (Eigen::Index i = 0; i < n; ++i) start[i] = draw_signed_unit(generator);

    FixedOrderProduct product(W);
    try {
        Spectra::GenEigsSolver<FixedOrderProduct> solver(product, wanted, std::min(subspace, n));
        solver.init(start.data());
        solver.compute(Spectra::SortRule::LargestMagn, restarts, tolerance);
        if (solver.info() != Spectra::CompInfo::Successful) return false;
        radius = solver.eigenvalues().cwiseAbs().maxCoeff();
        return true;
    } catch (const std::logic_error&) {
        return false;  // a breakdown Spectra reports as an argument or state error
    } catch (const std::runtime_error&) {
        return false;
    }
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
    if (!W.isCompressed()) {
        SparseMatrix compressed = W;
        compressed.makeCompressed();
        return largest_eigenvalue(compressed, iterations);
    }
    const Eigen::Index n = W.rows();
    if (W.nonZeros() == 0 || hasNoCycle(W)) return 0.0;
    if (n <= kDenseLimit) return denseSpectralRadius(W);

    const bool accurate = n <= kAccurateLimit;
    const Eigen::Index wanted = accurate ? kAccurateWanted : kLargeWanted;
    const Eigen::Index subspace = accurate ? kAccurateSubspace : kLargeSubspace;
    const double tolerance = accurate ? kAccurateTolerance : kLargeTolerance;
    const int restarts = std::max(iterations, 1);
    double radius = 0.0;
    if (arnoldiSpectralRadius(W, wanted, subspace, tolerance, restarts, radius)) return radius;
    const int more_restarts = restarts > std::numeric_limits<int>::max() / 10 ? restarts : 10 * restarts;
    if (arnoldiSpectralRadius(W, wanted, 2 * subspace, tolerance, more_restarts, radius)) return radius;
    return denseSpectralRadius(W);
}
