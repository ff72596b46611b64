/*
 * Translates Python arguments into calls of the series-representation, stacked-state and
 * series-preparation functions, and registers them on the module. Names and modes arrive as
 * strings and are turned into enum values here, so a misspelt one surfaces in Python as a
 * ValueError. Representations run the model through a PrivateRun, which supplies the reservoir
 * sets and stream settings for the computation. Series preparation involves no model and only
 * releases the interpreter lock around its work. The two stacked-state functions are bound
 * directly, with their arguments passed on as converted.
 */
#include <optional>
#include <string>
#include <vector>

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/src/ext/bind_representations.hpp"
#include "python/src/ext/released_run.hpp"
#include "python/src/ext/representations.hpp"

namespace py = pybind11;

namespace {

// Matches the whole name exactly, so case and spaces count: 'Mean' and ' mean' are refused, and so
// is an empty name. A new kind needs both a branch here and its name in the error text, since
// nothing ties the two together.
Representation parseRepresentation(const std::string& name) {
    if (name == "last") return Representation::LAST;
    if (name == "mean") return Representation::MEAN;
    if (name == "output_model") return Representation::OUTPUT_MODEL;
    if (name == "reservoir_model") return Representation::RESERVOIR_MODEL;
    if (name == "max") return Representation::MAX;
    if (name == "ppv") return Representation::PPV;
    if (name == "mpv") return Representation::MPV;
    if (name == "mipv") return Representation::MIPV;
    if (name == "lspv") return Representation::LSPV;
    throw py::value_error("representation must be 'last', 'mean', 'max', 'ppv', 'mpv', 'mipv', 'lspv', "
                          "'output_model' or 'reservoir_model', or several of them joined by '+'.");
}

// "output_model+mean": the summaries side by side, in the order named.
std::vector<Representation> parseRepresentations(const std::string& names) {
    // Order and repeats are kept: 'mean+max+mean' gives three entries, in that order.
    std::vector<Representation> kinds;
    std::size_t start = 0;
    while (true) {
        // For 'output_model+mean' the first pass finds plus = 12 and takes characters 0 to 11;
        // start then becomes 13, and the second pass finds no further '+'.
        const std::size_t plus = names.find('+', start);
        // When plus is npos, the count npos - start still exceeds what is left, and substr stops
        // at the end of the string. After a trailing '+', start equals the length, which substr
        // accepts by returning an empty string; parseRepresentation then rejects it, so 'mean+' is
        // an error and not a shorter list.
        kinds.push_back(parseRepresentation(names.substr(start, plus - start)));
        if (plus == std::string::npos) return kinds;
        start = plus + 1;
    }
}

}  // namespace

void bindRepresentations(py::module_& m) {
    m.def(
        "series_representations",
        [](Model& model, const std::vector<Matrix>& inputs, int washout, const std::string& representation,
           bool bidirectional, double model_alpha, std::optional<Matrix> projection, std::optional<Matrix> center,
           std::optional<Matrix> thresholds, std::optional<int> n_threads, std::vector<int> block_lengths) {
            RepresentationOptions options;
            // Parsed before the PrivateRun below is constructed, so a bad name raises before any
            // reservoir is copied.
            options.kinds = parseRepresentations(representation);
            options.washout = washout;
            options.bidirectional = bidirectional;
            options.model_alpha = model_alpha;
            // The optionals are taken by value, so they can be moved on. None arrives as an
            // optional without a value, which stays distinct from an array with no elements.
            options.projection = std::move(projection);
            options.center = std::move(center);
            options.thresholds = std::move(thresholds);
            // With length 4, a series of 10 rows is stepped as blocks of 4, 4 and 2 rows, that is
            // three steps, and a washout of 5 drops 5 // 4 = 1 state.
            options.block_lengths = std::move(block_lengths);
            // Constructed while the interpreter lock is still held, because the reservoir copies
            // are made under it.
            PrivateRun run(model, threadCount(n_threads), inputs.size());
            return run.run([&](ReservoirSets& sets, const StreamSettings& settings) {
                // Runs with the interpreter lock released, so nothing in this lambda may touch a
                // Python object: inputs and options are already C++ values. Capturing by reference
                // is enough because run.run returns the result before this frame ends.
                return seriesRepresentations(model, inputs, options, sets, settings);
            });
        },
        py::arg("model"), py::arg("inputs"), py::arg("washout"), py::arg("representation"),
        py::arg("bidirectional") = false, py::arg("model_alpha") = 1.0, py::arg("projection") = py::none(),
        py::arg("center") = py::none(), py::kw_only(), py::arg("thresholds") = py::none(),
        py::arg("n_threads") = py::none(), py::arg("block_lengths") = std::vector<int>(),
        "One representation row per series, run from reset reservoirs (and once more time-reversed when "
        "bidirectional, its summary placed after the forward one): its 'last' state, the 'mean' or 'max' of "
        "its states after the washout, their proportions above thresholds ('ppv': one block per row of "
        "thresholds, a q x n_states array; None: zero), the mean excess over a threshold of the states above it "
        "('mpv', 0 if none), their mean position from 0 (first) to 1 (last) ('mipv', -1 if none) or their longest "
        "run as a share of the states ('lspv'), blocked as 'ppv' is, or the weights [vec(W); b] of a ridge fit (penalty model_alpha) of "
        "the run's next input ('output_model') or next state ('reservoir_model') on its state, states "
        "first reduced to (h - center) @ projection when both are given; several joined by '+' "
        "('output_model+mean') are placed side by side in that order. block_lengths (one per reservoir of a "
        "parallel model; empty: all 1): reservoir r steps once per block of that many rows, driven by the block's "
        "mean (a short last block averaged over its own rows), and drops washout // length of its first states; "
        "pooled summaries only. n_threads: None runs the series on "
        "the calling thread, a number on that many threads (the same bits); the interpreter lock is "
        "released meanwhile and Ctrl-C stops the call.");
    m.def("stacked_series_states", &stackedSeriesStates, py::arg("model"), py::arg("inputs"), py::arg("washout"),
          py::arg("bidirectional") = false,
          "The state rows after the washout of every series' runs from reset reservoirs (forward, then "
          "time-reversed when bidirectional), stacked in series order.");
    m.def(
        "prepared_series",
        [](const std::vector<Matrix>& inputs, bool differences, std::optional<std::string> normalize,
           std::optional<Eigen::RowVectorXd> mean, std::optional<Eigen::RowVectorXd> scale) {
            SeriesPreparation preparation;
            preparation.differences = differences;
            // Without normalize the mean and scale are not looked at; 'series' ignores them too,
            // as it takes both from each series' own rows.
            if (!normalize) {
                preparation.scaling = SeriesPreparation::Scaling::NONE;
            } else if (*normalize == "series") {
                preparation.scaling = SeriesPreparation::Scaling::SERIES;
            } else if (*normalize == "channel" || *normalize == "series+level") {
                // Both optionals are checked before they are dereferenced below. With 3 original
                // channels and differences on, 'channel' takes 6 values in each, while
                // 'series+level' takes 3, for the copies of the original channels that follow the
                // 6 scaled ones (9 columns in all).
                if (!mean || !scale) {
                    throw py::value_error("normalize='" + *normalize + "' needs the mean and the scale.");
                }
                preparation.scaling = *normalize == "channel" ? SeriesPreparation::Scaling::CHANNEL
                                                              : SeriesPreparation::Scaling::SERIES_AND_LEVEL;
                preparation.mean = *mean;
                preparation.scale = *scale;
            } else {
                throw py::value_error("normalize must be 'series', 'series+level', 'channel' or None.");
            }
            // Released only once the arguments are C++ values. The guard is destroyed after the
            // return value has been built and takes the lock back, so pybind11 converts the result
            // to Python objects with the lock held.
            py::gil_scoped_release release;
            return preparedSeries(inputs, preparation);
        },
        py::arg("inputs"), py::arg("differences"), py::arg("normalize"), py::arg("mean") = py::none(),
        py::arg("scale") = py::none(),
        "Every series as the classifier's reservoirs take it: its first differences (x_t - x_{t-1}, 0 at the "
        "first row) appended as further channels when differences, then each channel scaled: 'series' to zero "
        "mean and unit spread over its own rows (a constant channel only centred), 'channel' as (x - mean) / "
        "scale with one value per channel after the differences, 'series+level' as 'series' followed by the "
        "original channels once more as (x - mean) / scale with one value per original channel, None not at all.");
    // Unlike stacked_series_states, bidirectional and block_lengths have no defaults here, so a
    // caller must pass both.
    m.def("stacked_reservoir_states", &stackedReservoirStates, py::arg("model"), py::arg("inputs"),
          py::arg("washout"), py::arg("bidirectional"), py::arg("block_lengths"),
          "stacked_series_states of each reservoir of a parallel model alone, reservoir r driven by the block "
          "means of block_lengths[r] rows as series_representations drives it: one array per reservoir.");
}
