#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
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
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

std::string systemText(int error) { return std::generic_category().message(error); }

// True when `message` is before + "'" + target + ".<16 hex digits>.tmp'" + after.
bool namesTemporaryOf(const std::string& message, const std::string& before, const std::string& target,
                      const std::string& after) {
    const std::string head = before + "'" + target + ".";
    const std::string tail = ".tmp'" + after;
    if (message.size() != head.size() + 16 + tail.size()) return false;
    if (message.compare(0, head.size(), head) != 0) return false;
    if (message.compare(head.size() + 16, tail.size(), tail) != 0) return false;
    const std::string digits = message.substr(head.size(), 16);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class ModelFileTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    static const Matrix x = Matrix::Random(60, 2);
    return x;
}

std::shared_ptr<RandomSparseReservoir> echo(int n, bool bias = true, unsigned seed = 3) {
    return std::make_shared<RandomSparseReservoir>(n, 0.9, 0.25, 0.4, 0.8, bias, seed);
}

// Trained models of every kind, each mid-stream: the reservoirs hold a running state.
std::vector<std::pair<std::string, std::function<Model()>>> trainedModels() {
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
        EXPECT_TRUE(sameBits(loaded.predictOnline(next), original.predictOnline(next)));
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
    EXPECT_EQ(loaded.getReservoir(0)->getInputDim(), 0);
    EXPECT_EQ(loaded.getReadout()->getInputDim(), 0);
    // The first step draws W_in from the seed exactly as the unsaved reservoir does.
    original.fit(series().topRows(30), series().middleRows(1, 30));
    loaded.fit(series().topRows(30), series().middleRows(1, 30));
    EXPECT_TRUE(sameBits(loaded.predict(series()), original.predict(series())));
}

// ---- Hand-built documents -----------------------------------------------------------

struct Document {
    std::ostringstream out;
    BinaryWriter w{out};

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
        tag("NvarReservoir");
        w.writeInt(lags);
        w.writeInt(order);
        w.writeBool(input_dim > 0);
        if (input_dim > 0) {
            w.writeInt(input_dim);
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
    const std::string valid = Document(0, 1).nvar(2, 2, 1).lms(5).str();
    const std::string untrained = Document(0, 1).nvar(2, 2, 1).lms().str();
    Document too_wide(1, 2211);
    too_wide.nvar(1, 1, 1);
    for (int i = 0; i < 2210; ++i) too_wide.nvar(178, 3);  // 971969 features each for one input
    too_wide.lms();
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

void PrintTo(const CorruptDocument& c, std::ostream* os) { *os << c.name; }

class CorruptModelDocument : public ::testing::TestWithParam<CorruptDocument> {};

TEST_P(CorruptModelDocument, FailsWithExactMessage) {
    EXPECT_EQ(messageOf([&] { loadBytes(GetParam().bytes); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptModelDocument, ::testing::ValuesIn(corruptDocuments()),
                         [](const ::testing::TestParamInfo<CorruptDocument>& info) { return info.param.name; });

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
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_THROW(loadBytes(bytes.substr(0, length)), SerializationError) << "length " << length;
    }
    EXPECT_EQ(bytesOf(loadBytes(bytes)), bytes);
}

TEST(ModelFile, LoadsFromTheMiddleOfAStream) {
    const std::string document = Document(0, 1).nvar(2, 2, 1).lms(5).str();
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
        try {
            EXPECT_EQ(bytesOf(Model::load(entry.path().string())), bytes);
        } catch (const SerializationError&) {
        }
    }
}

// ---- Saving: refusals and files -----------------------------------------------------

class RenamedNvar : public NvarReservoir {
public:
    RenamedNvar() : NvarReservoir(1, 1) {}
};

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

class UnsavableModelTest : public ModelFileTest, public ::testing::WithParamInterface<UnsavableModel> {};

TEST_P(UnsavableModelTest, IsRefusedBeforeAnythingIsWritten) {
    const Model model = GetParam().build();
    std::ostringstream out;
    EXPECT_EQ(messageOf([&] { model.save(out); }), GetParam().message);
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
    const std::string message = messageOf([&] { smallModel().save(target); });
    EXPECT_TRUE(namesTemporaryOf(message, "Model: cannot create ", target, ": " + systemText(ENOENT) + "."))
        << message;
    EXPECT_TRUE(entries().empty());
}

TEST_F(ModelFileTest, TemporaryNameIsDrawnAgainWhileTaken) {
    const std::string target = (dir / "m.bin").string();
    writeFile(target + ".0000000100000002.tmp", "taken");
    std::uint32_t next = 1;
    TemporaryFile created = createTemporaryFile(target, [&] { return next++; });
    ASSERT_NE(created.file, nullptr);
    std::fclose(created.file);
    EXPECT_EQ(created.path, target + ".0000000300000004.tmp");
    EXPECT_EQ(readFile(target + ".0000000100000002.tmp"), "taken");  // never opened for writing

    writeFile(target + ".deadbeef0000abcd.tmp", "taken");
    std::uint32_t draws = 0;
    const auto same_name = [&]() -> std::uint32_t { return draws++ % 2 == 0 ? 0xdeadbeef : 0xabcd; };
    EXPECT_EQ(messageOf([&] { createTemporaryFile(target, same_name); }),
              "Model: cannot create a unique temporary file next to '" + target + "'.");
    EXPECT_EQ(draws, 32u);  // 16 names
}

TEST_F(ModelFileTest, SaveReplacesAnExistingFileAtomically) {
    const fs::path target = dir / "m.bin";
    writeFile(target, "old contents");
    std::ifstream old_reader(target, std::ios::binary);
    const Model model = smallModel();
    model.save(target.string());
    EXPECT_EQ(readFile(target), bytesOf(model));
    EXPECT_EQ(entries(), std::set<std::string>{"m.bin"});
    std::string seen;
    std::getline(old_reader, seen);
    EXPECT_EQ(seen, "old contents");  // a reader of the old file keeps the old data
}

TEST_F(ModelFileTest, FailedRenameRemovesTheTemporaryFile) {
    const fs::path target = dir / "occupied";
    fs::create_directory(target);
    writeFile(target / "keep", "x");
    EXPECT_EQ(messageOf([&] { smallModel().save(target.string()); }),
              "Model: cannot replace '" + target.string() + "': " + systemText(EISDIR) + ".");
    EXPECT_EQ(entries(), std::set<std::string>{"occupied"});
    EXPECT_EQ(readFile(target / "keep"), "x");
}

// Lowers the file size limit so that writes past it fail with EFBIG instead of a signal.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previous = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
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

}  // namespace
