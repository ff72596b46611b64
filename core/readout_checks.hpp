#pragma once

#include <stdexcept>
#include <string>

#include "core/types.hpp"

// Argument checks of the training and prediction calls, shared by the readouts and the
// model. The names are the caller's own parameter names ("states", "target", "inputs" ...),
// so every message names what the caller was given. Each throws std::invalid_argument;
// a check that passes allocates nothing.

// "<name> must be a non-empty 2D matrix." unless data has rows and columns.
inline void checkNonEmpty(const Matrix& data, const char* name) {
    if (data.rows() == 0 || data.cols() == 0) {
        throw std::invalid_argument(std::string(name) + " must be a non-empty 2D matrix.");
    }
}

// data non-empty, then targets with as many rows as data and at least one column.
inline void checkTrainingPair(const Matrix& data, const char* data_name, const Matrix& targets,
                              const char* targets_name) {
    checkNonEmpty(data, data_name);
    if (targets.rows() != data.rows()) {
        throw std::invalid_argument(std::string(targets_name) + " must have the same number of rows as " +
                                    data_name + ".");
    }
    if (targets.cols() == 0) {
        throw std::invalid_argument(std::string(targets_name) + " must have at least one column.");
    }
}
