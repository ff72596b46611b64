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
#include "python/src/ext/series_states.hpp"
#include "python/src/ext/statistics_binding.hpp"

namespace py = pybind11;

namespace {

using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

// How often the calling thread looks at the signals, and at most how often it reports progress.
constexpr std::chrono::milliseconds kSignalInterval(50);
constexpr std::chrono::milliseconds kProgressInterval(200);

// Runs one operation over many series with the interpreter lock released. The calling thread
// takes the lock back briefly between blocks of rows to run the signal handlers (Ctrl-C) and
// the progress callback; a KeyboardInterrupt (or an exception of the callback) stops every
// thread and comes out of the call, with the readout as it was.
class ReleasedRun {
public:
    ReleasedRun(std::optional<ProgressCallback> progress, std::int64_t total_rows)
        : progress(std::move(progress)), total_rows(total_rows) {
        settings.stop = [this] { return stopRequested(); };
        if (this->progress) settings.rows_done = &rows_done;
    }

    template <typename Work>
    auto run(Work work) -> decltype(work(std::declval<const StreamSettings&>())) {
        try {
            py::gil_scoped_release release;
            return work(settings);
        } catch (const StreamStopped&) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw;
        }
    }

    // The final report, with the lock held.
    void reportDone() {
        if (progress) (*progress)(rows_done.load(), total_rows);
    }

private:
    bool stopRequested() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check < kSignalInterval) return false;
        last_check = now;
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) return true;  // the exception stays set
        if (progress && now - last_report >= kProgressInterval) {
            last_report = now;
            try {
                (*progress)(rows_done.load(), total_rows);
            } catch (py::error_already_set& error) {
                error.restore();
                return true;
            }
        }
        return false;
    }

    std::optional<ProgressCallback> progress;
    std::int64_t total_rows;
    std::atomic<std::int64_t> rows_done{0};
    StreamSettings settings;
    std::chrono::steady_clock::time_point last_check = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
};

int threadCount(std::optional<int> n_threads) {
    if (!n_threads) return 0;
    if (*n_threads < 1) throw py::value_error("n_threads must be None or a positive number.");
    return *n_threads;
}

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
// registered. The many-series operations release the interpreter lock while they run (the
// model must not be used from another Python thread meanwhile); advance_states keeps it,
// like _ilvar.
PYBIND11_MODULE(_ext, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "ilvar helpers for training and pooling over several series (used by ilvar.estimators).";
    py::module_::import("ilvar._ilvar");

    m.def(
        "fit_series",
        [](Model& model, const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets, int washout,
           std::optional<int> n_threads, std::optional<ProgressCallback> progress) {
            const int threads = threadCount(n_threads);
            ReleasedRun run(std::move(progress), seriesRows(inputs, washout));
            run.run([&](const StreamSettings& settings) {
                fitSeries(model, inputs, targets, washout, threads, settings);
                return 0;
            });
            run.reportDone();
        },
        py::arg("model"), py::arg("inputs"), py::arg("targets"), py::arg("washout"), py::kw_only(),
        py::arg("n_threads") = py::none(), py::arg("progress") = py::none(),
        (std::string("Fit the model's readout once on the states of several series, each run from reset "
                     "reservoirs with its first washout rows dropped (a ridge readout from statistics streamed "
                     "in blocks, each series' own merged in series order: memory independent of the row "
                     "count; any other readout on the states stacked in series order).") +
         kThreadsDoc)
            .c_str());
    m.def(
        "pooled_states",
        [](Model& model, const std::vector<Matrix>& inputs, int washout, const std::string& pooling,
           std::optional<int> n_threads) {
            if (pooling != "last" && pooling != "mean") {
                throw py::value_error("pooling must be 'last' or 'mean'.");
            }
            const int threads = threadCount(n_threads);
            ReleasedRun run(std::nullopt, 0);
            return run.run([&](const StreamSettings& settings) {
                return pooledStates(model, inputs, washout, pooling == "last" ? Pooling::LAST : Pooling::MEAN,
                                    threads, settings);
            });
        },
        py::arg("model"), py::arg("inputs"), py::arg("washout"), py::arg("pooling"), py::kw_only(),
        py::arg("n_threads") = py::none(),
        "One pooled state row per series ('last' state, or 'mean' of the states after the "
        "washout), each series run from reset reservoirs. n_threads as for fit_series.");
    m.def(
        "predict_series",
        [](Model& model, const std::vector<Matrix>& inputs, std::optional<int> n_threads) {
            const int threads = threadCount(n_threads);
            ReleasedRun run(std::nullopt, 0);
            return run.run(
                [&](const StreamSettings& settings) { return predictSeries(model, inputs, threads, settings); });
        },
        py::arg("model"), py::arg("inputs"), py::kw_only(), py::arg("n_threads") = py::none(),
        "Model.predict of every series, each from reset reservoirs: one array per series. "
        "n_threads as for fit_series.");
    m.def("advance_states", &advanceStates, py::arg("model"), py::arg("inputs"),
          "Run the rows through the model's reservoirs from their current state, discarding the "
          "states.");
    bindRepresentations(m);
    registerClosedLoop(m);
    registerFittedWeights(m);
    registerModelCopy(m);

    // Ridge statistics for fits whose rows are summed in several processes (ilvar.distributed).
    bindRidgeStatistics(m);
}
