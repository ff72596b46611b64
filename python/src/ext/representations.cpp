/*
 * Turns series of any length into fixed-width feature rows by stepping each one through a model's
 * reservoirs and summarising the states left after the washout. `seriesRepresentations` checks the
 * options, works out the row width and hands the series to `forEachSeries`; each work item steps
 * one reservoir set and writes only its own row of the result. A summary is either pooled over
 * time or made of the weights of a small ridge model fitted to that run. With block lengths, each
 * reservoir is driven by block means of its own length, so its states stay in a matrix of their
 * own until they are summarised. The stacking functions use the same run helpers but return the
 * raw state rows, and `preparedSeries` is a separate step that scales the inputs.
 */
#include "python/src/ext/representations.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/state_stream.hpp"
#include "python/src/ext/reservoir_sets.hpp"
#include "python/src/ext/series_checks.hpp"

namespace {

// The two kinds whose features are fitted ridge weights. They need at least two kept rows and a
// positive `model_alpha`, can read projected states, and cannot be combined with block lengths.
bool isModelKind(Representation kind) {
    return kind == Representation::OUTPUT_MODEL || kind == Representation::RESERVOIR_MODEL;
}

void checkRunnable(const Model& model, const std::vector<Matrix>& inputs, int washout, int min_kept) {
    requireReservoirs(model);
    checkSeries(inputs, washout, min_kept);
}

// One run of a series through reset reservoirs: its state rows after the washout and the
// input rows they were driven by.
struct Run {
    Matrix states;
    // Row t here is the input that drove row t of `states`. In a reversed run both are in reversed
    // time, so the output model of that run predicts the input that came one step earlier in the
    // original series.
    Matrix inputs;
};

// The forward run of a series through `set` and, when bidirectional, the run of its time
// reversal.
std::vector<Run> seriesRuns(ReservoirList& set, bool serial, const Matrix& series, int washout, bool bidirectional,
                            bool team, const std::function<void()>& poll) {
    std::vector<Run> runs;
    const Eigen::Index kept = series.rows() - washout;
    for (int direction = 0; direction < (bidirectional ? 2 : 1); ++direction) {
        // The explicit `Matrix` evaluates the reversal and gives both branches one type. The
        // washout then falls on the end of the original series: with 5 rows and a washout of 2,
        // the reversed order is 4 3 2 1 0 and the kept rows are 2 1 0.
        const Matrix inputs = direction == 0 ? series : Matrix(series.colwise().reverse());
        Matrix states = stepSeries(set, serial, {&inputs, nullptr, washout, true}, team, poll);
        runs.push_back({std::move(states), inputs.bottomRows(kept)});
    }
    return runs;
}

// The reservoirs one by one, each a parallel list of its own, and their columns among the
// states of the whole set.
struct ReservoirColumns {
    Eigen::Index first;
    Eigen::Index width;
};

// Running sum of the widths in list order, which must match the column order of the whole set's
// states. Reservoirs of 100 and 50 columns give {0, 100} and {100, 50}. Every reservoir is
// measured with the full input width, since parallel ones all receive the whole input.
std::vector<ReservoirColumns> reservoirColumns(const ReservoirList& set, Eigen::Index input_width) {
    std::vector<ReservoirColumns> columns;
    Eigen::Index first = 0;
    for (const auto& reservoir : set) {
        const Eigen::Index width = stateWidth({reservoir}, false, input_width);
        columns.push_back({first, width});
        first += width;
    }
    return columns;
}

// The state rows after the washout of every run of a series (forward, then reversed), one
// matrix per reservoir, each reservoir driven by the block means of its own length.
std::vector<std::vector<Matrix>> blockedRuns(ReservoirList& set, const Matrix& series, int washout, bool bidirectional,
                                             const std::vector<int>& lengths, bool team,
                                             const std::function<void()>& poll) {
    std::vector<std::vector<Matrix>> runs;
    for (int direction = 0; direction < (bidirectional ? 2 : 1); ++direction) {
        // The reversal comes before the averaging, so the blocks are cut anew from the far end.
        // Five rows with length 2 give the blocks (0 1)(2 3)(4) forward and (4 3)(2 1)(0)
        // reversed, which are not the forward blocks in reverse order.
        const Matrix inputs = direction == 0 ? series : Matrix(series.colwise().reverse());
        std::vector<Matrix> states;
        for (std::size_t r = 0; r < set.size(); ++r) {
            ReservoirList one{set[r]};
            // A length of 1 would reproduce the rows, so the series itself is used and `blocked`
            // stays an empty placeholder. It is declared outside the conditional because `driven`
            // points to it during the `stepSeries` call.
            const Matrix blocked = lengths[r] == 1 ? Matrix() : blockMeans(inputs, lengths[r]);
            const Matrix* driven = lengths[r] == 1 ? &inputs : &blocked;
            // The washout is given in input rows and converted to whole blocks by integer
            // division. `stackedReservoirStates` sizes its matrices with the same expression, so
            // the two must change together.
            states.push_back(stepSeries(one, false, {driven, nullptr, washout / lengths[r], true}, team, poll));
        }
        runs.push_back(std::move(states));
    }
    return runs;
}

void checkBlockLengths(const Model& model, const std::vector<int>& lengths) {
    // An empty list means no block averaging and passes for every model. Otherwise reservoir r
    // uses `lengths[r]`, and a serial model is accepted only when it has a single reservoir.
    if (lengths.empty()) return;
    bool valid = lengths.size() == static_cast<std::size_t>(model.getNumReservoirs());
    for (const int length : lengths) valid = valid && length >= 1;
    if (!valid) throw std::invalid_argument("block_lengths must hold one length of at least 1 per reservoir.");
    if (lengths.size() > 1 && model.getConnectionType() == "serial") {
        throw std::invalid_argument("block lengths need parallel reservoirs.");
    }
}

Matrix preparedOne(const Matrix& series, const SeriesPreparation& preparation) {
    const Eigen::Index d = series.cols();
    const bool level = preparation.scaling == SeriesPreparation::Scaling::SERIES_AND_LEVEL;
    const Eigen::Index scaled = preparation.differences ? 2 * d : d;
    // Column layout: the d channels, then d differences if asked for, then d level columns if
    // asked for. With d = 3 and both, columns 0-2 are the series, 3-5 the differences and 6-8 the
    // levels. `scaled` counts the columns before the levels.
    Matrix prepared(series.rows(), scaled + (level ? d : 0));
    prepared.leftCols(d) = series;
    if (preparation.differences) {
        // The first row has no predecessor. A zero there keeps the differences as long as the
        // series, and with a single row `steps` is 0 and the block below is empty.
        prepared.block(0, d, 1, d).setZero();
        const Eigen::Index steps = series.rows() - 1;
        prepared.block(1, d, steps, d) = series.bottomRows(steps) - series.topRows(steps);
    }
    if (preparation.scaling == SeriesPreparation::Scaling::CHANNEL) {
        // Uses the caller's mean and scale for every prepared column, differences included. Each
        // coefficient depends only on itself, so assigning over `prepared` needs no temporary.
        prepared = (prepared.rowwise() - preparation.mean).array().rowwise() / preparation.scale.array();
    } else if (preparation.scaling == SeriesPreparation::Scaling::SERIES || level) {
        const double rows = static_cast<double>(prepared.rows());
        for (Eigen::Index j = 0; j < scaled; ++j) {
            auto column = prepared.col(j);
            // Each column is standardised by its own mean and population spread (divided by the
            // row count, not by one less). The values 1 and 5 have mean 3 and spread 2 and become
            // -1 and 1.
            const double mean = column.sum() / rows;
            column.array() -= mean;
            const double spread = std::sqrt(column.squaredNorm() / rows);
            // A constant column has zero spread; it is left at its centred zeros instead of being
            // divided into NaN.
            if (spread > 0.0) column /= spread;
        }
        if (level) {
            // The levels are computed from the untouched `series`, because the copy in the left
            // columns has just lost its mean and spread. They keep what the per-series
            // standardisation removes.
            prepared.rightCols(d) =
                (series.rowwise() - preparation.mean).array().rowwise() / preparation.scale.array();
        }
    }
    return prepared;
}

}  // namespace

std::vector<Matrix> preparedSeries(const std::vector<Matrix>& inputs, const SeriesPreparation& preparation) {
    checkSeries(inputs, 0);
    const bool level = preparation.scaling == SeriesPreparation::Scaling::SERIES_AND_LEVEL;
    if (preparation.scaling == SeriesPreparation::Scaling::CHANNEL || level) {
        // The statistics cover the differences only in CHANNEL scaling. With 3 channels and
        // differences, CHANNEL needs 6 values, while SERIES_AND_LEVEL needs 3, since its
        // differences are scaled per series.
        const Eigen::Index width = inputs.front().cols() * (preparation.differences && !level ? 2 : 1);
        if (preparation.mean.size() != width || preparation.scale.size() != width) {
            throw std::invalid_argument(level ? "the level mean and scale must hold one value per channel."
                                              : "the channel mean and scale must hold one value per prepared channel.");
        }
        // The comparison is negated as a whole so that a NaN scale, for which `> 0.0` is false, is
        // rejected too.
        if (!preparation.mean.allFinite() || !(preparation.scale.array() > 0.0).all() ||
            !preparation.scale.allFinite()) {
            throw std::invalid_argument("the channel mean must be finite and the scale finite and positive.");
        }
    }
    std::vector<Matrix> prepared;
    prepared.reserve(inputs.size());
    for (const Matrix& series : inputs) prepared.push_back(preparedOne(series, preparation));
    return prepared;
}

Matrix blockMeans(const Matrix& rows, Eigen::Index length) {
    // Rounds up, so leftover rows form a shorter last block that is divided by its own size. Seven
    // rows with length 3 give blocks of 3, 3 and 1 rows. `length` is a divisor and must be at
    // least 1, which `checkBlockLengths` ensures for caller-supplied lengths.
    const Eigen::Index count = (rows.rows() + length - 1) / length;
    Matrix means(count, rows.cols());
    for (Eigen::Index block = 0; block < count; ++block) {
        const Eigen::Index first = block * length;
        const Eigen::Index size = std::min(length, rows.rows() - first);
        means.row(block) = rows.row(first);
        for (Eigen::Index t = 1; t < size; ++t) means.row(block) += rows.row(first + t);
        means.row(block) /= static_cast<double>(size);
    }
    return means;
}

// Width of one summary of one run; the caller multiplies by the number of runs. These values must
// agree with what `summarise` writes. For the model kinds `n_states` is the width after any
// projection, and the extra 1 is the intercept: 10 states and 3 inputs give 33 output-model and
// 110 reservoir-model values.
Eigen::Index representationWidth(Representation kind, Eigen::Index n_states, Eigen::Index n_inputs,
                                 Eigen::Index n_thresholds) {
    switch (kind) {
        case Representation::LAST:
        case Representation::MEAN:
        case Representation::MAX:
            return n_states;
        case Representation::PPV:
        case Representation::MPV:
        case Representation::MIPV:
        case Representation::LSPV:
            return n_states * n_thresholds;
        case Representation::OUTPUT_MODEL:
            return (n_states + 1) * n_inputs;
        case Representation::RESERVOIR_MODEL:
            return (n_states + 1) * n_states;
    }
    throw std::logic_error("unknown representation");
}

// Ridge regression of `targets` on `features`, returned as one vector of (p + 1) * m values. Both
// branches give the same weights in exact arithmetic; the choice only keeps the system to solve at
// the smaller of rows and p.
Eigen::VectorXd ridgeModelWeights(const Matrix& features, const Matrix& targets, double alpha) {
    const Eigen::Index rows = features.rows();
    const Eigen::Index p = features.cols();
    const Eigen::Index m = targets.cols();
    // The intercept is left unpenalised by centring both sides.
    const Eigen::RowVectorXd feature_mean = features.colwise().mean();
    const Eigen::RowVectorXd target_mean = targets.colwise().mean();
    const Matrix centred = features.rowwise() - feature_mean;
    const Matrix centred_targets = targets.rowwise() - target_mean;
    // The products are small and made once per series: Eigen's OpenMP GEMM would add a
    // team barrier to each (milliseconds on a busy machine), so they stay on this thread
    // (rank updates and lazy products are never split across threads).
    Matrix weights(p, m);
    if (rows < p) {
        // W = Xc^T (Xc Xc^T + alpha I)^-1 Yc: an r x r system.
        Matrix gram = Matrix::Zero(rows, rows);
        gram.selfadjointView<Eigen::Lower>().rankUpdate(centred);
        // Centred rows sum to zero, so this gram matrix is always singular by itself. Only a
        // positive `alpha` makes it positive definite, which is why `seriesRepresentations`
        // rejects zero.
        gram.diagonal().array() += alpha;
        const Matrix dual = gram.selfadjointView<Eigen::Lower>().ldlt().solve(centred_targets);
        weights = centred.transpose().lazyProduct(dual);
    } else {
        Matrix gram = Matrix::Zero(p, p);
        // `rankUpdate` fills the lower triangle only, so the solve must read the matrix through
        // the same lower view; the upper half is still zero.
        gram.selfadjointView<Eigen::Lower>().rankUpdate(centred.transpose());
        gram.diagonal().array() += alpha;
        const Matrix moments = centred.transpose().lazyProduct(centred_targets);
        weights = gram.selfadjointView<Eigen::Lower>().ldlt().solve(moments);
    }
    Eigen::VectorXd packed(p * m + m);
    // The weights are copied in `Matrix`'s storage order and the m intercepts follow them. With p
    // = 2 and m = 3 that is 6 weights and 3 intercepts, the 9 values `representationWidth` counts.
    packed.head(p * m) = Eigen::Map<const Eigen::VectorXd>(weights.data(), p * m);
    // Undoes the centring: the intercept is the target mean less the prediction at the feature
    // mean.
    packed.tail(m) = (target_mean - feature_mean * weights).transpose();
    return packed;
}

namespace {

using RowTarget = Eigen::Ref<Eigen::RowVectorXd, 0, Eigen::InnerStride<>>;

// One row of a threshold pooling, across the columns: the count of rows above the level,
// and `summed` the kind's own running sum (MPV, MIPV) or longest run (LSPV, `running` the
// current run). Restrict pointers, no branch on the kind inside and the test as a factor of
// 0 or 1 (whole numbers and exact products, so the values are those of the branches): the
// loops vectorise.
template <Representation kind>
void poolRow(const double* __restrict row, const double* __restrict levels, double position, Eigen::Index width,
             double* __restrict counted, double* __restrict summed, double* __restrict running) {
    for (Eigen::Index j = 0; j < width; ++j) {
        // The test is strict: a state equal to its threshold does not count as above.
        const double above = row[j] > levels[j] ? 1.0 : 0.0;
        if constexpr (kind == Representation::LSPV) {
            // A row that is not above resets the run to 0. Flags 1 1 0 1 give `running` 1 2 0 1
            // and `summed` 1 2 2 2. `counted` is not touched for this kind.
            running[j] = (running[j] + 1.0) * above;
            summed[j] = summed[j] > running[j] ? summed[j] : running[j];
        } else {
            counted[j] += above;
            if constexpr (kind == Representation::MPV) summed[j] += (row[j] - levels[j]) * above;
            if constexpr (kind == Representation::MIPV) summed[j] += position * above;
        }
    }
}

// Feeds the rows in time order, which the run lengths rely on. The three accumulators carry over
// from row to row, so the caller zeroes them before each threshold row; `by_row` must be
// contiguous and row-major.
template <Representation kind>
void poolRows(const double* by_row, Eigen::Index rows, const double* levels, Eigen::Index width, double* counted,
              double* summed, double* running) {
    for (Eigen::Index t = 0; t < rows; ++t) {
        poolRow<kind>(by_row + t * width, levels, static_cast<double>(t), width, counted, summed, running);
    }
}

// The threshold poolings of every state column: block k of the summary holds the values for
// threshold row k. `states` are the columns first ... of n_states (one reservoir's, or all).
// The rows are read in time order from a row-major copy, every column's count, sum and run
// kept side by side; each column's sums still add in time order, so the bits never depend
// on the thread.
void thresholdSummary(Representation kind, const Matrix& states, const Matrix& thresholds, Eigen::Index first,
                      Eigen::Index n_states, RowTarget target) {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Index rows = states.rows();
    const Eigen::Index width = states.cols();
    const RowMajor by_row = states;
    Eigen::ArrayXd level(width);
    Eigen::ArrayXd count(width);
    Eigen::ArrayXd sum(width);
    Eigen::ArrayXd run(width);
    for (Eigen::Index k = 0; k < thresholds.rows(); ++k) {
        // `thresholds` has one column per state column of the whole set, so a single reservoir
        // takes the segment that starts at its own first column.
        level = thresholds.row(k).segment(first, width).transpose();
        count.setZero();
        sum.setZero();
        run.setZero();
        // Calls the instantiation picked by the switch, so the kind is decided once per threshold
        // row and not inside the loops.
        const auto pool = [&](auto rows_of_kind) {
            rows_of_kind(by_row.data(), rows, level.data(), width, count.data(), sum.data(), run.data());
        };
        switch (kind) {
            case Representation::PPV:
                pool(poolRows<Representation::PPV>);
                break;
            case Representation::MPV:
                pool(poolRows<Representation::MPV>);
                break;
            case Representation::MIPV:
                pool(poolRows<Representation::MIPV>);
                break;
            case Representation::LSPV:
                pool(poolRows<Representation::LSPV>);
                break;
            default:
                throw std::logic_error("not a threshold summary");
        }
        const double n_rows = static_cast<double>(rows);
        // The last time index, which scales the mean position to 0..1. The floor of 1 avoids
        // dividing by zero when only one row is kept.
        const double last = static_cast<double>(std::max<Eigen::Index>(rows - 1, 1));
        for (Eigen::Index j = 0; j < width; ++j) {
            double value = 0.0;
            switch (kind) {
                case Representation::PPV:
                    value = count(j) / n_rows;
                    break;
                case Representation::MPV:
                    value = count(j) > 0.0 ? sum(j) / count(j) : 0.0;
                    break;
                case Representation::MIPV:
                    // With 5 rows, of which 1 and 3 are above, the mean index is 2 and the value 2
                    // / 4 = 0.5. Position 0 is a real result, so a column that is never above gets
                    // -1 instead.
                    value = count(j) > 0.0 ? sum(j) / count(j) / last : -1.0;
                    break;
                default:
                    // Reached for LSPV only, since the first switch throws for the other kinds:
                    // the longest run as a share of the rows, 0.5 for a run of 2 in 4 rows.
                    value = sum(j) / n_rows;
                    break;
            }
            // Blocks are `n_states` wide even when one reservoir is summarised. With 150 states in
            // all, `first` 100, k = 1 and j = 5 land at 255.
            target(k * n_states + first + j) = value;
        }
    }
}

// A pooled summary of the states of one reservoir (columns first ... of n_states) into its
// places in the summary's block.
void summarisePooled(Representation kind, const Matrix& states, const Matrix& thresholds, Eigen::Index first,
                     Eigen::Index n_states, RowTarget target) {
    const Eigen::Index width = states.cols();
    switch (kind) {
        case Representation::LAST:
            target.segment(first, width) = states.bottomRows(1);
            break;
        case Representation::MEAN:
            target.segment(first, width) = states.colwise().mean();
            break;
        case Representation::MAX:
            target.segment(first, width) = states.colwise().maxCoeff();
            break;
        case Representation::PPV:
        case Representation::MPV:
        case Representation::MIPV:
        case Representation::LSPV:
            thresholdSummary(kind, states, thresholds, first, n_states, target);
            break;
        default:
            throw std::logic_error("not a pooled summary");
    }
}

// One summary of one run (states already reduced where a model kind asks for it).
void summarise(Representation kind, const Matrix& states, const Matrix& run_inputs, const RepresentationOptions& options,
               const Matrix& thresholds, RowTarget target) {
    const double model_alpha = options.model_alpha;
    // The model kinds pair each row with the next, leaving `kept - 1` pairs, hence their minimum
    // of two kept rows.
    const Eigen::Index kept = states.rows();
    switch (kind) {
        case Representation::LAST:
            target = states.bottomRows(1);
            break;
        case Representation::MEAN:
            target = states.colwise().mean();
            break;
        case Representation::MAX:
            target = states.colwise().maxCoeff();
            break;
        case Representation::PPV:
        case Representation::MPV:
        case Representation::MIPV:
        case Representation::LSPV:
            thresholdSummary(kind, states, thresholds, 0, states.cols(), target);
            break;
        case Representation::OUTPUT_MODEL:
            // State row t predicts the run's input row t + 1.
            target = ridgeModelWeights(states.topRows(kept - 1), run_inputs.bottomRows(kept - 1), model_alpha)
                         .transpose();
            break;
        case Representation::RESERVOIR_MODEL:
            // State row t predicts state row t + 1. When a projection is set, both sides are the
            // reduced states.
            target = ridgeModelWeights(states.topRows(kept - 1), states.bottomRows(kept - 1), model_alpha)
                         .transpose();
            break;
    }
}

}  // namespace

Matrix seriesRepresentations(Model& model, const std::vector<Matrix>& inputs, const RepresentationOptions& options,
                             ReservoirSets& sets, const StreamSettings& hooks) {
    if (options.kinds.empty()) throw std::invalid_argument("at least one representation is required.");
    bool model_kind = false;
    for (const Representation kind : options.kinds) model_kind = model_kind || isModelKind(kind);
    checkRunnable(model, inputs, options.washout, model_kind ? 2 : 1);
    if (model_kind && !(std::isfinite(options.model_alpha) && options.model_alpha > 0.0)) {
        throw std::invalid_argument("model_alpha must be finite and positive.");
    }
    checkBlockLengths(model, options.block_lengths);
    if (model_kind && !options.block_lengths.empty()) {
        throw std::invalid_argument("block-averaged reservoirs support the 'last', 'mean', 'max', 'ppv', 'mpv', "
                                    "'mipv' and 'lspv' summaries only.");
    }
    if (options.projection.has_value() != options.center.has_value()) {
        throw std::invalid_argument("a projection needs its center, and a center its projection.");
    }
    const bool serial = model.getConnectionType() == "serial";
    const Eigen::Index n_states = stateWidth(sets.originals, serial, inputs.front().cols());
    // Only the model kinds read reduced states.
    const bool reduce = options.projection && model_kind;
    // A projection of `n_states` x q turns centred state rows into rows of width q. It is checked
    // only when a model kind will use it.
    if (reduce && (options.projection->rows() != n_states || options.center->cols() != n_states ||
                   options.center->rows() != 1)) {
        throw std::invalid_argument("the projection must have one row per state column, and the "
                                    "center one row of that width.");
    }
    // The default is a single row of zeros, so PPV then gives the share of rows in which a state
    // is positive.
    const Matrix thresholds = options.thresholds.value_or(Matrix::Zero(1, n_states));
    if (thresholds.rows() < 1 || thresholds.cols() != n_states) {
        throw std::invalid_argument("the thresholds must have at least one row and one column per state column.");
    }
    if (!thresholds.allFinite()) throw std::invalid_argument("the thresholds must be finite.");
    const Eigen::Index run_count = options.bidirectional ? 2 : 1;
    Eigen::Index width = 0;
    for (const Representation kind : options.kinds) {
        const Eigen::Index states = reduce && isModelKind(kind) ? options.projection->cols() : n_states;
        // Must add up to exactly what the work functions write, as `rows` is allocated
        // uninitialised. MEAN and OUTPUT_MODEL with 100 states, 3 inputs and both directions take
        // (100 + 303) * 2 = 806 columns.
        width += representationWidth(kind, states, inputs.front().cols(), thresholds.rows()) * run_count;
    }
    Matrix rows(static_cast<Eigen::Index>(inputs.size()), width);
    // Parallel reservoirs step on the thread that runs the series: one series is too short
    // a piece of work for an OpenMP team (a team per series cost 5x the steps on a busy
    // machine), and many series are spread over threads by `sets` instead.
    const bool team = false;
    const std::vector<ReservoirColumns> columns = reservoirColumns(sets.originals, inputs.front().cols());
    auto blocked_work = [&](std::size_t i, std::size_t set, const std::function<void()>& poll) {
        const std::vector<std::vector<Matrix>> runs = blockedRuns(
            *sets.pointers[set], inputs[i], options.washout, options.bidirectional, options.block_lengths, team, poll);
        Eigen::Index column = 0;
        for (const Representation kind : options.kinds) {
            // The input width can be 0 here because only the model kinds use it, and they were
            // rejected together with block lengths above.
            const Eigen::Index run_width = representationWidth(kind, n_states, 0, thresholds.rows());
            // Kinds form the outer order and runs the inner one: mean forward, mean reversed, max
            // forward, max reversed. The unblocked path below keeps the same order.
            for (const std::vector<Matrix>& run : runs) {
                auto target = rows.row(static_cast<Eigen::Index>(i)).segment(column, run_width);
                for (std::size_t r = 0; r < run.size(); ++r) {
                    // Reservoirs with different block lengths have different row counts, so their
                    // states cannot share one matrix. Each is pooled separately into its own
                    // columns of the shared target.
                    summarisePooled(kind, run[r], thresholds, columns[r].first, n_states, target);
                }
                column += run_width;
            }
        }
    };
    if (!options.block_lengths.empty()) {
        // The set index returned by `forEachSeries` is kept in `sets`, so that the state of the
        // set that ran the last series can be adopted afterwards.
        sets.last_set =
            static_cast<std::ptrdiff_t>(forEachSeries(inputs.size(), sets.pointers.size(), blocked_work, hooks));
        return rows;
    }
    auto work = [&](std::size_t i, std::size_t set, const std::function<void()>& poll) {
        const std::vector<Run> runs =
            seriesRuns(*sets.pointers[set], serial, inputs[i], options.washout, options.bidirectional, team, poll);
        std::vector<Matrix> reduced;
        if (reduce) {
            for (const Run& run : runs) {
                // Every run is reduced once, before the loop over kinds, so two model kinds share
                // the result; `reduced[r]` belongs to `runs[r]`. The lazy product keeps this work
                // on the current thread.
                const Matrix centred = run.states.rowwise() - options.center->row(0);
                reduced.push_back(centred.lazyProduct(*options.projection));
            }
        }
        Eigen::Index column = 0;
        for (const Representation kind : options.kinds) {
            const bool reduced_kind = reduce && isModelKind(kind);
            for (std::size_t r = 0; r < runs.size(); ++r) {
                const Matrix& states = reduced_kind ? reduced[r] : runs[r].states;
                const Eigen::Index run_width =
                    representationWidth(kind, states.cols(), runs[r].inputs.cols(), thresholds.rows());
                summarise(kind, states, runs[r].inputs, options, thresholds,
                          rows.row(static_cast<Eigen::Index>(i)).segment(column, run_width));
                column += run_width;
            }
        }
    };
    sets.last_set = static_cast<std::ptrdiff_t>(forEachSeries(inputs.size(), sets.pointers.size(), work, hooks));
    return rows;
}

// Stacks the kept rows in input order, the reversed run of a series directly after its forward
// run. Series of 10 and 8 rows with a washout of 2 and both directions give (8 + 6) * 2 = 28 rows.
Matrix stackedSeriesStates(Model& model, const std::vector<Matrix>& inputs, int washout, bool bidirectional) {
    checkRunnable(model, inputs, washout, 1);
    Eigen::Index total = 0;
    for (const Matrix& series : inputs) total += (series.rows() - washout) * (bidirectional ? 2 : 1);
    ReservoirSets sets(model, 1, inputs.size());
    const bool serial = model.getConnectionType() == "serial";
    Matrix stacked;
    Eigen::Index row = 0;
    for (const Matrix& series : inputs) {
        for (const Run& run : seriesRuns(sets.originals, serial, series, washout, bidirectional, false, [] {})) {
            // The state width is taken from the first run. Resizing discards the contents, so it
            // may happen only before any row is stored.
            if (row == 0) stacked.resize(total, run.states.cols());
            stacked.middleRows(row, run.states.rows()) = run.states;
            row += run.states.rows();
        }
    }
    return stacked;
}

// Returns one matrix per reservoir because the block lengths give each its own row count. Within a
// matrix the order is by series, forward before reversed.
std::vector<Matrix> stackedReservoirStates(Model& model, const std::vector<Matrix>& inputs, int washout,
                                           bool bidirectional, const std::vector<int>& block_lengths) {
    checkRunnable(model, inputs, washout, 1);
    checkBlockLengths(model, block_lengths);
    ReservoirSets sets(model, 1, inputs.size());
    const std::vector<int> lengths =
        block_lengths.empty() ? std::vector<int>(sets.originals.size(), 1) : block_lengths;
    // `checkBlockLengths` returns early for an empty list, so a serial chain of several reservoirs
    // is caught only here, after the default lengths of 1 are filled in. `blockedRuns` drives
    // every reservoir with the input itself, which does not fit a chain.
    if (lengths.size() > 1 && model.getConnectionType() == "serial") {
        throw std::invalid_argument("block lengths need parallel reservoirs.");
    }
    const std::vector<ReservoirColumns> columns = reservoirColumns(sets.originals, inputs.front().cols());
    std::vector<Matrix> stacked(lengths.size());
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        Eigen::Index total = 0;
        for (const Matrix& series : inputs) {
            // Rounds up as `blockMeans` does. Ten rows with length 4 and a washout of 4 give 3
            // blocks, of which 1 is washed out and 2 are stored per direction.
            const Eigen::Index blocks = (series.rows() + lengths[r] - 1) / lengths[r];
            total += (blocks - washout / lengths[r]) * (bidirectional ? 2 : 1);
        }
        stacked[r].resize(total, columns[r].width);
    }
    // Next free row of each reservoir's matrix; the positions advance at different rates when the
    // block lengths differ.
    std::vector<Eigen::Index> filled(lengths.size(), 0);
    for (const Matrix& series : inputs) {
        for (const std::vector<Matrix>& run : blockedRuns(sets.originals, series, washout, bidirectional, lengths,
                                                          false, [] {})) {
            for (std::size_t r = 0; r < run.size(); ++r) {
                stacked[r].middleRows(filled[r], run[r].rows()) = run[r];
                filled[r] += run[r].rows();
            }
        }
    }
    return stacked;
}
