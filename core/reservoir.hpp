#pragma once

#include "core/types.hpp"

// A reservoir turns one input row (1 x d) into a new state row (1 x n), remembering
// what it has seen. The first advance locks the input width d; resetState returns the
// dynamic state to its initial value and keeps the locked width and all weights.
class Reservoir {
public:
    virtual ~Reservoir() = default;

    // Consumes one time step. The returned reference stays valid and unchanged until
    // the next non-const call on this reservoir.
    virtual const Matrix& advance(const Matrix& input) = 0;
    virtual void resetState() = 0;
    // The current state row; zero columns while the reservoir has no state yet.
    virtual const Matrix& getState() const = 0;
    // State columns produced for an input of width input_dim; answers before the first
    // step. The default returns the current state width, which is only right for a
    // reservoir whose width is fixed at construction.
    virtual int getOutputDim(int input_dim) const;
    // The locked input width, or 0 while none is locked.
    virtual int getInputDim() const = 0;
};
