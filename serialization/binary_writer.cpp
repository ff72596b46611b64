/*
 * Encodes scalars, strings and dense or sparse matrices as little-endian bytes and appends them to
 * an output stream. Every write ends in writeBytes, which turns a stream failure into
 * SerializationError; scalars are encoded in small stack buffers, array contents in a larger
 * block. Sizes go out ahead of the data they describe, because a reader has no other way to find
 * where a field ends. Size limits are tested before the first byte of a value is written, but a
 * failing stream can leave a partial value behind.
 */
#include "serialization/binary_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>

#include "core/serialization_error.hpp"
#include "serialization/format.hpp"

namespace {

// Takes the low byte first, whatever the host's order: 513 becomes 01 02 00 00.
void encodeU32(std::uint32_t value, unsigned char* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

void encodeU64(std::uint64_t value, unsigned char* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t doubleBits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);  // the IEEE-754 pattern, NaN payloads included
    return bits;
}

// Large arrays are encoded into a fixed block and written a block at a time, so a matrix
// costs a handful of stream calls rather than one per value.
constexpr std::size_t kBlockBytes = 1 << 16;

// Counterpart of readArray in the reader. The last block is usually shorter, and only its Width *
// n filled bytes are written; a count of zero writes nothing.
template <std::size_t Width, class Value, class Encode>
void writeArray(BinaryWriter& writer, const Value* values, std::size_t count, Encode encode) {
    std::array<unsigned char, kBlockBytes> block;
    constexpr std::size_t per_block = kBlockBytes / Width;
    while (count > 0) {
        const std::size_t n = std::min(count, per_block);
        for (std::size_t i = 0; i < n; ++i) encode(values[i], block.data() + Width * i);
        writer.writeBytes(block.data(), Width * n);
        values += n;
        count -= n;
    }
}

void encodeDouble(double value, unsigned char* out) { encodeU64(doubleBits(value), out); }
// The cast to unsigned wraps modulo 2^32, so -1 becomes FF FF FF FF and decodeInt restores it.
void encodeInt(int value, unsigned char* out) { encodeU32(static_cast<std::uint32_t>(value), out); }

}  // namespace

BinaryWriter::BinaryWriter(std::ostream& output) : output(output) {}

void BinaryWriter::writeBytes(const void* data, std::size_t count) {
    // Returns before the stream state is tested, so an empty write does not fail even on a stream
    // that is already in error.
    if (count == 0) return;
    try {
        output.write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
    } catch (const std::ios_base::failure& e) {
        throw SerializationError(std::string("failed to write model data: ") + e.what());
    }
    // Covers streams that report errors through their state flags alone. Bytes may still sit in
    // the stream's buffer here, so a later flush can fail after this test has passed.
    if (!output) throw SerializationError("failed to write model data.");
}

void BinaryWriter::writeU8(std::uint8_t value) { writeBytes(&value, 1); }

void BinaryWriter::writeBool(bool value) { writeU8(value ? 1 : 0); }

void BinaryWriter::writeInt(std::int32_t value) { writeUInt(static_cast<std::uint32_t>(value)); }

void BinaryWriter::writeUInt(std::uint32_t value) {
    unsigned char bytes[4];
    encodeU32(value, bytes);
    writeBytes(bytes, sizeof bytes);
}

void BinaryWriter::writeInt64(std::int64_t value) {
    unsigned char bytes[8];
    encodeU64(static_cast<std::uint64_t>(value), bytes);
    writeBytes(bytes, sizeof bytes);
}

void BinaryWriter::writeDouble(double value) {
    unsigned char bytes[8];
    encodeDouble(value, bytes);
    writeBytes(bytes, sizeof bytes);
}

// The limit is tested before the length goes out, so a refused string leaves the output untouched.
void BinaryWriter::writeString(const std::string& value) {
    if (value.size() > model_format::kMaxStringLength) throw SerializationError("string is too long to serialize.");
    writeUInt(static_cast<std::uint32_t>(value.size()));
    writeBytes(value.data(), value.size());
}

void BinaryWriter::writeHeader() {
    writeBytes(model_format::kMagic, sizeof model_format::kMagic);
    writeUInt(model_format::kVersion);
}

void BinaryWriter::writeMatrix(const Eigen::Ref<const Matrix>& matrix) {
    if (matrix.rows() > model_format::kMaxCount || matrix.cols() > model_format::kMaxCount) {
        throw SerializationError("matrix is too large to serialize.");
    }
    writeInt64(matrix.rows());
    writeInt64(matrix.cols());
    // Both dimensions are already written, so a 0 x 5 matrix keeps its shape when it is read back.
    if (matrix.rows() == 0) return;
    // Columns are contiguous in a Ref (inner stride 1); the outer stride may exceed rows.
    for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
        writeArray<8>(*this, matrix.col(j).data(), static_cast<std::size_t>(matrix.rows()), encodeDouble);
    }
}

// Without compression there can be gaps between columns, which the difference of the outer bounds
// would count as entries. The copy is compressed, so the recursion goes one level deep and the
// argument stays unchanged.
void BinaryWriter::writeSparse(const SparseMatrix& matrix) {
    if (!matrix.isCompressed()) {
        SparseMatrix compressed(matrix);
        compressed.makeCompressed();
        writeSparse(compressed);
        return;
    }
    // The Map only views the arrays, so both overloads share one encoder without copying the
    // entries.
    writeSparse(Eigen::Map<const SparseMatrix>(matrix.rows(), matrix.cols(), matrix.nonZeros(),
                                               matrix.outerIndexPtr(), matrix.innerIndexPtr(),
                                               matrix.valuePtr()));
}

void BinaryWriter::writeSparse(const Eigen::Map<const SparseMatrix>& matrix) {
    const std::int64_t rows = matrix.rows();
    const std::int64_t cols = matrix.cols();
    // cols + 1 outer entries must still be counted by an int.
    if (rows > model_format::kMaxCount || cols > model_format::kMaxCount - 1) {
        throw SerializationError("sparse matrix is too large to serialize.");
    }
    const int* outer = matrix.outerIndexPtr();
    // For a view whose outer entries are 7, 9, 12, first is 7, nonzeros is 5 and the offsets
    // written are 0, 2, 5.
    const int first = outer[0];
    const std::int64_t nonzeros = static_cast<std::int64_t>(outer[cols]) - first;
    writeInt64(rows);
    writeInt64(cols);
    writeInt64(nonzeros);
    // Offsets are written relative to the first column, so a view that starts inside
    // larger arrays still yields outer[0] = 0.
    std::array<unsigned char, kBlockBytes> block;
    constexpr std::size_t per_block = kBlockBytes / 4;
    // A loop of its own, since first must be subtracted from each entry. With cols = 0 it still
    // writes the single offset 0 that readSparse expects.
    for (std::int64_t j = 0; j <= cols;) {
        const std::int64_t n = std::min<std::int64_t>(cols + 1 - j, per_block);
        for (std::int64_t i = 0; i < n; ++i) encodeInt(outer[j + i] - first, block.data() + 4 * i);
        writeBytes(block.data(), static_cast<std::size_t>(4 * n));
        j += n;
    }
    // The pointers address the start of the larger arrays, so both advance by first to agree with
    // the shifted offsets.
    writeArray<4>(*this, matrix.innerIndexPtr() + first, static_cast<std::size_t>(nonzeros), encodeInt);
    writeArray<8>(*this, matrix.valuePtr() + first, static_cast<std::size_t>(nonzeros), encodeDouble);
}
