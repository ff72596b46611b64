#pragma once

#include <functional>

#include "core/model.hpp"
#include "core/types.hpp"

// Closed-loop generation for the estimators: each output row is fed back as the next input,
// as Model::predictGenerative does, with three additions.
//  - Increment form (add_input): the readout predicts the change of the series over one
//    step, so the output is the current input plus the readout's prediction (next-generation
//    reservoir computing learns this way).
//  - Divergence: the loop stops at the first output row holding a value that is not finite
//    or, when `lower` and `upper` (1 x outputs each) are given, outside them; that row and
//    the later ones are NaN, and the step is reported. Nothing is fed back from a bad row.
//  - The result is allocated before the prime changes any reservoir, so a result too large
//    to allocate fails with the model as it was.
// `poll` is called every few thousand steps (the binding checks for a pending Ctrl-C there).
struct ClosedLoopResult {
    Matrix generated;                // n_steps x outputs
    Eigen::Index first_bad_step = -1;  // -1 when every row is finite and within the bounds
};

// prime: k x d rows run from reset reservoirs first (k = 0: continue from where the
// reservoirs are). outputs: the readout's output count (the result is allocated before the
// readout is asked). last_input: 1 x d, the input the reservoirs consumed last, needed by the
// increment form when there is no prime (empty otherwise). After a loop that finished, the
// reservoirs have consumed the last output too, so a following call continues the trajectory.
ClosedLoopResult closedLoop(Model& model, const Matrix& prime, int n_steps, Eigen::Index outputs,
                            bool add_input, const Matrix& last_input, const Matrix& lower,
                            const Matrix& upper,
                            const std::function<void()>& poll);

namespace pybind11 {
class module_;
}
// Adds closed_loop to the module.
void registerClosedLoop(pybind11::module_& m);
