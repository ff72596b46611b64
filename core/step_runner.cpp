#include "core/step_runner.hpp"

#include <utility>

#include "core/state_stream.hpp"

StepRunner::StepRunner(std::vector<std::shared_ptr<Reservoir>> reservoirs, bool serial, Eigen::Index input_width)
    : reservoirs(std::move(reservoirs)) {
    // One row per step: a team over parallel reservoirs pays off as it does for a tile.
    stepper = std::make_unique<SetStepper>(this->reservoirs, serial, true, input_width);
    row.resize(1, stateWidth(this->reservoirs, serial, input_width));
}

const Matrix& StepRunner::step(const Matrix& input) {
    stepper->step(input, 0, 1, row.data(), 0);
    return row;
}
