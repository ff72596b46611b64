#pragma once

#include <optional>
#include <vector>

#include "core/model.hpp"
#include "core/state_stream.hpp"
#include "core/types.hpp"
#include "python/src/ext/reservoir_sets.hpp"

// Fixed-width representations of whole series for classification: every series (a k_i x d
// matrix, rows in time order) is run from reset reservoirs and its state rows after the
// first `washout` become one feature row.

enum class Representation {
    LAST,             // the last state row
    MEAN,             // the mean of the state rows
    OUTPUT_MODEL,     // a ridge fit of the next input row on the state row: [vec(W); b]
    RESERVOIR_MODEL,  // a ridge fit of the next state row on the state row: [vec(W); b]
    MAX,              // the largest value of every state column
    PPV,              // the proportion of state rows above each threshold row, per column
    // MultiRocket's further poolings over the same thresholds, one value per threshold row
    // and column like PPV:
    MPV,   // the mean excess over the threshold of the rows above it (0 if none)
    MIPV,  // the mean position (0 first row, 1 last) of the rows above it (-1 if none)
    LSPV,  // the longest run of consecutive rows above it, as a share of the rows
};

struct RepresentationOptions {
    // The summaries of a row, side by side in this order (each for every run).
    std::vector<Representation> kinds{Representation::MEAN};
    int washout = 0;
    // Also run every series time-reversed from reset reservoirs and summarise that run the
    // same way (its model predicts the reversed series' next row); the two summaries are
    // put side by side, forward first.
    bool bidirectional = false;
    // Ridge penalty of the per-series model fits (model representations only).
    double model_alpha = 1.0;
    // Optional linear reduction of the state rows of every run before a model fit (the
    // 'last' and 'mean' summaries keep the full states):
    // (h - center) * projection, projection n_states x p, center 1 x n_states (e.g. the
    // leading principal axes).
    std::optional<Matrix> projection;
    std::optional<Matrix> center;
    // Thresholds of the 'ppv', 'mpv', 'mipv' and 'lspv' summaries, q x n_states: row k gives
    // one value per state column (block k of the summary). None: one row of zeros.
    std::optional<Matrix> thresholds;
    // Rows per step of each reservoir of a parallel model (empty: every reservoir steps every
    // row). Reservoir r is driven by the means of consecutive blocks of block_lengths[r] rows,
    // counted from the run's first row (a short last block is averaged over its own rows),
    // and drops the first washout / block_lengths[r] of its state rows (rounded down): a slow
    // time scale for a fraction of the steps. Pooled summaries only.
    std::vector<int> block_lengths;
};

// Width of the representation of one run for states of `n_states` columns (after any
// reduction) and inputs of `n_inputs` columns (a bidirectional row holds two).
// `n_thresholds` is the number of threshold rows of the threshold summaries.
Eigen::Index representationWidth(Representation kind, Eigen::Index n_states, Eigen::Index n_inputs,
                                 Eigen::Index n_thresholds = 1);

// One row per series. A model representation needs at least washout + 2 rows per series.
// Invalid series or options throw before any series is run. The series run on `sets` (one
// thread per set), the same bits for every count; the set that ran the last series is
// recorded in sets.last_set. `hooks.stop` is polled between blocks of rows.
Matrix seriesRepresentations(Model& model, const std::vector<Matrix>& inputs, const RepresentationOptions& options,
                             ReservoirSets& sets, const StreamSettings& hooks = StreamSettings());

// The state rows after the washout of every series' runs (forward, then reversed when
// bidirectional), stacked in series order, of each reservoir of the model driven as
// options.block_lengths says (one matrix per reservoir); what 'ppv' thresholds are learnt on.
std::vector<Matrix> stackedReservoirStates(Model& model, const std::vector<Matrix>& inputs, int washout,
                                           bool bidirectional, const std::vector<int>& block_lengths);

// How a series is prepared for the classifier's reservoirs: its first differences (x_t -
// x_{t-1}, 0 at the first row) appended as further channels when `differences`, then every
// channel centred and scaled: SERIES by its own mean and spread over the series' rows (a
// constant channel only centred), CHANNEL by the given mean and scale (one per channel after
// the differences). SERIES_AND_LEVEL scales as SERIES and then appends the original channels
// once more as (x - mean) / scale with the given mean and scale (one per original channel):
// the series' level and amplitude, which SERIES removes, kept as further channels.
struct SeriesPreparation {
    enum class Scaling { NONE, SERIES, CHANNEL, SERIES_AND_LEVEL };
    bool differences = false;
    Scaling scaling = Scaling::NONE;
    Eigen::RowVectorXd mean;
    Eigen::RowVectorXd scale;
};

// Every series prepared; the widths and values are checked first.
std::vector<Matrix> preparedSeries(const std::vector<Matrix>& inputs, const SeriesPreparation& preparation);

// The means of consecutive blocks of `length` rows of `rows`, in time order (a short last
// block averaged over its own rows).
Matrix blockMeans(const Matrix& rows, Eigen::Index length);

// The state rows washout ... k_i - 1 of every series' runs (forward, then reversed when
// bidirectional), stacked in series order; what a reduction of the states is learnt on.
Matrix stackedSeriesStates(Model& model, const std::vector<Matrix>& inputs, int washout,
                           bool bidirectional);

// Weights [vec(W); b] (column-major vec, W of shape p x m, b of length m) of the ridge fit
// targets ~ features * W + b, the penalty on W only. Solved in the dual form when there are
// fewer rows than features: O(r^2 p) either way instead of O(p^3).
Eigen::VectorXd ridgeModelWeights(const Matrix& features, const Matrix& targets, double alpha);
