#include "readouts/ridge_solvers.hpp"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/IterativeLinearSolvers>

#include "core/parallel_team.hpp"
#include "readouts/ridge_linear_operator.hpp"

namespace {

// Above this many unknowns the right-hand side and the per-column CG loop use the OpenMP
// team, and above this dimension a Gram or kernel product uses Eigen's threads; below it,
// thread start-up costs more than the work.
constexpr Eigen::Index kParallelUnknowns = 1000;

Eigen::Index unknowns(const Matrix& X, bool include_bias) { return X.cols() + (include_bias ? 1 : 0); }

// B = X_a' Y (D x m): the product in one section, the bias row (column sums of Y) in the
// other. The sections write disjoint rows of B.
Matrix rightHandSide(const Matrix& X, const Matrix& Y, bool include_bias) {
    const Eigen::Index f = X.cols();
    const Eigen::Index D = unknowns(X, include_bias);
    Matrix B(D, Y.cols());
    std::exception_ptr errors[2];
#pragma omp parallel sections if (D > kParallelUnknowns)
    {
#pragma omp section
        {
            try {
                // As (Y'X)': Eigen's product then streams the column-major X once with
                // the few target columns as the narrow side, about twice as fast as X'Y.
                B.topRows(f).noalias() = (Y.transpose() * X).transpose();
            } catch (...) {
                errors[0] = std::current_exception();
            }
        }
#pragma omp section
        {
            try {
                if (include_bias) B.row(f) = Y.colwise().sum();
            } catch (...) {
                errors[1] = std::current_exception();
            }
        }
    }
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return B;
}

// Diagonal blocks of X'X at most this wide are formed whole, by one product.
constexpr Eigen::Index kGramLeaf = 256;

// The lower triangle of X'X for the feature columns first ... first + width - 1 (the
// diagonal blocks of the recursion's leaves whole), written into G at the same indices.
// Halving the range and forming the off-diagonal block by one general product needs
// little more than half the multiply-adds of the full product, in products large enough
// for Eigen's blocked and multithreaded kernels; a symmetric rank-k update would halve
// the work too, but Eigen runs it on one thread only: it serves where the product runs on
// one thread anyway.
void gramLowerTriangle(const Matrix& X, Eigen::Index first, Eigen::Index width, Matrix& G) {
    if (width <= kGramLeaf) {
        G.block(first, first, width, width).noalias() =
            X.middleCols(first, width).transpose() * X.middleCols(first, width);
        return;
    }
    const Eigen::Index half = width / 2;
    gramLowerTriangle(X, first, half, G);
    gramLowerTriangle(X, first + half, width - half, G);
    G.block(first + half, first, width - half, half).noalias() =
        X.middleCols(first + half, width - half).transpose() * X.middleCols(first, half);
}

// G = X_a' X_a + alpha I (D x D), both triangles filled (the upper one mirrored from the
// lower, so G is exactly symmetric).
Matrix gramMatrix(const Matrix& X, double alpha, bool include_bias) {
    const Eigen::Index f = X.cols();
    const Eigen::Index D = unknowns(X, include_bias);
    Matrix G(D, D);
    if (D <= kParallelUnknowns) {
        // One thread here (the product guard): a symmetric rank-k update does half the
        // multiply-adds of the full product at about its rate. It groups the sums of the
        // entries differently from the general products below, so their last bits can
        // differ from those of the threaded form.
        G.topLeftCorner(f, f).setZero();
        G.topLeftCorner(f, f).selfadjointView<Eigen::Lower>().rankUpdate(X.transpose());
    } else {
        EigenThreadLimit thread_limit(D);
        gramLowerTriangle(X, 0, f, G);
    }
    for (Eigen::Index j = 1; j < f; ++j) {
        for (Eigen::Index i = 0; i < j; ++i) G(i, j) = G(j, i);
    }
    if (include_bias) {
        const Eigen::RowVectorXd column_sums = X.colwise().sum();
        G.row(f).head(f) = column_sums;
        G.col(f).head(f) = column_sums.transpose();
        G(f, f) = static_cast<double>(X.rows());
    }
    G.diagonal().array() += alpha;
    return G;
}

}  // namespace

RidgeReadout::Solver selectRidgeSolver(Eigen::Index n_samples, Eigen::Index n_features) {
    if (n_features >= 4000) return RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT;
    if (n_features > std::max<Eigen::Index>(n_samples, 100)) return RidgeReadout::DUAL_CHOLESKY;
    return RidgeReadout::CHOLESKY;
}

Matrix solveRidgeCholesky(const Matrix& X, const Matrix& Y, double alpha, bool include_bias) {
    Matrix G = gramMatrix(X, alpha, include_bias);
    const Matrix B = rightHandSide(X, Y, include_bias);
    // Factorised in place: G is not needed afterwards.
    const Eigen::LDLT<Eigen::Ref<Matrix>, Eigen::Lower> ldlt(G);
    return ldlt.solve(B);
}

Matrix solveRidgeDualCholesky(const Matrix& X, const Matrix& Y, double alpha, bool include_bias) {
    const Eigen::Index n = X.rows();
    const Eigen::Index f = X.cols();
    Matrix K(n, n);
    {
        EigenThreadLimit thread_limit(n);
        K.noalias() = X * X.transpose();
    }
    // The ones column adds 1 * 1 to every inner product of two samples.
    if (include_bias) K.array() += 1.0;
    K.diagonal().array() += alpha;
    Matrix A;
    {
        const Eigen::LDLT<Eigen::Ref<Matrix>, Eigen::Lower> ldlt(K);
        A = ldlt.solve(Y);
    }
    Matrix W(unknowns(X, include_bias), Y.cols());
    W.topRows(f).noalias() = (A.transpose() * X).transpose();  // one pass over X, as for B
    if (include_bias) W.row(f) = A.colwise().sum();
    return W;
}

Matrix solveRidgeConjugateGradient(const Matrix& X, const Matrix& Y, double alpha, bool include_bias,
                                   double tolerance) {
    const Matrix G = gramMatrix(X, alpha, include_bias);
    const Matrix B = rightHandSide(X, Y, include_bias);
    // Full-matrix mode: both triangles of G are read. The iteration cap stays unset (2 D).
    Eigen::ConjugateGradient<Matrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<double>> cg;
    cg.setTolerance(tolerance);
    cg.compute(G);
    Matrix W = Matrix::Zero(G.rows(), Y.cols());
    for (Eigen::Index j = 0; j < Y.cols(); ++j) W.col(j) = cg.solve(B.col(j));
    return W;
}

Matrix solveRidgeConjugateGradientImplicit(const Matrix& X, const Matrix& Y, double alpha,
                                           bool include_bias, double tolerance) {
    using Operator = RidgeLinearOperator<Matrix>;
    const Matrix B = rightHandSide(X, Y, include_bias);
    const Eigen::Index D = B.rows();
    const Eigen::Index m = B.cols();
    Matrix W(D, m);
    const Operator op(X, alpha, include_bias);
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(m));
#pragma omp parallel if (D > kParallelUnknowns) num_threads(parallelTeamSize(m))
    {
        // One solver per thread: a solve writes its iteration count and error into it.
        Eigen::ConjugateGradient<Operator, Eigen::Lower | Eigen::Upper, Eigen::IdentityPreconditioner> cg;
        cg.setTolerance(tolerance);
        cg.compute(op);
#pragma omp for schedule(static)
        for (Eigen::Index j = 0; j < m; ++j) {
            try {
                W.col(j) = cg.solve(B.col(j));  // starts from a zero column
            } catch (...) {
                errors[static_cast<std::size_t>(j)] = std::current_exception();
            }
        }
    }
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return W;
}

Matrix solveRidge(RidgeReadout::Solver solver, const Matrix& X, const Matrix& Y, double alpha,
                  bool include_bias, double tolerance) {
    switch (solver) {
        case RidgeReadout::CHOLESKY:
            return solveRidgeCholesky(X, Y, alpha, include_bias);
        case RidgeReadout::DUAL_CHOLESKY:
            return solveRidgeDualCholesky(X, Y, alpha, include_bias);
        case RidgeReadout::CONJUGATE_GRADIENT:
            return solveRidgeConjugateGradient(X, Y, alpha, include_bias, tolerance);
        case RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT:
            return solveRidgeConjugateGradientImplicit(X, Y, alpha, include_bias, tolerance);
        case RidgeReadout::AUTO:
            break;
    }
    throw std::invalid_argument("unknown RidgeReadout solver value.");
}

EigenThreadLimit::EigenThreadLimit(Eigen::Index product_dimension) {
    // Eigen::nbThreads() already answers the OpenMP maximum while no count is set.
    recorded_threads = Eigen::nbThreads();
    if (product_dimension <= kParallelUnknowns) Eigen::setNbThreads(std::min(1, omp_get_max_threads()));
}

EigenThreadLimit::~EigenThreadLimit() {
    const int openmp_max = omp_get_max_threads();
    Eigen::setNbThreads(recorded_threads == 0 ? openmp_max : std::min(recorded_threads, openmp_max));
}
