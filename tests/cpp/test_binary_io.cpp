/*
 * Checks the binary model format from both sides, as values go through BinaryWriter into memory
 * and come back through BinaryReader. One test compares a full round trip bit for bit, and another
 * pins the writer's output to bytes assembled by hand, so a matching mistake in writer and reader
 * cannot go unnoticed. A table of damaged inputs then fixes the exact message of each reader
 * failure. The remaining tests cover size limits in the writer, stream faults injected by a custom
 * buffer, a pipe that cannot seek, and a reader created in the middle of a stream. Reads have to
 * follow the order of the writes, because the values carry no type tags.
 */
#include <ext/stdio_filebuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/serialization_error.hpp"
#include "serialization/binary_reader.hpp"
#include "serialization/binary_writer.hpp"
#include "test_support.hpp"

namespace {

// Little-endian byte strings built by hand, independently of BinaryWriter.
struct Bytes {
    std::string data;
    // Keeps only the low byte of v. Like the other builders it returns *this, so a whole record
    // can be written as one chained expression.
    Bytes& u8(unsigned v) { data.push_back(static_cast<char>(v)); return *this; }
    // Lowest byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
    Bytes& u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) u8((v >> (8 * i)) & 0xFF); return *this; }
    Bytes& i64(std::int64_t v) {
        // The shifts work on the unsigned value, so the sign bit is never smeared into them; -1
        // becomes eight 0xFF bytes.
        const auto u = static_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) u8((u >> (8 * i)) & 0xFF);
        return *this;
    }
    // Goes through the bit pattern rather than the numeric value, so -0.0 becomes seven zero bytes
    // followed by 0x80.
    Bytes& f64(double v) { std::uint64_t u; std::memcpy(&u, &v, 8); return i64(static_cast<std::int64_t>(u)); }
    Bytes& raw(const std::string& s) { data += s; return *this; }
};

// Copying the bytes with memcpy avoids the undefined behaviour of reading a double through an
// integer pointer.
double fromBits(std::uint64_t bits) { double d; std::memcpy(&d, &bits, 8); return d; }
// Doubles are compared as integers because NaN differs from itself and -0.0 equals 0.0 under the
// floating-point ==.
std::uint64_t bitsOf(double d) { std::uint64_t u; std::memcpy(&u, &d, 8); return u; }


// Exact equality of shape, structure and value bits. Both matrices must be compressed: only then
// do the first nonZeros() entries of the index and value arrays hold the elements without gaps.
bool sameSparse(const SparseMatrix& a, const SparseMatrix& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros()) return false;
    const auto k = static_cast<std::size_t>(a.nonZeros());
    // The outer array has one entry more than there are columns, the last one being the end of the
    // last column.
    return std::equal(a.outerIndexPtr(), a.outerIndexPtr() + a.cols() + 1, b.outerIndexPtr()) &&
           std::equal(a.innerIndexPtr(), a.innerIndexPtr() + k, b.innerIndexPtr()) &&
           (k == 0 || std::memcmp(a.valuePtr(), b.valuePtr(), sizeof(double) * k) == 0);
}


// Draws one number per cell to decide whether it is filled and a second one for its value, which
// lies in [-0.5, 0.5). The generator is seeded explicitly, so a given seed repeats the same matrix
// from run to run.
SparseMatrix randomSparse(int rows, int cols, double density, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Eigen::Triplet<double>> entries;
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i)
            if (u(gen) < density) entries.emplace_back(i, j, u(gen) - 0.5);
    SparseMatrix m(rows, cols);
    m.setFromTriplets(entries.begin(), entries.end());
    m.makeCompressed();
    return m;
}

// Three NaNs that compare alike numerically but differ in their bits: a quiet one with a payload,
// a signalling one, and a quiet one with the sign set. Arithmetic on the signalling one could turn
// it quiet, so they survive only if the bytes are copied untouched.
const double kNaNPayload = fromBits(0x7FF8000000000123ULL);
const double kSignallingNaN = fromBits(0x7FF0000000000001ULL);
const double kNegativeNaN = fromBits(0xFFF800000000BEEFULL);

// Puts every value into a single stream, so a call that reads or writes one byte too many also
// spoils all the checks after it.
TEST(BinaryIo, EveryPrimitiveRoundTripsBitForBit) {
    const std::vector<std::uint8_t> u8s = {0, 1, 127, 255};
    const std::vector<std::int32_t> ints = {std::numeric_limits<std::int32_t>::min(), -1, 0, 7,
                                            std::numeric_limits<std::int32_t>::max()};
    const std::vector<std::uint32_t> uints = {0, 1, 0x80000000u, 0xFFFFFFFFu};
    const std::vector<std::int64_t> int64s = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                              std::numeric_limits<std::int64_t>::max()};
    const std::vector<double> doubles = {0.0, -0.0, 1.5, -2.25e300, 4.9e-324,
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         kNaNPayload, kSignallingNaN, kNegativeNaN};
    // The explicit length 4 keeps the embedded zero byte, at which a plain literal would end. The
    // last string has 64 characters, the longest length accepted; 65 is refused by both writer and
    // reader.
    const std::vector<std::string> strings = {"", "serial", std::string("a\0b\xff", 4), std::string(64, '\x80')};
    Matrix special(3, 2);
    special << 0.0, -0.0, kNaNPayload, kSignallingNaN, 1e-310, -std::numeric_limits<double>::infinity();
    const std::vector<Matrix> matrices = {Matrix(0, 0), Matrix(0, 5), Matrix(5, 0), special,
                                          Matrix::Random(300, 40)};  // spans several write blocks
    // Inserting without a later makeCompressed() leaves spare room between the columns, so the
    // writer cannot simply dump the arrays of this matrix.
    SparseMatrix uncompressed(4, 3);
    uncompressed.insert(3, 0) = -0.0;
    uncompressed.insert(0, 2) = kNaNPayload;
    uncompressed.insert(1, 2) = 2.0;
    const std::vector<SparseMatrix> sparses = {SparseMatrix(0, 0), SparseMatrix(6, 0), SparseMatrix(0, 4),
                                               randomSparse(5, 7, 0.3, 1), randomSparse(200, 200, 0.6, 2),
                                               uncompressed};

    std::stringstream stream;
    BinaryWriter writer(stream);
    writer.writeHeader();
    for (auto v : u8s) writer.writeU8(v);
    writer.writeBool(true);
    writer.writeBool(false);
    for (auto v : ints) writer.writeInt(v);
    for (auto v : uints) writer.writeUInt(v);
    for (auto v : int64s) writer.writeInt64(v);
    for (auto v : doubles) writer.writeDouble(v);
    for (const auto& v : strings) writer.writeString(v);
    for (const auto& v : matrices) writer.writeMatrix(v);
    for (const auto& v : sparses) writer.writeSparse(v);
    writer.writeBytes("xyz", 3);

    BinaryReader reader(stream);
    EXPECT_EQ(reader.readHeader(), 1u);
    EXPECT_EQ(reader.version(), 1u);
    for (auto v : u8s) EXPECT_EQ(reader.readU8(), v);
    EXPECT_TRUE(reader.readBool());
    EXPECT_FALSE(reader.readBool());
    for (auto v : ints) EXPECT_EQ(reader.readInt(), v);
    for (auto v : uints) EXPECT_EQ(reader.readUInt(), v);
    for (auto v : int64s) EXPECT_EQ(reader.readInt64(), v);
    for (auto v : doubles) EXPECT_EQ(bitsOf(reader.readDouble()), bitsOf(v));
    for (const auto& v : strings) EXPECT_EQ(reader.readString(), v);
    for (const auto& v : matrices) EXPECT_TRUE(sameBits(reader.readMatrix(), v));
    // The reader is expected to return compressed storage, so the last matrix is compared with a
    // compressed copy. The loop below therefore stops one element early.
    SparseMatrix compressed = uncompressed;
    compressed.makeCompressed();
    for (std::size_t i = 0; i + 1 < sparses.size(); ++i) EXPECT_TRUE(sameSparse(reader.readSparse(), sparses[i]));
    EXPECT_TRUE(sameSparse(reader.readSparse(), compressed));
    EXPECT_FALSE(uncompressed.isCompressed());  // the caller's matrix is not touched
    char tail[3];
    reader.readBytes(tail, 3);
    EXPECT_EQ(std::string(tail, 3), "xyz");
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(BinaryIo, WriterEmitsLittleEndianLayout) {
    Matrix m(2, 2);
    // The initializer fills row by row, giving rows (1, 3) and (2, 4). The expected bytes list 1,
    // 2, 3, 4, which pins the column-by-column order of the format.
    m << 1.0, 3.0, 2.0, 4.0;
    SparseMatrix s(3, 2);
    // Column 0 holds row 2 and column 1 holds rows 0 and 1, so the outer indices are 0, 1, 3 and
    // the row indices 2, 0, 1.
    s.insert(2, 0) = 5.0;
    s.insert(0, 1) = 6.0;
    s.insert(1, 1) = 7.0;
    s.makeCompressed();

    std::ostringstream out;
    BinaryWriter writer(out);
    writer.writeHeader();
    writer.writeU8(0xAB);
    writer.writeBool(true);
    writer.writeInt(-2);
    writer.writeUInt(0x01020304u);
    writer.writeInt64(0x0102030405060708LL);
    writer.writeDouble(-0.0);
    writer.writeString("ab");
    writer.writeMatrix(m);
    writer.writeSparse(s);
    // Empty shapes still write their counts: two for the dense matrix, three for the sparse one,
    // plus the single outer entry 0 that even a matrix without columns has.
    writer.writeMatrix(Matrix(0, 5));
    writer.writeSparse(SparseMatrix(4, 0));
    writer.writeBytes(nullptr, 0);

    // One line per write above, except that the first covers the header and the bytes with the
    // boolean. The int -2 appears in two's complement as FE FF FF FF.
    const Bytes expected = Bytes()
                               .raw("ILVARMDL").u32(1)
                               .u8(0xAB).u8(1)
                               .u8(0xFE).u8(0xFF).u8(0xFF).u8(0xFF)
                               .u8(4).u8(3).u8(2).u8(1)
                               .u8(8).u8(7).u8(6).u8(5).u8(4).u8(3).u8(2).u8(1)
                               .u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0x80)
                               .u32(2).raw("ab")
                               .i64(2).i64(2).f64(1.0).f64(2.0).f64(3.0).f64(4.0)
                               .i64(3).i64(2).i64(3).u32(0).u32(1).u32(3).u32(2).u32(0).u32(1)
                               .f64(5.0).f64(6.0).f64(7.0)
                               .i64(0).i64(5)
                               .i64(4).i64(0).i64(0).u32(0);
    EXPECT_EQ(out.str(), expected.data);
}

// Names the reader call a table row exercises, so the rows can stay plain data.
enum class Read { Header, Bool, String, Matrix, Sparse, Bytes16 };

struct ReadFailure {
    const char* name;
    // A std::string with its own length, as most inputs contain zero bytes.
    std::string bytes;
    Read read;
    std::string message;
};

// Results are dropped because the callers are only interested in the exception.
void runRead(BinaryReader& reader, Read read) {
    // One byte more than the 15 supplied by the BytesBeyondEnd case.
    char buffer[16];
    switch (read) {
        case Read::Header: reader.readHeader(); break;
        case Read::Bool: reader.readBool(); break;
        case Read::String: reader.readString(); break;
        case Read::Matrix: reader.readMatrix(); break;
        case Read::Sparse: reader.readSparse(); break;
        case Read::Bytes16: reader.readBytes(buffer, sizeof buffer); break;
    }
}

// Sparse header followed by outer indices, row indices and values (all given).
std::string sparse(std::int64_t rows, std::int64_t cols, std::int64_t k, std::vector<int> outer,
                   std::vector<int> inner) {
    // The count k is written as given and not derived from inner, so a test can make the two
    // disagree. The number of values follows inner.
    Bytes b;
    b.i64(rows).i64(cols).i64(k);
    for (int o : outer) b.u32(static_cast<std::uint32_t>(o));
    // A negative index keeps its two's complement bits: -1 is stored as FF FF FF FF and is -1
    // again when read as an int.
    for (int i : inner) b.u32(static_cast<std::uint32_t>(i));
    for (std::size_t i = 0; i < inner.size(); ++i) b.f64(1.0);
    return b.data;
}

const char* const kEnd = "unexpected end of model data.";
// Shared by the cases with a repeated, a decreasing, a too large and a negative row index.
const char* const kRowOrder = "invalid sparse matrix structure (row indices out of range or not increasing).";

// GoogleTest finds this overload through the type's namespace and prints the case name instead of
// a dump of the object's bytes.
void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }

class BinaryReaderFailure : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(BinaryReaderFailure, RaisesExactMessage) {
    std::istringstream stream(GetParam().bytes);
    // Constructed outside messageOf, so construction has to succeed for every input, the empty
    // stream included; the error must come from the read itself.
    BinaryReader reader(stream);
    EXPECT_EQ(messageOf([&] { runRead(reader, GetParam().read); }), GetParam().message);
}

// Each row damages one thing. SparseShortByOneByte needs 24 bytes of counts, 16 of outer indices,
// 8 of row indices and 16 of values; 63 of those 64 are kept. Shape limits are probed at their
// edges: 2147483647 columns are refused as a count, since the outer array would need 2147483648
// entries, while 2147483646 pass that check and fail on the remaining size instead. The huge
// claims must be rejected by comparing sizes, before storage of that size is requested.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryReaderFailure,
    ::testing::Values(
        ReadFailure{"EmptyStream", "", Read::Header, kEnd},
        ReadFailure{"ShortMagic", "ILVARMD", Read::Header, kEnd},
        ReadFailure{"BadMagic", Bytes().raw("ILVARMDX").u32(1).data, Read::Header,
                    "not an ilvar model file (bad magic bytes)."},
        ReadFailure{"VersionZero", Bytes().raw("ILVARMDL").u32(0).data, Read::Header,
                    "unsupported model format version 0 (this build reads versions 1..1)."},
        ReadFailure{"VersionMax", Bytes().raw("ILVARMDL").u32(0xFFFFFFFFu).data, Read::Header,
                    "unsupported model format version 4294967295 (this build reads versions 1..1)."},
        ReadFailure{"TruncatedVersion", "ILVARMDL\x01", Read::Header, kEnd},
        ReadFailure{"BoolTwo", "\x02", Read::Bool, "invalid boolean value 2."},
        ReadFailure{"Bool255", "\xff", Read::Bool, "invalid boolean value 255."},
        ReadFailure{"StringTooLong", Bytes().u32(65).raw(std::string(65, 'a')).data, Read::String,
                    "string length 65 exceeds the maximum of 64."},
        ReadFailure{"StringTruncated", Bytes().u32(3).raw("ab").data, Read::String, kEnd},
        ReadFailure{"RowCount2Pow31", Bytes().i64(2147483648LL).i64(1).data, Read::Matrix,
                    "invalid matrix row count 2147483648."},
        ReadFailure{"RowCountMinusOne", Bytes().i64(-1).i64(1).data, Read::Matrix, "invalid matrix row count -1."},
        ReadFailure{"ColumnCountMin", Bytes().i64(1).i64(std::numeric_limits<std::int64_t>::min()).data,
                    Read::Matrix, "invalid matrix column count -9223372036854775808."},
        ReadFailure{"MatrixShortByOneValue", Bytes().i64(2).i64(2).f64(1).f64(2).f64(3).data, Read::Matrix,
                    "matrix size exceeds the remaining model data."},
        ReadFailure{"MatrixHugeClaim", Bytes().i64(2147483647).i64(2147483647).f64(1).data, Read::Matrix,
                    "matrix size exceeds the remaining model data."},
        ReadFailure{"SparseRowCount", Bytes().i64(-5).i64(1).i64(0).data, Read::Sparse,
                    "invalid sparse row count -5."},
        ReadFailure{"SparseColumnCount", Bytes().i64(1).i64(2147483648LL).i64(0).data, Read::Sparse,
                    "invalid sparse column count 2147483648."},
        ReadFailure{"SparseNonzeroCount", Bytes().i64(1).i64(1).i64(2147483648LL).data, Read::Sparse,
                    "invalid sparse nonzero count 2147483648."},
        ReadFailure{"SparseIntMaxColumns", Bytes().i64(1).i64(2147483647).i64(0).data, Read::Sparse,
                    "invalid sparse column count 2147483647."},
        ReadFailure{"SparseShortByOneByte", sparse(3, 3, 2, {0, 1, 2, 2}, {0, 1}).substr(0, 24 + 16 + 8 + 15),
                    Read::Sparse, "sparse matrix size exceeds the remaining model data."},
        ReadFailure{"SparseHugeClaim", Bytes().i64(5).i64(2147483646).i64(2147483647).data, Read::Sparse,
                    "sparse matrix size exceeds the remaining model data."},
        ReadFailure{"OuterStartsAtOne", sparse(3, 2, 1, {1, 1, 1}, {0}), Read::Sparse,
                    "invalid sparse matrix structure (outer index bounds)."},
        ReadFailure{"OuterEndDiffersFromCount", sparse(3, 2, 2, {0, 1, 1}, {0, 1}), Read::Sparse,
                    "invalid sparse matrix structure (outer index bounds)."},
        ReadFailure{"ZeroColumnsOuterOne", sparse(3, 0, 0, {1}, {}), Read::Sparse,
                    "invalid sparse matrix structure (outer index bounds)."},
        ReadFailure{"DecreasingOuter", sparse(3, 3, 2, {0, 2, 1, 2}, {0, 1}), Read::Sparse,
                    "invalid sparse matrix structure (decreasing outer index)."},
        ReadFailure{"DuplicateRow", sparse(4, 1, 2, {0, 2}, {3, 3}), Read::Sparse, kRowOrder},
        ReadFailure{"DecreasingRows", sparse(4, 1, 2, {0, 2}, {2, 1}), Read::Sparse, kRowOrder},
        ReadFailure{"RowEqualsRowCount", sparse(4, 2, 2, {0, 1, 2}, {1, 4}), Read::Sparse, kRowOrder},
        ReadFailure{"NegativeRow", sparse(4, 1, 1, {0, 1}, {-1}), Read::Sparse, kRowOrder},
        ReadFailure{"BytesBeyondEnd", std::string(15, 'x'), Read::Bytes16, kEnd}),
    [](const ::testing::TestParamInfo<ReadFailure>& info) { return std::string(info.param.name); });

// Such a record is 28 bytes: three 8-byte counts and one 4-byte outer index. The row count has to
// survive although there are no elements.
TEST(BinaryIo, ZeroColumnSparseNeedsOnlyItsOuterEntry) {
    std::istringstream stream(sparse(7, 0, 0, {0}, {}));
    BinaryReader reader(stream);
    const SparseMatrix m = reader.readSparse();
    EXPECT_EQ(m.rows(), 7);
    EXPECT_EQ(m.cols(), 0);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(BinaryIo, WriterRefusesOversizedValues) {
    std::ostringstream out;
    BinaryWriter writer(out);
    EXPECT_EQ(messageOf([&] { writer.writeString(std::string(65, 'x')); }), "string is too long to serialize.");
    // No storage behind these shapes: the size check comes before any value is touched.
    EXPECT_EQ(messageOf([&] { writer.writeMatrix(Matrix(2147483648LL, 0)); }), "matrix is too large to serialize.");
    EXPECT_EQ(messageOf([&] { writer.writeMatrix(Matrix(0, 2147483648LL)); }), "matrix is too large to serialize.");
    // The map claims 2147483647 columns over an outer array with one entry, so the refusal has to
    // follow from the shape and not from walking the columns.
    const int outer[1] = {0};
    const Eigen::Map<const SparseMatrix> wide(3, 2147483647, 0, outer, nullptr, nullptr);
    EXPECT_EQ(messageOf([&] { writer.writeSparse(wide); }), "sparse matrix is too large to serialize.");
    // A refused value leaves no partial output behind, not even a length or a row count.
    EXPECT_TRUE(out.str().empty());
}

// A stream buffer over a fixed string whose operations can be made to fail.
class FaultyBuffer : public std::streambuf {
public:
    enum Fault { kNone, kThrowOnSeek, kThrowOnRead, kThrowOnWrite, kRefuseWrite };
    FaultyBuffer(std::string contents, Fault fault) : contents(std::move(contents)), fault(fault) {}

protected:
    // Handles both position queries and moves, since tellg() arrives here as an offset of 0 from
    // the current position. On the 8-byte contents, offset 0 from the end gives 8.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (fault == kThrowOnSeek) throw std::ios_base::failure("seek lost");
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? off_type(contents.size()) : off_type(position);
        position = static_cast<std::size_t>(base + off);
        return pos_type(off_type(position));
    }
    // Absolute seeks take the same route, so the seek fault covers them as well.
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
        return seekoff(off_type(pos), std::ios_base::beg, mode);
    }
    // Peeks without advancing. No get area is ever set up, so the base class turns to these
    // virtual functions for each character.
    int_type underflow() override {
        if (fault == kThrowOnRead) throw std::ios_base::failure("read lost");
        if (position >= contents.size()) return traits_type::eof();
        // The conversion goes through unsigned char, which keeps a 0xFF byte distinct from end of
        // file.
        return traits_type::to_int_type(contents[position]);
    }
    // Overridden because the inherited version advances the get pointer, which this buffer does
    // not have.
    int_type uflow() override {
        const int_type c = underflow();
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++position;
        return c;
    }
    // With no put area, written characters end up here one at a time. Returning eof signals
    // failure without an exception; accepted characters are discarded.
    int_type overflow(int_type c) override {
        if (fault == kThrowOnWrite) throw std::ios_base::failure("write lost");
        if (fault == kRefuseWrite) return traits_type::eof();
        return c;
    }

private:
    std::string contents;
    Fault fault;
    std::size_t position = 0;
};

TEST(BinaryIo, StreamExceptionsBecomeSerializationErrors) {
    // The expected text is taken from a real exception because the library may append a
    // description of the error code to the message.
    const std::string lost_seek = std::ios_base::failure("seek lost").what();
    const std::string lost_read = std::ios_base::failure("read lost").what();
    const std::string lost_write = std::ios_base::failure("write lost").what();

    FaultyBuffer seek_buffer("ILVARMDL", FaultyBuffer::kThrowOnSeek);
    std::istream seek_stream(&seek_buffer);
    // A stream normally swallows exceptions from its buffer and just sets badbit. With badbit in
    // the mask it rethrows the original one, so its text can reach the reader.
    seek_stream.exceptions(std::ios_base::badbit);
    EXPECT_EQ(messageOf([&] { BinaryReader reader(seek_stream); }),
              "model input stream must be seekable: " + lost_seek);

    FaultyBuffer read_buffer("ILVARMDL", FaultyBuffer::kThrowOnRead);
    std::istream read_stream(&read_buffer);
    read_stream.exceptions(std::ios_base::badbit);
    BinaryReader reader(read_stream);
    // Shows that construction, which has to seek to measure the data, worked; only the read that
    // follows fails.
    EXPECT_EQ(reader.remaining(), 8u);
    EXPECT_EQ(messageOf([&] { reader.readU8(); }), "failed to read model data: " + lost_read);

    FaultyBuffer write_buffer("", FaultyBuffer::kThrowOnWrite);
    std::ostream write_stream(&write_buffer);
    write_stream.exceptions(std::ios_base::badbit);
    BinaryWriter writer(write_stream);
    EXPECT_EQ(messageOf([&] { writer.writeInt(1); }), "failed to write model data: " + lost_write);

    // No exception mask here: the failure shows only in the stream state, and the message
    // therefore ends without a cause.
    FaultyBuffer refusing_buffer("", FaultyBuffer::kRefuseWrite);
    std::ostream refusing_stream(&refusing_buffer);
    BinaryWriter refused(refusing_stream);
    EXPECT_EQ(messageOf([&] { refused.writeDouble(1.0); }), "failed to write model data.");
}

TEST(BinaryIo, PipeIsRejectedBeforeAnyByteIsConsumed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Eight bytes fit into the pipe's own buffer, so the write does not block although nobody is
    // reading yet. Closing the write end afterwards lets the getline below reach end of file.
    ASSERT_EQ(::write(fds[1], "ILVARMDL", 8), 8);
    ::close(fds[1]);
    // The buffer takes over the read descriptor and closes it when destroyed, so the test does not
    // close it itself.
    __gnu_cxx::stdio_filebuf<char> buffer(fds[0], std::ios_base::in);
    std::istream stream(&buffer);
    EXPECT_EQ(messageOf([&] { BinaryReader reader(stream); }), "model input stream must be seekable.");
    std::string rest;
    // Would extract nothing if the failed construction had left an error state on the stream, so
    // this checks the state as well as the bytes.
    std::getline(stream, rest);
    EXPECT_EQ(rest, "ILVARMDL");
}

TEST(BinaryIo, ReaderStartsAtTheCurrentPosition) {
    std::istringstream stream("prefix" + Bytes().raw("ILVARMDL").u32(1).data);
    // Skips the 6 bytes of "prefix", leaving 8 magic bytes and a 4-byte version: the 12 expected
    // below.
    stream.seekg(6);
    BinaryReader reader(stream);
    EXPECT_EQ(reader.remaining(), 12u);
    EXPECT_EQ(reader.readHeader(), 1u);
    EXPECT_EQ(reader.remaining(), 0u);
}

}  // namespace
