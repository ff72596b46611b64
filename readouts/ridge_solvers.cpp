#include "readouts/ridge_solvers.hpp"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/IterativeLinearSolvers>

#include <blis.h>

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

// G = X_a' X_a + alpha I (D x D) from G's top-left f x f lower triangle, which holds the
// lower triangle of X'X: the upper triangle mirrored from it (so G is exactly symmetric),
// the bias row and column, the ridge on the diagonal.
void completeGram(const Matrix& X, Matrix& G, double alpha, bool include_bias) {
    const Eigen::Index f = X.cols();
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
}

Matrix gramMatrix(const Matrix& X, double alpha, bool include_bias) {
    Matrix G(unknowns(X, include_bias), unknowns(X, include_bias));
    {
        EigenThreadLimit thread_limit(G.rows());
        addGramRows(X, 0, X.rows(), G, gramThreads(G.rows()));
    }
    completeGram(X, G, alpha, include_bias);
    return G;
}

Matrix solveCholesky(Matrix& G, const Matrix& X, const Matrix& Y, bool include_bias) {
    const Matrix B = rightHandSide(X, Y, include_bias);
    // Factorised in place: G is not needed afterwards.
    const Eigen::LDLT<Eigen::Ref<Matrix>, Eigen::Lower> ldlt(G);
    return ldlt.solve(B);
}

Matrix solveConjugateGradient(const Matrix& G, const Matrix& X, const Matrix& Y, bool include_bias,
                              double tolerance) {
    const Matrix B = rightHandSide(X, Y, include_bias);
    // Full-matrix mode: both triangles of G are read. The iteration cap stays unset (2 D).
    Eigen::ConjugateGradient<Matrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<double>> cg;
    cg.setTolerance(tolerance);
    cg.compute(G);
    Matrix W = Matrix::Zero(G.rows(), Y.cols());
    for (Eigen::Index j = 0; j < Y.cols(); ++j) W.col(j) = cg.solve(B.col(j));
    return W;
}

}  // namespace

int gramThreads(Eigen::Index unknowns) {
    // One thread up to 1000 unknowns, else the OpenMP team (as for the right-hand side):
    // not Eigen's count, which stays at 1 after any fit made under a one-thread limit.
    return unknowns > kParallelUnknowns ? omp_get_max_threads() : 1;
}

// A symmetric rank-k update (half the multiply-adds of the full product) by BLIS. BLIS
// picks its kernels for the running processor and never splits the sum over the samples
// between threads, so every entry has the same bits whatever the thread count; the sums
// are grouped differently from a plain dot product, so the last bits differ from those of
// Eigen's own products.
void addGramRows(const Matrix& X, Eigen::Index begin, Eigen::Index end, Matrix& G, int threads) {
    addGramRows(X.data(), X.rows(), X.cols(), begin, end, G, threads);
}

void addGramRows(const double* X, Eigen::Index n, Eigen::Index f, Eigen::Index begin, Eigen::Index end, Matrix& G,
                 int threads) {
    rntm_t runtime = BLIS_RNTM_INITIALIZER;
    bli_rntm_set_num_threads(threads, &runtime);
    double one = 1.0;
    double beta = begin == 0 ? 0.0 : 1.0;
    // X' (f x rows) is X read with unit row stride; G keeps its own leading dimension.
    bli_dsyrk_ex(BLIS_LOWER, BLIS_TRANSPOSE, static_cast<dim_t>(f), static_cast<dim_t>(end - begin), &one,
                 const_cast<double*>(X) + begin, 1, static_cast<inc_t>(n), &beta, G.data(), 1,
                 static_cast<inc_t>(G.rows()), nullptr, &runtime);
}

Eigen::Index gramRowBlock() {
    // BLIS walks the samples in blocks of KC rows, taking the whole rest at once when it is
    // at most the maximum KC.
    auto* context = const_cast<cntx_t*>(bli_gks_query_cntx());
    return static_cast<Eigen::Index>(bli_cntx_get_blksz_def_dt(BLIS_DOUBLE, BLIS_KC, context));
}

Eigen::Index gramRowBlockMaximum() {
    auto* context = const_cast<cntx_t*>(bli_gks_query_cntx());
    return static_cast<Eigen::Index>(bli_cntx_get_blksz_max_dt(BLIS_DOUBLE, BLIS_KC, context));
}

RidgeReadout::Solver selectRidgeSolver(Eigen::Index n_samples, Eigen::Index n_features) {
    if (n_features >= 4000) return RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT;
    if (n_features > std::max<Eigen::Index>(n_samples, 100)) return RidgeReadout::DUAL_CHOLESKY;
    return RidgeReadout::CHOLESKY;
}

Matrix solveRidgeCholesky(const Matrix& X, const Matrix& Y, double alpha, bool include_bias) {
    Matrix G = gramMatrix(X, alpha, include_bias);
    return solveCholesky(G, X, Y, include_bias);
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
    return solveConjugateGradient(gramMatrix(X, alpha, include_bias), X, Y, include_bias, tolerance);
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

bool ridgeSolverFormsGram(RidgeReadout::Solver solver) {
    return solver == RidgeReadout::CHOLESKY || solver == RidgeReadout::CONJUGATE_GRADIENT;
}

Matrix solveRidgeWithGram(RidgeReadout::Solver solver, Matrix& G, const Matrix& X, const Matrix& Y, double alpha,
                          bool include_bias, double tolerance) {
    completeGram(X, G, alpha, include_bias);
    switch (solver) {
        case RidgeReadout::CHOLESKY:
            return solveCholesky(G, X, Y, include_bias);
        case RidgeReadout::CONJUGATE_GRADIENT:
            return solveConjugateGradient(G, X, Y, include_bias, tolerance);
        default:
            break;
    }
    throw std::invalid_argument("the solver does not form the Gram matrix.");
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
