/*
 * Checks saving and loading of models: a loaded model must save back to the same bytes and go on
 * computing as the original would, and damaged documents or unsavable models must fail with an
 * exact message. Byte strings come from real models or from Document, which writes records by hand
 * and so can build broken ones. Saving to a path writes a temporary file and renames it over the
 * target, so the tests inspect the target and the folder's listing after a success, a failure or a
 * kill. Cases that need root or O_TMPFILE are skipped where these are lacking.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/model.hpp"
#include "core/serialization_error.hpp"
#include "readouts/lms_readout.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "serialization/binary_writer.hpp"
#include "serialization/file_buffer.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

std::string bytesOf(const Model& model) {
    std::ostringstream out;
    model.save(out);
    return out.str();
}

Model loadBytes(const std::string& bytes) {
    std::istringstream in(bytes);
    return Model::load(in);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The iterators read raw bytes without skipping white space; a file that cannot be opened
    // gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& contents) {
    // The unnamed stream is destroyed at the end of the statement, so the contents are flushed and
    // the file closed before the function returns. Existing contents are cut off first.
    std::ofstream(path, std::ios::binary) << contents;
}

std::string systemText(int error) { return std::generic_category().message(error); }

// True when `message` is before + "'" + target + ".<16 hex digits>.tmp'" + after.
bool namesTemporaryOf(const std::string& message, const std::string& before, const std::string& target,
                      const std::string& after) {
    const std::string head = before + "'" + target + ".";
    const std::string tail = ".tmp'" + after;
    // The length is settled first: 16 digits must lie between head and tail, as in
    // 'm.bin.0123456789abcdef.tmp'. With that, the offsets below stay inside the message.
    if (message.size() != head.size() + 16 + tail.size()) return false;
    if (message.compare(0, head.size(), head) != 0) return false;
    if (message.compare(head.size() + 16, tail.size(), tail) != 0) return false;
    const std::string digits = message.substr(head.size(), 16);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives each test an empty folder of its own and removes it afterwards with whatever the test
// left. Tests list it with entries(), where a forgotten temporary file shows up as an extra name.
class ModelFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so it needs a buffer it may write to.
        std::string pattern = ::testing::TempDir() + "ilvar_model_file_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir;
};

const Matrix& series() {
    // Drawn once per process, so models built at different moments train on and are compared over
    // the same numbers.
    static const Matrix x = Matrix::Random(60, 2);
    return x;
}

std::shared_ptr<RandomSparseReservoir> echo(int n, bool bias = true, unsigned seed = 3) {
    return std::make_shared<RandomSparseReservoir>(n, 0.9, 0.25, 0.4, 0.8, bias, seed);
}

// Trained models of every kind, each mid-stream: the reservoirs hold a running state.
std::vector<std::pair<std::string, std::function<Model()>>> trainedModels() {
    // Each entry is a builder that makes its model when called. The targets are the inputs shifted
    // by one row (rows 1-40 for inputs 0-39), so outputs have the input's 2 columns and can be fed
    // back by predictGenerative.
    return {
        {"SerialEchoRidge",
         [] {
             Model m;
             m.addReservoir(echo(20), "serial");
             m.addReservoir(echo(10, false, 9), "serial");
             m.setReadout(std::make_shared<RidgeReadout>(1e-3, true));
             m.fit(series().topRows(40), series().middleRows(1, 40), 5);
             return m;
         }},
        {"ParallelEchoNvarRls",
         [] {
             Model m;
             m.addReservoir(echo(15), "parallel");
             m.addReservoir(std::make_shared<NvarReservoir>(2, 2), "parallel");
             m.setReadout(std::make_shared<RlsReadout>(0.99, 1.0, true));
             m.fit(series().topRows(40), series().middleRows(1, 40));
             return m;
         }},
        {"SerialNvarLms",
         [] {
             Model m;
             m.addReservoir(std::make_shared<NvarReservoir>(3, 2), "serial");
             m.setReadout(std::make_shared<LmsReadout>(0.01, true));
             // Trained through partialFit alone, so the round trip also covers a readout that was
             // never given to fit.
             m.partialFit(series().topRows(40), series().middleRows(1, 40));
             return m;
         }},
    };
}

TEST_F(ModelFileTest, LoadedModelsContinueExactly) {
    for (const auto& [name, build] : trainedModels()) {
        SCOPED_TRACE(name);
        Model original = build();
        const std::string bytes = bytesOf(original);
        EXPECT_EQ(bytesOf(original), bytes);  // saving changes nothing

        const fs::path path = dir / (name + ".ilvar");
        original.save(path.string());
        EXPECT_EQ(readFile(path), bytes);  // file and byte string are the same document

        Model from_file = Model::load(path.string());
        Model loaded = loadBytes(bytes);
        EXPECT_EQ(bytesOf(from_file), bytes);
        EXPECT_EQ(bytesOf(loaded), bytes);
        EXPECT_EQ(loaded.getConnectionType(), original.getConnectionType());
        EXPECT_EQ(loaded.getNumReservoirs(), original.getNumReservoirs());

        const Matrix next = series().middleRows(40, 10);
        // Rows 40-49 follow the training rows, so the result depends on the running state that was
        // saved. Both models must get the same calls in the same order from here on, because these
        // calls move that state.
        EXPECT_TRUE(sameBits(loaded.predictOnline(next), original.predictOnline(next)));
        // The RLS and LMS models also train on: what a readout keeps for later steps must survive,
        // not just its weights for predicting.
        if (name != "SerialEchoRidge") {
            loaded.partialFit(series().middleRows(50, 5), series().middleRows(51, 5));
            original.partialFit(series().middleRows(50, 5), series().middleRows(51, 5));
        }
        EXPECT_TRUE(sameBits(loaded.predictGenerative(series().middleRows(55, 3), 6),
                             original.predictGenerative(series().middleRows(55, 3), 6)));
        EXPECT_TRUE(sameBits(loaded.predict(series()), original.predict(series())));
    }
}

TEST_F(ModelFileTest, FreshModelKeepsItsWidthUnlocked) {
    Model original;
    original.addReservoir(echo(12), "serial");
    original.setReadout(std::make_shared<RidgeReadout>(0.1, true));
    Model loaded = loadBytes(bytesOf(original));
    // Width 0 means that no input has been seen; the loaded model may still be fitted to a new
    // width.
    EXPECT_EQ(loaded.getReservoir(0)->getInputDim(), 0);
    EXPECT_EQ(loaded.getReadout()->getInputDim(), 0);
    // The first step draws W_in from the seed exactly as the unsaved reservoir does.
    original.fit(series().topRows(30), series().middleRows(1, 30));
    loaded.fit(series().topRows(30), series().middleRows(1, 30));
    EXPECT_TRUE(sameBits(loaded.predict(series()), original.predict(series())));
}

// ---- Hand-built documents -----------------------------------------------------------

struct Document {
    // out is declared before w because members are built in that order and w is given out to write
    // to.
    std::ostringstream out;
    BinaryWriter w{out};

    // Code 0 is serial and 1 is parallel. The count is written as given and not checked against
    // the records added later, so a document can promise more than it holds.
    Document(std::uint8_t connection, std::uint32_t count) {
        w.writeHeader();
        w.writeU8(connection);
        w.writeUInt(count);
    }
    Document& tag(const std::string& tag) {
        w.writeString(tag);
        return *this;
    }
    // An NVAR record, initialized to input_dim when it is positive.
    Document& nvar(int lags, int order, int input_dim = 0) {
        // The writer takes the values as they are, so without an input_dim even an order the
        // library refuses, such as 33, can be written. An initialized record goes on with its
        // input width, a 1 x features matrix and a lags x input_dim matrix, here zeros.
        tag("NvarReservoir");
        w.writeInt(lags);
        w.writeInt(order);
        w.writeBool(input_dim > 0);
        if (input_dim > 0) {
            w.writeInt(input_dim);
            // The feature count is taken from the reservoir class itself: 2 lags, order 2 and 1
            // input give 2 linear and 3 quadratic terms, 5 in total.
            w.writeMatrix(Matrix::Zero(1, NvarReservoir(lags, order).getOutputDim(input_dim)));
            w.writeMatrix(Matrix::Zero(lags, input_dim));
        }
        return *this;
    }
    // An LMS record without bias, trained to `features` inputs when that is positive.
    Document& lms(int features = 0) {
        tag("LmsReadout");
        w.writeDouble(0.5);
        w.writeBool(false);
        // The flag tells whether a weight matrix follows; without weights the flag is the last
        // byte of the document, which the LastByteCut case below removes.
        w.writeBool(features > 0);
        if (features > 0) w.writeMatrix(Matrix::Ones(features, 1));
        return *this;
    }
    std::string str() const { return out.str(); }
};

TEST(ModelFile, ContainerLayout) {
    Model model;
    model.addReservoir(std::make_shared<NvarReservoir>(1, 1), "parallel");
    model.setReadout(std::make_shared<LmsReadout>(0.5, false));
    // The explicit lengths (4, 9, 10) keep the zero bytes: a string made from the bare literal
    // would end at the first one.
    std::string expected = std::string("ILVARMDL") + std::string("\x01\x00\x00\x00", 4) + '\x01' +
                           std::string("\x01\x00\x00\x00", 4) + std::string("\x0d\x00\x00\x00", 4) +
                           "NvarReservoir" + std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x00", 9) +
                           std::string("\x0a\x00\x00\x00", 4) + "LmsReadout" +
                           std::string("\x00\x00\x00\x00\x00\x00\xe0\x3f\x00\x00", 10);
    EXPECT_EQ(bytesOf(model), expected);
    EXPECT_EQ(Document(1, 1).nvar(1, 1).lms().str(), expected);
}

struct CorruptDocument {
    std::string name;
    std::string bytes;
    std::string message;
};

std::vector<CorruptDocument> corruptDocuments() {
    // Two lags, order 2 and one input make the 5 features that the readout is fitted to, so this
    // document loads until a case damages it.
    const std::string valid = Document(0, 1).nvar(2, 2, 1).lms(5).str();
    const std::string untrained = Document(0, 1).nvar(2, 2, 1).lms().str();
    // The widths must add up past the limit: 178 lags at order 3 give 178 + 15931 + 955860 =
    // 971969 features, and 1 + 2210 * 971969 = 2148051491 exceeds 2147483646, while 2209 of them
    // would still fit. These records hold no matrices, so the document stays small.
    Document too_wide(1, 2211);
    too_wide.nvar(1, 1, 1);
    for (int i = 0; i < 2210; ++i) too_wide.nvar(178, 3);  // 971969 features each for one input
    too_wide.lms();
    // "MoreEntriesThanData" declares a million reservoirs and holds one. "SerialWidths" chains a
    // reservoir with 2 + 3 = 5 outputs to one locked to 4. In "StandardErrorGetsModelPrefix" the
    // second reservoir has no width of its own and would get 200 inputs, which at order 3 means
    // 200 + 20100 + 1353400 features.
    return {
        {"BadMagic", "ILVARMDX" + valid.substr(8), "not an ilvar model file (bad magic bytes)."},
        {"ConnectionCode", Document(2, 1).nvar(1, 1).lms().str(), "Model: unknown connection code 2."},
        {"ReservoirTag", Document(0, 1).tag("Echo").str(), "Model: unknown reservoir type tag 'Echo'."},
        {"ReadoutTag", Document(0, 1).nvar(1, 1).tag("LMSReadout").str(),
         "Model: unknown readout type tag 'LMSReadout'."},
        {"TrailingByte", valid + '\0', "Model: unexpected data after the end of the model."},
        {"LastByteCut", untrained.substr(0, untrained.size() - 1), "unexpected end of model data."},
        {"MoreEntriesThanData", Document(0, 1000000).nvar(1, 1).str(), "unexpected end of model data."},
        {"NoReservoir", Document(0, 0).lms().str(), "Model: a model needs at least one reservoir and a readout."},
        {"RecordMessageKeepsItsOwnPrefix", Document(0, 1).nvar(1, 33).str(),
         "NvarReservoir: polynomial_order exceeds the supported maximum (32)."},
        {"ParallelWidths", Document(1, 2).nvar(1, 1, 1).nvar(1, 1, 2).lms().str(),
         "Model: parallel reservoirs are locked to different input widths."},
        {"SerialWidths", Document(0, 2).nvar(1, 2, 2).nvar(1, 1, 4).lms().str(),
         "Model: a serial reservoir is locked to an input width of 4 but the previous reservoir outputs 5."},
        {"ReadoutWidth", Document(0, 1).nvar(1, 1, 3).lms(5).str(),
         "Model: the readout is fitted to 5 features but the reservoirs output 3."},
        {"StandardErrorGetsModelPrefix", Document(0, 2).nvar(1, 1, 200).nvar(1, 3).lms().str(),
         "Model: NVAR feature count exceeds the supported maximum."},
        {"CombinedWidthTooLarge", too_wide.str(), "Model: the combined reservoir output width is too large."},
    };
}

// GoogleTest finds PrintTo by its name and uses it when it shows a parameter; without it the
// struct would appear as raw bytes.
void PrintTo(const CorruptDocument& c, std::ostream* os) { *os << c.name; }

class CorruptModelDocument : public ::testing::TestWithParam<CorruptDocument> {};

TEST_P(CorruptModelDocument, FailsWithExactMessage) {
    EXPECT_EQ(messageOf([&] { loadBytes(GetParam().bytes); }), GetParam().message);
}

// The last argument names each test after its case, as in
// Cases/CorruptModelDocument.FailsWithExactMessage/BadMagic; GoogleTest wants these names unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, CorruptModelDocument, ::testing::ValuesIn(corruptDocuments()),
                         [](const ::testing::TestParamInfo<CorruptDocument>& info) { return info.param.name; });

// This is the undamaged document that several cases above start from: its loading shows that those
// fail because of the change made to it.
TEST(ModelFile, HandBuiltDocumentLoads) {
    Model model = loadBytes(Document(0, 1).nvar(2, 2, 1).lms(5).str());
    EXPECT_EQ(model.getConnectionType(), "serial");
    EXPECT_EQ(model.getReservoir(0)->getInputDim(), 1);
    EXPECT_EQ(model.getReadout()->getInputDim(), 5);
}

TEST(ModelFile, EveryTruncationIsRefused) {
    Model model;
    model.addReservoir(echo(4), "serial");
    model.setReadout(std::make_shared<RlsReadout>(1.0, 1.0, true));
    model.fit(series().topRows(10), series().middleRows(1, 10));
    const std::string bytes = bytesOf(model);
    // Covers each proper prefix from 0 bytes up to one byte short, so the data ends inside fields
    // as well as between them.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_THROW(loadBytes(bytes.substr(0, length)), SerializationError) << "length " << length;
    }
    EXPECT_EQ(bytesOf(loadBytes(bytes)), bytes);
}

TEST(ModelFile, LoadsFromTheMiddleOfAStream) {
    const std::string document = Document(0, 1).nvar(2, 2, 1).lms(5).str();
    // Loading must begin at the stream's present position; seeking to the start would meet the
    // unrelated text.
    std::istringstream in("unrelated header data|" + document);
    std::string skipped;
    std::getline(in, skipped, '|');
    EXPECT_EQ(bytesOf(Model::load(in)), document);
}

// Inputs kept from fuzzing Model::load (tests/fuzz): each is refused with a
// SerializationError or loads into a model that saves back to the same bytes.
TEST(ModelFile, FuzzInputsLoadOrFailCleanly) {
    for (const auto& entry : fs::directory_iterator(fs::path(ILVAR_TEST_DATA_DIR) / "fuzz-corpus")) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = readFile(entry.path());
        // A refusal is accepted by the empty handler. An exception of another type passes it by
        // and fails the test.
        try {
            EXPECT_EQ(bytesOf(Model::load(entry.path().string())), bytes);
        } catch (const SerializationError&) {
        }
    }
}

// ---- Saving: refusals and files -----------------------------------------------------

class RenamedNvar : public NvarReservoir {
public:
    // Equal to NvarReservoir in behaviour but of another type. A save that asked with dynamic_cast
    // would accept it and load it back as the base class.
    RenamedNvar() : NvarReservoir(1, 1) {}
};

// A minimal readout from outside the library. Its input width 0 reads as not fitted, so a width
// mismatch cannot be the reason why a model holding it is refused.
class ConstantReadout : public Readout {
public:
    void fit(const Matrix&, const Matrix&) override {}
    void partialFit(const Matrix&, const Matrix&) override {}
    Matrix predict(const Matrix& states) const override { return Matrix::Zero(states.rows(), 1); }
    int getInputDim() const override { return 0; }
};

struct UnsavableModel {
    std::string name;
    std::function<Model()> build;
    std::string message;
};

std::vector<UnsavableModel> unsavableModels() {
    // Not trained, hence without a width: the readout cannot be the reason for a refusal in the
    // cases that use it.
    const auto lms = [] { return std::make_shared<LmsReadout>(0.1, false); };
    return {
        {"Empty", [] { return Model(); }, "Model: a model needs at least one reservoir and a readout."},
        {"NoReadout",
         [] {
             Model m;
             m.addReservoir(echo(3), "serial");
             return m;
         },
         "Model: a model needs at least one reservoir and a readout."},
        {"DerivedReservoir",
         [=] {
             Model m;
             m.addReservoir(std::make_shared<RenamedNvar>(), "serial");
             m.setReadout(lms());
             return m;
         },
         "Model: unsupported reservoir type; only RandomSparseReservoir and NvarReservoir can be saved."},
        {"ForeignReadout",
         [] {
             Model m;
             m.addReservoir(echo(3), "serial");
             m.setReadout(std::make_shared<ConstantReadout>());
             return m;
         },
         "Model: unsupported readout type; only RidgeReadout, RlsReadout and LmsReadout can be saved."},
        {"DuplicateReservoir",
         [=] {
             Model m;
             // The shared reservoir stands first and third with another between, so comparing
             // neighbours would miss it.
             auto shared = echo(3);
             m.addReservoir(shared, "serial");
             m.addReservoir(echo(3), "serial");
             m.addReservoir(shared, "serial");
             m.setReadout(lms());
             return m;
         },
         "Model: cannot save a model that holds the same reservoir object more than once."},
        {"SerialWidths",
         [=] {
             Model m;
             auto second = echo(20);
             // One step on 40 columns locks the width, while the reservoir before it outputs 50.
             second->advance(Matrix::Zero(1, 40));
             m.addReservoir(echo(50), "serial");
             m.addReservoir(second, "serial");
             m.setReadout(lms());
             return m;
         },
         "Model: a serial reservoir is locked to an input width of 40 but the previous reservoir outputs 50."},
        {"ParallelWidths",
         [=] {
             Model m;
             auto first = echo(5);
             auto second = echo(5);
             first->advance(Matrix::Zero(1, 2));
             second->advance(Matrix::Zero(1, 3));
             m.addReservoir(first, "parallel");
             m.addReservoir(second, "parallel");
             m.setReadout(lms());
             return m;
         },
         "Model: parallel reservoirs are locked to different input widths."},
        {"ReadoutWidth",
         [] {
             Model m;
             m.addReservoir(echo(120), "serial");
             auto ridge = std::make_shared<RidgeReadout>(1.0, false);
             ridge->fit(Matrix::Random(10, 100), Matrix::Random(10, 1));
             m.setReadout(ridge);
             return m;
         },
         "Model: the readout is fitted to 100 features but the reservoirs output 120."},
    };
}

void PrintTo(const UnsavableModel& c, std::ostream* os) { *os << c.name; }

// Joins the temporary folder of ModelFileTest with a parameter. TestWithParam would not do here,
// since it brings in ::testing::Test a second time.
class UnsavableModelTest : public ModelFileTest, public ::testing::WithParamInterface<UnsavableModel> {};

TEST_P(UnsavableModelTest, IsRefusedBeforeAnythingIsWritten) {
    const Model model = GetParam().build();
    std::ostringstream out;
    EXPECT_EQ(messageOf([&] { model.save(out); }), GetParam().message);
    // Not even the header may be out: the model is checked as a whole before the first byte.
    EXPECT_TRUE(out.str().empty());
    EXPECT_EQ(messageOf([&] { model.save((dir / "m.bin").string()); }), GetParam().message);
    EXPECT_TRUE(entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsavableModelTest, ::testing::ValuesIn(unsavableModels()),
                         [](const ::testing::TestParamInfo<UnsavableModel>& info) { return info.param.name; });

Model smallModel() {
    Model m;
    m.addReservoir(std::make_shared<NvarReservoir>(2, 2), "serial");
    m.setReadout(std::make_shared<LmsReadout>(0.1, true));
    return m;
}

TEST_F(ModelFileTest, SaveIntoMissingDirectoryNamesTheTemporaryFile) {
    const std::string target = (dir / "missing" / "m.bin").string();
    // The temporary file is the first thing the save creates, so its name and not the target's
    // stands in the message.
    const std::string message = messageOf([&] { smallModel().save(target); });
    EXPECT_TRUE(namesTemporaryOf(message, "Model: cannot create ", target, ": " + systemText(ENOENT) + "."))
        << message;
    EXPECT_TRUE(entries().empty());
}

TEST_F(ModelFileTest, TemporaryNameIsDrawnAgainWhileTaken) {
    const std::string target = (dir / "m.bin").string();
    // A name is made of two draws in eight hex digits each. Draws 1 and 2 hit this file; the next
    // attempt takes 3 and 4.
    writeFile(target + ".0000000100000002.tmp", "taken");
    std::uint32_t next = 1;
    TemporaryFile created = createTemporaryFile(target, [&] { return next++; });
    ASSERT_NE(created.file, nullptr);
    std::fclose(created.file);
    EXPECT_EQ(created.path, target + ".0000000300000004.tmp");
    EXPECT_EQ(readFile(target + ".0000000100000002.tmp"), "taken");  // never opened for writing

    writeFile(target + ".deadbeef0000abcd.tmp", "taken");
    std::uint32_t draws = 0;
    // Alternating draws give the same name on each attempt, deadbeef0000abcd, with the second half
    // padded with zeros. The attempts must end after a fixed number and not go on for ever.
    const auto same_name = [&]() -> std::uint32_t { return draws++ % 2 == 0 ? 0xdeadbeef : 0xabcd; };
    EXPECT_EQ(messageOf([&] { createTemporaryFile(target, same_name); }),
              "Model: cannot create a unique temporary file next to '" + target + "'.");
    EXPECT_EQ(draws, 32u);  // 16 names
}

// Where the folder offers unnamed files, the file has no name while it is written; its
// name is drawn again while taken, as for a named file.
TEST_F(ModelFileTest, UnnamedTemporaryFileGetsItsNameOnlyWhenLinked) {
    const std::string target = (dir / "m.bin").string();
    std::uint32_t next = 1;
    // Both steps below share this counter, so naming goes on with 3 when 1 and 2 turn out to be
    // taken.
    const std::function<std::uint32_t()> draw = [&] { return next++; };
    TemporaryFile created = createUnnamedTemporaryFile(target, draw);
    if (!created.file) GTEST_SKIP() << "no unnamed temporary files (O_TMPFILE) in " << dir;
    EXPECT_FALSE(created.named);
    EXPECT_EQ(created.path, target + ".0000000100000002.tmp");
    ASSERT_GE(std::fputs("data", created.file), 0);
    ASSERT_EQ(std::fflush(created.file), 0);
    EXPECT_TRUE(entries().empty());

    // Takes the planned name in between, so linking the file under it fails and a new name has to
    // be drawn.
    writeFile(target + ".0000000100000002.tmp", "taken");
    nameTemporaryFile(created, target, draw);
    std::fclose(created.file);
    EXPECT_TRUE(created.named);
    EXPECT_EQ(created.path, target + ".0000000300000004.tmp");
    EXPECT_EQ(readFile(created.path), "data");
    EXPECT_EQ(readFile(target + ".0000000100000002.tmp"), "taken");

    TemporaryFile unlucky = createUnnamedTemporaryFile(target, [] { return 1u; });
    ASSERT_NE(unlucky.file, nullptr);
    writeFile(target + ".0000000100000001.tmp", "taken");
    EXPECT_EQ(messageOf([&] { nameTemporaryFile(unlucky, target, [] { return 1u; }); }),
              "Model: cannot create a unique temporary file next to '" + target + "'.");
    // unlucky never got a name, so closing it deletes it. The three entries are the two taken
    // names and the file linked above.
    std::fclose(unlucky.file);
    EXPECT_EQ(entries().size(), 3u);
}

TEST_F(ModelFileTest, SaveReplacesAnExistingFileAtomically) {
    const fs::path target = dir / "m.bin";
    writeFile(target, "old contents");
    // Opened before the save, since only an already open handle can show whether the target was
    // written in place or replaced.
    std::ifstream old_reader(target, std::ios::binary);
    const Model model = smallModel();
    model.save(target.string());
    EXPECT_EQ(readFile(target), bytesOf(model));
    EXPECT_EQ(entries(), std::set<std::string>{"m.bin"});
    std::string seen;
    std::getline(old_reader, seen);
    EXPECT_EQ(seen, "old contents");  // a reader of the old file keeps the old data
}

// Marks a file immutable (FS_IMMUTABLE_FL) for its lifetime: the rename onto it then
// fails after the temporary file has been written and named.
class ImmutableFile {
public:
    explicit ImmutableFile(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // With the file not open or its flags unreadable, set stays false and error keeps ENOTSUP,
        // which becomes the reason given for the skip.
        if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &saved) != 0) return;
        int flags = saved | FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) {
            set = true;
        } else {
            error = errno;
        }
    }
    // The flag has to be cleared before the test folder is removed, since an immutable file cannot
    // be deleted. The object is local to the test body, so this runs before TearDown.
    ~ImmutableFile() {
        if (set) ::ioctl(fd, FS_IOC_SETFLAGS, &saved);
        if (fd >= 0) ::close(fd);
    }
    bool isSet() const { return set; }
    int errorNumber() const { return error; }

private:
    int fd;
    int saved = 0;
    bool set = false;
    int error = ENOTSUP;
};

TEST_F(ModelFileTest, FailedRenameRemovesTheTemporaryFile) {
    const fs::path target = dir / "m.bin";
    writeFile(target, "old contents");
    const ImmutableFile immutable(target);
    if (!immutable.isSet()) {
        GTEST_SKIP() << "an immutable file needs root (CAP_LINUX_IMMUTABLE) and a file system that has the flag: "
                     << systemText(immutable.errorNumber());
    }
    EXPECT_EQ(messageOf([&] { smallModel().save(target.string()); }),
              "Model: cannot replace '" + target.string() + "': " + systemText(EPERM) + ".");
    EXPECT_EQ(entries(), std::set<std::string>{"m.bin"});
    EXPECT_EQ(readFile(target), "old contents");
}

// Lowers the file size limit so that writes past it fail with EFBIG instead of a signal.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previous = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Lowers the soft limit alone: an unprivileged process may raise that again up to the hard
        // limit, but could not restore a lowered hard limit.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes first, so that no write meets it once the signal has its old action back.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);
    }

private:
    rlimit saved{};
    sighandler_t previous;
};

TEST_F(ModelFileTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
    const fs::path target = dir / "m.bin";
    writeFile(target, "old contents");

    // Large enough to overrun the stdio buffer: the record writes themselves fail.
    Model large;
    large.addReservoir(echo(300), "serial");
    large.setReadout(std::make_shared<RidgeReadout>(1.0, false));
    // Smaller than the stdio buffer: the failure shows when the file is flushed.
    const Model small = smallModel();

    // Filled inside the block and compared after it, so that the limit is lifted before files are
    // read and results are printed.
    std::string record_failure, flush_failure;
    {
        FileSizeLimit limit(64);
        record_failure = messageOf([&] { large.save(target.string()); });
        flush_failure = messageOf([&] { small.save(target.string()); });
    }
    EXPECT_EQ(record_failure, "failed to write model data.");
    EXPECT_TRUE(namesTemporaryOf(flush_failure, "Model: failed to write ", target.string(), ".")) << flush_failure;
    EXPECT_EQ(readFile(target), "old contents");
    EXPECT_EQ(entries(), std::set<std::string>{"m.bin"});
}

TEST_F(ModelFileTest, LoadOfMissingFileNamesIt) {
    const std::string path = (dir / "absent.ilvar").string();
    EXPECT_EQ(messageOf([&] { Model::load(path); }),
              "Model: cannot open '" + path + "': " + systemText(ENOENT) + ".");
}

// --- Paths that are not plain regular files -------------------------------------------

struct NodeStatus {
    // Type and permission bits, device number and inode together identify the entry; a file
    // renamed into its place would show another inode even with the same mode.
    mode_t mode = 0;
    dev_t rdev = 0;
    ino_t inode = 0;
    bool operator==(const NodeStatus& other) const {
        return mode == other.mode && rdev == other.rdev && inode == other.inode;
    }
};

NodeStatus nodeStatus(const fs::path& path) {
    struct stat status {};
    // lstat looks at the entry itself and does not follow a link. On failure the result is all
    // zeros, a mode that no existing entry has.
    if (::lstat(path.c_str(), &status) != 0) return {};
    return {status.st_mode, status.st_rdev, status.st_ino};
}

// A directory entry that is not a regular file. `make` creates it at the path and returns
// "" or, where this process cannot create it, the reason to skip.
struct SpecialNode {
    std::string name;
    std::function<std::string(const fs::path&)> make;
    std::string reason;  // what the messages say about it
};

void PrintTo(const SpecialNode& c, std::ostream* os) { *os << c.name; }

std::string makeFifo(const fs::path& path) {
    return ::mkfifo(path.c_str(), 0644) == 0 ? "" : "mkfifo: " + systemText(errno);
}

// The bound socket is closed again; its entry stays.
std::string makeSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array and strcpy copies without a limit; >= keeps room for the
    // closing zero byte.
    if (path.native().size() >= sizeof address.sun_path) return "the socket path is too long";
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return "socket: " + systemText(errno);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved at once because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return bound == 0 ? "" : "bind: " + systemText(error);
}

// A copy of /dev/null (character device 1:3): only root may make one.
std::string makeNullDevice(const fs::path& path) {
    if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) return "";
    return "a device node needs root (CAP_MKNOD): mknod: " + systemText(errno);
}

std::string makeDirectory(const fs::path& path) {
    fs::create_directory(path);
    writeFile(path / "keep", "x");
    return "";
}

std::string makeLinkToFifo(const fs::path& path) {
    const fs::path fifo = path.string() + ".fifo";
    const std::string skipped = makeFifo(fifo);
    if (skipped.empty()) fs::create_symlink(fifo.filename(), path);
    return skipped;
}

std::vector<SpecialNode> specialNodes() {
    return {{"Fifo", makeFifo, "not a regular file"},
            {"Socket", makeSocket, "not a regular file"},
            {"CharacterDevice", makeNullDevice, "not a regular file"},
            {"Directory", makeDirectory, systemText(EISDIR)}};
}

class SpecialNodeTest : public ModelFileTest, public ::testing::WithParamInterface<SpecialNode> {};

// Returns quickly (a FIFO without a writer would block a plain open), names the path and
// leaves the entry as it was.
TEST_P(SpecialNodeTest, LoadRefusesIt) {
    std::vector<SpecialNode> cases = {GetParam()};
    // A link to a FIFO is tried for loading alone, because opening follows the link, whereas a
    // save replaces the link itself.
    if (GetParam().name == "Fifo") cases.push_back({"LinkToFifo", makeLinkToFifo, "not a regular file"});
    for (const auto& node : cases) {
        const fs::path path = dir / ("load" + node.name);
        const std::string skipped = node.make(path);
        if (!skipped.empty()) GTEST_SKIP() << skipped;
        // Taken after the entry is made, so a FIFO that stands beside its link belongs to the
        // expected listing.
        const auto before = entries();
        const NodeStatus status = nodeStatus(path);
        EXPECT_EQ(messageOf([&] { Model::load(path.string()); }),
                  "Model: cannot open '" + path.string() + "': " + node.reason + ".");
        EXPECT_EQ(entries(), before);
        EXPECT_TRUE(nodeStatus(path) == status);
    }
}

// The save stops before it creates a temporary file: the entry stays what it was (a copy
// of /dev/null is not turned into a regular file), nothing is left beside it.
TEST_P(SpecialNodeTest, SaveRefusesToReplaceIt) {
    const fs::path path = dir / "target";
    const std::string skipped = GetParam().make(path);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    const auto before = entries();
    const NodeStatus status = nodeStatus(path);
    EXPECT_EQ(messageOf([&] { smallModel().save(path.string()); }),
              "Model: cannot replace '" + path.string() + "': " + GetParam().reason + ".");
    EXPECT_EQ(entries(), before);
    EXPECT_TRUE(nodeStatus(path) == status);
    if (fs::is_directory(path)) {
        EXPECT_EQ(readFile(path / "keep"), "x");
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, SpecialNodeTest, ::testing::ValuesIn(specialNodes()),
                         [](const ::testing::TestParamInfo<SpecialNode>& info) { return info.param.name; });

// The link is replaced by the new file; the file it pointed to keeps its contents.
TEST_F(ModelFileTest, SaveOverASymbolicLinkReplacesTheLink) {
    const fs::path pointee = dir / "pointee";
    const fs::path link = dir / "link";
    writeFile(pointee, "old contents");
    fs::create_symlink(pointee.filename(), link);
    const Model model = smallModel();
    // The final rename acts on the name it is given and does not follow a link found there.
    model.save(link.string());
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readFile(link), bytesOf(model));
    EXPECT_EQ(readFile(pointee), "old contents");
    EXPECT_EQ(entries(), (std::set<std::string>{"link", "pointee"}));
}

// The system would stop reading such a path at the NUL and use another file ("a").
TEST_F(ModelFileTest, PathsWithANulByteAreRefusedBeforeAnyFileIsTouched) {
    const Model model = smallModel();
    const std::string existing = (dir / "a").string();
    // Saved first, so that a call which cut the path short would find a real file to load or
    // replace.
    model.save(existing);
    const std::string saved = readFile(existing);
    using namespace std::string_literals;
    // The s suffix keeps the zero byte in the string. The second element is the path as the
    // message shows it, with a backslash and 0 in place of the byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {existing + "\0b"s, existing + "\\0b"},
        {existing + "\0"s, existing + "\\0"},
        {existing + "\0zzz\0"s, existing + "\\0zzz\\0"},
        {"\0"s + existing, "\\0" + existing},
    };
    for (const auto& [path, shown] : cases) {
        const std::string message = "Model: embedded null byte in path '" + shown + "'.";
        expectThrowWithMessage<std::invalid_argument>([&] { model.save(path); }, message);
        expectThrowWithMessage<std::invalid_argument>([&] { Model::load(path); }, message);
        EXPECT_EQ(entries(), std::set<std::string>{"a"});
        EXPECT_EQ(readFile(existing), saved);
    }
}

// --- Permission bits ------------------------------------------------------------------

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// The umask belongs to the whole process, so it is put back when the object goes out of scope.
class Umask {
public:
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }

private:
    mode_t saved;
};

// A replaced file keeps its permission bits (a private model stays private); set-user-ID
// and the like are not carried over. A new file gets 0666 less the umask.
TEST_F(ModelFileTest, SaveKeepsThePermissionBitsOfTheFileItReplaces) {
    const fs::path target = dir / "m.bin";
    const Model model = smallModel();
    // Under this mask a new file would get 0644, so the 0666 pair can succeed only if the mode is
    // copied from the old file.
    const Umask umask(022);
    const std::vector<std::pair<mode_t, mode_t>> replaced = {
        {0600, 0600}, {0640, 0640}, {0400, 0400}, {0755, 0755}, {0666, 0666}, {04750, 0750}};
    for (const auto& [before, after] : replaced) {
        fs::remove(target);
        writeFile(target, "old contents");
        // chmod ignores the umask. 0400 works as well, because a rename needs write permission on
        // the folder and not on the file it replaces.
        ASSERT_EQ(::chmod(target.c_str(), before), 0);
        model.save(target.string());
        EXPECT_EQ(modeOf(target), after) << std::oct << before;
        EXPECT_EQ(readFile(target), bytesOf(model));
        EXPECT_EQ(entries(), std::set<std::string>{"m.bin"});
    }
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{027}}) {
        fs::remove(target);
        // Nested inside the outer mask and restored after each round. 0666 with mask 027 gives
        // 0640.
        const Umask inner(mask);
        model.save(target.string());
        EXPECT_EQ(modeOf(target), 0666 & ~mask) << std::oct << mask;
    }
}

// --- Temporary names ------------------------------------------------------------------

TEST(TemporaryPath, FitsTheFolderNameLimit) {
    // 21 bytes: a dot, 10 and 11 as eight hex digits each, and ".tmp". Under a limit of 255 this
    // leaves 234 for the target's own name.
    const std::string suffix = ".0000000a0000000b.tmp";
    const auto path = [](const std::string& target, long limit) { return temporaryPathFor(target, 10, 11, limit); };
    const std::string folder = "/some/folder/";
    // Short names keep the whole target name.
    EXPECT_EQ(path(folder + "m.bin", 255), folder + "m.bin" + suffix);
    EXPECT_EQ(path(std::string(234, 'x'), 255), std::string(234, 'x') + suffix);
    // Longer ones are cut so that the name is exactly at the limit.
    for (const std::size_t length : {235u, 250u, 255u}) {
        EXPECT_EQ(path(folder + std::string(length, 'x'), 255), folder + std::string(234, 'x') + suffix);
    }
    EXPECT_EQ(path(std::string(20, 'x'), 30), std::string(9, 'x') + suffix);
    // A character straddling the cut is dropped whole: "x" and 83 euro signs of 3 bytes
    // each are cut to "x" and 77 of them (232 bytes), not 234.
    std::string euros = "x";
    // A 78th character would end at byte 1 + 78 * 3 = 235, one past the 234 allowed.
    for (int i = 0; i < 83; ++i) euros += "\xe2\x82\xac";
    EXPECT_EQ(path(folder + euros, 255), folder + euros.substr(0, 232) + suffix);
    // A name that cannot exist keeps the full form: creating it reports the failure.
    EXPECT_EQ(path(folder + std::string(256, 'x'), 255), folder + std::string(256, 'x') + suffix);
}

// Names of 235 to 255 bytes save (the temporary name is shortened) and load back; a name
// beyond the limit fails as before, naming the temporary file.
TEST_F(ModelFileTest, LongFileNamesSaveWithinTheNameLimit) {
    const Model model = smallModel();
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // pathconf returns -1 where there is no limit or on an error; the lengths below also need more
    // than 21 bytes.
    ASSERT_GT(limit, 21);
    // limit - 21 is the longest name that needs no cut, limit - 20 the first that does; with 255
    // these are 234 and 235.
    for (const long length : {limit - 21, limit - 20, limit - 5, limit}) {
        const fs::path target = dir / std::string(static_cast<std::size_t>(length), 'm');
        model.save(target.string());
        EXPECT_EQ(readFile(target), bytesOf(model));
        EXPECT_EQ(entries(), std::set<std::string>{target.filename().string()});
        EXPECT_EQ(bytesOf(Model::load(target.string())), bytesOf(model));
        fs::remove(target);

        // save may use an unnamed file, so the named route is tried directly here.
        TemporaryFile created = createTemporaryFile(target.string(), [] { return 7u; });
        ASSERT_NE(created.file, nullptr);
        std::fclose(created.file);
        EXPECT_LE(static_cast<long>(fs::path(created.path).filename().string().size()), limit);
        fs::remove(created.path);
    }
    const std::string too_long = (dir / std::string(static_cast<std::size_t>(limit) + 1, 'm')).string();
    const std::string message = messageOf([&] { model.save(too_long); });
    EXPECT_TRUE(namesTemporaryOf(message, "Model: cannot create ", too_long, ": " + systemText(ENAMETOOLONG) + "."))
        << message;
    EXPECT_TRUE(entries().empty());
}

// --- Killed saves ---------------------------------------------------------------------

// O_TMPFILE in the folder, and /proc to link such a file by.
bool offersUnnamedFiles(const fs::path& folder) {
    if (::access("/proc/self/fd", X_OK) != 0) return false;
    // Whether the file system has such files is known only by opening one; having no name, it
    // vanishes on close.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A child saves a model of a few megabytes over an older one and dies by a signal in
// the middle of writing it, at a random byte, again and again. The unnamed temporary
// file dies with it: no temporary file is ever left, and the target still holds the
// older document whole.
//
// The death comes from a file-size limit drawn below the document's size: the write
// that reaches it raises SIGXFSZ, whose default action terminates the process, as a
// kill would. A timed SIGKILL cannot promise that: on a busy machine it may fall in
// the few system calls between naming the finished file and the rename, where a
// killed save does leave the named file.
TEST_F(ModelFileTest, KilledSaveLeavesNoTemporaryFile) {
    if (!offersUnnamedFiles(dir)) {
        GTEST_SKIP() << "no unnamed temporary files here (O_TMPFILE in the folder and /proc/self/fd to link "
                        "them): a killed save can leave its temporary file";
    }
    Model older = smallModel();
    Model large;
    large.addReservoir(echo(700), "serial");
    large.setReadout(std::make_shared<RidgeReadout>(1.0, false));
    const std::string target = (dir / "m.bin").string();
    const std::string old_bytes = bytesOf(older);
    const std::string new_bytes = bytesOf(large);
    older.save(target);

    std::mt19937 engine(12);
    // The top is size - 1, so the document does not fit below the limit and the child cannot
    // finish its save.
    std::uniform_int_distribution<rlim_t> size_limit(0, new_bytes.size() - 1);
    for (int trial = 1; trial <= 20; ++trial) {
        const rlim_t limit = size_limit(engine);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // SIGXFSZ would otherwise leave a core dump; a core size limit of zero prevents that.
            const rlimit no_core{0, 0};
            const rlimit file_size{limit, limit};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::signal(SIGXFSZ, SIG_DFL);
            // _exit skips the exit handlers and stdio flushes inherited from the parent test
            // process. The codes tell the outcomes apart: 2 for a limit that could not be set, 1
            // for a save that threw, 0 for one that finished.
            if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(2);
            try {
                large.save(target);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // An ordinary exit of the child also fails here, so the checks below speak only of saves
        // that were cut off by the limit.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
            << "trial " << trial << ", limit " << limit << ": status " << status;
        EXPECT_EQ(entries(), std::set<std::string>{"m.bin"}) << "trial " << trial << ", limit " << limit;
        // Compared inside EXPECT_TRUE so that a mismatch does not print the binary document.
        EXPECT_TRUE(readFile(target) == old_bytes) << "trial " << trial << ", limit " << limit;
        // Stops after the first bad trial, since its leftovers could make the later ones fail too.
        if (HasFailure()) break;
    }
}

}  // namespace
