#include "core/step_runner.hpp"

#include <algorithm>
#include <utility>

#include "core/model.hpp"
#include "core/parallel_team.hpp"

namespace {

void advanceInto(Reservoir& reservoir, const Matrix& input, Matrix& output) {
    const Eigen::Index width = reservoir.getOutputDim(static_cast<int>(input.cols()));
    const Matrix& state = reservoir.advance(input);
    if (output.cols() != width || output.rows() != 1) output.resize(1, width);
    if (state.rows() == 1) {
        std::copy_n(state.data(), width, output.data());
    } else {
        output.row(0) = state.row(0).head(width);
    }
}

}  // namespace

StepRunner::StepRunner(std::vector<std::shared_ptr<Reservoir>> reservoirs, bool serial)
    : reservoirs(std::move(reservoirs)), serial(serial) {
    outputs.resize(this->reservoirs.size());
    errors.resize(this->reservoirs.size());
    concurrent = !serial && !holdsDuplicate(this->reservoirs);
}

const Matrix& StepRunner::step(const Matrix& input) {
    if (serial) {
        const Matrix* source = &input;
        for (std::size_t r = 0; r < reservoirs.size(); ++r) {
            advanceInto(*reservoirs[r], *source, outputs[r]);
            source = &outputs[r];
        }
        return outputs.back();
    }
    const int count = static_cast<int>(reservoirs.size());
#pragma omp parallel for schedule(static) if (concurrent) num_threads(parallelTeamSize(count))
    for (int i = 0; i < count; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        try {
            advanceInto(*reservoirs[slot], input, outputs[slot]);
        } catch (...) {
            errors[slot] = std::current_exception();
        }
    }
    for (auto& error : errors) {
        if (error) {
            const std::exception_ptr first = error;
            for (auto& other : errors) other = nullptr;
            std::rethrow_exception(first);
        }
    }
    widths.clear();
    for (const auto& output : outputs) widths.push_back(output.cols());
    const auto total = static_cast<Eigen::Index>(sumFeatureWidths(widths));
    if (row.cols() != total) row.resize(1, total);
    Eigen::Index column = 0;
    for (const auto& output : outputs) {
        std::copy_n(output.data(), output.cols(), row.data() + column);
        column += output.cols();
    }
    return row;
}
