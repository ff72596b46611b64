#include "reservoirs/echo_state_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <numeric>

KernelIsa bestKernelIsa() {
    static const KernelIsa best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return KernelIsa::Avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return KernelIsa::Avx2;
        return KernelIsa::Scalar;
    }();
    return best;
}

bool kernelIsaSupported(KernelIsa isa) {
    switch (bestKernelIsa()) {
        case KernelIsa::Avx512:
            return true;
        case KernelIsa::Avx2:
            return isa != KernelIsa::Avx512;
        case KernelIsa::Scalar:
            break;
    }
    return isa == KernelIsa::Scalar;
}

const char* kernelIsaName(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Avx512:
            return "AVX-512";
        case KernelIsa::Avx2:
            return "AVX2";
        case KernelIsa::Scalar:
            break;
    }
    return "scalar";
}

// ---- Recurrent product ---------------------------------------------------------------

void accumulateRecurrentColumns(const SparseMatrix& W_res, const double* x, double* p, int first_unit,
                                int end_unit) {
    const int* column_start = W_res.outerIndexPtr();
    const int* row_index = W_res.innerIndexPtr();
    const double* weight = W_res.valuePtr();
    for (int i = first_unit; i < end_unit; ++i) {
        double sum = 0.0;
        for (int k = column_start[i]; k < column_start[i + 1]; ++k) sum += x[row_index[k]] * weight[k];
        p[i] = sum + p[i];
    }
}

SlicedRecurrentWeights::SlicedRecurrentWeights(const SparseMatrix& W_res)
    : units_(static_cast<int>(W_res.cols())) {
    const int* column_start = W_res.outerIndexPtr();
    const int* inner_nonzeros = W_res.innerNonZeroPtr();  // null once compressed
    const auto lengthOf = [&](int i) -> std::int64_t {
        return inner_nonzeros ? inner_nonzeros[i] : column_start[i + 1] - column_start[i];
    };
    // Longest columns first, ties in unit order: a chunk's lanes then have similar lengths
    // and padding stays small.
    std::vector<std::int32_t> order(static_cast<std::size_t>(units_));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return lengthOf(a) > lengthOf(b); });

    const int chunk_count = (units_ + kLanes - 1) / kLanes;
    chunk_start_.assign(static_cast<std::size_t>(chunk_count) + 1, 0);
    unit_.assign(static_cast<std::size_t>(chunk_count) * kLanes, -1);
    length_.assign(static_cast<std::size_t>(chunk_count) * kLanes, 0);
    for (int slot = 0; slot < units_; ++slot) {
        unit_[static_cast<std::size_t>(slot)] = order[static_cast<std::size_t>(slot)];
        length_[static_cast<std::size_t>(slot)] = lengthOf(order[static_cast<std::size_t>(slot)]);
    }
    for (int c = 0; c < chunk_count; ++c) {
        const std::int64_t steps = length_[static_cast<std::size_t>(c) * kLanes];  // the longest lane
        chunk_start_[static_cast<std::size_t>(c) + 1] = chunk_start_[static_cast<std::size_t>(c)] + steps * kLanes;
    }

    // Padding slots read x[0] with weight 0; the kernels mask them out, so they add +0.
    row_index_.assign(static_cast<std::size_t>(paddedWeights()), 0);
    weight_.assign(static_cast<std::size_t>(paddedWeights()), 0.0);
    for (int c = 0; c < chunk_count; ++c) {
        for (int lane = 0; lane < kLanes; ++lane) {
            const std::size_t slot = static_cast<std::size_t>(c) * kLanes + static_cast<std::size_t>(lane);
            if (unit_[slot] < 0) continue;
            const int first = column_start[unit_[slot]];
            for (std::int64_t k = 0; k < length_[slot]; ++k) {
                const auto at = static_cast<std::size_t>(chunk_start_[static_cast<std::size_t>(c)] + k * kLanes + lane);
                row_index_[at] = W_res.innerIndexPtr()[first + k];
                weight_[at] = W_res.valuePtr()[first + k];
            }
        }
    }
}

int SlicedRecurrentWeights::partStart(int part, int parts) const {
    if (part <= 0) return 0;
    if (part >= parts) return chunks();
    // Work of a chunk: its padded weights plus a per-unit share for the set-up and stores.
    const std::int64_t per_chunk = 4 * kLanes;
    const std::int64_t total = paddedWeights() + per_chunk * chunks();
    const std::int64_t target = total * part / parts;
    int low = 0, high = chunks();
    while (low < high) {  // first chunk whose start reaches the target
        const int mid = (low + high) / 2;
        if (chunk_start_[static_cast<std::size_t>(mid)] + per_chunk * mid < target) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

void SlicedRecurrentWeights::accumulate(KernelIsa isa, const double* x, double* p, int first_chunk,
                                        int end_chunk) const {
    switch (isa) {
        // AVX-512 has no faster form of the product: its masked 8-lane gather measured
        // 0.75-0.91x the speed of AVX2's scalar loads on AMD EPYC (Zen 5), and the same loads
        // into one 8-lane register 0.92-1.00x (measured with make bench).
        case KernelIsa::Avx512:
        case KernelIsa::Avx2:
            accumulateAvx2(x, p, first_chunk, end_chunk);
            return;
        case KernelIsa::Scalar:
            break;
    }
    accumulateScalar(x, p, first_chunk, end_chunk);
}

void SlicedRecurrentWeights::accumulateScalar(const double* x, double* p, int first_chunk,
                                              int end_chunk) const {
    for (int c = first_chunk; c < end_chunk; ++c) {
        const std::int64_t base = chunk_start_[static_cast<std::size_t>(c)];
        for (int lane = 0; lane < kLanes; ++lane) {
            const std::size_t slot = static_cast<std::size_t>(c) * kLanes + static_cast<std::size_t>(lane);
            const int unit = unit_[slot];
            if (unit < 0) continue;
            double sum = 0.0;
            for (std::int64_t k = 0; k < length_[slot]; ++k) {
                const auto at = static_cast<std::size_t>(base + k * kLanes + lane);
                sum += x[row_index_[at]] * weight_[at];
            }
            p[unit] = sum + p[unit];
        }
    }
}

// Lanes past a unit's end are masked off, so they add +0 and leave the sum unchanged (a
// sum started at +0 is never -0), whatever x[0] (read by the padding slots) holds.
//
// AVX2: x is read by eight scalar loads per step rather than by vgatherdpd, which on
// several processors (AMD Zen among them) costs more than the loads it replaces: measured
// 1.3-1.6x faster than the gathers at 5 to 100 weights per unit.
__attribute__((target("avx2,fma"))) void SlicedRecurrentWeights::accumulateAvx2(const double* x, double* p,
                                                                               int first_chunk,
                                                                               int end_chunk) const {
    const std::int32_t* index = row_index_.data();
    const double* weight = weight_.data();
    for (int c = first_chunk; c < end_chunk; ++c) {
        const std::size_t slots = static_cast<std::size_t>(c) * kLanes;
        const __m256i length_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(length_.data() + slots));
        const __m256i length_high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(length_.data() + slots + 4));
        __m256d sum_low = _mm256_setzero_pd();
        __m256d sum_high = _mm256_setzero_pd();
        const std::int64_t begin = chunk_start_[static_cast<std::size_t>(c)];
        const std::int64_t end = chunk_start_[static_cast<std::size_t>(c) + 1];
        __m256i step = _mm256_setzero_si256();
        const __m256i one = _mm256_set1_epi64x(1);
        for (std::int64_t at = begin; at < end; at += kLanes) {
            const __m256d active_low = _mm256_castsi256_pd(_mm256_cmpgt_epi64(length_low, step));
            const __m256d active_high = _mm256_castsi256_pd(_mm256_cmpgt_epi64(length_high, step));
            const std::int32_t* r = index + at;
            const __m256d x_low = _mm256_set_pd(x[r[3]], x[r[2]], x[r[1]], x[r[0]]);
            const __m256d x_high = _mm256_set_pd(x[r[7]], x[r[6]], x[r[5]], x[r[4]]);
            sum_low = _mm256_add_pd(sum_low, _mm256_and_pd(active_low, _mm256_mul_pd(x_low, _mm256_loadu_pd(weight + at))));
            sum_high = _mm256_add_pd(sum_high, _mm256_and_pd(active_high, _mm256_mul_pd(x_high, _mm256_loadu_pd(weight + at + 4))));
            step = _mm256_add_epi64(step, one);
        }
        alignas(32) double sums[kLanes];
        _mm256_store_pd(sums, sum_low);
        _mm256_store_pd(sums + 4, sum_high);
        for (int lane = 0; lane < kLanes; ++lane) {
            const int unit = unit_[slots + static_cast<std::size_t>(lane)];
            if (unit >= 0) p[unit] = sums[lane] + p[unit];
        }
    }
}

// ---- tanh ----------------------------------------------------------------------------

namespace {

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
void narrowTanh(double* values, int count) {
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

TanhKernel tanhKernel(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Avx512:
            return avx512Tanh;
        case KernelIsa::Avx2:
            return avx2Tanh;
        case KernelIsa::Scalar:
            break;
    }
    return narrowTanh;
}
#else
void scalarTanh(double* values, int count) {
    for (int i = 0; i < count; ++i) values[i] = std::tanh(values[i]);
}

TanhKernel tanhKernel(KernelIsa) { return scalarTanh; }
#endif

}  // namespace

void tanhInPlace(double* values, int count) {
    static const TanhKernel kernel = tanhKernel(bestKernelIsa());
    kernel(values, count);
}

void tanhInPlace(KernelIsa isa, double* values, int count) { tanhKernel(isa)(values, count); }
