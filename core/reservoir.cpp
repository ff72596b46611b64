/*
 * Answers from the current state's columns, so 0 before any state.
 */
#include "core/reservoir.hpp"

int Reservoir::getOutputDim(int /*input_dim*/) const {
    return static_cast<int>(getState().cols());
}
