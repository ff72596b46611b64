// Records of the saveable components inside the model file, and the state checks run
// before every save and after every load. A record carries no tag, length or version:
// the model file writes the tag, the header the version. Each class's record_tag is also
// the owner named in its messages.
#include <cstdint>
#include <memory>
#include <string>

#include "core/serialization_error.hpp"
#include "readouts/lms_readout.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "serialization/binary_reader.hpp"
#include "serialization/binary_writer.hpp"
#include "serialization/error_prefix.hpp"

namespace {

// Code after a failed check relies on this never returning: readSolverCode would otherwise hand
// back a code that is out of range.
[[noreturn]] void fail(const char* owner, const std::string& message) {
    throw SerializationError(std::string(owner) + ": " + message);
}

// Solver enums are written as one byte; `last` is the highest valid value.
void checkSolverValue(const char* owner, std::int32_t value, std::int32_t last) {
    // On the save path this runs before the value is narrowed to one byte, where 257 would
    // silently become 1.
    if (value < 0 || value > last) fail(owner, "unknown solver value " + std::to_string(value) + ".");
}

// The range is tested before the caller casts the result to its enum, so no Solver is formed from
// an unknown code. The byte is unsigned, so only the upper bound needs a test.
std::int32_t readSolverCode(BinaryReader& reader, const char* owner, std::int32_t last) {
    const std::uint8_t code = reader.readU8();
    if (code > last) fail(owner, "unknown solver code " + std::to_string(code) + ".");
    return code;
}

}  // namespace

// ---- RandomSparseReservoir ----------------------------------------------------------

void RandomSparseReservoir::checkConsistency() const {
    // The parameters are validated first; the shapes are then compared with n_neurons, the common
    // size of all the arrays here.
    withErrorPrefix(record_tag, [&] {
        validateParameters();
        if (W_res.rows() != n_neurons || W_res.cols() != n_neurons) {
            fail(record_tag, "W_res must be n_neurons x n_neurons.");
        }
        if (bias.size() != n_neurons) fail(record_tag, "bias must have n_neurons entries.");
        if (state.rows() != 1 || state.cols() != n_neurons) {
            fail(record_tag, "state must be 1 x n_neurons.");
        }
        // W_in counts only while has_W_in is set. Its row count is tied to no other field of the
        // record, so the test can only demand that it is not zero.
        if (has_W_in && (W_in.rows() == 0 || W_in.cols() != n_neurons)) {
            fail(record_tag, "W_in must have at least one row and n_neurons columns.");
        }
    });
}

// The check comes first, so an inconsistent reservoir throws before any byte of its record is
// written. The order of the writes is the file layout and has to match load: with no tags, two
// doubles swapped on one side would still be read without a format error.
void RandomSparseReservoir::save(BinaryWriter& writer) const {
    withErrorPrefix(record_tag, [&] {
        checkConsistency();
        writer.writeInt(n_neurons);
        writer.writeDouble(spectral_radius);
        writer.writeDouble(sparsity);
        writer.writeDouble(leak_rate);
        writer.writeDouble(input_scaling);
        writer.writeBool(include_bias);
        writer.writeUInt(seed);
        writer.writeSparse(W_res);
        writer.writeMatrix(bias);
        writer.writeMatrix(state);
        // The flag tells load whether one more matrix follows; without it, load would take the
        // bytes of the next record for W_in.
        writer.writeBool(has_W_in);
        if (has_W_in) writer.writeMatrix(W_in);
    });
}

std::shared_ptr<RandomSparseReservoir> RandomSparseReservoir::load(BinaryReader& reader) {
    return withErrorPrefix(record_tag, [&] {
        // Built field by field: nothing is drawn again, the seed is only kept.
        std::shared_ptr<RandomSparseReservoir> reservoir(new RandomSparseReservoir());
        reservoir->n_neurons = reader.readInt();
        reservoir->spectral_radius = reader.readDouble();
        reservoir->sparsity = reader.readDouble();
        reservoir->leak_rate = reader.readDouble();
        reservoir->input_scaling = reader.readDouble();
        reservoir->include_bias = reader.readBool();
        reservoir->seed = reader.readUInt();
        reservoir->W_res = reader.readSparse();
        const Matrix bias = reader.readMatrix();
        // checkConsistency compares only the number of bias entries, so the orientation has to be
        // tested here: an n_neurons x 1 matrix would have the right size.
        if (bias.rows() != 1) fail(record_tag, "bias must be a row vector.");
        reservoir->bias = bias;
        reservoir->state = reader.readMatrix();
        reservoir->has_W_in = reader.readBool();
        if (reservoir->has_W_in) reservoir->W_in = reader.readMatrix();
        // Runs once all fields are set, and before the two steps below, so that they work from an
        // n_neurons and a W_res whose shapes have been checked.
        reservoir->checkConsistency();
        reservoir->deriveStepLayout();
        // This buffer is not part of the record. Only its size is restored; resize leaves the
        // values unset.
        reservoir->preactivation.resize(1, reservoir->n_neurons);
        return reservoir;
    });
}

// ---- NvarReservoir ------------------------------------------------------------------

void NvarReservoir::checkConsistency() const {
    withErrorPrefix(record_tag, [&] {
        // Before initialization the dimension and both matrices are not saved, so there is nothing
        // to compare.
        if (!initialized) return;
        // Tested before getOutputDim is called, so the expected feature count is computed from a
        // positive dimension only.
        if (input_dim < 1) fail(record_tag, "input_dim must be positive once initialized.");
        const int features = getOutputDim(input_dim);
        if (state.rows() != 1 || state.cols() != features) {
            fail(record_tag, "state must be 1 x the output dimension.");
        }
        if (past_inputs.rows() != num_lags || past_inputs.cols() != input_dim) {
            fail(record_tag, "past_inputs must be num_lags x input_dim.");
        }
    });
}

void NvarReservoir::save(BinaryWriter& writer) const {
    withErrorPrefix(record_tag, [&] {
        checkConsistency();
        writer.writeInt(num_lags);
        writer.writeInt(polynomial_order);
        writer.writeBool(initialized);
        // Leaves only the lambda. The record of an uninitialized reservoir ends here, after 4 + 4
        // + 1 = 9 bytes, and load stops at the same point.
        if (!initialized) return;
        writer.writeInt(input_dim);
        writer.writeMatrix(state);
        writer.writeMatrix(past_inputs);
    });
}

std::shared_ptr<NvarReservoir> NvarReservoir::load(BinaryReader& reader) {
    return withErrorPrefix(record_tag, [&] {
        const int num_lags = reader.readInt();
        const int polynomial_order = reader.readInt();
        // The constructor needs both settings, so they must stay at the front of the record. The
        // remaining fields are filled in only if the flag that follows is set.
        auto reservoir = std::make_shared<NvarReservoir>(num_lags, polynomial_order);
        if (reader.readBool()) {
            reservoir->input_dim = reader.readInt();
            reservoir->state = reader.readMatrix();
            reservoir->past_inputs = reader.readMatrix();
            // Has to be set before checkConsistency, which skips the shape tests while it is
            // false.
            reservoir->initialized = true;
        }
        reservoir->checkConsistency();
        return reservoir;
    });
}

// ---- RidgeReadout -------------------------------------------------------------------

void RidgeReadout::checkConsistency() const {
    withErrorPrefix(record_tag, [&] {
        checkSolverValue(record_tag, solver, CONJUGATE_GRADIENT_IMPLICIT);
        checkSolverValue(record_tag, effective_solver, CONJUGATE_GRADIENT_IMPLICIT);
        // With AUTO the effective solver may be any valid value, since it records a choice made
        // elsewhere. With an explicit solver the two must agree.
        if (solver != AUTO && effective_solver != solver) {
            fail(record_tag, "effective_solver must equal an explicitly chosen solver.");
        }
        // An empty W_out stands for an unfitted readout and passes. Otherwise at least one row is
        // needed, or two with include_bias: a 1 x 3 W_out passes only without a bias.
        if (W_out.size() > 0 && W_out.rows() <= (include_bias ? 1 : 0)) {
            fail(record_tag, "W_out has too few rows for include_bias.");
        }
    });
}

void RidgeReadout::save(BinaryWriter& writer) const {
    withErrorPrefix(record_tag, [&] {
        checkConsistency();
        // Fitted is derived from the weights, not kept as a member, so a W_out without entries is
        // saved as unfitted and its shape is not recorded.
        const bool fitted = W_out.size() > 0;
        writer.writeDouble(alpha);
        writer.writeBool(include_bias);
        // The narrowing to one byte follows checkConsistency, which has already limited both
        // solver values to the known range.
        writer.writeU8(static_cast<std::uint8_t>(solver));
        writer.writeDouble(tolerance);
        writer.writeU8(static_cast<std::uint8_t>(effective_solver));
        writer.writeBool(fitted);
        if (fitted) writer.writeMatrix(W_out);
    });
}

std::shared_ptr<RidgeReadout> RidgeReadout::load(BinaryReader& reader) {
    return withErrorPrefix(record_tag, [&] {
        const double alpha = reader.readDouble();
        const bool include_bias = reader.readBool();
        const auto solver = static_cast<Solver>(readSolverCode(reader, record_tag, CONJUGATE_GRADIENT_IMPLICIT));
        const double tolerance = reader.readDouble();
        auto readout = std::make_shared<RidgeReadout>(alpha, include_bias, solver, tolerance);
        // Not a constructor argument, so it is set afterwards, replacing whatever the constructor
        // left there. This is how the solver resolved under AUTO survives a reload.
        readout->effective_solver =
            static_cast<Solver>(readSolverCode(reader, record_tag, CONJUGATE_GRADIENT_IMPLICIT));
        if (reader.readBool()) {
            readout->W_out = reader.readMatrix();
            // save sets the flag only for non-empty weights, so this combination means a damaged
            // record. checkConsistency would not notice, because it takes an empty W_out for an
            // unfitted readout.
            if (readout->W_out.size() == 0) fail(record_tag, "a fitted readout must have non-empty weights.");
        }
        readout->checkConsistency();
        return readout;
    });
}

// ---- RlsReadout ---------------------------------------------------------------------

void RlsReadout::checkConsistency() const {
    withErrorPrefix(record_tag, [&] {
        // Tested even without initialization, because the solver is part of every record, while
        // the matrices are written only once initialized.
        checkSolverValue(record_tag, solver, RANK_K_UPDATE);
        if (!initialized) return;
        // Here an initialized readout may not have empty weights, unlike RidgeReadout, where
        // emptiness itself means unfitted. The column test is needed because a 3 x 0 matrix has
        // enough rows.
        if (W_out.rows() <= (include_bias ? 1 : 0) || W_out.cols() == 0) {
            fail(record_tag, "W_out has too few rows or columns.");
        }
        // The size follows the rows of W_out alone: a 4 x 2 W_out needs a 4 x 4 P.
        if (P.rows() != W_out.rows() || P.cols() != W_out.rows()) {
            fail(record_tag, "P must be square with one row per W_out row.");
        }
    });
}

void RlsReadout::save(BinaryWriter& writer) const {
    withErrorPrefix(record_tag, [&] {
        checkConsistency();
        writer.writeDouble(lambda);
        writer.writeDouble(delta);
        writer.writeBool(include_bias);
        writer.writeU8(static_cast<std::uint8_t>(solver));
        writer.writeBool(initialized);
        // An uninitialized record ends after 8 + 8 + 1 + 1 + 1 = 19 bytes; load reads the two
        // matrices only when the flag is set.
        if (!initialized) return;
        writer.writeMatrix(W_out);
        writer.writeMatrix(P);
    });
}

std::shared_ptr<RlsReadout> RlsReadout::load(BinaryReader& reader) {
    return withErrorPrefix(record_tag, [&] {
        const double lambda = reader.readDouble();
        const double delta = reader.readDouble();
        const bool include_bias = reader.readBool();
        const auto solver = static_cast<Solver>(readSolverCode(reader, record_tag, RANK_K_UPDATE));
        auto readout = std::make_shared<RlsReadout>(lambda, delta, include_bias, solver);
        if (reader.readBool()) {
            readout->W_out = reader.readMatrix();
            readout->P = reader.readMatrix();
            // Set before the check below, since checkConsistency looks at the matrices only when
            // it is true.
            readout->initialized = true;
        }
        readout->checkConsistency();
        // An uninitialized readout has no row count yet, so its work vectors stay as the
        // constructor left them. For the others the row count is used only after the check has
        // accepted it.
        if (readout->initialized) {
            // Work vectors of the rank-1 update, as the first partialFit would have sized them.
            const Eigen::Index rows = readout->W_out.rows();
            readout->regressor.resize(rows);
            readout->projection.resize(rows);
            readout->gain.resize(rows);
        }
        return readout;
    });
}

// ---- LmsReadout ---------------------------------------------------------------------

void LmsReadout::checkConsistency() const {
    // Uninitialized weights pass whatever their shape. No prefix wrapper is needed, since the only
    // throw goes through fail, which names the owner.
    if (initialized && (W_out.rows() <= (include_bias ? 1 : 0) || W_out.cols() == 0)) {
        fail(record_tag, "W_out has too few rows or columns.");
    }
}

void LmsReadout::save(BinaryWriter& writer) const {
    withErrorPrefix(record_tag, [&] {
        checkConsistency();
        writer.writeDouble(learning_rate);
        writer.writeBool(include_bias);
        writer.writeBool(initialized);
        // The weights directly follow their flag, and an uninitialized record ends with it, after
        // 8 + 1 + 1 = 10 bytes.
        if (initialized) writer.writeMatrix(W_out);
    });
}

std::shared_ptr<LmsReadout> LmsReadout::load(BinaryReader& reader) {
    return withErrorPrefix(record_tag, [&] {
        const double learning_rate = reader.readDouble();
        const bool include_bias = reader.readBool();
        auto readout = std::make_shared<LmsReadout>(learning_rate, include_bias);
        if (reader.readBool()) {
            readout->W_out = reader.readMatrix();
            // Without this the check below would accept any matrix. With it, empty weights, or a
            // single row together with include_bias, make the load fail.
            readout->initialized = true;
        }
        readout->checkConsistency();
        return readout;
    });
}
