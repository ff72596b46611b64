#pragma once

#include <random>

#include "core/types.hpp"

// n x n sparse matrix of trunc(n^2 * sparsity) drawn (value, column, row) triplets;
// coinciding positions are summed. Callers pass n >= 1 and sparsity in [0, 1].
SparseMatrix generate_sparse_random_matrix(int n, double sparsity, std::mt19937& generator);

// Modulus of the dominant eigenvalue of the square matrix W (its spectral radius).
//
// Deterministic: the same matrix gives the same double, bit for bit, in any process, after
// any earlier work and on any thread count. No process-wide random state is read, the
// Arnoldi start vector comes from a fixed seed, and every product runs serially in a fixed
// order.
//
// - 0 exactly when W has no cycle of stored entries (an empty or structurally nilpotent
//   matrix), whatever the rounding of an eigen-solver would make of it.
// - Up to 128 rows: the dense eigenvalues (Hessenberg reduction and real Schur form),
//   accurate to rounding; a 1 x 1 matrix gives |w|, a diagonal one its largest |w_ii|.
// - Larger: implicitly restarted Arnoldi (Spectra), largest magnitude, with a sparse
//   product operator. Up to 1000 rows it is run to a residual of 1e-12 on a 60-vector
//   subspace: relative error within 1e-6 of the dense eigenvalues, also when the dominant
//   eigenvalue is a complex pair or nearly tied in modulus with the next. Above 1000 rows
//   it stops at a relative residual of 1e-2 on a 100-vector subspace, which keeps the
//   cost near 300 products: the result is within 1e-2 relative (the outermost eigenvalues
//   of a large random matrix crowd the edge of a disk, and which of them a Krylov method
//   finds first varies by a few 1e-4).
//
// `iterations` bounds the implicit restarts of an Arnoldi run (at least 1). A run that
// has not converged within it is repeated on a doubled subspace with ten times the
// restarts, and then replaced by the dense eigenvalues, so the result is never an
// unconverged estimate. Throws std::runtime_error if even the dense eigenvalues fail.
double largest_eigenvalue(const SparseMatrix& W, int iterations);
