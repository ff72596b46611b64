#include "python/src/ext/closed_loop.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/step_runner.hpp"
#include "python/src/ext/series_checks.hpp"
#include "reservoirs/nvar_reservoir.hpp"

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>

namespace {

// Steps between two calls of the poll callback: a few milliseconds of work at most.
constexpr int kPollInterval = 1024;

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

// The input the reservoirs consumed last, for the increment form without a prime: kept by
// an NVAR reservoir (the newest row of its lag buffer) or given by the caller.
Matrix currentInput(const Model& model, const Matrix& last_input) {
    if (last_input.size() > 0) return last_input;
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) {
        const auto nvar = std::dynamic_pointer_cast<NvarReservoir>(model.getReservoir(i));
        if (nvar && nvar->isInitialized()) return nvar->getPastInputs().topRows(1);
        if (model.getConnectionType() == "serial") break;  // only the first sees the input
    }
    throw std::invalid_argument(
        "The increment form needs the last input: give a prime or last_input.");
}

}  // namespace

ClosedLoopResult closedLoop(Model& model, const Matrix& prime, int n_steps, Eigen::Index outputs,
                            bool add_input, const Matrix& last_input, const Matrix& lower,
                            const Matrix& upper, const std::function<void()>& poll) {
    const std::shared_ptr<Readout> readout = requireConfigured(model);
    if (n_steps < 0) throw std::invalid_argument("n_steps must be non-negative.");
    if (prime.rows() > 0 && prime.cols() == 0) {
        throw std::invalid_argument("prime_inputs must have at least one column when non-empty.");
    }
    if (outputs < 1) throw std::invalid_argument("outputs must be positive.");
    if (lower.size() > 0 || upper.size() > 0) {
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
    Matrix input;
    if (add_input) {
        input = prime.rows() > 0 ? Matrix(prime.bottomRows(1)) : currentInput(model, last_input);
        if (input.cols() != outputs) {
            throw std::invalid_argument("The increment form needs as many outputs as input features.");
        }
    }
    Matrix state;
    if (prime.rows() > 0) {
        model.resetReservoirs();
        state = model.collectStates(prime).bottomRows(1);
    } else {
        state = model.collectCurrentStates();
    }
    Matrix output = readout->predict(state);  // checks the widths
    if (output.cols() != outputs) {
        throw std::invalid_argument("outputs does not match the readout's output count.");
    }
    if (add_input) output += input;
    if (n_steps == 0) return result;

    std::vector<std::shared_ptr<Reservoir>> reservoirs;
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) reservoirs.push_back(model.getReservoir(i));
    StepRunner stepper(std::move(reservoirs), model.getConnectionType() == "serial");
    RowPredictor predictor(*readout);
    for (int step = 0;; ++step) {
        if (!withinBounds(output, lower, upper)) {
            result.first_bad_step = step;
            result.generated.bottomRows(n_steps - step).setConstant(std::numeric_limits<double>::quiet_NaN());
            return result;
        }
        result.generated.row(step) = output.row(0);
        const Matrix& next_state = stepper.step(output);  // consumes this output
        if (step + 1 == n_steps) break;
        if ((step + 1) % kPollInterval == 0 && poll) poll();
        if (add_input) {
            input = output;  // same size: copied in place
            output = predictor.predict(next_state);
            output += input;
        } else {
            output = predictor.predict(next_state);
        }
    }
    return result;
}

namespace py = pybind11;

void registerClosedLoop(py::module_& m) {
    m.def(
        "closed_loop",
        [](Model& model, const Matrix& prime, int n_steps, Eigen::Index outputs, bool add_input,
           const Matrix& last_input, const Matrix& lower, const Matrix& upper) {
            // A pending Ctrl-C stops a long loop (the reservoirs stay where it stopped).
            const auto poll = [] {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            };
            ClosedLoopResult result =
                closedLoop(model, prime, n_steps, outputs, add_input, last_input, lower, upper, poll);
            return py::make_tuple(std::move(result.generated), result.first_bad_step);
        },
        py::arg("model"), py::arg("prime"), py::arg("n_steps"), py::arg("outputs"),
        py::arg("add_input"), py::arg("last_input"), py::arg("lower"), py::arg("upper"),
        "Closed-loop generation: (n_steps x outputs rows, first bad step or -1). With "
        "add_input each output is the input plus the readout's prediction. The loop stops at "
        "the first row with a non-finite value or, when lower and upper (1 x outputs) are "
        "given, a value outside them; that row and the later ones are NaN.");
}
