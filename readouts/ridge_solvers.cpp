#include "readouts/ridge_solvers.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/IterativeLinearSolvers>

#include <blis.h>

#include "core/parallel_team.hpp"
#include "readouts/ridge_linear_operator.hpp"
#include "readouts/ridge_statistics.hpp"

namespace {

// Above this many unknowns the right-hand side and the per-column CG loop use the OpenMP
// team, and above this dimension a Gram or kernel product uses Eigen's threads; below it,
// thread start-up costs more than the work.
constexpr Eigen::Index kParallelUnknowns = 1000;

// BLIS (0.9) picks its kernels by the processor's family and model, and on a processor newer
// than it knows falls back to its portable reference kernels: on AMD EPYC Zen 5 the ridge fit
// of 10 000 rows x 1 980 features took 1.3 s on two cores that way, against 0.39 s with the
// AVX-512 kernels. There the kernels of the widest set the processor runs are chosen through
// BLIS's own override, which it reads once as it initialises (here, as the library loads,
// before any thread of ours runs); the variable is removed again so that child processes do
// not inherit it, and a user's own setting is left alone.
int fasterBlisArchitecture() {
    if (std::getenv("BLIS_ARCH_TYPE") != nullptr || bli_cpuid_query_id() != BLIS_ARCH_GENERIC) return -1;
    __builtin_cpu_init();
#ifdef BLIS_CONFIG_SKX
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return BLIS_ARCH_SKX;
#endif
#ifdef BLIS_CONFIG_HASWELL
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return BLIS_ARCH_HASWELL;
#endif
    return -1;
}

bool chooseBlisKernels() {
    const int architecture = fasterBlisArchitecture();
    if (architecture < 0) return false;
    setenv("BLIS_ARCH_TYPE", std::to_string(architecture).c_str(), 0);
    bli_init();
    unsetenv("BLIS_ARCH_TYPE");
    return true;
}

[[maybe_unused]] const bool kBlisKernelsChosen = chooseBlisKernels();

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

using NormalFactors = Eigen::LDLT<Eigen::Ref<Matrix>, Eigen::Lower>;

double conditionFromFactors(const NormalFactors& ldlt) {
    if (ldlt.info() != Eigen::Success) return 0.0;
    return ldlt.rcond();
}

// The primal solves from the statistics: G and B formed from them, G factorised in place.
Matrix solveCholesky(const RidgeStatistics& statistics, double alpha, double* reciprocal_condition = nullptr) {
    Matrix G = statistics.normalMatrix(alpha);
    const Matrix B = statistics.rightHandSide();
    // Factorised in place: G is not needed afterwards.
    const NormalFactors ldlt(G);
    // A few solves with the factors, O(D^2) each.
    if (reciprocal_condition) *reciprocal_condition = conditionFromFactors(ldlt);
    return ldlt.solve(B);
}

Matrix solveConjugateGradient(const RidgeStatistics& statistics, double alpha, double tolerance) {
    const Matrix G = statistics.normalMatrix(alpha);
    const Matrix B = statistics.rightHandSide();
    // Full-matrix mode: both triangles of G are read. The iteration cap stays unset (2 D).
    Eigen::ConjugateGradient<Matrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<double>> cg;
    cg.setTolerance(tolerance);
    cg.compute(G);
    Matrix W = Matrix::Zero(G.rows(), B.cols());
    for (Eigen::Index j = 0; j < B.cols(); ++j) W.col(j) = cg.solve(B.col(j));
    return W;
}

RidgeStatistics statisticsOf(const Matrix& X, const Matrix& Y, bool include_bias) {
    RidgeStatistics statistics(X.cols(), Y.cols(), include_bias);
    statistics.add(X, Y);
    return statistics;
}

}  // namespace

int gramThreads(Eigen::Index unknowns) {
    // One thread up to 1000 unknowns, else the OpenMP team (as for the right-hand side):
    // not Eigen's count, which stays at 1 after any fit made under a one-thread limit.
    return unknowns > kParallelUnknowns ? omp_get_max_threads() : 1;
}

const char* gramKernelsName() { return bli_arch_string(bli_arch_query_id()); }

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
    return solveCholesky(statisticsOf(X, Y, include_bias), alpha);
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
    return solveConjugateGradient(statisticsOf(X, Y, include_bias), alpha, tolerance);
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

Matrix solveRidgeFromStatistics(RidgeReadout::Solver solver, const RidgeStatistics& statistics, double alpha,
                                double tolerance, double* reciprocal_condition) {
    switch (solver) {
        case RidgeReadout::CHOLESKY:
            return solveCholesky(statistics, alpha, reciprocal_condition);
        case RidgeReadout::CONJUGATE_GRADIENT:
            return solveConjugateGradient(statistics, alpha, tolerance);
        default:
            break;
    }
    throw std::invalid_argument("the solver does not form the Gram matrix.");
}

double reciprocalConditionOf(const RidgeStatistics& statistics, double alpha) {
    Matrix G = statistics.normalMatrix(alpha);
    return conditionFromFactors(NormalFactors(G));  // in place: G is not needed afterwards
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
