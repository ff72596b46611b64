#pragma once

#include "core/types.hpp"
#include "readouts/ridge_readout.hpp"

class RidgeStatistics;

// The numerical core of RidgeReadout::fit. Every solver returns the D x m matrix W that
// minimises ||X_a W - Y||^2 + alpha ||W||^2, where X is n x f, Y is n x m, and X_a is X
// with a column of ones appended when include_bias (D = f + 1, bias row last in W), else
// X (D = f). The bias is penalised like every other weight. X_a is never stored: the ones
// column is handled arithmetically. Inputs are assumed validated (n, f, m >= 1, equal row
// counts). Numerical trouble (a singular system, CG at its iteration limit) is not
// reported: the solvers return whatever the factorisation or the last iterate gives.

// Size rule behind RidgeReadout::AUTO, on the sample count n and the feature count f (the
// bias column not counted): CONJUGATE_GRADIENT_IMPLICIT from 4000 features on,
// DUAL_CHOLESKY when f > max(n, 100), CHOLESKY otherwise. Never CONJUGATE_GRADIENT.
RidgeReadout::Solver selectRidgeSolver(Eigen::Index n_samples, Eigen::Index n_features);

// Primal normal equations G W = X_a' Y with G = X_a' X_a + alpha I, factorised by LDLT;
// G and X_a' Y from RidgeStatistics (one add of all rows).
// O(n f^2) for the Gram matrix, O(D^3) for the factorisation; D^2 doubles.
Matrix solveRidgeCholesky(const Matrix& X, const Matrix& Y, double alpha, bool include_bias);

// Kernel form W = X_a' A with (X_a X_a' + alpha I) A = Y, factorised by LDLT. For more
// features than samples: O(n^2 f) for the kernel, O(n^3) for the factorisation; n^2 doubles.
// With alpha = 0 it needs the kernel to be regular (at most as many samples as independent
// features).
Matrix solveRidgeDualCholesky(const Matrix& X, const Matrix& Y, double alpha, bool include_bias);

// The primal normal equations by Jacobi-preconditioned conjugate gradient, one output
// column after another; each stops when the residual norm falls below
// tolerance * ||right-hand side|| or after 2 D iterations.
Matrix solveRidgeConjugateGradient(const Matrix& X, const Matrix& Y, double alpha, bool include_bias,
                                   double tolerance);

// Unpreconditioned conjugate gradient on RidgeLinearOperator: no D x D or n x n matrix is
// formed; each iteration costs two passes over X. Output columns run in an OpenMP loop
// when D > 1000. Same stopping rule as solveRidgeConjugateGradient.
Matrix solveRidgeConjugateGradientImplicit(const Matrix& X, const Matrix& Y, double alpha,
                                           bool include_bias, double tolerance);

// Dispatch on an explicit solver (not AUTO). Throws std::invalid_argument for AUTO or a
// value outside the enumeration.
Matrix solveRidge(RidgeReadout::Solver solver, const Matrix& X, const Matrix& Y, double alpha,
                  bool include_bias, double tolerance);

// Whether the solver factorises or iterates on the Gram matrix (CHOLESKY, CONJUGATE_GRADIENT).
bool ridgeSolverFormsGram(RidgeReadout::Solver solver);

// The BLIS threads of a Gram product over D unknowns: 1 up to 1000, else the OpenMP maximum.
int gramThreads(Eigen::Index unknowns);

// BLIS's blocking of the rows of a Gram product (its KC block size and maximum): the
// rows of one call are summed in blocks of gramRowBlock() from the call's first row, the
// rest at once where it is at most gramRowBlockMaximum() (see RidgeStatistics).
Eigen::Index gramRowBlock();
Eigen::Index gramRowBlockMaximum();
// The BLIS kernels the Gram products run (BLIS's name of its sub-configuration).
const char* gramKernelsName();

// The CHOLESKY or CONJUGATE_GRADIENT solve from complete statistics of the rows: the same
// result as solveRidge on those rows when they were added as one block (or in the blocks
// RidgeStatistics names). Throws std::invalid_argument for other solvers. With
// `reciprocal_condition` (CHOLESKY only), also the estimate reciprocalConditionOf gives,
// from the solve's own factors: a check of the solve then needs no second factorisation.
Matrix solveRidgeFromStatistics(RidgeReadout::Solver solver, const RidgeStatistics& statistics, double alpha,
                                double tolerance, double* reciprocal_condition = nullptr);

// An estimate of 1 / cond_1(G), G = X_a'X_a + alpha I from the statistics, from its LDLT
// factors (0 when the factorisation fails). O(D^3 / 3).
double reciprocalConditionOf(const RidgeStatistics& statistics, double alpha);

// Scope guard for Eigen's process-wide thread count around one Gram or kernel product.
// Multithreading a product of dimension <= 1000 costs more than it saves, so the count
// is set to 1 for the scope. On leaving (exceptions included) the count becomes
// min(recorded count, OpenMP maximum), or the OpenMP maximum when the recorded count
// was 0.
class EigenThreadLimit {
public:
    explicit EigenThreadLimit(Eigen::Index product_dimension);
    ~EigenThreadLimit();
    EigenThreadLimit(const EigenThreadLimit&) = delete;
    EigenThreadLimit& operator=(const EigenThreadLimit&) = delete;

private:
    int recorded_threads;
};
