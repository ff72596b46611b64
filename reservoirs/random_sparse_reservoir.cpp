#include "reservoirs/random_sparse_reservoir.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#if ILVAR_HAVE_LIBMVEC_TANH
#include <immintrin.h>
#endif

#include "reservoirs/random_draws.hpp"
#include "reservoirs/sparse_random_matrix.hpp"

namespace {

// Units below this count are stepped on the calling thread: the team start-up would
// cost more than the recurrent product saves.
constexpr int kParallelUnitThreshold = 1000;
// Restarts of one Arnoldi run in the spectral radius; far more than it takes.
constexpr int kEigenSolverRestarts = 100;
// Input widths up to this take the direct loop for the input term.
constexpr Eigen::Index kNarrowInput = 16;

// values[i] <- tanh(values[i]) for i < count.
using TanhKernel = void (*)(double* values, int count);

#if ILVAR_HAVE_LIBMVEC_TANH
}  // namespace

// glibc's vector math library (libmvec, glibc >= 2.35): tanh on 2, 4 or 8 lanes, as
// accurate as the scalar std::tanh (about 2 ulp at most; the 8-lane form about 1 ulp)
// and several times faster. The vector ABI names are those the compiler would call
// under "#pragma omp declare simd".
// The wide forms are declared with the ISA they take their vectors in, as their callers are.
extern "C" {
__m128d _ZGVbN2v_tanh(__m128d);
__attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_tanh(__m256d);
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_tanh(__m512d);
}

namespace {

// The tail of a row is run through the same vector function in a zero-padded block, so
// every unit gets the same tanh whatever its position.
void sse2Tanh(double* values, int count) {
    int i = 0;
    for (; i + 2 <= count; i += 2) _mm_storeu_pd(values + i, _ZGVbN2v_tanh(_mm_loadu_pd(values + i)));
    if (i < count) {
        alignas(16) double tail[2] = {values[i], 0.0};
        _mm_store_pd(tail, _ZGVbN2v_tanh(_mm_load_pd(tail)));
        values[i] = tail[0];
    }
}

__attribute__((target("avx2,fma"))) void avx2Tanh(double* values, int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) _mm256_storeu_pd(values + i, _ZGVdN4v_tanh(_mm256_loadu_pd(values + i)));
    if (i < count) {
        alignas(32) double tail[4] = {0.0, 0.0, 0.0, 0.0};
        std::copy(values + i, values + count, tail);
        _mm256_store_pd(tail, _ZGVdN4v_tanh(_mm256_load_pd(tail)));
        std::copy(tail, tail + (count - i), values + i);
    }
}

__attribute__((target("avx512f"))) void avx512Tanh(double* values, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8) _mm512_storeu_pd(values + i, _ZGVeN8v_tanh(_mm512_loadu_pd(values + i)));
    if (i < count) {
        alignas(64) double tail[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        std::copy(values + i, values + count, tail);
        _mm512_store_pd(tail, _ZGVeN8v_tanh(_mm512_load_pd(tail)));
        std::copy(tail, tail + (count - i), values + i);
    }
}

// The widest form this processor runs, chosen at run time so that a portable build
// still uses AVX2 or AVX-512 where they exist.
TanhKernel selectTanhKernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return avx512Tanh;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2Tanh;
    return sse2Tanh;
}
#else
void scalarTanh(double* values, int count) {
    for (int i = 0; i < count; ++i) values[i] = std::tanh(values[i]);
}

TanhKernel selectTanhKernel() { return scalarTanh; }
#endif

// In place, on the whole row.
void applyTanh(double* values, int count) {
    static const TanhKernel kernel = selectTanhKernel();
    kernel(values, count);
}

}  // namespace

RandomSparseReservoir::RandomSparseReservoir(int n_neurons, double spectral_radius,
                                             double sparsity, double leak_rate,
                                             double input_scaling, bool include_bias,
                                             unsigned int seed)
    : n_neurons(n_neurons),
      spectral_radius(spectral_radius),
      sparsity(sparsity),
      leak_rate(leak_rate),
      input_scaling(input_scaling),
      include_bias(include_bias),
      seed(seed) {
    validateParameters();
    state = Matrix::Zero(1, n_neurons);

    std::mt19937 generator(seed);
    W_res = generate_sparse_random_matrix(n_neurons, sparsity, generator);
    if (spectral_radius > 0.0) {
        // The eigen-solver draws nothing from `generator`, so the bias draws below
        // continue the same stream.
        const double radius = largest_eigenvalue(W_res, kEigenSolverRestarts);
        if (radius > 1e-9) W_res.coeffs() *= spectral_radius / radius;
    }
    W_res.makeCompressed();

    bias = Eigen::RowVectorXd::Zero(n_neurons);
    if (include_bias) {
        for (int i = 0; i < n_neurons; ++i) bias[i] = draw_signed_unit(generator);
    }
}

void RandomSparseReservoir::validateParameters() const {
    if (n_neurons < 1) throw std::invalid_argument("n_neurons must be positive.");
    if (!std::isfinite(spectral_radius) || spectral_radius < 0.0) {
        throw std::invalid_argument("spectral_radius must be finite and non-negative.");
    }
    // Written as negated ranges so that NaN fails.
    if (!(sparsity >= 0.0 && sparsity <= 1.0)) {
        throw std::invalid_argument("sparsity must be in [0, 1].");
    }
    if (!(leak_rate > 0.0 && leak_rate <= 1.0)) {
        throw std::invalid_argument("leak_rate must be in (0, 1].");
    }
    if (!std::isfinite(input_scaling) || input_scaling < 0.0) {
        throw std::invalid_argument("input_scaling must be finite and non-negative.");
    }
}

void RandomSparseReservoir::initialize_W_in(int input_dim) {
    if (input_dim < 1) throw std::invalid_argument("input_dim must be positive.");
    // Its own generator: W_in does not depend on include_bias or on the draws of W_res.
    std::mt19937 generator(static_cast<std::uint32_t>(seed + 1u));
    Matrix weights(input_dim, n_neurons);
    // Column-major fill: entry (r, c) is draw r + c * input_dim.
    double* entry = weights.data();
    for (Eigen::Index k = 0; k < weights.size(); ++k) {
        entry[k] = draw_signed_unit(generator) * input_scaling;
    }
    W_in.swap(weights);
    has_W_in = true;
}

const Matrix& RandomSparseReservoir::advance(const Matrix& input) {
    if (input.rows() != 1) {
        throw std::invalid_argument("RandomSparseReservoir::advance expects a single input row.");
    }
    if (has_W_in) {
        if (input.cols() != W_in.rows()) {
            throw std::invalid_argument(
                "input dimension changed after RandomSparseReservoir initialization.");
        }
        if (preactivation.cols() != n_neurons) preactivation.resize(1, n_neurons);
    } else {
        // The buffer is allocated before W_in so that no failure leaves a half-made step.
        Matrix buffer(1, n_neurons);
        initialize_W_in(static_cast<int>(input.cols()));
        preactivation.swap(buffer);
    }

    // Input term u W_in, then the bias. Narrow inputs (the common case: a few input
    // columns) take a plain loop over the units; the call overhead of Eigen's general
    // product would cost more than the few products per unit.
    const int units = n_neurons;
    double* p = preactivation.data();
    const double* b = bias.data();
    const Eigen::Index width = W_in.rows();
    if (width == 1) {
        // The same sums as below: 0 + u w rounds to u w, and the sign of a zero product
        // is lost to the bias (+0 or non-zero) either way.
        const double u = input(0, 0);
        const double* w = W_in.data();
        for (int i = 0; i < units; ++i) p[i] = u * w[i] + b[i];
    } else if (width <= kNarrowInput) {
        const double* u = input.data();
        for (int i = 0; i < units; ++i) {
            const double* w = W_in.data() + i * width;  // column i: the weights into unit i
            double sum = 0.0;
            for (Eigen::Index r = 0; r < width; ++r) sum += u[r] * w[r];
            p[i] = sum + b[i];
        }
    } else {
        preactivation.noalias() = input * W_in;
        for (int i = 0; i < units; ++i) p[i] = p[i] + b[i];
    }

    // Recurrent term x * W_res: column i of W_res holds the weights into unit i. Each
    // unit's sum is formed by one thread in stored (increasing row) order, so the
    // result does not depend on the thread count. Raw compressed arrays: the per-column
    // iterator set-up costs as much as the few products of a sparse column.
    const double* x = state.data();
    const int* column_start = W_res.outerIndexPtr();
    const int* row_index = W_res.innerIndexPtr();
    const double* weight = W_res.valuePtr();
    // Captured by value: the stores into p could otherwise alias the captured pointers
    // and force their reload for every unit.
    const auto recurrent = [x, column_start, row_index, weight, p](int i) {
        double sum = 0.0;
        for (int k = column_start[i]; k < column_start[i + 1]; ++k) sum += x[row_index[k]] * weight[k];
        p[i] = sum + p[i];
    };
    if (units > kParallelUnitThreshold && !omp_in_parallel()) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < units; ++i) recurrent(i);
    } else {
        // The calling thread alone, outside any OpenMP construct: even a serialised
        // parallel region costs a team set-up per step, more than a small reservoir's
        // whole recurrent product.
        for (int i = 0; i < units; ++i) recurrent(i);
    }

    applyTanh(p, units);
    const double keep = 1.0 - leak_rate;
    const double rate = leak_rate;
    double* next = state.data();
    for (int i = 0; i < units; ++i) next[i] = keep * next[i] + rate * p[i];
    return state;
}

void RandomSparseReservoir::resetState() { state.setZero(); }

const Matrix& RandomSparseReservoir::getState() const { return state; }

int RandomSparseReservoir::getOutputDim(int /*input_dim*/) const { return n_neurons; }

int RandomSparseReservoir::getInputDim() const {
    return has_W_in ? static_cast<int>(W_in.rows()) : 0;
}
