#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>

// Data layout used everywhere in ilvar: a series is a dense matrix of doubles in
// column-major storage, one row per time step (sample) in time order, one column per
// feature or output. One input step is a 1 x d row, a reservoir state a 1 x n row.
using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

// Compressed column-major sparse matrix with 32-bit signed indices; row indices are
// strictly increasing within each column. Holds the recurrent weights W_res.
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
