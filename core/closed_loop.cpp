/*
 * Feeds a model's prediction back as its next input, for one model or for several that share the
 * mean of their predictions. Arguments are checked first, then each model's reservoirs are copied
 * where possible and either primed from a reset or taken where they stand, and a first output row
 * is predicted. Each loop step checks the pending row, records it, joins it with that step's
 * drivers, steps the reservoirs and predicts the next row. The final states go back to the model's
 * own reservoirs only at the end, so an exception before that leaves copied reservoirs as they
 * were. In the increment form the readout predicts a change, which is added to the row fed back
 * before it.
 */
#include "core/closed_loop.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/capabilities.hpp"
#include "core/parallel_team.hpp"
#include "core/step_runner.hpp"

namespace {

// Steps between two calls of the poll callback: a few milliseconds of work at most.
constexpr int kPollSteps = 1024;

// Bounds are inclusive and an empty lower row means that only finiteness is tested. With lower -1
// and upper 1, the value 1.0 passes and 1.001 fails. Testing lower alone is enough because
// checkLoopArguments accepts the two rows only together.
bool withinBounds(const Matrix& row, const Matrix& lower, const Matrix& upper) {
    const bool bounded = lower.size() > 0;
    for (Eigen::Index j = 0; j < row.cols(); ++j) {
        const double value = row(0, j);
        if (!std::isfinite(value)) return false;
        // NaN bounds would pass everything: they are rejected before the loop.
        if (bounded && (value < lower(0, j) || value > upper(0, j))) return false;
    }
    return true;
}

// The input the reservoirs that see the model's input consumed last.
Matrix lastConsumedInput(const Model& model) {
    // In a connection other than serial, the search goes on until one reservoir can give its last
    // input, so a reservoir without a history does not end it.
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) {
        const auto* history = dynamic_cast<const InputHistory*>(model.getReservoir(i).get());
        Matrix row;
        if (history && history->lastInput(row)) return row;
        if (model.getConnectionType() == "serial") break;  // only the first sees the input
    }
    throw std::invalid_argument("The increment form needs the last input: give a prime or last_input.");
}

// Working copies of the model's reservoirs, or the reservoirs themselves where a kind has no
// copies (or one object is listed twice, which copies would split).
std::vector<std::shared_ptr<Reservoir>> workingReservoirs(const Model& model, bool& copied) {
    std::vector<std::shared_ptr<Reservoir>> originals;
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) originals.push_back(model.getReservoir(i));
    // Copying is all or nothing: one reservoir without copies makes the loop step all of the
    // model's own objects. Their states then move during the run, whether or not it succeeds.
    copied = !holdsDuplicate(originals);
    for (const auto& reservoir : originals) {
        copied = copied && dynamic_cast<const ReservoirCopying*>(reservoir.get()) != nullptr;
    }
    if (!copied) return originals;
    std::vector<std::shared_ptr<Reservoir>> copies;
    for (const auto& reservoir : originals) {
        copies.push_back(dynamic_cast<const ReservoirCopying&>(*reservoir).copyReservoir());
    }
    return copies;
}

}  // namespace

// Expects result.generated already sized, since its row count is the number of steps, and output
// already predicted from the current state. For 3 steps the reservoirs step 3 times but the
// readout predicts only twice here, because the first row came from the caller.
void runClosedLoop(const std::vector<std::shared_ptr<Reservoir>>& reservoirs, bool serial, const Readout& readout,
                   Matrix output, Matrix fed_back, const ClosedLoopSettings& settings, ClosedLoopResult& result) {
    const Eigen::Index n_steps = result.generated.rows();
    const Eigen::Index outputs = output.cols();
    const Eigen::Index driver_columns = settings.drivers.cols();
    StepRunner runner(reservoirs, serial, outputs + driver_columns);
    RowPredictor predictor(readout);
    // With drivers, each input row is the output followed by that step's drivers.
    Matrix input(1, outputs + driver_columns);
    // fed_back also carries driver columns, which come after the outputs and take no part in the
    // sum.
    if (settings.add_input) output += fed_back.leftCols(outputs);
    for (Eigen::Index step = 0; step < n_steps; ++step) {
        // The test comes before the row is recorded or consumed, so a bad row never enters the
        // reservoirs. If step 2 of 5 is bad, rows 0 and 1 stay and the bottom 3 rows become NaN.
        if (settings.stop_at_divergence && !withinBounds(output, settings.lower, settings.upper)) {
            result.first_bad_step = step;
            result.generated.bottomRows(n_steps - step).setConstant(std::numeric_limits<double>::quiet_NaN());
            return;
        }
        result.generated.row(step) = output.row(0);
        const Matrix* consumed = &output;
        if (driver_columns > 0) {
            input.leftCols(outputs) = output;
            input.rightCols(driver_columns) = settings.drivers.row(step);
            consumed = &input;
        } else if (settings.add_input) {
            // The prediction below overwrites output, so the consumed row is kept here for the
            // increment to be added to. With drivers, the left columns of input already hold it.
            input = output;  // same size: copied in place
        }
        const Matrix& state = runner.step(*consumed);
        // The last generated row is still consumed, so that a later call without a prime continues
        // right after it. Only the prediction that nobody would read is skipped.
        if (step + 1 == n_steps) break;
        if ((step + 1) % kPollSteps == 0 && settings.poll) settings.poll();
        output = predictor.predict(state);  // same size: copied in place
        if (settings.add_input) output += input.leftCols(outputs);
    }
}

namespace {

void checkLoopArguments(const Matrix& prime, int n_steps, Eigen::Index outputs, const ClosedLoopSettings& settings) {
    if (n_steps < 0) throw std::invalid_argument("n_steps must be non-negative.");
    if (prime.rows() > 0 && prime.cols() == 0) {
        throw std::invalid_argument("prime_inputs must have at least one column when non-empty.");
    }
    // outputs is given by the caller and is compared with the readout's real output count only in
    // startMember, after a first prediction.
    if (outputs < 1) throw std::invalid_argument("outputs must be positive.");
    const Eigen::Index input_width = outputs + settings.drivers.cols();
    if (settings.drivers.size() > 0 && settings.drivers.rows() != n_steps) {
        throw std::invalid_argument("drivers must have one row per generated step.");
    }
    if (!settings.drivers.allFinite()) throw std::invalid_argument("drivers must be finite.");
    if (prime.rows() > 0 && prime.cols() != input_width) {
        throw std::invalid_argument("prime must have as many columns as the outputs and the drivers together.");
    }
    if (!prime.allFinite()) throw std::invalid_argument("prime must be finite.");
    // Giving one bound requires the other. Infinite values are accepted, so a side can be left
    // open with an infinity.
    if (settings.lower.size() > 0 || settings.upper.size() > 0) {
        const Matrix& lower = settings.lower;
        const Matrix& upper = settings.upper;
        if (lower.rows() != 1 || upper.rows() != 1 || lower.cols() != outputs || upper.cols() != outputs) {
            throw std::invalid_argument("lower and upper must be empty or rows of one value per output.");
        }
        if (lower.array().isNaN().any() || upper.array().isNaN().any()) {
            throw std::invalid_argument("lower and upper must not hold NaN.");
        }
    }
}

// One model's side of a loop: its working reservoirs (copies where it has them), primed or
// where they stand, its readout, the first output row and the fed-back input of the
// increment form.
struct LoopMember {
    Model* model = nullptr;
    std::shared_ptr<Readout> readout;
    std::vector<std::shared_ptr<Reservoir>> reservoirs;
    // False means that reservoirs holds the model's own objects, so there is no state to hand
    // back.
    bool copied = false;
    // The next row to be generated: predicted, but not yet recorded or consumed.
    Matrix output;
    // Stays empty unless add_input is set.
    Matrix fed_back;
};

// Everything that can fail for one model before its reservoirs move comes first.
LoopMember fedBackOf(Model& model, const Matrix& prime, Eigen::Index outputs, const ClosedLoopSettings& settings) {
    LoopMember member;
    member.model = &model;
    member.readout = configuredReadout(model);
    const Eigen::Index input_width = outputs + settings.drivers.cols();
    if (settings.add_input) {
        // The last prime row takes precedence over last_input, and the reservoirs' own history is
        // the last resort. It must be read here, before priming resets anything.
        if (prime.rows() > 0) {
            member.fed_back = prime.bottomRows(1);
        } else if (settings.last_input.size() > 0) {
            member.fed_back = settings.last_input;
        } else {
            member.fed_back = lastConsumedInput(model);
        }
        // The row must cover outputs and drivers: 2 outputs and 1 driver need 3 columns.
        if (member.fed_back.cols() != input_width) {
            throw std::invalid_argument("The increment form needs as many outputs as fed-back input features.");
        }
    }
    return member;
}

void startMember(LoopMember& member, const Matrix& prime, Eigen::Index outputs) {
    Model& model = *member.model;
    member.reservoirs = workingReservoirs(model, member.copied);
    // A temporary model around the working reservoirs lets priming use the ordinary state
    // collection, with the same connection type, while the caller's model keeps its own
    // reservoirs.
    Model working;
    for (const auto& reservoir : member.reservoirs) working.addReservoir(reservoir, model.getConnectionType());
    working.setReadout(member.readout);
    Matrix state;
    if (prime.rows() > 0) {
        // A prime starts from a reset, so earlier history has no effect. Without one, the forecast
        // continues from the present state.
        working.resetReservoirs();
        state = working.collectStates(prime).bottomRows(1);
    } else {
        state = working.collectCurrentStates();
    }
    member.output = member.readout->predict(state);  // checks the widths
    if (member.output.cols() != outputs) {
        throw std::invalid_argument("outputs does not match the readout's output count.");
    }
}

void adoptStates(const LoopMember& member) {
    if (!member.copied) return;
    // Copies were made in the model's order, so index i pairs each copy with its original. The
    // cast cannot fail, because copied is true only when every reservoir has the interface.
    for (std::size_t i = 0; i < member.reservoirs.size(); ++i) {
        dynamic_cast<ReservoirCopying&>(*member.model->getReservoir(i)).adoptStateOf(*member.reservoirs[i]);
    }
}

}  // namespace

ClosedLoopResult forecastClosedLoop(Model& model, const Matrix& prime, int n_steps, Eigen::Index outputs,
                                    const ClosedLoopSettings& settings) {
    configuredReadout(model);
    checkLoopArguments(prime, n_steps, outputs, settings);
    // Everything that can fail before the reservoirs move: the result, then the input row.
    ClosedLoopResult result;
    result.generated.resize(n_steps, outputs);
    LoopMember member = fedBackOf(model, prime, outputs, settings);
    startMember(member, prime, outputs);
    runClosedLoop(member.reservoirs, model.getConnectionType() == "serial", *member.readout, std::move(member.output),
                  std::move(member.fed_back), settings, result);
    // A first_bad_step below 0 means that no row was bad. After a divergence, copied reservoirs
    // leave the model at its state before the call, unless the caller asks for the state reached
    // after the last good row.
    if (result.first_bad_step < 0 || settings.keep_diverged_state) adoptStates(member);
    return result;
}

// Every model consumes the mean, but only the flagged ones contribute to it. With flags true,
// false, true and outputs 1.0 and 3.0 from the flagged models, all three are fed 2.0.
ClosedLoopResult forecastMeanClosedLoop(const std::vector<Model*>& models, const Matrix& prime, int n_steps,
                                        Eigen::Index outputs, const ClosedLoopSettings& settings, int n_threads,
                                        const std::vector<bool>& averaged) {
    if (models.empty()) throw std::invalid_argument("the mean closed loop needs at least one model.");
    if (!averaged.empty() && averaged.size() != models.size()) {
        throw std::invalid_argument("averaged needs one flag per model.");
    }
    auto averages = [&averaged](std::size_t k) { return averaged.empty() || averaged[k]; };
    std::size_t averaged_count = 0;
    for (std::size_t k = 0; k < models.size(); ++k) averaged_count += averages(k) ? 1 : 0;
    if (averaged_count == 0) throw std::invalid_argument("averaged must name at least one model.");
    for (std::size_t i = 0; i < models.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Two entries for one model would write two final states to the same reservoirs, or
            // step them twice per row where they cannot be copied.
            if (models[i] == models[j]) throw std::invalid_argument("the mean closed loop's models must be distinct.");
        }
    }
    checkLoopArguments(prime, n_steps, outputs, settings);
    ClosedLoopResult result;
    result.generated.resize(n_steps, outputs);
    std::vector<LoopMember> members;
    members.reserve(models.size());
    // This pass finishes for all models before the next one starts, so a wrong input width in the
    // last model is reported before the first model's reservoirs are primed.
    for (Model* model : models) members.push_back(fedBackOf(*model, prime, outputs, settings));
    for (LoopMember& member : members) startMember(member, prime, outputs);

    const Eigen::Index driver_columns = settings.drivers.cols();
    const double count = static_cast<double>(averaged_count);
    std::vector<std::unique_ptr<StepRunner>> runners;
    std::vector<std::unique_ptr<RowPredictor>> predictors;
    for (LoopMember& member : members) {
        runners.push_back(std::make_unique<StepRunner>(member.reservoirs, member.model->getConnectionType() == "serial",
                                                       outputs + driver_columns));
        predictors.push_back(std::make_unique<RowPredictor>(*member.readout));
        // Before the first step each member adds its increment to its own fed-back row; from then
        // on the base is the shared mean.
        if (settings.add_input) member.output += member.fed_back.leftCols(outputs);
    }
    // Members step side by side only where they share nothing they write or read while
    // stepping: each on copies of its own reservoirs, each with its own readout.
    bool independent = true;
    // One member without copies, or two members holding the same readout object, puts the whole
    // group on a single thread.
    for (std::size_t k = 0; k < members.size(); ++k) {
        independent = independent && members[k].copied;
        for (std::size_t j = 0; j < k; ++j) independent = independent && members[j].readout != members[k].readout;
    }
    const int member_count = static_cast<int>(members.size());
    // Between 1 and the member count: 8 threads for 3 members give 3, and 0 gives 1.
    const int member_threads = independent ? std::max(1, std::min(n_threads, member_count)) : 1;
    // A team of members meets at a barrier every step: the steps measure whether that beats
    // one thread stepping them all (each member's reservoirs then keep their own teams).
    StepTeam member_team;
    std::vector<std::exception_ptr> failures(members.size());
    Matrix mean(1, outputs);
    Matrix input(1, outputs + driver_columns);
    for (Eigen::Index step = 0; step < n_steps; ++step) {
        // Summed in the members' order, whatever the threads: the same bits every run.
        bool started = false;
        for (std::size_t k = 0; k < members.size(); ++k) {
            if (!averages(k)) continue;
            if (started) {
                mean += members[k].output;
            } else {
                mean = members[k].output;
                started = true;
            }
        }
        mean /= count;
        // Only the mean is tested. One non-finite contributor makes it non-finite, but a finite
        // output beyond the bounds passes while the mean stays within them.
        if (settings.stop_at_divergence && !withinBounds(mean, settings.lower, settings.upper)) {
            result.first_bad_step = step;
            result.generated.bottomRows(n_steps - step).setConstant(std::numeric_limits<double>::quiet_NaN());
            break;
        }
        result.generated.row(step) = mean.row(0);
        // Written before the members step and only read while they do, so all threads can share
        // it.
        input.leftCols(outputs) = mean;
        if (driver_columns > 0) input.rightCols(driver_columns) = settings.drivers.row(step);
        const bool last = step + 1 == n_steps;
        auto stepMember = [&](int k) {
            const Matrix& state = runners[k]->step(input);
            if (last || !averages(static_cast<std::size_t>(k))) return;
            members[k].output = predictors[k]->predict(state);  // same size: copied in place
            // Increments are added to the mean, not to the member's own previous output. From a
            // mean of 2.0, increments 0.1 and 0.3 give 2.1 and 2.3, and the next mean is 2.2.
            if (settings.add_input) members[k].output += input.leftCols(outputs);
        };
        const bool side_by_side = member_threads > 1 && member_team.threadsForNextStep() > 1;
        if (!side_by_side) {
            // Here an exception leaves the loop directly, and the order of k makes it the first
            // member's failure as well.
            for (int k = 0; k < member_count; ++k) stepMember(k);
        } else {
#pragma omp parallel for num_threads(member_threads) schedule(static)
            for (int k = 0; k < member_count; ++k) {
                try {
                    stepMember(k);
                } catch (...) {
                    // An exception must not leave an OpenMP parallel region, so each member stores
                    // its own in its own slot until the threads have joined.
                    failures[k] = std::current_exception();
                }
            }
            // The first member's failure in the members' order, whatever the threads.
            for (const std::exception_ptr& failure : failures) {
                if (failure) std::rethrow_exception(failure);
            }
        }
        // Called after steps of either kind, so that single-threaded steps are reported to the
        // team as well.
        if (member_threads > 1) member_team.stepDone();
        // Runs on the calling thread, outside the parallel region. Unlike runClosedLoop, it can
        // also run after the final step, when the step count is a multiple of kPollSteps.
        if ((step + 1) % kPollSteps == 0 && settings.poll) settings.poll();
    }
    if (result.first_bad_step < 0 || settings.keep_diverged_state) {
        // Either all members take over their final states or none does, which keeps the models at
        // the same point of the series.
        for (const LoopMember& member : members) adoptStates(member);
    }
    return result;
}
