// The kernels behind bench/peers.py, measured without the Python layer: echo-state state
// collection on a 1-column input (the peers' configuration) and the ridge Gram-matrix
// fit at the peers' sizes. Items are time steps or samples.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/model.hpp"
#include "readouts/ridge_readout.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "test_matrices.hpp"

namespace {

// Args: units, connectivity in units of 1/N (0 means 10 %), steps per call.
void BM_PeerStateCollection(benchmark::State& bench) {
    const int units = static_cast<int>(bench.range(0));
    const double connectivity = bench.range(1) > 0 ? static_cast<double>(bench.range(1)) / units : 0.1;
    const Eigen::Index steps = bench.range(2);
    Model model;
    model.addReservoir(std::make_shared<RandomSparseReservoir>(units, 0.9, connectivity, 0.3, 1.0, false, 7),
                       "serial");
    const Matrix inputs = randomMatrix(steps, 1, 3);
    for (auto _ : bench) {
        model.resetReservoirs();
        Matrix states = model.collectStates(inputs);
        benchmark::DoNotOptimize(states.data());
    }
    bench.SetItemsProcessed(bench.iterations() * steps);
}
BENCHMARK(BM_PeerStateCollection)
    ->ArgNames({"units", "per_unit", "steps"})
    ->Args({100, 5, 20000})
    ->Args({100, 0, 20000})
    ->Args({1000, 5, 20000})
    ->Args({1000, 0, 2000})
    ->Args({5000, 5, 2000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Args: samples n, features f, outputs m. Bias on, alpha 10, solver AUTO.
void BM_PeerRidgeFit(benchmark::State& bench) {
    const Eigen::Index n = bench.range(0), f = bench.range(1), m = bench.range(2);
    const Matrix X = randomMatrix(n, f, 1);
    const Matrix Y = randomMatrix(n, m, 2);
    RidgeReadout readout(10.0, true);
    for (auto _ : bench) {
        readout.fit(X, Y);
        benchmark::DoNotOptimize(readout.getWeights().data());
    }
}
BENCHMARK(BM_PeerRidgeFit)
    ->ArgNames({"n", "f", "m"})
    ->Args({50000, 1000, 3})
    ->Args({2000, 5000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One echo-state step alone (no state block, no model): the per-step kernel cost.
// Args: units, connectivity in units of 1/N (0 means 10 %).
void BM_PeerAdvance(benchmark::State& bench) {
    const int units = static_cast<int>(bench.range(0));
    const double connectivity = bench.range(1) > 0 ? static_cast<double>(bench.range(1)) / units : 0.1;
    RandomSparseReservoir reservoir(units, 0.9, connectivity, 0.3, 1.0, false, 7);
    const Matrix inputs = randomMatrix(64, 1, 3);
    Matrix row(1, 1);
    Eigen::Index t = 0;
    for (auto _ : bench) {
        row(0, 0) = inputs(t, 0);
        t = (t + 1) % inputs.rows();
        benchmark::DoNotOptimize(reservoir.advance(row).data());
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_PeerAdvance)
    ->ArgNames({"units", "per_unit"})
    ->Args({100, 5})
    ->Args({100, 0})
    ->Args({1000, 5})
    ->Args({1000, 0})
    ->Args({5000, 5})
    ->UseRealTime();

}  // namespace
