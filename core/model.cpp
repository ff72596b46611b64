#include "core/model.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/huge_pages.hpp"
#include "core/parallel_team.hpp"
#include "core/readout_checks.hpp"
#include "core/serialization_error.hpp"
#include "readouts/lms_readout.hpp"
#include "readouts/overlapped_gram.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/ridge_solvers.hpp"
#include "readouts/rls_readout.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"

namespace {

const char* const kNotConfigured =
    "Model is not fully configured. Add at least one reservoir and a readout.";
const char* const kUninitializedReservoir =
    "Cannot generate without priming an uninitialized reservoir.";

// A state block is written through a transposed tile: each step's state goes into one
// contiguous tile column, and every few dozen steps the tile is copied into the block a
// column at a time, so that consecutive time steps fill whole cache lines instead of
// each value going to its own line far from the last. About 512 KiB of tile, in L2;
// never fewer than 16 steps (two cache lines per column).
Eigen::Index tileSteps(Eigen::Index width) {
    return std::clamp<Eigen::Index>(65536 / std::max<Eigen::Index>(width, 1), 16, 256);
}

// Told when the last state block is allocated, in order as its rows are written, and
// before the block is freed by a failure.
class StateRowsWatcher {
public:
    virtual void allocated(const Matrix& block) = 0;
    virtual void written(Eigen::Index rows) = 0;
    virtual void failed() = 0;

protected:
    ~StateRowsWatcher() = default;
};

// Feeds every row of `inputs` to `reservoir` in time order and stores the first `width`
// values of the states returned for rows skip ... k - 1 as the rows of `block` (the
// earlier rows only advance the reservoir). One reused 1 x d row is the only per-row
// buffer: advance takes a matrix, not a row view.
void runReservoir(Reservoir& reservoir, const Matrix& inputs, Eigen::Index width, Eigen::Index skip,
                  Matrix& block, StateRowsWatcher* watcher = nullptr) {
    const Eigen::Index rows = inputs.rows();
    block.resize(rows - skip, width);
    adviseHugePages(block);
    try {
        if (watcher) watcher->allocated(block);
        Matrix row(1, inputs.cols());
        for (Eigen::Index t = 0; t < skip; ++t) {
            row = inputs.row(t);
            reservoir.advance(row);
        }
        const Eigen::Index tile_steps = tileSteps(width);
        Matrix tile(width, std::min(block.rows(), tile_steps));
        for (Eigen::Index first = 0; first < block.rows(); first += tile_steps) {
            const Eigen::Index steps = std::min(tile_steps, block.rows() - first);
            for (Eigen::Index s = 0; s < steps; ++s) {
                row = inputs.row(skip + first + s);
                const Matrix& state = reservoir.advance(row);
                if (state.rows() == 1) {
                    std::copy_n(state.data(), width, tile.col(s).data());
                } else {
                    tile.col(s) = state.row(0).head(width).transpose();
                }
            }
            block.middleRows(first, steps) = tile.leftCols(steps).transpose();
            if (watcher) watcher->written(first + steps);
        }
    } catch (...) {
        if (watcher) watcher->failed();
        throw;
    }
}

// collectStates without its first `skip` rows, which are never stored: fit drops its
// washout rows this way instead of copying the rest of a state matrix that can be
// hundreds of megabytes. In serial mode every reservoir but the last still keeps all
// rows, as the next one consumes them. A watcher follows the last serial reservoir's rows
// (parallel reservoirs write theirs side by side, so no row is finished before the end).
Matrix collectStateRows(const std::vector<std::shared_ptr<Reservoir>>& reservoirs, bool serial,
                        const Matrix& inputs, Eigen::Index skip, StateRowsWatcher* watcher = nullptr) {
    if (serial) {
        const Matrix* source = &inputs;  // the model's inputs are read in place, not copied
        Matrix current;
        Matrix next;
        for (std::size_t r = 0; r < reservoirs.size(); ++r) {
            Reservoir& reservoir = *reservoirs[r];
            const int width = reservoir.getOutputDim(static_cast<int>(source->cols()));
            const bool last = r + 1 == reservoirs.size();
            runReservoir(reservoir, *source, width, last ? skip : 0, next, last ? watcher : nullptr);
            current.swap(next);
            source = &current;
        }
        if (reservoirs.empty()) return inputs.bottomRows(inputs.rows() - skip);
        return current;
    }

    const int count = static_cast<int>(reservoirs.size());
    std::vector<Matrix> blocks(reservoirs.size());
    std::vector<std::exception_ptr> errors(reservoirs.size());
    const int input_width = static_cast<int>(inputs.cols());
    // A reservoir listed twice must not be stepped by two threads at once.
    const bool concurrent = !holdsDuplicate(reservoirs);
#pragma omp parallel for schedule(static) if (concurrent) num_threads(parallelTeamSize(count))
    for (int i = 0; i < count; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        try {
            Reservoir& reservoir = *reservoirs[slot];
            const int width = reservoir.getOutputDim(input_width);
            runReservoir(reservoir, inputs, width, skip, blocks[slot]);
        } catch (...) {
            errors[slot] = std::current_exception();
        }
    }
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }

    std::vector<std::int64_t> widths;
    widths.reserve(blocks.size());
    for (const auto& block : blocks) widths.push_back(block.cols());
    const auto total = static_cast<Eigen::Index>(sumFeatureWidths(widths));

    Matrix states(inputs.rows() - skip, total);
    adviseHugePages(states);
    Eigen::Index column = 0;
    for (const auto& block : blocks) {
        states.middleCols(column, block.cols()) = block;
        column += block.cols();
    }
    return states;
}

// Forms a ridge readout's Gram matrix on a second core while the states are collected,
// where the readout's solver uses one and the product is large enough to be worth it.
// The reservoir must step on the calling thread alone: a team would compete for the cores.
class RidgeGramWatcher final : public StateRowsWatcher {
public:
    explicit RidgeGramWatcher(const RidgeReadout& ridge) : ridge(ridge) {}

    static bool stepsAlone(const Reservoir& reservoir) {
        const auto* echo = dynamic_cast<const RandomSparseReservoir*>(&reservoir);
        return !echo || echo->getNNeurons() <= RandomSparseReservoir::parallel_unit_threshold;
    }

    void allocated(const Matrix& block) override {
        if (!ridgeSolverFormsGram(ridge.solverFor(block.rows(), block.cols())) ||
            !OverlappedGram::worthwhile(block.rows(), block.cols())) {
            return;
        }
        const Eigen::Index unknowns = block.cols() + (ridge.getIncludeBias() ? 1 : 0);
        try {
            gram = std::make_unique<OverlappedGram>(block.data(), block.rows(), block.cols(), unknowns);
        } catch (const std::system_error&) {
            // No thread to be had: the Gram matrix is formed after the states, as usual.
        }
    }
    void written(Eigen::Index rows) override {
        if (gram) gram->rowsWritten(rows);
    }
    void failed() override { gram.reset(); }

    std::unique_ptr<OverlappedGram> gram;  // set when overlapping

private:
    const RidgeReadout& ridge;
};

// One time step through all reservoirs at a time, as collectStates does for a single
// input row, into buffers kept from step to step: after the first step nothing is
// allocated. Each reservoir's output is copied out of the reservoir (as a state block
// row would be), so no reservoir is ever handed its own state as input.
class StepRunner {
public:
    StepRunner(const std::vector<std::shared_ptr<Reservoir>>& reservoirs, bool serial)
        : reservoirs(reservoirs), serial(serial), outputs(reservoirs.size()), errors(reservoirs.size()) {
        concurrent = !serial && !holdsDuplicate(reservoirs);
    }

    // The 1 x W state row after consuming `input` (1 x d).
    const Matrix& step(const Matrix& input) {
        if (serial) {
            const Matrix* source = &input;
            for (std::size_t r = 0; r < reservoirs.size(); ++r) {
                advanceInto(*reservoirs[r], *source, outputs[r]);
                source = &outputs[r];
            }
            return outputs.back();
        }
        const int count = static_cast<int>(reservoirs.size());
#pragma omp parallel for schedule(static) if (concurrent) num_threads(parallelTeamSize(count))
        for (int i = 0; i < count; ++i) {
            const auto slot = static_cast<std::size_t>(i);
            try {
                advanceInto(*reservoirs[slot], input, outputs[slot]);
            } catch (...) {
                errors[slot] = std::current_exception();
            }
        }
        for (auto& error : errors) {
            if (error) {
                const std::exception_ptr first = error;
                for (auto& other : errors) other = nullptr;
                std::rethrow_exception(first);
            }
        }
        widths.clear();
        for (const auto& output : outputs) widths.push_back(output.cols());
        const auto total = static_cast<Eigen::Index>(sumFeatureWidths(widths));
        if (row.cols() != total) row.resize(1, total);
        Eigen::Index column = 0;
        for (const auto& output : outputs) {
            std::copy_n(output.data(), output.cols(), row.data() + column);
            column += output.cols();
        }
        return row;
    }

private:
    static void advanceInto(Reservoir& reservoir, const Matrix& input, Matrix& output) {
        const Eigen::Index width = reservoir.getOutputDim(static_cast<int>(input.cols()));
        const Matrix& state = reservoir.advance(input);
        if (output.cols() != width || output.rows() != 1) output.resize(1, width);
        if (state.rows() == 1) {
            std::copy_n(state.data(), width, output.data());
        } else {
            output.row(0) = state.row(0).head(width);
        }
    }

    const std::vector<std::shared_ptr<Reservoir>>& reservoirs;
    bool serial;
    bool concurrent = false;
    std::vector<Matrix> outputs;  // each reservoir's output row
    std::vector<std::exception_ptr> errors;
    std::vector<std::int64_t> widths;
    Matrix row;  // the concatenated row of a parallel model
};

// A readout's prediction for one state row into a kept 1 x m row. The readouts of this
// library are recognised once and evaluated with the very expressions of their predict
// (so the results are the same bits) on kept buffers; any other readout, and any row whose
// width the readout does not expect, goes through predict itself (which then reports it).
class RowPredictor {
public:
    explicit RowPredictor(const Readout& readout) : readout(readout) {
        if (const auto* ridge = dynamic_cast<const RidgeReadout*>(&readout)) {
            kind = Kind::Ridge;
            weights = &ridge->getWeights();
            include_bias = ridge->getIncludeBias();
        } else if (const auto* rls = dynamic_cast<const RlsReadout*>(&readout)) {
            kind = Kind::Augmented;
            weights = &rls->getWeights();
            include_bias = rls->getIncludeBias();
        } else if (const auto* lms = dynamic_cast<const LmsReadout*>(&readout)) {
            kind = Kind::Augmented;
            weights = &lms->getWeights();
            include_bias = lms->getIncludeBias();
        }
        if (kind != Kind::Other) features = weights->rows() - (include_bias ? 1 : 0);
    }

    const Matrix& predict(const Matrix& state) {
        if (kind == Kind::Other || state.rows() != 1 || state.cols() != features) {
            result = readout.predict(state);
            return result;
        }
        if (result.rows() != 1 || result.cols() != weights->cols()) result.resize(1, weights->cols());
        if (kind == Kind::Ridge) {
            result.noalias() = state * weights->topRows(features);
            if (include_bias) result.rowwise() += weights->row(features);
        } else {
            if (augmented.cols() != weights->rows()) augmented.resize(1, weights->rows());
            augmented.leftCols(features) = state;
            if (include_bias) augmented.col(features).setOnes();
            result.noalias() = augmented * *weights;
        }
        return result;
    }

private:
    enum class Kind { Other, Ridge, Augmented };
    const Readout& readout;
    Kind kind = Kind::Other;
    const Matrix* weights = nullptr;
    bool include_bias = false;
    Eigen::Index features = 0;
    Matrix augmented;  // the state row with its bias column
    Matrix result;
};

}  // namespace

Model::Model() : connection_type("serial") {}

void Model::addReservoir(std::shared_ptr<Reservoir> reservoir, std::string type) {
    if (!reservoir) throw std::invalid_argument("Reservoir must not be null.");
    if (type != "serial" && type != "parallel") {
        throw std::invalid_argument("connection_type must be 'serial' or 'parallel'.");
    }
    if (!reservoirs.empty() && type != connection_type) {
        throw std::invalid_argument("All reservoirs in a model must use the same connection_type.");
    }
    reservoirs.push_back(std::move(reservoir));
    connection_type = std::move(type);
}

void Model::setReadout(std::shared_ptr<Readout> new_readout) {
    if (!new_readout) throw std::invalid_argument("Readout must not be null.");
    readout = std::move(new_readout);
}

std::shared_ptr<Reservoir> Model::getReservoir(std::size_t index) const {
    if (index >= reservoirs.size()) throw std::out_of_range("Reservoir index out of bounds.");
    return reservoirs[index];
}

std::shared_ptr<Readout> Model::getReadout() const {
    if (!readout) throw std::runtime_error("Readout not set.");
    return readout;
}

std::size_t Model::getNumReservoirs() const { return reservoirs.size(); }

const std::string& Model::getConnectionType() const { return connection_type; }

void Model::resetReservoirs() {
    const int count = static_cast<int>(reservoirs.size());
    // A reservoir listed twice must not be reset by two threads at once.
    const bool concurrent = !holdsDuplicate(reservoirs);
#pragma omp parallel for schedule(static) if (concurrent) num_threads(parallelTeamSize(count))
    for (int i = 0; i < count; ++i) {
        reservoirs[static_cast<std::size_t>(i)]->resetState();
    }
}

Matrix Model::collectStates(const Matrix& inputs) {
    return collectStateRows(reservoirs, connection_type == "serial", inputs, 0);
}

Matrix Model::collectCurrentStates() const {
    if (connection_type == "serial") {
        if (reservoirs.empty()) throw std::runtime_error(kNotConfigured);
        const Matrix& state = reservoirs.back()->getState();
        if (state.cols() == 0) throw std::runtime_error(kUninitializedReservoir);
        return state;
    }
    std::vector<std::int64_t> widths;
    widths.reserve(reservoirs.size());
    for (const auto& reservoir : reservoirs) {
        const Matrix& state = reservoir->getState();
        if (state.cols() == 0) throw std::runtime_error(kUninitializedReservoir);
        widths.push_back(state.cols());
    }
    Matrix states(1, static_cast<Eigen::Index>(sumFeatureWidths(widths)));
    Eigen::Index column = 0;
    for (const auto& reservoir : reservoirs) {
        const Matrix& state = reservoir->getState();
        states.block(0, column, 1, state.cols()) = state.topRows(1);
        column += state.cols();
    }
    return states;
}

void Model::requireConfigured() const {
    if (reservoirs.empty() || !readout) throw std::runtime_error(kNotConfigured);
}

void Model::fit(const Matrix& inputs, const Matrix& targets, int washout_len) {
    requireConfigured();
    checkTrainingPair(inputs, "inputs", targets, "targets");
    if (washout_len < 0 || washout_len >= inputs.rows()) {
        throw std::out_of_range("washout_len must be non-negative and less than the number of input rows.");
    }
    resetReservoirs();
    const Matrix kept_targets = targets.bottomRows(inputs.rows() - washout_len);
    const bool serial = connection_type == "serial";
    auto* ridge = dynamic_cast<RidgeReadout*>(readout.get());
    std::unique_ptr<RidgeGramWatcher> watcher;
    if (ridge && serial && RidgeGramWatcher::stepsAlone(*reservoirs.back())) {
        watcher = std::make_unique<RidgeGramWatcher>(*ridge);
    }
    // The states of the washout rows are consumed but never stored. A failed collection
    // stops the Gram thread before it frees the states; after it, finish() joins the
    // thread before anything else can throw.
    const Matrix kept_states =
        collectStateRows(reservoirs, serial, inputs, washout_len, watcher.get());
    if (watcher && watcher->gram) {
        ridge->fitWithGram(kept_states, kept_targets, watcher->gram->finish());
    } else {
        readout->fit(kept_states, kept_targets);
    }
}

void Model::partialFit(const Matrix& input, const Matrix& target) {
    requireConfigured();
    checkTrainingPair(input, "input", target, "target");
    const Matrix states = collectStates(input);
    readout->partialFit(states, target);
}

Matrix Model::predict(const Matrix& inputs, bool reset_state_before_predict) {
    requireConfigured();
    if (reset_state_before_predict) resetReservoirs();
    checkNonEmpty(inputs, "inputs");
    const Matrix states = collectStates(inputs);
    return readout->predict(states);
}

Matrix Model::predictOnline(const Matrix& input) {
    requireConfigured();
    checkNonEmpty(input, "input");
    const Matrix states = collectStates(input);
    return readout->predict(states);
}

Matrix Model::predictGenerative(const Matrix& prime_inputs, int n_steps) {
    requireConfigured();
    if (n_steps < 0) throw std::invalid_argument("n_steps must be non-negative.");
    Matrix current;
    if (prime_inputs.rows() > 0) {
        if (prime_inputs.cols() == 0) {
            throw std::invalid_argument("prime_inputs must have at least one column when non-empty.");
        }
        const Matrix states = collectStates(prime_inputs);
        current = states.bottomRows(1);
    } else {
        current = collectCurrentStates();
    }
    // The first prediction goes through the readout, which checks the widths; the steps
    // after it reuse every buffer.
    Matrix output = readout->predict(current);
    Matrix generated(n_steps, output.cols());
    if (n_steps == 0) return generated;
    generated.row(0) = output.row(0);
    StepRunner runner(reservoirs, connection_type == "serial");
    RowPredictor predictor(*readout);
    for (int step = 1; step < n_steps; ++step) {
        output = predictor.predict(runner.step(output));  // same size: copied in place
        generated.row(step) = output.row(0);
    }
    // Consume the last prediction too, so that a following call continues the trajectory.
    runner.step(output);
    return generated;
}

bool holdsDuplicate(const std::vector<std::shared_ptr<Reservoir>>& reservoirs) {
    std::unordered_set<const Reservoir*> seen;
    for (const auto& reservoir : reservoirs) {
        if (!seen.insert(reservoir.get()).second) return true;
    }
    return false;
}

std::int64_t sumFeatureWidths(const std::vector<std::int64_t>& widths) {
    std::int64_t sum = 0;
    for (const std::int64_t width : widths) {
        sum += width;
        if (sum > 2147483646) {
            throw SerializationError("Model: the combined reservoir output width is too large.");
        }
    }
    return sum;
}
