#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/readout.hpp"
#include "core/reservoir.hpp"
#include "core/types.hpp"

// An ordered list of reservoirs sharing one connection type ("serial": each consumes the
// state series of the one before; "parallel": all consume the input and their states are
// concatenated in list order) and at most one readout. Components are shared, never
// copied; the same component may sit in several models.
class Model {
public:
    Model();

    void addReservoir(std::shared_ptr<Reservoir> reservoir, std::string connection_type);
    void setReadout(std::shared_ptr<Readout> readout);
    std::shared_ptr<Reservoir> getReservoir(std::size_t index) const;
    std::shared_ptr<Readout> getReadout() const;
    std::size_t getNumReservoirs() const;
    const std::string& getConnectionType() const;

    void resetReservoirs();
    // Runs k input rows through the reservoirs and returns the k x W state series.
    // Validates nothing: the training and inference operations check first.
    Matrix collectStates(const Matrix& inputs);
    // The current 1 x W state row, without consuming input.
    Matrix collectCurrentStates() const;

    // Resets the reservoirs, runs all rows and trains the readout on rows
    // washout_len ... k - 1.
    void fit(const Matrix& inputs, const Matrix& targets, int washout_len = 0);
    // Continues the reservoirs and updates the readout incrementally.
    void partialFit(const Matrix& input, const Matrix& target);
    Matrix predict(const Matrix& inputs, bool reset_state_before_predict = true);
    Matrix predictOnline(const Matrix& input);
    // Closed loop: each prediction is fed back as the next input row.
    Matrix predictGenerative(const Matrix& prime_inputs, int n_steps);

    // Model file: see serialization/model_file.cpp.
    void save(std::ostream& output) const;
    void save(const std::string& path) const;
    static Model load(std::istream& input);
    static Model load(const std::string& path);

private:
    void requireConfigured() const;
    // The checks run before saving and after loading; the duplicate test is for saving only.
    void checkSavable(bool check_duplicates) const;

    std::vector<std::shared_ptr<Reservoir>> reservoirs;
    std::shared_ptr<Readout> readout;
    std::string connection_type;
};

// The model's readout; throws std::runtime_error with Model's own "not fully configured"
// message unless it has a reservoir and a readout.
std::shared_ptr<Readout> configuredReadout(const Model& model);

// An independent copy of a configured model (weights, reservoir states, readout state),
// through the kinds' copy capabilities; std::invalid_argument for a kind without one.
Model copyModel(const Model& model);

// True when the list holds the same reservoir object more than once: such a list is never
// stepped by concurrent threads, nor saved.
bool holdsDuplicate(const std::vector<std::shared_ptr<Reservoir>>& reservoirs);

// Sum of reservoir output widths; throws SerializationError once the running sum
// exceeds 2147483646.
std::int64_t sumFeatureWidths(const std::vector<std::int64_t>& widths);
