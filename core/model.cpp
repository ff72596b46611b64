/*
 * Checks configuration and arguments, then leaves the stepping of reservoirs and the training of
 * the readout to the series and closed-loop functions. Input rows pass through the reservoirs to
 * become state rows, and the readout learns from those rows or turns them into outputs. The
 * reservoir states are what calls share: fit, and predict by default, clear them first, while
 * partialFit, predictOnline and predictGenerative go on from wherever the last call left them. The
 * order of calls therefore changes their results. The free functions at the end serve callers that
 * hold a model or a reservoir list from outside the class.
 */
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
#include "core/closed_loop.hpp"
#include "core/huge_pages.hpp"
#include "core/parallel_team.hpp"
#include "core/readout_checks.hpp"
#include "core/readout_training.hpp"
#include "core/serialization_error.hpp"
#include "core/state_stream.hpp"

namespace {

const char* const kNotConfigured =
    "Model is not fully configured. Add at least one reservoir and a readout.";
const char* const kUninitializedReservoir =
    "Cannot generate without priming an uninitialized reservoir.";

}  // namespace

Model::Model() : connection_type("serial") {}

// The first reservoir decides the connection type, replacing the constructor's "serial", and later
// ones must match it. All checks precede the first change, so a refused call leaves the model as
// it was.
void Model::addReservoir(std::shared_ptr<Reservoir> reservoir, std::string type) {
    if (!reservoir) throw std::invalid_argument("Reservoir must not be null.");
    if (type != "serial" && type != "parallel") {
        throw std::invalid_argument("connection_type must be 'serial' or 'parallel'.");
    }
    if (!reservoirs.empty() && type != connection_type) {
        throw std::invalid_argument("All reservoirs in a model must use the same connection_type.");
    }
    reservoirs.push_back(std::move(reservoir));
    // Set after push_back, which can throw, so a failed first insertion doesn't change the type.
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
    // Without reservoirs the inputs themselves serve as the state rows. The methods here that
    // train or predict call requireConfigured first, so they don't take this path.
    if (reservoirs.empty()) return inputs;
    Matrix states(inputs.rows(), stateWidth(reservoirs, connection_type == "serial", inputs.cols()));
    // Must come before the rows are written, because the page faults it saves happen when memory
    // is first touched.
    adviseHugePages(states);
    // One series with no targets and no skipped rows, so every input row gets its state row.
    std::vector<SeriesRows> series{{&inputs, nullptr, 0, false}};
    std::vector<ReservoirList*> sets{&reservoirs};
    collectSeriesStates(sets, connection_type == "serial", series, states, StreamSettings());
    return states;
}

Matrix Model::collectCurrentStates() const {
    if (connection_type == "serial") {
        if (reservoirs.empty()) throw std::runtime_error(kNotConfigured);
        const Matrix& state = reservoirs.back()->getState();
        // A state with zero columns marks a reservoir that has no state yet, so there is nothing
        // to predict from.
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
    // The widths are summed and checked before the row is allocated. Widths 300 and 200 give a 1 x
    // 500 row, with the first state at column 0 and the second at column 300.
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

// Works through the public getters, so it has to translate getReadout's own error into the shared
// message.
std::shared_ptr<Readout> configuredReadout(const Model& model) {
    if (model.getNumReservoirs() == 0) throw std::runtime_error(kNotConfigured);
    try {
        return model.getReadout();
    } catch (const std::runtime_error&) {
        throw std::runtime_error(kNotConfigured);
    }
}

// Copies are added in list order under the source's connection type, which keeps the wiring the
// same. A source without reservoirs skips the loop and is refused by configuredReadout.
Model copyModel(const Model& model) {
    Model copy;
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) {
        const auto* copying = dynamic_cast<const ReservoirCopying*>(model.getReservoir(i).get());
        if (!copying) throw std::invalid_argument("the model holds a reservoir that cannot be copied.");
        copy.addReservoir(copying->copyReservoir(), model.getConnectionType());
    }
    const std::shared_ptr<Readout> readout = configuredReadout(model);
    const auto* copying = dynamic_cast<const ReadoutCopying*>(readout.get());
    if (!copying) throw std::invalid_argument("the model holds a readout that cannot be copied.");
    copy.setReadout(copying->copyReadout());
    return copy;
}

void Model::fit(const Matrix& inputs, const Matrix& targets, int washout_len) {
    requireConfigured();
    checkTrainingPair(inputs, "inputs", targets, "targets");
    // At least one row must remain for training: with 100 rows, a washout of 20 trains on rows 20
    // to 99, and 99 is the largest accepted. This runs before the reset, so a refused call keeps
    // the reservoir states.
    if (washout_len < 0 || washout_len >= inputs.rows()) {
        throw std::out_of_range("washout_len must be non-negative and less than the number of input rows.");
    }
    resetReservoirs();
    std::vector<SeriesRows> series{{&inputs, &targets, washout_len, true}};
    std::vector<ReservoirList*> sets{&reservoirs};
    fitReadoutOnSeries(sets, connection_type == "serial", series, *readout, true, StreamSettings());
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

// Equivalent to predict with the reset turned off: the input may hold several rows, and the states
// they leave are the starting point of the next call.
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
        // Only the state after the last prime row matters, since the first generated row is
        // predicted from it.
        current = states.bottomRows(1);
    } else {
        // With no prime rows the present states are read without advancing them, which requires
        // reservoirs that already have a state.
        current = collectCurrentStates();
    }
    // The first prediction goes through the readout, which checks the widths.
    Matrix output = readout->predict(current);
    ClosedLoopResult result;
    result.generated.resize(n_steps, output.cols());
    // Prime rows have been consumed even when nothing is generated. The explicit move is needed
    // because a member of a local object would otherwise be copied on return.
    if (n_steps == 0) return std::move(result.generated);
    runClosedLoop(reservoirs, connection_type == "serial", *readout, std::move(output), Matrix(),
                  ClosedLoopSettings(), result);
    return std::move(result.generated);
}

// Compares addresses, so two separate reservoirs with equal contents don't count as duplicates.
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
        // Tested after each addition, so the 64-bit sum stops growing as soon as it passes the
        // limit: a total of 2147483646 is accepted and 2147483647 throws. An empty list gives 0.
        if (sum > 2147483646) {
            throw SerializationError("Model: the combined reservoir output width is too large.");
        }
    }
    return sum;
}
