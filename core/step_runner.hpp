#pragma once

#include <memory>
#include <vector>

#include "core/capabilities.hpp"
#include "core/readout.hpp"
#include "core/reservoir.hpp"
#include "core/set_stepper.hpp"
#include "core/types.hpp"

// One time step through all reservoirs at a time, as collectStates does for a single input
// row, through the engine's one stepper (SetStepper) into a row kept from step to step:
// after the first step nothing is allocated. Each reservoir's output is copied out of the
// reservoir (as a state block row would be), so no reservoir is ever handed its own state as
// input.
class StepRunner {
public:
    // `input_width`: the columns of every input row the runner will be given.
    StepRunner(std::vector<std::shared_ptr<Reservoir>> reservoirs, bool serial, Eigen::Index input_width);

    // The 1 x W state row after consuming `input` (1 x input_width).
    const Matrix& step(const Matrix& input);

private:
    std::vector<std::shared_ptr<Reservoir>> reservoirs;
    std::unique_ptr<SetStepper> stepper;
    Matrix row;  // 1 x W, written by the stepper
};

// A readout's prediction for one state row into a kept 1 x m row: through the readout's
// RowPrediction where it has one (the same bits as its predict), else through predict,
// which also reports a row the readout does not expect.
class RowPredictor {
public:
    explicit RowPredictor(const Readout& readout)
        : readout(readout), rows(dynamic_cast<const RowPrediction*>(&readout)) {}

    const Matrix& predict(const Matrix& state) {
        if (rows && rows->predictRow(state, result, scratch)) return result;
        result = readout.predict(state);
        return result;
    }

private:
    const Readout& readout;
    const RowPrediction* rows;
    Matrix scratch;
    Matrix result;
};
