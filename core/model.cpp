#include "core/model.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/capabilities.hpp"
#include "core/huge_pages.hpp"
#include "core/parallel_team.hpp"
#include "core/readout_checks.hpp"
#include "core/serialization_error.hpp"
#include "core/state_stream.hpp"
#include "core/step_runner.hpp"

namespace {

const char* const kNotConfigured =
    "Model is not fully configured. Add at least one reservoir and a readout.";
const char* const kUninitializedReservoir =
    "Cannot generate without priming an uninitialized reservoir.";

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
    if (reservoirs.empty()) return inputs;
    Matrix states(inputs.rows(), stateWidth(reservoirs, connection_type == "serial", inputs.cols()));
    adviseHugePages(states);
    std::vector<SeriesRows> series{{&inputs, nullptr, 0, false}};
    std::vector<ReservoirList*> sets{&reservoirs};
    collectSeriesStates(sets, connection_type == "serial", series, states, StreamSettings());
    return states;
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
    const bool serial = connection_type == "serial";
    const Eigen::Index kept = inputs.rows() - washout_len;
    const Eigen::Index width = stateWidth(reservoirs, serial, inputs.cols());
    std::vector<SeriesRows> series{{&inputs, &targets, washout_len, true}};
    std::vector<ReservoirList*> sets{&reservoirs};

    // A readout that trains from streamed statistics gets the state rows block by block:
    // memory O(block x width + width^2) whatever the row count, the same weights.
    auto* streaming = dynamic_cast<StreamingTraining*>(readout.get());
    std::unique_ptr<StreamingStatistics> statistics =
        streaming ? streaming->statisticsFor(kept, width, targets.cols()) : nullptr;
    if (statistics) {
        StreamSettings settings;
        // The blocks are added on a second core while the next ones are stepped, where the
        // reservoirs step on the calling thread alone and the product is worth a thread.
        settings.overlap = overlapPaysOff(reservoirs, serial, kept, width, *statistics);
        streamStatistics(sets, serial, series, *statistics, settings);
        streaming->fitStatistics(*statistics);
        return;
    }
    // Otherwise the kept state rows are collected (the washout rows are never stored).
    Matrix states(kept, width);
    adviseHugePages(states);
    collectSeriesStates(sets, serial, series, states, StreamSettings());
    readout->fit(states, targets.bottomRows(kept));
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
