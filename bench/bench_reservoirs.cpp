#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "core/model.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_draws.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"

namespace {

Matrix randomSeries(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
    std::mt19937 generator(seed);
    Matrix series(rows, cols);
    for (Eigen::Index k = 0; k < series.size(); ++k) series.data()[k] = draw_signed_unit(generator);
    return series;
}

// State collection of a serial model holding one echo-state reservoir on a 3-column
// input; items are input rows. Args: units, sparsity in thousandths, rows per call.
void BM_CollectStatesRandomSparse(benchmark::State& bench) {
    const int units = static_cast<int>(bench.range(0));
    const double sparsity = static_cast<double>(bench.range(1)) / 1000.0;
    const Eigen::Index rows = bench.range(2);
    Model model;
    model.addReservoir(
        std::make_shared<RandomSparseReservoir>(units, 0.9, sparsity, 0.3, 1.0, true, 42), "serial");
    const Matrix inputs = randomSeries(rows, 3, 7);
    for (auto _ : bench) {
        Matrix states = model.collectStates(inputs);
        benchmark::DoNotOptimize(states.data());
    }
    bench.SetItemsProcessed(bench.iterations() * rows);
}
BENCHMARK(BM_CollectStatesRandomSparse)
    ->ArgNames({"units", "sparsity_permille", "rows"})
    ->Args({100, 10, 100000})
    ->Args({100, 100, 100000})
    ->Args({1000, 10, 20000})
    ->Args({1000, 100, 5000})
    ->Args({5000, 10, 2000})
    ->Args({5000, 100, 200})
    ->UseRealTime()  // above 1000 units the step runs on an OpenMP team: wall clock counts
    ->Unit(benchmark::kMillisecond);

// Construction of an echo-state reservoir: the draws of W_res, its spectral radius and
// the rescaling. Args: units, sparsity in thousandths.
void BM_ConstructRandomSparse(benchmark::State& bench) {
    const int units = static_cast<int>(bench.range(0));
    const double sparsity = static_cast<double>(bench.range(1)) / 1000.0;
    for (auto _ : bench) {
        RandomSparseReservoir reservoir(units, 0.9, sparsity, 0.3, 1.0, true, 42);
        benchmark::DoNotOptimize(reservoir.getWRes().valuePtr());
    }
}
BENCHMARK(BM_ConstructRandomSparse)
    ->ArgNames({"units", "sparsity_permille"})
    ->Args({300, 50})
    ->Args({1000, 10})
    ->Args({5000, 10})
    ->Args({5000, 100})
    ->Unit(benchmark::kMillisecond);

// One NvarReservoir step; items are steps. Args: num_lags, polynomial_order, input width.
void BM_NvarAdvance(benchmark::State& bench) {
    NvarReservoir reservoir(static_cast<int>(bench.range(0)), static_cast<int>(bench.range(1)));
    const int width = static_cast<int>(bench.range(2));
    const Matrix inputs = randomSeries(64, width, 11);
    Matrix row(1, width);
    Eigen::Index t = 0;
    for (auto _ : bench) {
        row = inputs.row(t);
        t = (t + 1) % inputs.rows();
        const Matrix& state = reservoir.advance(row);
        benchmark::DoNotOptimize(state.data());
    }
    bench.SetItemsProcessed(bench.iterations());
    bench.counters["features"] = static_cast<double>(reservoir.getState().cols());
}
BENCHMARK(BM_NvarAdvance)
    ->ArgNames({"num_lags", "order", "width"})
    ->Args({2, 2, 3})
    ->Args({4, 3, 3});

}  // namespace
