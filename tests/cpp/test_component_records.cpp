/*
 * Checks the saved records of the two reservoirs and three readouts. The first half saves a live
 * component, loads it back, compares the bytes of a second save, and then drives original and copy
 * side by side to show that they stay identical bit for bit. The second half works without save():
 * small structs with valid default fields write a record field by field, a table edits a field or
 * two at a time, and load() must fail with the exact message listed. A final test loads the
 * unedited defaults, which is what ties each failure to its edit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "core/serialization_error.hpp"
#include "readouts/lms_readout.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "serialization/binary_reader.hpp"
#include "serialization/binary_writer.hpp"
#include "test_support.hpp"

namespace {



// Goes through the component's own save(), so the string holds exactly the bytes of one record,
// without a file header.
template <class T>
std::string recordOf(const T& component) {
    std::ostringstream out;
    BinaryWriter writer(out);
    component.save(writer);
    return out.str();
}

// Loads the component back, checks that the record was consumed exactly and that the
// loaded component writes the very same bytes.
template <class T>
std::shared_ptr<T> reload(const T& component) {
    const std::string record = recordOf(component);
    std::istringstream in(record);
    BinaryReader reader(in);
    std::shared_ptr<T> loaded = T::load(reader);
    // Records carry no length of their own, so a load that stopped short would leave whatever
    // follows it misaligned.
    EXPECT_EQ(reader.remaining(), 0u);
    // Comparing the bytes also covers fields that have no getter.
    EXPECT_EQ(recordOf(*loaded), record);
    return loaded;
}

// A static local, so each call returns the same 12 rows of 3 values; calling Matrix::Random again
// would give different ones.
const Matrix& inputs() {
    static const Matrix x = Matrix::Random(12, 3);
    return x;
}

// The loaded reservoir steps exactly as the original from here on.
template <class T>
void expectReservoirContinues(T& original) {
    // Takes the original by non-const reference because it is stepped and reset along with the
    // copy; callers have to compare anything they need from the saved state beforehand.
    const auto loaded = reload(original);
    EXPECT_EQ(loaded->getInputDim(), original.getInputDim());
    EXPECT_TRUE(sameBits(loaded->getState(), original.getState()));
    for (Eigen::Index t = 0; t < inputs().rows(); ++t) {
        const Matrix u = inputs().row(t);
        const Matrix expected = original.advance(u);
        EXPECT_TRUE(sameBits(loaded->advance(u), expected)) << "step " << t;
    }
    // After a reset the outputs depend only on the stored parameters and weights, so a copy that
    // was right merely in its state would be caught here.
    loaded->resetState();
    original.resetState();
    EXPECT_TRUE(sameBits(loaded->advance(inputs().row(0)), original.advance(inputs().row(0))));
}

TEST(ComponentRecords, RandomSparseReservoirContinuesBitForBit) {
    for (bool include_bias : {false, true}) {
        // With 0 steps the reservoir is saved before it has seen an input, so the copy has to
        // handle its first row exactly as the original does. With 5 steps there is a state to
        // carry over.
        for (int steps : {0, 5}) {
            SCOPED_TRACE(testing::Message() << "bias " << include_bias << ", steps " << steps);
            // The seed is the largest 32-bit unsigned value, which a signed int field could not
            // hold.
            RandomSparseReservoir reservoir(30, 0.9, 0.2, 0.3, 0.7, include_bias, 4294967295u);
            for (int t = 0; t < steps; ++t) reservoir.advance(inputs().row(t));
            const auto loaded = reload(reservoir);
            EXPECT_EQ(loaded->getSeed(), reservoir.getSeed());
            // Converted to dense matrices so that sameBits can compare them.
            EXPECT_TRUE(sameBits(Matrix(loaded->getBias()), Matrix(reservoir.getBias())));
            EXPECT_TRUE(sameBits(Matrix(loaded->getWRes()), Matrix(reservoir.getWRes())));
            EXPECT_TRUE(sameBits(loaded->getWIn(), reservoir.getWIn()));
            expectReservoirContinues(reservoir);
        }
    }
}

TEST(ComponentRecords, NvarReservoirContinuesBitForBit) {
    // Two lags are used, so the three counts mean no input yet, fewer rows than lags, and more
    // rows than lags.
    for (int steps : {0, 1, 5}) {
        SCOPED_TRACE(testing::Message() << "steps " << steps);
        NvarReservoir reservoir(3, 2);
        for (int t = 0; t < steps; ++t) reservoir.advance(inputs().row(t));
        const auto loaded = reload(reservoir);
        EXPECT_EQ(loaded->isInitialized(), steps > 0);
        EXPECT_TRUE(sameBits(loaded->getPastInputs(), reservoir.getPastInputs()));
        expectReservoirContinues(reservoir);
    }
}

// One fixed training set for all the readout tests: 20 rows of 4 features here and 20 rows of 2
// outputs in targets().
const Matrix& states() {
    static const Matrix x = Matrix::Random(20, 4);
    return x;
}
const Matrix& targets() {
    static const Matrix y = Matrix::Random(20, 2);
    return y;
}

// The loaded readout predicts as the original and, when it learns online, keeps
// learning identically.
template <class T>
void expectReadoutContinues(T& original, bool online) {
    // The copy is made before any further learning, so both sides start from the same point and
    // receive the same updates in the same order.
    const auto loaded = reload(original);
    EXPECT_EQ(loaded->getInputDim(), original.getInputDim());
    // An input dimension of 0 marks a readout that has not been fitted, for which there is no
    // prediction to compare.
    if (original.getInputDim() > 0) {
        EXPECT_TRUE(sameBits(loaded->predict(states()), original.predict(states())));
    }
    if (!online) return;
    // Five blocks of 4 rows, each followed by a single-row update, so both batch sizes alternate.
    // Any difference in internal state would build up and show in the final prediction.
    for (Eigen::Index t = 0; t + 4 <= states().rows(); t += 4) {
        original.partialFit(states().middleRows(t, 4), targets().middleRows(t, 4));
        loaded->partialFit(states().middleRows(t, 4), targets().middleRows(t, 4));
        original.partialFit(states().row(t), targets().row(t));
        loaded->partialFit(states().row(t), targets().row(t));
    }
    EXPECT_TRUE(sameBits(loaded->predict(states()), original.predict(states())));
}

TEST(ComponentRecords, RidgeReadoutKeepsWeightsAndSolverChoice) {
    using S = RidgeReadout::Solver;
    for (S solver : {S::AUTO, S::CHOLESKY, S::DUAL_CHOLESKY, S::CONJUGATE_GRADIENT, S::CONJUGATE_GRADIENT_IMPLICIT}) {
        for (bool include_bias : {false, true}) {
            SCOPED_TRACE(testing::Message() << "solver " << solver << ", bias " << include_bias);
            RidgeReadout fresh(0.5, include_bias, solver, 1e-9);
            const auto unfitted = reload(fresh);
            // Before a fit the effective solver is simply the chosen one, AUTO included.
            EXPECT_EQ(unfitted->getEffectiveSolver(), solver);
            EXPECT_EQ(unfitted->getInputDim(), 0);

            RidgeReadout fitted(0.5, include_bias, solver, 1e-9);
            fitted.fit(states(), targets());
            const auto loaded = reload(fitted);
            EXPECT_EQ(loaded->getSolver(), solver);
            // Compared with the fitted original and not with `solver`, since under AUTO the fit
            // may settle on another one.
            EXPECT_EQ(loaded->getEffectiveSolver(), fitted.getEffectiveSolver());
            EXPECT_EQ(loaded->getTolerance(), fitted.getTolerance());
            EXPECT_TRUE(sameBits(loaded->getWeights(), fitted.getWeights()));
            // Online learning is left out here; only the predictions are compared.
            expectReadoutContinues(fitted, false);
        }
    }
}

TEST(ComponentRecords, RlsReadoutContinuesLearningBitForBit) {
    for (auto solver : {RlsReadout::RANK1_UPDATE, RlsReadout::RANK_K_UPDATE}) {
        for (double lambda : {1.0, 0.97}) {
            for (bool trained : {false, true}) {
                SCOPED_TRACE(testing::Message() << "solver " << solver << ", lambda " << lambda << ", trained " << trained);
                RlsReadout readout(lambda, 0.1, true, solver);
                // Only 6 of the 20 rows are used, leaving the later updates plenty to change.
                if (trained) readout.fit(states().topRows(6), targets().topRows(6));
                const auto loaded = reload(readout);
                EXPECT_EQ(loaded->isInitialized(), trained);
                // An untrained record ends after its flag and holds no P, so there is nothing to
                // compare.
                if (trained) {
                    EXPECT_TRUE(sameBits(loaded->getP(), readout.getP()));
                }
                // For the untrained case the first partialFit has to start both readouts
                // identically from the saved parameters alone.
                expectReadoutContinues(readout, true);
            }
        }
    }
}

TEST(ComponentRecords, LmsReadoutContinuesLearningBitForBit) {
    for (bool include_bias : {false, true}) {
        for (bool trained : {false, true}) {
            SCOPED_TRACE(testing::Message() << "bias " << include_bias << ", trained " << trained);
            LmsReadout readout(0.05, include_bias);
            if (trained) readout.fit(states(), targets());
            // Checks the flag on a copy of its own; expectReadoutContinues makes another one to
            // train.
            EXPECT_EQ(reload(readout)->isInitialized(), trained);
            expectReadoutContinues(readout, true);
        }
    }
}

// With solver code 0, which is AUTO, each effective code from 0 to 4 must load. An explicit choice
// must match its effective solver, as the RidgeEffectiveMismatch case further down shows.
TEST(ComponentRecords, RidgeWithAutoAcceptsAnyEffectiveSolver) {
    for (std::uint8_t effective = 0; effective <= 4; ++effective) {
        std::ostringstream out;
        BinaryWriter w(out);
        w.writeDouble(1.0);
        w.writeBool(false);
        w.writeU8(0);
        w.writeDouble(1e-10);
        w.writeU8(effective);
        // Marks the readout as not fitted, so the record ends here without weights.
        w.writeBool(false);
        std::istringstream in(out.str());
        BinaryReader reader(in);
        EXPECT_EQ(RidgeReadout::load(reader)->getEffectiveSolver(), effective);
    }
}

// The constructors accept an out-of-range enum value, so the check falls to save() and
// checkConsistency(). Printing -1 as -1 shows that the value is reported before being narrowed to
// the single byte used in the record.
TEST(ComponentRecords, SaveRefusesUnknownSolverValues) {
    const RidgeReadout ridge(1.0, false, static_cast<RidgeReadout::Solver>(7));
    EXPECT_EQ(messageOf([&] { recordOf(ridge); }), "RidgeReadout: unknown solver value 7.");
    const RidgeReadout negative(1.0, false, static_cast<RidgeReadout::Solver>(-1));
    EXPECT_EQ(messageOf([&] { negative.checkConsistency(); }), "RidgeReadout: unknown solver value -1.");
    const RlsReadout rls(1.0, 1.0, false, static_cast<RlsReadout::Solver>(2));
    EXPECT_EQ(messageOf([&] { recordOf(rls); }), "RlsReadout: unknown solver value 2.");
}

// ---- Corrupt records, written field by field -----------------------------------------

struct EchoRecord {
    int n_neurons = 2;
    double spectral_radius = 0.9;
    double sparsity = 0.5;
    double leak_rate = 0.5;
    double input_scaling = 1.0;
    // A raw byte instead of a bool, so a case can store 7, which writeBool could not produce.
    std::uint8_t include_bias = 0;
    SparseMatrix W_res = SparseMatrix(2, 2);
    // Held as a full matrix so that an edit can give it two rows.
    Matrix bias = Matrix::Zero(1, 2);
    Matrix state = Matrix::Zero(1, 2);
    bool has_W_in = true;
    // One row per input and one column per neuron, so this record describes 3 inputs and 2
    // neurons.
    Matrix W_in = Matrix::Ones(3, 2);
    // Ends the record right after the bias. The two-row bias case uses it to show that the shape
    // is rejected before anything further is read; otherwise the message would be about the end of
    // the data.
    bool stop_after_bias = false;

    std::string bytes() const {
        std::ostringstream out;
        BinaryWriter w(out);
        w.writeInt(n_neurons);
        w.writeDouble(spectral_radius);
        w.writeDouble(sparsity);
        w.writeDouble(leak_rate);
        w.writeDouble(input_scaling);
        w.writeU8(include_bias);
        w.writeUInt(7);
        w.writeSparse(W_res);
        w.writeMatrix(bias);
        if (stop_after_bias) return out.str();
        w.writeMatrix(state);
        w.writeBool(has_W_in);
        // The flag decides whether a matrix follows, so flag and content always agree in these
        // records.
        if (has_W_in) w.writeMatrix(W_in);
        return out.str();
    }
};

struct NvarRecord {
    int num_lags = 2;
    int polynomial_order = 2;
    bool initialized = true;
    int input_dim = 1;
    // Two lags of one input give 2 variables; up to order 2 these form 2 linear and 3 quadratic
    // terms, hence 5 columns.
    Matrix state = Matrix::Zero(1, 5);
    Matrix past_inputs = Matrix::Zero(2, 1);

    std::string bytes() const {
        std::ostringstream out;
        BinaryWriter w(out);
        w.writeInt(num_lags);
        w.writeInt(polynomial_order);
        w.writeBool(initialized);
        // An uninitialized reservoir stores nothing beyond the flag, since its input dimension is
        // still unknown.
        if (initialized) {
            w.writeInt(input_dim);
            w.writeMatrix(state);
            w.writeMatrix(past_inputs);
        }
        return out.str();
    }
};

struct RidgeRecord {
    double alpha = 1.0;
    bool include_bias = true;
    std::uint8_t solver = 1;
    double tolerance = 1e-10;
    // Must equal `solver` as long as that is an explicit choice, so a case that changes one of
    // them has to consider the other.
    std::uint8_t effective_solver = 1;
    bool fitted = true;
    // Three rows are one for the bias and two for inputs.
    Matrix W_out = Matrix::Ones(3, 2);

    std::string bytes() const {
        std::ostringstream out;
        BinaryWriter w(out);
        w.writeDouble(alpha);
        w.writeBool(include_bias);
        w.writeU8(solver);
        w.writeDouble(tolerance);
        w.writeU8(effective_solver);
        w.writeBool(fitted);
        if (fitted) w.writeMatrix(W_out);
        return out.str();
    }
};

struct RlsRecord {
    double lambda = 1.0;
    double delta = 1.0;
    bool include_bias = true;
    std::uint8_t solver = 0;
    bool initialized = true;
    Matrix W_out = Matrix::Ones(4, 2);
    // Needs one row and one column per row of W_out; an edit to the row count of either matrix
    // breaks the pair.
    Matrix P = Matrix::Identity(4, 4);

    std::string bytes() const {
        std::ostringstream out;
        BinaryWriter w(out);
        w.writeDouble(lambda);
        w.writeDouble(delta);
        w.writeBool(include_bias);
        w.writeU8(solver);
        w.writeBool(initialized);
        if (initialized) {
            w.writeMatrix(W_out);
            w.writeMatrix(P);
        }
        return out.str();
    }
};

struct LmsRecord {
    double learning_rate = 0.1;
    bool include_bias = true;
    bool initialized = true;
    // Two rows, the bias and one input: the smallest weights that are valid with a bias.
    Matrix W_out = Matrix::Ones(2, 1);

    std::string bytes() const {
        std::ostringstream out;
        BinaryWriter w(out);
        w.writeDouble(learning_rate);
        w.writeBool(include_bias);
        w.writeBool(initialized);
        if (initialized) w.writeMatrix(W_out);
        return out.str();
    }
};

struct CorruptRecord {
    std::string name;
    // Hides the component type, so records of all five components fit into one table.
    std::function<void(BinaryReader&)> load;
    std::string bytes;
    std::string message;
};

template <class T>
std::function<void(BinaryReader&)> loader() {
    // The loaded object is dropped; for these cases the call is expected to throw.
    return [](BinaryReader& reader) { T::load(reader); };
}

template <class Record, class Edit>
std::string edited(Edit edit) {
    // Starts from fresh defaults on each call, so an edit cannot leak into another case.
    Record record;
    edit(record);
    return record.bytes();
}

std::vector<CorruptRecord> corruptRecords() {
    const auto echo = loader<RandomSparseReservoir>();
    const auto nvar = loader<NvarReservoir>();
    const auto ridge = loader<RidgeReadout>();
    const auto rls = loader<RlsReadout>();
    const auto lms = loader<LmsReadout>();
    using E = EchoRecord;
    using N = NvarRecord;
    using R = RidgeRecord;
    using L = RlsRecord;
    using M = LmsRecord;
    const double inf = std::numeric_limits<double>::infinity();
    // Some edits are chosen to isolate a rule. EchoTruncated keeps 40 bytes, which ends inside the
    // unsigned integer that starts at byte 37. NvarVariableCount uses 2 lags of 2^30 inputs, and
    // the product 2^31 is one above the int range. NvarPastInputs stores 1 x 2 instead of 2 x 1,
    // so the number of entries is right and only the shape is wrong. RidgeEffectiveCode also sets
    // the solver to 0, where a differing effective code is allowed, and RlsBiasOnlyRow shrinks P
    // to 1 x 1 so that it still matches W_out.
    return {
        {"EchoNNeurons", echo, edited<E>([](E& r) { r.n_neurons = 0; }), "RandomSparseReservoir: n_neurons must be positive."},
        {"EchoSpectralRadius", echo, edited<E>([&](E& r) { r.spectral_radius = inf; }),
         "RandomSparseReservoir: spectral_radius must be finite and non-negative."},
        {"EchoSparsity", echo, edited<E>([](E& r) { r.sparsity = 1.0000001; }), "RandomSparseReservoir: sparsity must be in [0, 1]."},
        {"EchoLeakRate", echo, edited<E>([](E& r) { r.leak_rate = 0.0; }), "RandomSparseReservoir: leak_rate must be in (0, 1]."},
        {"EchoInputScaling", echo, edited<E>([](E& r) { r.input_scaling = -1.0; }),
         "RandomSparseReservoir: input_scaling must be finite and non-negative."},
        {"EchoBoolField", echo, edited<E>([](E& r) { r.include_bias = 7; }), "invalid boolean value 7."},
        {"EchoWRes", echo, edited<E>([](E& r) { r.W_res = SparseMatrix(2, 3); }),
         "RandomSparseReservoir: W_res must be n_neurons x n_neurons."},
        {"EchoBiasTwoRows", echo, edited<E>([](E& r) { r.bias = Matrix::Zero(2, 2); r.stop_after_bias = true; }),
         "RandomSparseReservoir: bias must be a row vector."},
        {"EchoBiasShort", echo, edited<E>([](E& r) { r.bias = Matrix::Zero(1, 1); }),
         "RandomSparseReservoir: bias must have n_neurons entries."},
        {"EchoState", echo, edited<E>([](E& r) { r.state = Matrix::Zero(2, 2); }), "RandomSparseReservoir: state must be 1 x n_neurons."},
        {"EchoWInNoRows", echo, edited<E>([](E& r) { r.W_in = Matrix(0, 2); }),
         "RandomSparseReservoir: W_in must have at least one row and n_neurons columns."},
        {"EchoWInColumns", echo, edited<E>([](E& r) { r.W_in = Matrix::Zero(3, 3); }),
         "RandomSparseReservoir: W_in must have at least one row and n_neurons columns."},
        {"EchoTruncated", echo, E().bytes().substr(0, 40), "unexpected end of model data."},
        {"NvarNumLags", nvar, edited<N>([](N& r) { r.num_lags = 0; }), "NvarReservoir: num_lags must be positive."},
        {"NvarOrderZero", nvar, edited<N>([](N& r) { r.polynomial_order = 0; }), "NvarReservoir: polynomial_order must be positive."},
        {"NvarOrder33", nvar, edited<N>([](N& r) { r.polynomial_order = 33; }),
         "NvarReservoir: polynomial_order exceeds the supported maximum (32)."},
        {"NvarInputDim", nvar, edited<N>([](N& r) { r.input_dim = 0; }), "NvarReservoir: input_dim must be positive once initialized."},
        {"NvarFeatureCount", nvar, edited<N>([](N& r) { r.num_lags = 1; r.polynomial_order = 3; r.input_dim = 200; }),
         "NvarReservoir: NVAR feature count exceeds the supported maximum."},
        {"NvarVariableCount", nvar, edited<N>([](N& r) { r.input_dim = 1 << 30; }),
         "NvarReservoir: NVAR variable count exceeds int range."},
        {"NvarState", nvar, edited<N>([](N& r) { r.state = Matrix::Zero(1, 4); }), "NvarReservoir: state must be 1 x the output dimension."},
        {"NvarPastInputs", nvar, edited<N>([](N& r) { r.past_inputs = Matrix::Zero(1, 2); }),
         "NvarReservoir: past_inputs must be num_lags x input_dim."},
        {"RidgeAlpha", ridge, edited<R>([](R& r) { r.alpha = -1.0; }), "RidgeReadout: alpha must be finite and non-negative."},
        {"RidgeTolerance", ridge, edited<R>([](R& r) { r.tolerance = 0.0; }), "RidgeReadout: tolerance must be finite and positive."},
        {"RidgeSolverCode", ridge, edited<R>([](R& r) { r.solver = 5; }), "RidgeReadout: unknown solver code 5."},
        {"RidgeEffectiveCode", ridge, edited<R>([](R& r) { r.solver = 0; r.effective_solver = 200; }),
         "RidgeReadout: unknown solver code 200."},
        {"RidgeEffectiveMismatch", ridge, edited<R>([](R& r) { r.effective_solver = 2; }),
         "RidgeReadout: effective_solver must equal an explicitly chosen solver."},
        {"RidgeEmptyWeights", ridge, edited<R>([](R& r) { r.W_out = Matrix(0, 3); }),
         "RidgeReadout: a fitted readout must have non-empty weights."},
        {"RidgeBiasOnlyRow", ridge, edited<R>([](R& r) { r.W_out = Matrix::Zero(1, 2); }),
         "RidgeReadout: W_out has too few rows for include_bias."},
        {"RlsLambda", rls, edited<L>([](L& r) { r.lambda = 0.0; }), "RlsReadout: lambda must be in (0, 1]."},
        {"RlsDelta", rls, edited<L>([&](L& r) { r.delta = inf; }), "RlsReadout: delta must be finite and positive."},
        {"RlsSolverCode", rls, edited<L>([](L& r) { r.solver = 2; }), "RlsReadout: unknown solver code 2."},
        {"RlsBiasOnlyRow", rls, edited<L>([](L& r) { r.W_out = Matrix::Zero(1, 2); r.P = Matrix::Zero(1, 1); }),
         "RlsReadout: W_out has too few rows or columns."},
        {"RlsNoColumns", rls, edited<L>([](L& r) { r.W_out = Matrix(4, 0); }), "RlsReadout: W_out has too few rows or columns."},
        {"RlsPSize", rls, edited<L>([](L& r) { r.P = Matrix::Identity(3, 3); }),
         "RlsReadout: P must be square with one row per W_out row."},
        {"LmsRate", lms, edited<M>([](M& r) { r.learning_rate = 0.0; }), "LmsReadout: learning_rate must be finite and positive."},
        {"LmsBiasOnlyRow", lms, edited<M>([](M& r) { r.W_out = Matrix::Zero(1, 1); }), "LmsReadout: W_out has too few rows or columns."},
        {"LmsNoColumns", lms, edited<M>([](M& r) { r.W_out = Matrix(2, 0); }), "LmsReadout: W_out has too few rows or columns."},
    };
}

// Keeps test output to the case name; the record itself is binary.
void PrintTo(const CorruptRecord& c, std::ostream* os) { *os << c.name; }

class CorruptComponentRecord : public ::testing::TestWithParam<CorruptRecord> {};

TEST_P(CorruptComponentRecord, FailsWithExactMessage) {
    std::istringstream in(GetParam().bytes);
    BinaryReader reader(in);
    // Only load() runs inside messageOf, so the message compared is the one raised while reading
    // the record.
    EXPECT_EQ(messageOf([&] { GetParam().load(reader); }), GetParam().message);
}

// The case names become part of the test names, so they have to be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CorruptComponentRecord, ::testing::ValuesIn(corruptRecords()),
                         [](const ::testing::TestParamInfo<CorruptRecord>& info) { return info.param.name; });

TEST(ComponentRecords, UntouchedHandBuiltRecordsLoad) {
    // The unedited records above are valid: every failure in the table comes from its edit.
    std::istringstream echo(EchoRecord().bytes()), nvar(NvarRecord().bytes()), ridge(RidgeRecord().bytes()),
        rls(RlsRecord().bytes()), lms(LmsRecord().bytes());
    // Each record has a stream and a reader of its own, so a wrong length in one cannot disturb
    // the next.
    BinaryReader r1(echo), r2(nvar), r3(ridge), r4(rls), r5(lms);
    // The dimensions follow from the default weights: 3 rows of W_in without a bias here, and for
    // the readouts the rows of W_out less the bias row, so 3 - 1, 4 - 1 and 2 - 1.
    EXPECT_EQ(RandomSparseReservoir::load(r1)->getInputDim(), 3);
    EXPECT_EQ(NvarReservoir::load(r2)->getInputDim(), 1);
    EXPECT_EQ(RidgeReadout::load(r3)->getInputDim(), 2);
    EXPECT_EQ(RlsReadout::load(r4)->getInputDim(), 3);
    EXPECT_EQ(LmsReadout::load(r5)->getInputDim(), 1);
}

}  // namespace
