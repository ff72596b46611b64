#include "python/src/ext/series_checks.hpp"

#include <stdexcept>

namespace {

const char* const kNotConfigured = "Model is not fully configured. Add at least one reservoir and a readout.";

}  // namespace

void requireReservoirs(const Model& model) {
    if (model.getNumReservoirs() == 0) throw std::runtime_error(kNotConfigured);
}

std::shared_ptr<Readout> requireConfigured(const Model& model) {
    requireReservoirs(model);
    try {
        return model.getReadout();
    } catch (const std::runtime_error&) {
        throw std::runtime_error(kNotConfigured);
    }
}

void checkSeriesShapes(const std::vector<Matrix>& inputs, int washout) {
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
    }
}
