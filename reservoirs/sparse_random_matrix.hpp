#pragma once

#include <random>

#include "core/types.hpp"

// n x n sparse matrix of trunc(n^2 * sparsity) drawn (value, column, row) triplets;
// coinciding positions are summed. Callers pass n >= 1 and sparsity in [0, 1].
SparseMatrix generate_sparse_random_matrix(int n, double sparsity, std::mt19937& generator);

// Power-iteration estimate of the modulus of the dominant eigenvalue of W. The start
// vector comes from the C library's rand(), so the last bits can differ between processes.
double largest_eigenvalue(const SparseMatrix& W, int iterations);
