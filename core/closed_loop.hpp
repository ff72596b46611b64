#pragma once

#include <functional>
#include <vector>

#include "core/model.hpp"
#include "core/readout.hpp"
#include "core/reservoir.hpp"
#include "core/types.hpp"

// Closed-loop generation: each output row is fed back as the next input. Model's
// predictGenerative and the estimators' forecasts run this one loop; the estimators add
// options that the model's own operation leaves off.
struct ClosedLoopSettings {
    // Increment form: the readout predicts the change over one step, so each output is the
    // fed-back part of the input plus the readout's prediction.
    bool add_input = false;
    // Driver inputs: row s (of n_steps rows, k columns) completes the input fed back after
    // output row s, whose first columns are that output. Empty: every input column is fed back.
    Matrix drivers;
    // The input the reservoirs consumed last (1 x d), for the increment form without a prime;
    // empty: asked of the reservoirs (InputHistory).
    Matrix last_input;
    // Stop at the first output row holding a non-finite value or, when lower and upper
    // (1 x outputs each) are given, a value outside them; that row and the later ones are NaN.
    bool stop_at_divergence = false;
    Matrix lower;
    Matrix upper;
    // Whether the reservoirs keep the state of a loop that diverged (false: as they were).
    bool keep_diverged_state = true;
    // Called every few thousand steps; may throw to stop the loop.
    std::function<void()> poll;
};

struct ClosedLoopResult {
    Matrix generated;                  // n_steps x outputs
    Eigen::Index first_bad_step = -1;  // -1 when no row stopped the loop
};

// The loop from its first output row `output` (1 x outputs; the prediction for the state the
// reservoirs are in), writing n_steps rows into result.generated (already n_steps x outputs).
// `fed_back` is the input whose first columns the first output continues in the increment
// form (empty otherwise). After a loop that ran to its end, the reservoirs have consumed the
// last output too, so a following call continues the trajectory.
void runClosedLoop(const std::vector<std::shared_ptr<Reservoir>>& reservoirs, bool serial, const Readout& readout,
                   Matrix output, Matrix fed_back, const ClosedLoopSettings& settings, ClosedLoopResult& result);

// The estimators' forecast: prime (k x d) is run from reset reservoirs first (k = 0: continue
// from where they are), then n_steps rows are generated. The work is done on copies of the
// reservoirs (ReservoirCopying) whose states the model's reservoirs take over only when the
// call succeeds, so that an exception (or a diverged loop with keep_diverged_state false)
// leaves the model as it was; reservoirs without copies are stepped in place. Everything that
// can be checked is checked before any reservoir moves, and the result is allocated first.
ClosedLoopResult forecastClosedLoop(Model& model, const Matrix& prime, int n_steps, Eigen::Index outputs,
                                    const ClosedLoopSettings& settings);

// An ensemble's forecast: the models (distinct, each with its own reservoirs) step in
// lockstep, and every one is fed the mean of their outputs, so that the members' one-step
// errors are averaged before the dynamics amplify them. The rows generated are those means;
// the divergence check, drivers, increment form and the copies behave as for
// forecastClosedLoop, for all the models at once. With `n_threads` above 1 the members step on
// up to that many threads where each steps copies of its own reservoirs and has its own
// readout (else one after another); the rows are the same bits on any number of threads.
// `averaged` (one flag per model; empty: all) names the models whose outputs the mean
// takes: the others are fed it all the same, so their states move with the loop.
ClosedLoopResult forecastMeanClosedLoop(const std::vector<Model*>& models, const Matrix& prime, int n_steps,
                                        Eigen::Index outputs, const ClosedLoopSettings& settings, int n_threads = 1,
                                        const std::vector<bool>& averaged = {});
