/*
 * Checks the arguments of the many-series operations up front: each function returns quietly when
 * its input fits and throws otherwise. The order matters: checkTargets reads the first target
 * matrix, so it relies on checkSeries having already refused an empty list. checkStateWidth is the
 * odd one out, since it asks the model's reservoirs what width they would output and compares that
 * with a given count of state columns.
 */
#include "python/src/ext/series_checks.hpp"

#include <stdexcept>
#include <string>

#include "core/state_stream.hpp"

// A model that has a reservoir but no readout passes here, unlike in requireConfigured.
void requireReservoirs(const Model& model) {
    if (model.getNumReservoirs() == 0) configuredReadout(model);  // throws Model's own message
}

std::shared_ptr<Readout> requireConfigured(const Model& model) { return configuredReadout(model); }

void checkSeries(const std::vector<Matrix>& inputs, int washout, int min_kept) {
    if (inputs.empty()) throw std::invalid_argument("at least one series is required.");
    if (washout < 0) throw std::invalid_argument("washout must be non-negative.");
    const Eigen::Index width = inputs.front().cols();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Matrix& series = inputs[i];
        if (series.rows() == 0 || series.cols() == 0) {
            throw std::invalid_argument("every series must be a non-empty 2D matrix.");
        }
        if (series.cols() != width) {
            throw std::invalid_argument("all series must have the same number of columns.");
        }
        // The cast widens washout before the addition, so a washout near the int limit does not
        // overflow. With washout 100 and min_kept 1, a series of 101 rows passes and one of 100 is
        // refused.
        if (series.rows() < static_cast<Eigen::Index>(washout) + min_kept) {
            throw std::invalid_argument("every series must have at least washout + " + std::to_string(min_kept) +
                                        " rows; series " + std::to_string(i) + " has " +
                                        std::to_string(series.rows()) + ".");
        }
        if (!series.allFinite()) {
            throw std::invalid_argument("series " + std::to_string(i) + " holds a value that is not finite.");
        }
    }
}

void checkTargets(const std::vector<Matrix>& inputs, const std::vector<Matrix>& targets) {
    if (targets.size() != inputs.size()) throw std::invalid_argument("targets must hold one matrix per input series.");
    const Eigen::Index outputs = targets.front().cols();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (targets[i].rows() != inputs[i].rows()) {
            throw std::invalid_argument("targets must have the same number of rows as inputs.");
        }
        // Series 0 is compared with itself, so for it only the zero test can fail; a zero-width
        // first target is caught there.
        if (targets[i].cols() == 0 || targets[i].cols() != outputs) {
            throw std::invalid_argument("all targets must have the same, non-zero number of columns.");
        }
        if (!targets[i].allFinite()) {
            throw std::invalid_argument("the targets of series " + std::to_string(i) +
                                        " hold a value that is not finite.");
        }
    }
}

void checkThreads(int threads) {
    if (threads < 0) throw std::invalid_argument("n_threads must be None or a positive number.");
}

void checkStateWidth(const Model& model, Eigen::Index features) {
    ReservoirList reservoirs;
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) reservoirs.push_back(model.getReservoir(i));
    if (reservoirs.empty()) return;
    const bool serial = model.getConnectionType() == "serial";
    const int locked = reservoirs.front()->getInputDim();
    // Without a locked input width, two widths that give the same answer show it does not
    // depend on the input.
    Eigen::Index width = 0;
    if (locked > 0) {
        width = stateWidth(reservoirs, serial, locked);
    } else {
        width = stateWidth(reservoirs, serial, 1);
        // Probing with 1 and 2 input columns: if the answers are, say, 101 and 102, the width
        // follows the input and cannot be known yet, so any feature count is accepted.
        if (stateWidth(reservoirs, serial, 2) != width) return;
    }
    if (width != features) {
        throw std::invalid_argument("the statistics hold " + std::to_string(features) +
                                    " state features, but the model's reservoirs output " + std::to_string(width) +
                                    ".");
    }
}
