#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "core/model.hpp"
#include "core/parallel_team.hpp"
#include "core/reservoir.hpp"
#include "core/state_stream.hpp"
#include "core/types.hpp"

// The one stepper of the engine: a reservoir set (a serial chain or parallel reservoirs)
// advanced over rows of a series, each reservoir's output copied out of it into buffers kept
// from row to row. The series runs, the streamed fits and the closed loops all step through it.

// A state tile is written one step per contiguous column and copied into the destination
// rows every few dozen steps, so that consecutive time steps fill whole cache lines instead
// of each value going to its own line. About 512 KiB of tile, in L2; never fewer than 16
// steps (two cache lines per column), at most 256.
inline Eigen::Index tileSteps(Eigen::Index width) {
    return std::clamp<Eigen::Index>(65536 / std::max<Eigen::Index>(width, 1), 16, 256);
}

// Steps per tile when parallel reservoirs step on an OpenMP team.
constexpr Eigen::Index kTeamTileSteps = 2048;

// Copies the first `width` values of a reservoir's returned state (row 0) to `out`.
inline void copyStateRow(const Matrix& state, Eigen::Index width, double* out) {
    if (state.rows() == 1) {
        std::copy_n(state.data(), width, out);
    } else {
        for (Eigen::Index j = 0; j < width; ++j) out[j] = state(0, j);
    }
}

// Steps one reservoir set through rows of a series: a serial chain row by row through every
// reservoir, or parallel reservoirs each over the rows (on an OpenMP team when allowed).
// Each reservoir's input is a row copied out of the series or out of the reservoir before
// it, in a buffer kept from row to row.
class SetStepper {
public:
    SetStepper(ReservoirList& set, bool serial, bool team, Eigen::Index input_width)
        : set(set), serial(serial), team(team && !serial && set.size() > 1 && !holdsDuplicate(set)) {
        widths.reserve(set.size());
        Eigen::Index source = input_width;
        Eigen::Index column = 0;
        for (const auto& reservoir : set) {
            const Eigen::Index width = reservoir->getOutputDim(static_cast<int>(serial ? source : input_width));
            widths.push_back(width);
            columns.push_back(column);
            if (serial) {
                source = width;
            } else {
                column += width;
            }
        }
        rows.resize(set.size());
        outputs.resize(set.size());
        errors.resize(set.size());
    }

    void reset() {
        for (const auto& reservoir : set) reservoir->resetState();
    }

    // Steps rows [first, first + steps) of `inputs`; with a tile (width x >= steps), step s
    // writes its state row into column s.
    void step(const Matrix& inputs, Eigen::Index first, Eigen::Index steps, Matrix* tile) {
        step(inputs, first, steps, tile ? tile->data() : nullptr, tile ? tile->rows() : 0);
    }

    // Steps rows [first, first + steps) of `inputs`; with `out`, step s writes its state row
    // to out + s * out_stride (the closed loop gives its state row itself, one step at a time).
    void step(const Matrix& inputs, Eigen::Index first, Eigen::Index steps, double* out, Eigen::Index out_stride) {
        if (serial) {
            for (Eigen::Index s = 0; s < steps; ++s) {
                std::size_t r = 0;
                double* const row_out = out ? out + s * out_stride : nullptr;
                try {
                    for (; r < set.size(); ++r) stepChain(inputs, first + s, r, r + 1 == set.size() ? row_out : nullptr);
                } catch (...) {
                    // A chain is the series through each reservoir in turn: the reservoirs
                    // before the one that failed take the rest of the series first.
                    finishBefore(r, inputs, first + s + 1);
                    throw;
                }
            }
            return;
        }
        const int count = static_cast<int>(set.size());
#pragma omp parallel for schedule(static) if (team) num_threads(parallelTeamSize(count))
        for (int i = 0; i < count; ++i) {
            const auto r = static_cast<std::size_t>(i);
            try {
                for (Eigen::Index s = 0; s < steps; ++s) {
                    rows[r] = inputs.row(first + s);
                    const Matrix& state = set[r]->advance(rows[r]);
                    if (out) copyStateRow(state, widths[r], out + s * out_stride + columns[r]);
                }
            } catch (...) {
                errors[r] = std::current_exception();
            }
        }
        for (auto& error : errors) {
            if (error) {
                const std::exception_ptr first_error = error;
                for (auto& other : errors) other = nullptr;
                std::rethrow_exception(first_error);
            }
        }
    }

    // Row `row` through chain reservoir `r`, whose input is the series row (r = 0) or the
    // output of reservoir r - 1 for that row; the last one's state goes to `out` when given.
    void stepChain(const Matrix& inputs, Eigen::Index row, std::size_t r, double* out) {
        // A one-row input (the closed loop's) is the row itself: no copy.
        const bool whole = r == 0 && inputs.rows() == 1;
        if (r == 0 && !whole) rows[0] = inputs.row(row);
        const Matrix& state = set[r]->advance(whole ? inputs : r == 0 ? rows[0] : outputs[r - 1]);
        if (r + 1 < set.size()) {
            if (outputs[r].rows() != 1 || outputs[r].cols() != widths[r]) outputs[r].resize(1, widths[r]);
            copyStateRow(state, widths[r], outputs[r].data());
        } else if (out) {
            copyStateRow(state, widths[r], out);
        }
    }

    // Rows [from, k) through chain reservoirs 0 ... failed - 1.
    void finishBefore(std::size_t failed, const Matrix& inputs, Eigen::Index from) {
        for (Eigen::Index row = from; row < inputs.rows(); ++row) {
            for (std::size_t r = 0; r < failed; ++r) stepChain(inputs, row, r, nullptr);
        }
    }

    // Steps the series: reset (when asked), the skipped rows, then the kept rows in tiles
    // handed to `deliver(first kept row, tile, steps)`; polls between pieces.
    template <typename Deliver>
    void run(const SeriesRows& series, Eigen::Index width, const std::function<void()>& poll, Deliver deliver) {
        if (series.reset) reset();
        const Matrix& inputs = *series.inputs;
        // A team over parallel reservoirs is started once per tile: long tiles, so that its
        // threads do not spin between short ones (a spinning thread slows the stepping one).
        const Eigen::Index tile_steps = team ? kTeamTileSteps : tileSteps(width);
        for (Eigen::Index first = 0; first < series.skip; first += tile_steps) {
            poll();
            step(inputs, first, std::min(tile_steps, series.skip - first), nullptr);
        }
        const Eigen::Index kept = inputs.rows() - series.skip;
        if (tile.rows() != width || tile.cols() < std::min(kept, tile_steps)) tile.resize(width, std::min(kept, tile_steps));
        for (Eigen::Index first = 0; first < kept; first += tile_steps) {
            poll();
            const Eigen::Index steps = std::min(tile_steps, kept - first);
            step(inputs, series.skip + first, steps, &tile);
            deliver(first, tile, steps);
        }
    }

private:
    ReservoirList& set;
    bool serial;
    bool team;
    std::vector<Eigen::Index> widths;
    std::vector<Eigen::Index> columns;  // parallel: each reservoir's first column
    std::vector<Matrix> rows;           // each reservoir's input row (serial: the series row)
    std::vector<Matrix> outputs;        // serial: each reservoir's output row
    std::vector<std::exception_ptr> errors;
    Matrix tile;
};
