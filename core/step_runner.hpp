#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "core/capabilities.hpp"
#include "core/readout.hpp"
#include "core/reservoir.hpp"
#include "core/types.hpp"

// One time step through all reservoirs at a time, as collectStates does for a single input
// row, into buffers kept from step to step: after the first step nothing is allocated. Each
// reservoir's output is copied out of the reservoir (as a state block row would be), so no
// reservoir is ever handed its own state as input. The closed loops of the model and of the
// extension step through this one runner, so they keep the same bits.
class StepRunner {
public:
    StepRunner(std::vector<std::shared_ptr<Reservoir>> reservoirs, bool serial);

    // The 1 x W state row after consuming `input` (1 x d).
    const Matrix& step(const Matrix& input);

private:
    std::vector<std::shared_ptr<Reservoir>> reservoirs;
    bool serial;
    bool concurrent = false;
    std::vector<Matrix> outputs;  // each reservoir's output row
    std::vector<std::exception_ptr> errors;
    std::vector<std::int64_t> widths;
    Matrix row;  // the concatenated row of a parallel model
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
