/*
 * Decodes little-endian model data from a seekable stream into integers, doubles, strings and
 * Eigen matrices. Every read ends in readBytes, which tests the request against the unread count
 * taken in the constructor, fills the buffer and then lowers the count. Scalar readers decode
 * small stack buffers, while matrix contents pass through readArray in blocks. Sizes found in the
 * data are compared with a limit or with the unread count before they drive an allocation. Fields
 * carry no tags, so the calls must follow the order in which BinaryWriter wrote them.
 */
#include "serialization/binary_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>

#include "core/serialization_error.hpp"
#include "serialization/format.hpp"

namespace {

const char* const kNotSeekable = "model input stream must be seekable.";
const char* const kEndOfData = "unexpected end of model data.";

// Shifts instead of a memory copy make the host's byte order irrelevant: the bytes 01 02 00 00
// give 1 + 2 * 256 = 513. The cast comes before the shift so that the top byte does not land in
// the sign bit of an int.
std::uint32_t decodeU32(const unsigned char* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return value;
}

std::uint64_t decodeU64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// memcpy moves the bit pattern without breaking the aliasing rules, as reading the integer through
// a double pointer would.
double decodeDouble(const unsigned char* in) {
    const std::uint64_t bits = decodeU64(in);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Going through int32_t turns a pattern with the top bit set into a negative number: FF FF FF FF
// gives -1, which the structure checks in readSparse refuse.
int decodeInt(const unsigned char* in) { return static_cast<int>(static_cast<std::int32_t>(decodeU32(in))); }

// Large arrays are read a fixed block at a time and decoded from it.
constexpr std::size_t kBlockBytes = 1 << 16;

// Width is the encoded size of one value. A block holds 8192 doubles or 16384 ints, so 10000
// doubles take two reads, of 8192 and 1808 values. The caller must have sized values for count
// elements.
template <std::size_t Width, class Value, class Decode>
void readArray(BinaryReader& reader, Value* values, std::size_t count, Decode decode) {
    std::array<unsigned char, kBlockBytes> block;
    constexpr std::size_t per_block = kBlockBytes / Width;
    while (count > 0) {
        const std::size_t n = std::min(count, per_block);
        reader.readBytes(block.data(), Width * n);
        for (std::size_t i = 0; i < n; ++i) values[i] = decode(block.data() + Width * i);
        values += n;
        count -= n;
    }
}

}  // namespace

// Seeks to the end and back, so reading starts where the caller left the stream: offset 100 in a
// stream of 1100 bytes gives 1000 unread bytes.
BinaryReader::BinaryReader(std::istream& input) : input(input) {
    try {
        const std::istream::pos_type start = input.tellg();
        if (start == std::istream::pos_type(-1)) throw SerializationError(kNotSeekable);
        input.seekg(0, std::ios_base::end);
        const std::istream::pos_type end = input.tellg();
        input.seekg(start);
        // Tested after the seek back, so a failed return to start is caught too. An end before
        // start would wrap to a huge unsigned count.
        if (!input || end == std::istream::pos_type(-1) || end < start) {
            throw SerializationError(kNotSeekable);
        }
        unread = static_cast<std::uint64_t>(static_cast<std::streamoff>(end - start));
    } catch (const std::ios_base::failure& e) {
        throw SerializationError(std::string("model input stream must be seekable: ") + e.what());
    }
}

void BinaryReader::readBytes(void* data, std::size_t count) {
    // Comes before the stream is touched, so a refused request leaves both the position and unread
    // as they were.
    if (count > unread) throw SerializationError(kEndOfData);
    if (count == 0) return;
    try {
        input.read(static_cast<char*>(data), static_cast<std::streamsize>(count));
    } catch (const std::ios_base::failure& e) {
        throw SerializationError(std::string("failed to read model data: ") + e.what());
    }
    // Catches a stream that delivers less than was measured at construction. unread drops only
    // after a full read.
    if (!input || input.gcount() != static_cast<std::streamsize>(count)) throw SerializationError(kEndOfData);
    unread -= count;
}

std::uint8_t BinaryReader::readU8() {
    unsigned char byte;
    readBytes(&byte, 1);
    return byte;
}

// Refusing every byte but 0 and 1 keeps a damaged or misaligned record from loading as true.
bool BinaryReader::readBool() {
    const std::uint8_t value = readU8();
    if (value > 1) {
        throw SerializationError("invalid boolean value " + std::to_string(value) + ".");
    }
    return value == 1;
}

std::int32_t BinaryReader::readInt() { return static_cast<std::int32_t>(readUInt()); }

std::uint32_t BinaryReader::readUInt() {
    unsigned char bytes[4];
    readBytes(bytes, sizeof bytes);
    return decodeU32(bytes);
}

std::int64_t BinaryReader::readInt64() {
    unsigned char bytes[8];
    readBytes(bytes, sizeof bytes);
    return static_cast<std::int64_t>(decodeU64(bytes));
}

double BinaryReader::readDouble() {
    unsigned char bytes[8];
    readBytes(bytes, sizeof bytes);
    return decodeDouble(bytes);
}

// The length limit is tested before the string is allocated. The bytes are taken raw, so they may
// include zeros.
std::string BinaryReader::readString() {
    const std::uint32_t length = readUInt();
    if (length > model_format::kMaxStringLength) {
        throw SerializationError("string length " + std::to_string(length) + " exceeds the maximum of " +
                                 std::to_string(model_format::kMaxStringLength) + ".");
    }
    std::string value(length, '\0');
    readBytes(value.data(), length);
    return value;
}

// format_version is set only after both checks pass, so version() returns 0 until a header has
// been accepted.
std::uint32_t BinaryReader::readHeader() {
    char magic[sizeof model_format::kMagic];
    readBytes(magic, sizeof magic);
    if (std::memcmp(magic, model_format::kMagic, sizeof model_format::kMagic) != 0) {
        throw SerializationError("not an ilvar model file (bad magic bytes).");
    }
    const std::uint32_t version = readUInt();
    if (version != model_format::kVersion) {
        throw SerializationError("unsupported model format version " + std::to_string(version) +
                                 " (this build reads versions 1.." + std::to_string(model_format::kVersion) + ").");
    }
    format_version = version;
    return version;
}

std::int64_t BinaryReader::readCount(const char* what) {
    const std::int64_t value = readInt64();
    if (value < 0 || value > model_format::kMaxCount) {
        throw SerializationError(std::string("invalid ") + what + " " + std::to_string(value) + ".");
    }
    return value;
}

// Compares the element count with unread / 8, because eight times the count could overflow 64
// bits. With 80 bytes left a 2 x 5 matrix passes and a 3 x 4 one is refused.
Matrix BinaryReader::readMatrix() {
    const std::int64_t rows = readCount("matrix row count");
    const std::int64_t cols = readCount("matrix column count");
    // Both counts are below 2^31, so the product cannot overflow.
    if (static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) > unread / 8) {
        throw SerializationError("matrix size exceeds the remaining model data.");
    }
    Matrix matrix(rows, cols);
    readArray<8>(*this, matrix.data(), static_cast<std::size_t>(matrix.size()), decodeDouble);
    return matrix;
}

SparseMatrix BinaryReader::readSparse() {
    const std::int64_t rows = readCount("sparse row count");
    const std::int64_t cols = readCount("sparse column count");
    const std::int64_t nonzeros = readCount("sparse nonzero count");
    // cols + 1 outer entries must be addressable by an int.
    if (cols == model_format::kMaxCount) {
        throw SerializationError("invalid sparse column count " + std::to_string(cols) + ".");
    }
    // Bytes of the three arrays that follow: 3 columns and 5 nonzeros need 16 for outer, 20 for
    // inner and 40 for the values, which is 4 * (15 + 3 + 1) = 76.
    const std::uint64_t needed =
        4 * (3 * static_cast<std::uint64_t>(nonzeros) + static_cast<std::uint64_t>(cols) + 1);
    if (unread < needed) throw SerializationError("sparse matrix size exceeds the remaining model data.");

    // The arrays are filled through raw pointers, so the matrix must not be used as a sparse
    // matrix until the checks below have passed.
    SparseMatrix matrix(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    matrix.resizeNonZeros(static_cast<Eigen::Index>(nonzeros));
    int* outer = matrix.outerIndexPtr();
    int* inner = matrix.innerIndexPtr();
    readArray<4>(*this, outer, static_cast<std::size_t>(cols) + 1, decodeInt);
    readArray<4>(*this, inner, static_cast<std::size_t>(nonzeros), decodeInt);
    readArray<8>(*this, matrix.valuePtr(), static_cast<std::size_t>(nonzeros), decodeDouble);

    // Together with the next loop this keeps every outer entry within 0 ... nonzeros.
    if (outer[0] != 0 || outer[cols] != nonzeros) {
        throw SerializationError("invalid sparse matrix structure (outer index bounds).");
    }
    // Has to finish for all columns before inner is read: with outer entries 0, 9, 5 and five
    // nonzeros, the first column would run past the end of inner.
    for (std::int64_t j = 0; j < cols; ++j) {
        if (outer[j + 1] < outer[j]) {
            throw SerializationError("invalid sparse matrix structure (decreasing outer index).");
        }
    }
    for (std::int64_t j = 0; j < cols; ++j) {
        // Starting at -1 lets one comparison refuse negative, repeated and unsorted indices: 0, 2,
        // 2 fails at the second 2.
        std::int64_t previous = -1;
        for (int p = outer[j]; p < outer[j + 1]; ++p) {
            if (inner[p] <= previous || inner[p] >= rows) {
                throw SerializationError(
                    "invalid sparse matrix structure (row indices out of range or not increasing).");
            }
            previous = inner[p];
        }
    }
    return matrix;
}
