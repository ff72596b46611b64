// Readout training costs: RidgeReadout::fit per solver, and RlsReadout::partialFit
// throughput (rows per second) for the rank-1 and the block update.
#include <benchmark/benchmark.h>

#include <string>

#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "test_matrices.hpp"

namespace {

// Arguments: samples n, features f, outputs m, solver code. Bias on, alpha 1e-2, the
// default tolerance 1e-10.
void BM_RidgeFit(benchmark::State& state) {
    const Eigen::Index n = state.range(0), f = state.range(1), m = state.range(2);
    const auto solver = static_cast<RidgeReadout::Solver>(state.range(3));
    const Matrix X = randomMatrix(n, f, 1);
    const Matrix Y = randomMatrix(n, m, 2);
    RidgeReadout readout(1e-2, true, solver);
    for (auto _ : state) {
        readout.fit(X, Y);
        benchmark::DoNotOptimize(readout.getWeights().data());
    }
    state.SetLabel(std::string(RidgeReadout::solverName(solver)) + " -> " +
                   RidgeReadout::solverName(readout.getEffectiveSolver()));
}

BENCHMARK(BM_RidgeFit)
    ->ArgNames({"n", "f", "m", "solver"})
    ->Args({20000, 500, 3, RidgeReadout::CHOLESKY})
    ->Args({20000, 500, 3, RidgeReadout::CONJUGATE_GRADIENT})
    ->Args({20000, 500, 3, RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT})
    // The kernel form where the size rule would not pick it (n > f): an n x n kernel and
    // an O(n^3) unblocked LDLT, measured at 4000 samples only. The factorisation
    // dominates and grows as n^3, so 20000 samples (a 3.2 GB kernel) would take about
    // 125 times as long as this case: tens of minutes, too long for `make bench`.
    ->Args({4000, 500, 3, RidgeReadout::DUAL_CHOLESKY})
    ->Args({2000, 5000, 1, RidgeReadout::AUTO})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: unknowns D (no bias), solver code. lambda = 1, batches of 50 rows, 3 outputs.
void BM_RlsPartialFit(benchmark::State& state) {
    const Eigen::Index D = state.range(0);
    const auto solver = static_cast<RlsReadout::Solver>(state.range(1));
    const Eigen::Index batch = 50;
    const Matrix X = randomMatrix(batch, D, 3);
    const Matrix Y = randomMatrix(batch, 3, 4);
    RlsReadout readout(1.0, 1.0, false, solver);
    readout.partialFit(X, Y);  // sizes W_out and P outside the timed loop
    for (auto _ : state) {
        readout.partialFit(X, Y);
        benchmark::DoNotOptimize(readout.getWeights().data());
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel(RlsReadout::solverName(solver));
}

BENCHMARK(BM_RlsPartialFit)
    ->ArgNames({"D", "solver"})
    ->Args({100, RlsReadout::RANK1_UPDATE})
    ->Args({100, RlsReadout::RANK_K_UPDATE})
    ->Args({500, RlsReadout::RANK1_UPDATE})
    ->Args({500, RlsReadout::RANK_K_UPDATE})
    ->UseRealTime();

}  // namespace
