#include "core/closed_loop.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/capabilities.hpp"
#include "core/step_runner.hpp"

namespace {

// Steps between two calls of the poll callback: a few milliseconds of work at most.
constexpr int kPollSteps = 1024;

bool withinBounds(const Matrix& row, const Matrix& lower, const Matrix& upper) {
    const bool bounded = lower.size() > 0;
    for (Eigen::Index j = 0; j < row.cols(); ++j) {
        const double value = row(0, j);
        if (!std::isfinite(value)) return false;
        // NaN bounds would pass everything: they are rejected before the loop.
        if (bounded && (value < lower(0, j) || value > upper(0, j))) return false;
    }
    return true;
}

// The input the reservoirs that see the model's input consumed last.
Matrix lastConsumedInput(const Model& model) {
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) {
        const auto* history = dynamic_cast<const InputHistory*>(model.getReservoir(i).get());
        Matrix row;
        if (history && history->lastInput(row)) return row;
        if (model.getConnectionType() == "serial") break;  // only the first sees the input
    }
    throw std::invalid_argument("The increment form needs the last input: give a prime or last_input.");
}

// Working copies of the model's reservoirs, or the reservoirs themselves where a kind has no
// copies (or one object is listed twice, which copies would split).
std::vector<std::shared_ptr<Reservoir>> workingReservoirs(const Model& model, bool& copied) {
    std::vector<std::shared_ptr<Reservoir>> originals;
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) originals.push_back(model.getReservoir(i));
    copied = !holdsDuplicate(originals);
    for (const auto& reservoir : originals) {
        copied = copied && dynamic_cast<const ReservoirCopying*>(reservoir.get()) != nullptr;
    }
    if (!copied) return originals;
    std::vector<std::shared_ptr<Reservoir>> copies;
    for (const auto& reservoir : originals) {
        copies.push_back(dynamic_cast<const ReservoirCopying&>(*reservoir).copyReservoir());
    }
    return copies;
}

}  // namespace

void runClosedLoop(const std::vector<std::shared_ptr<Reservoir>>& reservoirs, bool serial, const Readout& readout,
                   Matrix output, Matrix fed_back, const ClosedLoopSettings& settings, ClosedLoopResult& result) {
    const Eigen::Index n_steps = result.generated.rows();
    const Eigen::Index outputs = output.cols();
    const Eigen::Index driver_columns = settings.drivers.cols();
    StepRunner runner(reservoirs, serial, outputs + driver_columns);
    RowPredictor predictor(readout);
    // With drivers, each input row is the output followed by that step's drivers.
    Matrix input(1, outputs + driver_columns);
    if (settings.add_input) output += fed_back.leftCols(outputs);
    for (Eigen::Index step = 0; step < n_steps; ++step) {
        if (settings.stop_at_divergence && !withinBounds(output, settings.lower, settings.upper)) {
            result.first_bad_step = step;
            result.generated.bottomRows(n_steps - step).setConstant(std::numeric_limits<double>::quiet_NaN());
            return;
        }
        result.generated.row(step) = output.row(0);
        const Matrix* consumed = &output;
        if (driver_columns > 0) {
            input.leftCols(outputs) = output;
            input.rightCols(driver_columns) = settings.drivers.row(step);
            consumed = &input;
        } else if (settings.add_input) {
            input = output;  // same size: copied in place
        }
        const Matrix& state = runner.step(*consumed);
        if (step + 1 == n_steps) break;
        if ((step + 1) % kPollSteps == 0 && settings.poll) settings.poll();
        output = predictor.predict(state);  // same size: copied in place
        if (settings.add_input) output += input.leftCols(outputs);
    }
}

ClosedLoopResult forecastClosedLoop(Model& model, const Matrix& prime, int n_steps, Eigen::Index outputs,
                                    const ClosedLoopSettings& settings) {
    const std::shared_ptr<Readout> readout = configuredReadout(model);
    if (n_steps < 0) throw std::invalid_argument("n_steps must be non-negative.");
    if (prime.rows() > 0 && prime.cols() == 0) {
        throw std::invalid_argument("prime_inputs must have at least one column when non-empty.");
    }
    if (outputs < 1) throw std::invalid_argument("outputs must be positive.");
    const Eigen::Index input_width = outputs + settings.drivers.cols();
    if (settings.drivers.size() > 0 && settings.drivers.rows() != n_steps) {
        throw std::invalid_argument("drivers must have one row per generated step.");
    }
    if (!settings.drivers.allFinite()) throw std::invalid_argument("drivers must be finite.");
    if (prime.rows() > 0 && prime.cols() != input_width) {
        throw std::invalid_argument("prime must have as many columns as the outputs and the drivers together.");
    }
    if (!prime.allFinite()) throw std::invalid_argument("prime must be finite.");
    if (settings.lower.size() > 0 || settings.upper.size() > 0) {
        const Matrix& lower = settings.lower;
        const Matrix& upper = settings.upper;
        if (lower.rows() != 1 || upper.rows() != 1 || lower.cols() != outputs || upper.cols() != outputs) {
            throw std::invalid_argument("lower and upper must be empty or rows of one value per output.");
        }
        if (lower.array().isNaN().any() || upper.array().isNaN().any()) {
            throw std::invalid_argument("lower and upper must not hold NaN.");
        }
    }

    // Everything that can fail before the reservoirs move: the result, then the input row.
    ClosedLoopResult result;
    result.generated.resize(n_steps, outputs);
    Matrix fed_back;
    if (settings.add_input) {
        if (prime.rows() > 0) {
            fed_back = prime.bottomRows(1);
        } else if (settings.last_input.size() > 0) {
            fed_back = settings.last_input;
        } else {
            fed_back = lastConsumedInput(model);
        }
        if (fed_back.cols() != input_width) {
            throw std::invalid_argument("The increment form needs as many outputs as fed-back input features.");
        }
    }

    bool copied = false;
    const std::vector<std::shared_ptr<Reservoir>> reservoirs = workingReservoirs(model, copied);
    Model working;
    for (const auto& reservoir : reservoirs) working.addReservoir(reservoir, model.getConnectionType());
    working.setReadout(readout);
    Matrix state;
    if (prime.rows() > 0) {
        working.resetReservoirs();
        state = working.collectStates(prime).bottomRows(1);
    } else {
        state = working.collectCurrentStates();
    }
    Matrix output = readout->predict(state);  // checks the widths
    if (output.cols() != outputs) {
        throw std::invalid_argument("outputs does not match the readout's output count.");
    }
    runClosedLoop(reservoirs, model.getConnectionType() == "serial", *readout, std::move(output), std::move(fed_back),
                  settings, result);
    const bool keep = result.first_bad_step < 0 || settings.keep_diverged_state;
    if (copied && keep) {
        for (std::size_t i = 0; i < reservoirs.size(); ++i) {
            dynamic_cast<ReservoirCopying&>(*model.getReservoir(i)).adoptStateOf(*reservoirs[i]);
        }
    }
    return result;
}
