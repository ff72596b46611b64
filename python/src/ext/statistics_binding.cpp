/*
 * Lets Python build, merge, pickle and solve the sums that a ridge fit needs in place of its state
 * rows. seriesStatistics steps the series and accumulates the sums, mergeStatistics joins two
 * results of the same shape, and solveStatistics turns a result into the model's weights. Shape
 * and solver are checked at both ends: when statistics are made, with a row count chosen so that
 * none is too small, and again when they are solved, with the real one. Pickling stores only the
 * lower triangle of the symmetric Gram matrix and rebuilds the square on loading.
 */
#include "python/src/ext/statistics_binding.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/eigen/matrix.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/capabilities.hpp"
#include "core/model.hpp"
#include "core/state_stream.hpp"
#include "python/src/ext/released_run.hpp"
#include "python/src/ext/reservoir_sets.hpp"
#include "python/src/ext/series_checks.hpp"
#include "readouts/ridge_statistics.hpp"

namespace py = pybind11;

namespace {

// Version of the pickled tuple, so that a later layout can still read this one.
constexpr int kPickleVersion = 1;

// The model's readout, when it can train from statistics at all.
StreamingTraining& streamingTrainingOf(const Model& model) {
    // The reference returned below outlives this local pointer because the model holds the readout
    // as well. It stays valid only while the model keeps that readout.
    const std::shared_ptr<Readout> readout = requireConfigured(model);
    auto* training = dynamic_cast<StreamingTraining*>(readout.get());
    if (!training) {
        throw std::invalid_argument("ridge statistics need a model with a RidgeReadout; this model's readout "
                                    "trains on the state rows.");
    }
    return *training;
}

// Empty statistics of the shape the readout trains from. Statistics are merged before they
// are solved, so the rows of this call are not the final count: the probe asks for a count
// that no solver refuses for lack of rows, and the solve checks the final one.
std::unique_ptr<RidgeStatistics> emptyStatisticsFor(const StreamingTraining& training, Eigen::Index features,
                                                    Eigen::Index outputs) {
    std::unique_ptr<StreamingStatistics> made =
        training.statisticsFor(std::numeric_limits<Eigen::Index>::max(), features, outputs);
    // The cast also fails on a null pointer, so a readout that offers no statistics at all ends in
    // the same error.
    if (!dynamic_cast<RidgeStatistics*>(made.get())) {
        throw std::invalid_argument("the readout's ridge solver needs the state rows, not their statistics: "
                                    "choose CHOLESKY, CONJUGATE_GRADIENT or AUTO.");
    }
    // The check above has proved the type, so a static_cast is enough here. release() hands
    // ownership to the new pointer, and nothing in between can throw and leak the object.
    return std::unique_ptr<RidgeStatistics>(static_cast<RidgeStatistics*>(made.release()));
}

// Every series checked before any runs: shapes, lengths against the washout, finiteness.
void checkSeriesPairs(const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets, int washout) {
    // Must come first: checkTargets reads the first target, which exists only once the inputs are
    // known not to be empty.
    checkSeries(inputs, washout);
    checkTargets(inputs, targets);
}

// Steps every series from reset reservoirs and sums each series' kept rows in the blocks the
// statistics ask for, merged in series order: the statistics fit_series solves, bit for bit.
RidgeStatistics seriesStatistics(Model& model, const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets,
                                 int washout, int threads, ReservoirSets& sets, const StreamSettings& hooks) {
    // Fetched before anything runs, so a model whose readout cannot use statistics is refused
    // without stepping a reservoir.
    const StreamingTraining& training = streamingTrainingOf(model);
    checkSeriesPairs(inputs, targets, washout);
    std::vector<SeriesRows> series;
    for (std::size_t i = 0; i < inputs.size(); ++i) series.push_back({&inputs[i], &targets[i], washout, true});

    const bool serial = model.getConnectionType() == "serial";
    const Eigen::Index kept = keptRows(series);
    const Eigen::Index width = stateWidth(sets.originals, serial, inputs.front().cols());
    // Copies the empty statistics out of the temporary unique_ptr, which is destroyed at the end
    // of this statement.
    RidgeStatistics statistics = *emptyStatisticsFor(training, width, targets.front().cols());
    StreamSettings settings = hooks;
    settings.add_threads = threads;
    // Overlap is considered only with threads == 0; for any other count the && stops before
    // overlapPaysOff is asked.
    settings.overlap = threads == 0 && overlapPaysOff(sets.originals, serial, kept, width, statistics);
    // Fills statistics in place and returns the index of the set that ran last, kept so that the
    // caller can adopt its reservoir state.
    sets.last_set = static_cast<std::ptrdiff_t>(streamStatistics(sets.pointers, serial, series, statistics, settings));
    return statistics;
}

// All checks come before fitStatistics, the one call here that trains the readout, so statistics
// refused by them leave the weights as they were.
void solveStatistics(Model& model, const RidgeStatistics& statistics) {
    StreamingTraining& training = streamingTrainingOf(model);
    if (statistics.rows() == 0) throw std::invalid_argument("the statistics hold no rows.");
    checkStateWidth(model, statistics.features());
    // Asks again with the true row count, since the choice of solver may depend on it: statistics
    // accepted by the probe in emptyStatisticsFor can still be refused here.
    const std::unique_ptr<StreamingStatistics> expected =
        training.statisticsFor(statistics.rows(), statistics.features(), statistics.outputs());
    const auto* expected_shape = dynamic_cast<const RidgeStatistics*>(expected.get());
    if (!expected_shape) {
        throw std::invalid_argument("the readout's ridge solver needs the state rows for " +
                                    std::to_string(statistics.rows()) + " rows of " +
                                    std::to_string(statistics.features()) +
                                    " state features, not their statistics: choose CHOLESKY or "
                                    "CONJUGATE_GRADIENT to train from statistics.");
    }
    // Features and outputs need no comparison, because expected was made from the statistics' own
    // counts. The bias flag comes from the readout and can differ.
    if (statistics.includeBias() != expected_shape->includeBias()) {
        throw std::invalid_argument(statistics.includeBias()
                                        ? "the statistics were made for a readout with a bias, this one has none."
                                        : "the statistics were made for a readout without a bias, this one has one.");
    }
    training.fitStatistics(statistics);
}

RidgeStatistics mergeStatistics(const RidgeStatistics& earlier, const RidgeStatistics& later) {
    if (earlier.features() != later.features() || earlier.outputs() != later.outputs() ||
        earlier.includeBias() != later.includeBias()) {
        throw std::invalid_argument("only statistics of the same shape (features, outputs, bias) can be merged: got " +
                                    std::to_string(earlier.features()) + " x " + std::to_string(earlier.outputs()) +
                                    " and " + std::to_string(later.features()) + " x " +
                                    std::to_string(later.outputs()) + ".");
    }
    // Works on a copy so that neither argument changes. The order of the arguments is kept because
    // floating-point sums can differ in their last bits when added in another order.
    RidgeStatistics merged = earlier;
    merged.merge(later);
    return merged;
}

// The lower triangle, column by column: half the bytes of the square.
py::array_t<double> packLower(const Matrix& lower) {
    const Eigen::Index f = lower.rows();
    // f * (f + 1) is always even, so the division is exact: f = 3 gives 6 values instead of 9.
    py::array_t<double> packed(static_cast<py::ssize_t>(f * (f + 1) / 2));
    double* out = packed.mutable_data();
    // Column j starts at its diagonal entry and has f - j values. For f = 3 the runs are 3, 2 and
    // 1 long, in the order (0,0), (1,0), (2,0), (1,1), (2,1), (2,2). copy_n returns the position
    // after the last value written, where the next column begins. This relies on Matrix storing
    // each column contiguously.
    for (Eigen::Index j = 0; j < f; ++j) out = std::copy_n(lower.col(j).data() + j, f - j, out);
    return packed;
}

// The inverse of packLower. f is not stored with the triangle; the caller takes it from the cross
// products, so the length check also ties these two arrays together.
Matrix unpackLower(const py::array_t<double>& packed, Eigen::Index f) {
    if (packed.ndim() != 1 || packed.size() != f * (f + 1) / 2) {
        throw std::invalid_argument("RidgeStatistics: the packed Gram triangle has the wrong length.");
    }
    // Entries above the diagonal are not in the packed form and stay zero.
    Matrix lower = Matrix::Zero(f, f);
    // unchecked skips the bounds checks on access; the length test above is what keeps the loop
    // inside the array.
    const auto values = packed.unchecked<1>();
    py::ssize_t at = 0;
    for (Eigen::Index j = 0; j < f; ++j) {
        // Must visit the entries in the same order as packLower, since a value's position is the
        // only record of its row and column.
        for (Eigen::Index i = j; i < f; ++i) lower(i, j) = values(at++);
    }
    return lower;
}

// The pickled form: version, bias flag, row count, the packed Gram triangle, X'[Y 1] and
// the target sums (a row).
using PickledState = std::tuple<int, bool, std::int64_t, py::array_t<double>, Matrix, Matrix>;

RidgeStatistics fromState(const PickledState& state) {
    // Tested before the other fields are used. A new layout needs a new number and its own branch
    // here, because any other version is refused.
    if (std::get<0>(state) != kPickleVersion) {
        throw std::invalid_argument("RidgeStatistics: not a pickled state of this version.");
    }
    const Matrix& cross = std::get<4>(state);
    const Matrix& sums = std::get<5>(state);
    if (sums.rows() != 1) throw std::invalid_argument("RidgeStatistics: the target sums are not one row.");
    // The row count of the cross products serves as f, so a triangle of 6 values loads only with
    // cross products of 3 rows.
    return RidgeStatistics::fromParts(std::get<1>(state), std::get<2>(state),
                                      unpackLower(std::get<3>(state), cross.rows()), cross, sums);
}

}  // namespace

void bindRidgeStatistics(py::module_& m) {
    // No constructor is bound, so Python obtains these objects from series_statistics,
    // merge_statistics or unpickling.
    py::class_<RidgeStatistics>(m, "RidgeStatistics",
                                "The sums a ridge fit needs from its state rows X (n x f) and targets Y (n x m): "
                                "the lower triangle of X'X, X'[Y 1], the column sums of Y and n. Made by "
                                "series_statistics, merged in row order by merge_statistics, solved by "
                                "solve_statistics; pickles as its arrays (checked when loaded).")
        .def_property_readonly("features", &RidgeStatistics::features, "State columns f.")
        .def_property_readonly("outputs", &RidgeStatistics::outputs, "Target columns m.")
        .def_property_readonly("include_bias", &RidgeStatistics::includeBias, "Whether the fit has a bias column.")
        .def_property_readonly("rows", &RidgeStatistics::rows, "State rows summed.")
        .def_property_readonly("gram_lower", &RidgeStatistics::gramLower, "X'X, lower triangle (f x f, a copy).")
        .def_property_readonly("cross_products", &RidgeStatistics::crossProducts,
                               "X'Y, then the column sums of X (f x (m + 1), a copy).")
        .def_property_readonly(
            "target_sums", [](const RidgeStatistics& statistics) -> Matrix { return statistics.targetSums(); },
            "Column sums of Y (1 x m, a copy).")
        .def("__repr__",
             [](const RidgeStatistics& statistics) {
                 return "RidgeStatistics(rows=" + std::to_string(statistics.rows()) +
                        ", features=" + std::to_string(statistics.features()) +
                        ", outputs=" + std::to_string(statistics.outputs()) +
                        ", include_bias=" + (statistics.includeBias() ? "True" : "False") + ")";
             })
        .def(py::pickle(
            [](const RidgeStatistics& statistics) {
                // The order must match PickledState and the indices that fromState reads. The
                // Matrix conversion turns the row of target sums into a 1 x m matrix.
                return PickledState(kPickleVersion, statistics.includeBias(),
                                       static_cast<std::int64_t>(statistics.rows()),
                                       packLower(statistics.gramLower()), statistics.crossProducts(),
                                       Matrix(statistics.targetSums()));
            },
            [](const PickledState& state) { return fromState(state); }));

    m.def(
        "series_statistics",
        [](Model& model, const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets, int washout,
           std::optional<int> n_threads) {
            // The optional count becomes a plain int here, and the same value goes to both
            // PrivateRun and seriesStatistics, which must agree on it.
            const int threads = threadCount(n_threads);
            PrivateRun run(model, threads, inputs.size());
            // The series were converted to Matrix copies when the arguments were loaded, so the
            // run does not read numpy memory while the interpreter lock is released. The lambda
            // captures locals by reference, so it must not be kept beyond this call.
            return run.run([&](ReservoirSets& sets, const StreamSettings& settings) {
                return seriesStatistics(model, inputs, targets, washout, threads, sets, settings);
            });
        },
        py::arg("model"), py::arg("inputs"), py::arg("targets"), py::arg("washout"), py::kw_only(),
        py::arg("n_threads") = py::none(),
        "The ridge statistics of the rows fit_series would train the model's readout on (each series run "
        "from reset reservoirs, its first washout rows dropped; each series' sums merged in series order), with the same "
        "bits; the readout is not touched. Every series is checked first (shapes, lengths, finite values). "
        "n_threads as for fit_series; the interpreter lock is released while the series run.");
    m.def("merge_statistics", &mergeStatistics, py::arg("earlier"), py::arg("later"),
          "New statistics of the rows of earlier followed by those of later (neither is changed).");
    m.def("solve_statistics", &solveStatistics, py::arg("model"), py::arg("statistics"),
          "Set the model's RidgeReadout from statistics, as fit on the same rows would (weights and "
          "effective solver). The solver must form the Gram matrix (CHOLESKY, CONJUGATE_GRADIENT, or AUTO "
          "where it picks CHOLESKY); otherwise, and for statistics of another shape, ValueError and the "
          "readout stays as it was.");
}
