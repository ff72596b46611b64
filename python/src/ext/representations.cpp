#include "python/src/ext/representations.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace {

bool isModelKind(Representation kind) {
    return kind == Representation::OUTPUT_MODEL || kind == Representation::RESERVOIR_MODEL;
}

void checkSeries(const Model& model, const std::vector<Matrix>& inputs, int washout, int min_kept) {
    if (model.getNumReservoirs() == 0) {
        throw std::runtime_error("Model is not fully configured. Add at least one reservoir and a readout.");
    }
    if (inputs.empty()) throw std::invalid_argument("at least one series is required.");
    if (washout < 0) throw std::out_of_range("washout must be non-negative.");
    const Eigen::Index width = inputs.front().cols();
    for (const Matrix& series : inputs) {
        if (series.rows() == 0 || series.cols() == 0) {
            throw std::invalid_argument("every series must be a non-empty 2D matrix.");
        }
        if (series.cols() != width) {
            throw std::invalid_argument("all series must have the same number of columns.");
        }
        if (series.rows() < washout + min_kept) {
            throw std::out_of_range("every series must have at least washout + " + std::to_string(min_kept) +
                                    " rows for this representation.");
        }
    }
}

// One run of a series through reset reservoirs: its state rows after the washout and the
// input rows they were driven by.
struct Run {
    Matrix states;
    Matrix inputs;
};

// The forward run of a series and, when bidirectional, the run of its time reversal.
std::vector<Run> seriesRuns(Model& model, const Matrix& series, int washout, bool bidirectional) {
    std::vector<Run> runs;
    const Eigen::Index kept = series.rows() - washout;
    for (int direction = 0; direction < (bidirectional ? 2 : 1); ++direction) {
        const Matrix inputs = direction == 0 ? series : Matrix(series.colwise().reverse());
        model.resetReservoirs();
        const Matrix states = model.collectStates(inputs);
        runs.push_back({states.bottomRows(kept), inputs.bottomRows(kept)});
    }
    return runs;
}

}  // namespace

Eigen::Index representationWidth(Representation kind, Eigen::Index n_states, Eigen::Index n_inputs) {
    switch (kind) {
        case Representation::LAST:
        case Representation::MEAN:
            return n_states;
        case Representation::OUTPUT_MODEL:
            return (n_states + 1) * n_inputs;
        case Representation::RESERVOIR_MODEL:
            return (n_states + 1) * n_states;
    }
    throw std::logic_error("unknown representation");
}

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
        gram.diagonal().array() += alpha;
        const Matrix dual = gram.selfadjointView<Eigen::Lower>().ldlt().solve(centred_targets);
        weights = centred.transpose().lazyProduct(dual);
    } else {
        Matrix gram = Matrix::Zero(p, p);
        gram.selfadjointView<Eigen::Lower>().rankUpdate(centred.transpose());
        gram.diagonal().array() += alpha;
        const Matrix moments = centred.transpose().lazyProduct(centred_targets);
        weights = gram.selfadjointView<Eigen::Lower>().ldlt().solve(moments);
    }
    Eigen::VectorXd packed(p * m + m);
    packed.head(p * m) = Eigen::Map<const Eigen::VectorXd>(weights.data(), p * m);
    packed.tail(m) = (target_mean - feature_mean * weights).transpose();
    return packed;
}

namespace {

// One summary of one run (states already reduced where a model kind asks for it).
void summarise(Representation kind, const Matrix& states, const Matrix& run_inputs, double model_alpha,
               Eigen::Ref<Eigen::RowVectorXd, 0, Eigen::InnerStride<>> target) {
    const Eigen::Index kept = states.rows();
    switch (kind) {
        case Representation::LAST:
            target = states.bottomRows(1);
            break;
        case Representation::MEAN:
            target = states.colwise().mean();
            break;
        case Representation::OUTPUT_MODEL:
            // State row t predicts the run's input row t + 1.
            target = ridgeModelWeights(states.topRows(kept - 1), run_inputs.bottomRows(kept - 1), model_alpha)
                         .transpose();
            break;
        case Representation::RESERVOIR_MODEL:
            target = ridgeModelWeights(states.topRows(kept - 1), states.bottomRows(kept - 1), model_alpha)
                         .transpose();
            break;
    }
}

}  // namespace

Matrix seriesRepresentations(Model& model, const std::vector<Matrix>& inputs,
                             const RepresentationOptions& options) {
    if (options.kinds.empty()) throw std::invalid_argument("at least one representation is required.");
    bool model_kind = false;
    for (const Representation kind : options.kinds) model_kind = model_kind || isModelKind(kind);
    checkSeries(model, inputs, options.washout, model_kind ? 2 : 1);
    if (model_kind && !(std::isfinite(options.model_alpha) && options.model_alpha > 0.0)) {
        throw std::invalid_argument("model_alpha must be finite and positive.");
    }
    if (options.projection.has_value() != options.center.has_value()) {
        throw std::invalid_argument("a projection needs its center, and a center its projection.");
    }
    Matrix rows;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::vector<Run> runs = seriesRuns(model, inputs[i], options.washout, options.bidirectional);
        // The reduced states of each run, made only when a model kind will use them.
        std::vector<Matrix> reduced;
        if (options.projection && model_kind) {
            for (const Run& run : runs) {
                if (options.projection->rows() != run.states.cols() || options.center->cols() != run.states.cols() ||
                    options.center->rows() != 1) {
                    throw std::invalid_argument("the projection must have one row per state column, and the "
                                                "center one row of that width.");
                }
                const Matrix centred = run.states.rowwise() - options.center->row(0);
                reduced.push_back(centred.lazyProduct(*options.projection));
            }
        }
        if (i == 0) {
            Eigen::Index width = 0;
            for (const Representation kind : options.kinds) {
                const bool reduce = !reduced.empty() && isModelKind(kind);
                const Eigen::Index states = reduce ? reduced.front().cols() : runs.front().states.cols();
                width += representationWidth(kind, states, inputs[i].cols()) * static_cast<Eigen::Index>(runs.size());
            }
            rows.resize(static_cast<Eigen::Index>(inputs.size()), width);
        }
        Eigen::Index column = 0;
        for (const Representation kind : options.kinds) {
            const bool reduce = !reduced.empty() && isModelKind(kind);
            for (std::size_t r = 0; r < runs.size(); ++r) {
                const Matrix& states = reduce ? reduced[r] : runs[r].states;
                const Eigen::Index width = representationWidth(kind, states.cols(), runs[r].inputs.cols());
                summarise(kind, states, runs[r].inputs, options.model_alpha,
                          rows.row(static_cast<Eigen::Index>(i)).segment(column, width));
                column += width;
            }
        }
    }
    return rows;
}

Matrix stackedSeriesStates(Model& model, const std::vector<Matrix>& inputs, int washout, bool bidirectional) {
    checkSeries(model, inputs, washout, 1);
    Eigen::Index total = 0;
    for (const Matrix& series : inputs) total += (series.rows() - washout) * (bidirectional ? 2 : 1);
    Matrix stacked;
    Eigen::Index row = 0;
    for (const Matrix& series : inputs) {
        for (const Run& run : seriesRuns(model, series, washout, bidirectional)) {
            if (row == 0) stacked.resize(total, run.states.cols());
            stacked.middleRows(row, run.states.rows()) = run.states;
            row += run.states.rows();
        }
    }
    return stacked;
}
