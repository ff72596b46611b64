#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/types.hpp"

// Appends the primitives of the model file to an output stream: little-endian on any
// host, no padding. Every failure throws SerializationError. A writer lives for one save.
//
//   U8 1 | Bool 1 (0/1) | Int 4 | UInt 4 | Int64 8 | Double 8 (IEEE-754 bits as they are)
//   String: UInt length (at most 64) + raw bytes
//   Matrix: Int64 rows, Int64 cols, rows * cols Doubles column-major
//   Sparse: Int64 rows, Int64 cols, Int64 k, cols + 1 outer Ints, k row Ints, k Doubles
//   Header: "ILVARMDL" + UInt format version
class BinaryWriter {
public:
    // Holds a reference: the stream must outlive the writer.
    explicit BinaryWriter(std::ostream& output);

    void writeBytes(const void* data, std::size_t count);
    void writeU8(std::uint8_t value);
    void writeBool(bool value);
    void writeInt(std::int32_t value);
    void writeUInt(std::uint32_t value);
    void writeInt64(std::int64_t value);
    void writeDouble(double value);
    void writeString(const std::string& value);
    void writeHeader();
    void writeMatrix(const Eigen::Ref<const Matrix>& matrix);
    // A matrix that is not compressed is written through a compressed copy.
    void writeSparse(const SparseMatrix& matrix);
    // The compressed arrays of a sparse matrix held elsewhere.
    void writeSparse(const Eigen::Map<const SparseMatrix>& matrix);

private:
    std::ostream& output;
};
