// The echo-state step against the floor of this machine. Each row prints ns per step, ns
// per stored weight, and the share of the floor model reached:
//   floor = padded stored weights x (cost of one gathered weight with x in L1)
//         + units x (cost of one tanh value + the unit's other passes)
// with both costs measured here first (BM_FloorCalibration prints them). The product's
// speed-up over the plain column loop is measured A/B, interleaved in the same run, so
// that a busy machine affects both sides alike.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "core/model.hpp"
#include "readouts/ridge_readout.hpp"
#include "reservoirs/echo_state_kernels.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double secondsPerCall(F&& call, int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) call();
    return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

// The best of a few interleaved rounds of A and B: seconds per call of each.
template <typename A, typename B>
std::pair<double, double> interleaved(A&& a, B&& b, int calls, int rounds = 7) {
    double best_a = 1e30, best_b = 1e30;
    for (int r = 0; r < rounds; ++r) {
        best_a = std::min(best_a, secondsPerCall(a, calls));
        best_b = std::min(best_b, secondsPerCall(b, calls));
    }
    return {best_a, best_b};
}

struct FloorCosts {
    double gather_ns = 0.0;  // per padded stored weight, x in L1
    double unit_ns = 0.0;    // per unit: tanh, input term, bias and leaky update
};

// Gather cost: a 512-unit layout with 64 weights per unit (x in L1, 256 KiB of weights
// streamed from L2). Unit cost: a step of 512 units without recurrent weights.
const FloorCosts& floorCosts() {
    static const FloorCosts costs = [] {
        FloorCosts c;
        const int n = 512;
        std::mt19937 engine(1);
        std::uniform_int_distribution<int> row(0, n - 1);
        std::vector<Eigen::Triplet<double>> entries;
        for (int col = 0; col < n; ++col)
            for (int k = 0; k < 64; ++k) entries.emplace_back(row(engine), col, 0.001);
        SparseMatrix W(n, n);
        W.setFromTriplets(entries.begin(), entries.end());
        W.makeCompressed();
        const SlicedRecurrentWeights sliced(W);
        std::vector<double> x(n, 0.5), p(n, 0.0);
        const KernelIsa isa = bestKernelIsa();
        double best = 1e30;
        for (int r = 0; r < 7; ++r) {
            best = std::min(best, secondsPerCall([&] { sliced.accumulate(isa, x.data(), p.data(), 0, sliced.chunks()); }, 200));
        }
        c.gather_ns = best * 1e9 / static_cast<double>(sliced.paddedWeights());

        RandomSparseReservoir empty(n, 0.0, 0.0, 0.3, 1.0, true, 3);
        Matrix u(1, 1);
        u(0, 0) = 0.25;
        best = 1e30;
        for (int r = 0; r < 7; ++r) best = std::min(best, secondsPerCall([&] { empty.advance(u); }, 2000));
        c.unit_ns = best * 1e9 / n;
        return c;
    }();
    return costs;
}

void BM_FloorCalibration(benchmark::State& bench) {
    for (auto _ : bench) benchmark::DoNotOptimize(floorCosts().gather_ns);
    bench.counters["gather_ns_per_weight"] = floorCosts().gather_ns;
    bench.counters["unit_ns"] = floorCosts().unit_ns;
    bench.SetLabel(kernelIsaName(bestKernelIsa()));
}
BENCHMARK(BM_FloorCalibration)->Iterations(1);

// fraction in units of 1/n when negative (-5 means 5/n), else per mille.
double fractionOf(int units, std::int64_t code) {
    return code < 0 ? static_cast<double>(-code) / units : static_cast<double>(code) / 1000.0;
}

double floorNs(const SlicedRecurrentWeights& sliced, int units) {
    return static_cast<double>(sliced.paddedWeights()) * floorCosts().gather_ns + units * floorCosts().unit_ns;
}

// One RandomSparseReservoir::advance on a 1-column input. Args: units, fraction code.
void BM_EchoStateStep(benchmark::State& bench) {
    const int units = static_cast<int>(bench.range(0));
    const double fraction = fractionOf(units, bench.range(1));
    RandomSparseReservoir reservoir(units, 0.9, fraction, 0.3, 1.0, true, 7);
    const SlicedRecurrentWeights sliced(reservoir.getWRes());
    Matrix u(1, 1);
    double t = 0.0;
    const auto start = Clock::now();
    for (auto _ : bench) {
        u(0, 0) = std::sin(t += 0.1);
        benchmark::DoNotOptimize(reservoir.advance(u).data());
    }
    const double step_ns =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(bench.iterations());
    bench.SetItemsProcessed(bench.iterations());
    const double stored = static_cast<double>(std::max<Eigen::Index>(reservoir.getWRes().nonZeros(), 1));
    bench.counters["ns_per_step"] = step_ns;
    bench.counters["ns_per_weight"] = step_ns / stored;
    bench.counters["floor_ns"] = floorNs(sliced, units);
    bench.counters["of_floor"] = floorNs(sliced, units) / step_ns;
    bench.counters["padding"] = static_cast<double>(sliced.paddedWeights()) / stored - 1.0;

    // A/B in one run: the recurrent product alone, sliced kernel against the column loop.
    std::vector<double> x(static_cast<std::size_t>(units), 0.3), p(static_cast<std::size_t>(units), 0.0);
    const SparseMatrix& W = reservoir.getWRes();
    const int calls = std::max(1, static_cast<int>(2e6 / (stored + units)));
    const auto [columns, vector] = interleaved(
        [&] { accumulateRecurrentColumns(W, x.data(), p.data(), 0, units); },
        [&] { sliced.accumulate(bestKernelIsa(), x.data(), p.data(), 0, sliced.chunks()); }, calls);
    bench.counters["product_speedup"] = columns / vector;
}

// Closed-loop generation with a fitted ridge readout (2 outputs fed back as the input):
// ns per generated step, next to the reservoir step and the readout's dot products
// measured alone; overhead = closed / (step + dots) - 1.
void BM_ClosedLoopStep(benchmark::State& bench) {
    const int units = static_cast<int>(bench.range(0));
    const double fraction = fractionOf(units, bench.range(1));
    const int steps = 200;
    auto reservoir = std::make_shared<RandomSparseReservoir>(units, 0.9, fraction, 0.3, 1.0, true, 7);
    auto readout = std::make_shared<RidgeReadout>(1e-3, true);
    Model model;
    model.addReservoir(reservoir, "serial");
    model.setReadout(readout);
    Matrix series(400, 2);
    for (Eigen::Index t = 0; t < series.rows(); ++t) {
        series(t, 0) = std::sin(0.1 * t);
        series(t, 1) = std::cos(0.13 * t);
    }
    model.fit(series.topRows(399), series.bottomRows(399), 50);
    const auto start = Clock::now();
    for (auto _ : bench) {
        Matrix generated = model.predictGenerative(Matrix(0, 0), steps);
        benchmark::DoNotOptimize(generated.data());
    }
    const double step_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                           static_cast<double>(bench.iterations() * steps);
    bench.SetItemsProcessed(bench.iterations() * steps);
    bench.counters["ns_per_step"] = step_ns;
    bench.counters["ns_per_weight"] =
        step_ns / static_cast<double>(std::max<Eigen::Index>(reservoir->getWRes().nonZeros(), 1));

    // The parts alone, interleaved with the closed loop itself.
    const Matrix& W_out = readout->getWeights();
    Matrix u(1, 2);
    u << 0.1, 0.2;
    Matrix y(1, 2);
    const int calls = std::max(1, static_cast<int>(4e5 / (reservoir->getWRes().nonZeros() + units)));
    const auto [closed, step] = interleaved(
        [&] { benchmark::DoNotOptimize(model.predictGenerative(Matrix(0, 0), steps).data()); },
        [&] {
            for (int s = 0; s < steps; ++s) {
                const Matrix& x = reservoir->advance(u);
                y.noalias() = x * W_out.topRows(units);
                y += W_out.bottomRows(1);
                u(0, 0) = y(0, 0) * 1e-3;
                benchmark::DoNotOptimize(y.data());
            }
        },
        std::max(1, calls / steps + 1));
    bench.counters["overhead"] = closed / step - 1.0;
}

// The row tanh of AVX-512 (libmvec's 8 lanes) against AVX2's (4 lanes), interleaved in one
// run on rows as long as a reservoir's: ns per value, and the speed-up (above 1: the wider
// kernel is faster). Arg: units.
void BM_TanhAvx512AgainstAvx2(benchmark::State& bench) {
    if (bestKernelIsa() != KernelIsa::Avx512) {
        bench.SkipWithError("needs AVX-512");
        return;
    }
    const int units = static_cast<int>(bench.range(0));
    std::mt19937 engine(3);
    std::vector<double> arguments(static_cast<std::size_t>(units));
    for (double& a : arguments) a = std::uniform_real_distribution<double>(-3.0, 3.0)(engine);
    std::vector<double> row(arguments.size());
    const int calls = std::max(1, static_cast<int>(2e6 / units));
    std::pair<double, double> seconds{};
    for (auto _ : bench) {
        seconds = interleaved(
            [&] {
                row = arguments;
                tanhInPlace(KernelIsa::Avx2, row.data(), units);
            },
            [&] {
                row = arguments;
                tanhInPlace(KernelIsa::Avx512, row.data(), units);
            },
            calls);
    }
    bench.counters["avx2_ns"] = seconds.first * 1e9 / units;
    bench.counters["avx512_ns"] = seconds.second * 1e9 / units;
    bench.counters["speedup"] = seconds.first / seconds.second;
}

#if ILVAR_BENCH_SLEEF
}  // namespace

extern "C" {
__attribute__((target("avx2,fma"))) __m256d Sleef_tanhd4_u10avx2(__m256d);
__attribute__((target("avx2,fma"))) __m256d Sleef_tanhd4_u35avx2(__m256d);
__attribute__((target("avx512f"))) __m512d Sleef_tanhd8_u10avx512f(__m512d);
__attribute__((target("avx512f"))) __m512d Sleef_tanhd8_u35avx512f(__m512d);
}

namespace {

// Rows of a multiple of 8 values: no tail.
__attribute__((target("avx2,fma"))) void sleefTanhAvx2(double* v, int count, bool accurate) {
    for (int i = 0; i < count; i += 4) {
        const __m256d a = _mm256_loadu_pd(v + i);
        _mm256_storeu_pd(v + i, accurate ? Sleef_tanhd4_u10avx2(a) : Sleef_tanhd4_u35avx2(a));
    }
}

__attribute__((target("avx512f"))) void sleefTanhAvx512(double* v, int count, bool accurate) {
    for (int i = 0; i < count; i += 8) {
        const __m512d a = _mm512_loadu_pd(v + i);
        _mm512_storeu_pd(v + i, accurate ? Sleef_tanhd8_u10avx512f(a) : Sleef_tanhd8_u35avx512f(a));
    }
}

double ulpDistance(double a, double b) {
    if (a == b) return 0.0;
    const double ulp = std::nextafter(std::fabs(b), std::numeric_limits<double>::infinity()) - std::fabs(b);
    return std::fabs(a - b) / ulp;
}

// The step's tanh (libmvec) against SLEEF's 1.0- and 3.5-ulp forms of the same width, on
// 1024 arguments spread like preactivations (arg 0: |x| < 3) or over 2^-30 ... 2^6
// (arg 1), interleaved in one run. Counters: ns per value, and the largest distance
// from std::tanh in ulp over the row.
void BM_TanhLibmvecAgainstSleef(benchmark::State& bench) {
    const KernelIsa isa = bestKernelIsa();
    if (isa == KernelIsa::Scalar) {
        bench.SkipWithError("needs AVX2");
        return;
    }
    std::mt19937 engine(5);
    std::vector<double> arguments(1024);
    for (double& a : arguments) {
        const double unit = std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
        a = bench.range(0) == 0 ? 3.0 * unit : std::ldexp(unit, std::uniform_int_distribution<int>(-30, 6)(engine));
    }
    std::vector<double> row(arguments.size());
    const int count = static_cast<int>(row.size());
    const auto kernel = [&](int which) {
        row = arguments;
        if (which == 0) {
            tanhInPlace(isa, row.data(), count);
        } else if (isa == KernelIsa::Avx512) {
            sleefTanhAvx512(row.data(), count, which == 1);
        } else {
            sleefTanhAvx2(row.data(), count, which == 1);
        }
    };
    const char* names[] = {"libmvec", "sleef_u10", "sleef_u35"};
    double best[3] = {1e30, 1e30, 1e30};
    for (auto _ : bench) {
        for (int which = 0; which < 3; ++which) {
            best[which] = std::min(best[which], secondsPerCall([&] { kernel(which); }, 200));
        }
    }
    for (int which = 0; which < 3; ++which) {
        kernel(which);
        double worst = 0.0;
        for (std::size_t i = 0; i < row.size(); ++i) worst = std::max(worst, ulpDistance(row[i], std::tanh(arguments[i])));
        bench.counters[std::string(names[which]) + "_ns"] = best[which] * 1e9 / count;
        bench.counters[std::string(names[which]) + "_ulp"] = worst;
    }
    bench.SetLabel(kernelIsaName(isa));
}
BENCHMARK(BM_TanhLibmvecAgainstSleef)->ArgName("wide_range")->Arg(0)->Arg(1)->Iterations(7);
#endif

void stepArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"units", "fraction"});
    for (int units : {100, 300, 1000, 5000})
        for (int code : {-5, 10, 50, 100}) b->Args({units, code});
}

BENCHMARK(BM_EchoStateStep)->Apply(stepArgs)->UseRealTime();
BENCHMARK(BM_ClosedLoopStep)->Apply(stepArgs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TanhAvx512AgainstAvx2)->ArgName("units")->Arg(100)->Arg(300)->Arg(1000)->Arg(5000)->Iterations(1);

}  // namespace
