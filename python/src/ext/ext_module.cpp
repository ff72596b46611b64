#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/eigen/matrix.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/model.hpp"
#include "core/state_stream.hpp"
#include "python/src/ext/bind_representations.hpp"
#include "python/src/ext/closed_loop.hpp"
#include "python/src/ext/fitted_weights.hpp"
#include "python/src/ext/model_copy.hpp"
#include "python/src/ext/model_export.hpp"
#include "python/src/ext/released_run.hpp"
#include "python/src/ext/series_states.hpp"
#include "python/src/ext/solve_report.hpp"
#include "python/src/ext/statistics_binding.hpp"

namespace py = pybind11;

namespace {

const char* const kThreadsDoc =
    " n_threads: None steps the series one after another on the calling thread, as Model.fit "
    "does (a second core adds the state blocks where that pays off); a number steps them on "
    "exactly that many threads, each with its own copies of the reservoirs. The result has the "
    "same bits for every thread count. The interpreter lock is released while the series run; "
    "Ctrl-C stops the call within a fraction of a second and leaves the readout as it was. "
    "progress, if given, is called as progress(rows_done, rows_total) a few times a second and "
    "at the end; an exception it raises stops the call.";

}  // namespace

// Helpers of the pure-Python estimators that must run in C++: whole series are stepped
// here, never row by row from Python. They take the Model objects bound by ilvar._ilvar
// (one pybind11 type registry per process), which is imported first so that the type is
// registered. The many-series operations release the interpreter lock while they run.
// fit_series steps the model it is given (one that no other thread uses: the estimators fit
// a new one); the others step private copies of the reservoirs, made and adopted with the
// lock held, so that they may run on a model that other Python threads use at the same time.
// advance_states keeps the lock, like _ilvar.
PYBIND11_MODULE(_ext, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "ilvar helpers for training and pooling over several series (used by ilvar.estimators).";
    py::module_::import("ilvar._ilvar");

    m.def(
        "fit_series",
        [](Model& model, const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets, int washout,
           std::optional<int> n_threads, std::optional<ProgressCallback> progress) {
            const int threads = threadCount(n_threads);
            ReleasedRun run(std::move(progress), seriesRows(inputs, washout));
            std::optional<SolveReport> report = run.run([&](const StreamSettings& settings) {
                return fitSeries(model, inputs, targets, washout, threads, settings);
            });
            run.reportDone();
            return report;
        },
        py::arg("model"), py::arg("inputs"), py::arg("targets"), py::arg("washout"), py::kw_only(),
        py::arg("n_threads") = py::none(), py::arg("progress") = py::none(),
        (std::string("Fit the model's readout once on the states of several series, each run from reset "
                     "reservoirs with its first washout rows dropped (a ridge readout from statistics streamed "
                     "in blocks, each series' own merged in series order: memory independent of the row "
                     "count; any other readout on the states stacked in series order). Returns the SolveReport of a "
                     "ridge readout, None for other readouts.") +
         kThreadsDoc)
            .c_str());
    m.def(
        "pooled_states",
        [](Model& model, const std::vector<Matrix>& inputs, int washout, const std::string& pooling,
           std::optional<int> n_threads) {
            if (pooling != "last" && pooling != "mean") {
                throw py::value_error("pooling must be 'last' or 'mean'.");
            }
            // Copies made and adopted with the interpreter lock held (see PrivateRun).
            PrivateRun run(model, threadCount(n_threads), inputs.size());
            return run.run([&](ReservoirSets& sets, const StreamSettings& settings) {
                return pooledStates(model, inputs, washout, pooling == "last" ? Pooling::LAST : Pooling::MEAN,
                                    sets, settings);
            });
        },
        py::arg("model"), py::arg("inputs"), py::arg("washout"), py::arg("pooling"), py::kw_only(),
        py::arg("n_threads") = py::none(),
        "One pooled state row per series ('last' state, or 'mean' of the states after the "
        "washout), each series run from reset reservoirs. n_threads as for fit_series. The series "
        "run on private copies of the reservoirs (the model's take the state of the last series "
        "afterwards), so other Python threads may use the model meanwhile.");
    m.def(
        "predict_series",
        [](Model& model, const std::vector<Matrix>& inputs, std::optional<int> n_threads) {
            PrivateRun run(model, threadCount(n_threads), inputs.size());
            return run.run([&](ReservoirSets& sets, const StreamSettings& settings) {
                return predictSeries(model, inputs, sets, settings);
            });
        },
        py::arg("model"), py::arg("inputs"), py::kw_only(), py::arg("n_threads") = py::none(),
        "Model.predict of every series, each from reset reservoirs: one array per series. "
        "n_threads as for fit_series. The series run on private copies of the reservoirs (the "
        "model's take the state of the last series afterwards), so other Python threads may use "
        "the model meanwhile.");
    m.def("advance_states", &advanceStates, py::arg("model"), py::arg("inputs"),
          "Run the rows through the model's reservoirs from their current state, discarding the "
          "states.");
    bindRepresentations(m);
    registerClosedLoop(m);
    registerFittedWeights(m);
    registerModelCopy(m);
    registerModelExport(m);

    // Ridge statistics for fits whose rows are summed in several processes (ilvar.distributed).
    bindRidgeStatistics(m);
    registerSolveReport(m);
}
