#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/types.hpp"

// Reads the primitives written by BinaryWriter. Defensive: the reader measures the
// unread byte count once, at construction (the stream must be seekable; the document
// runs from the current position to the end of the stream), and refuses every size that
// the remaining bytes could not fill before it allocates anything. Every malformed,
// truncated or oversized field throws SerializationError; memory exhaustion stays
// std::bad_alloc. A reader lives for one load.
class BinaryReader {
public:
    // Holds a reference: the stream must outlive the reader.
    explicit BinaryReader(std::istream& input);

    void readBytes(void* data, std::size_t count);
    std::uint8_t readU8();
    bool readBool();
    std::int32_t readInt();
    std::uint32_t readUInt();
    std::int64_t readInt64();
    double readDouble();
    std::string readString();
    // Checks magic bytes and version; returns the version.
    std::uint32_t readHeader();
    // An Int64 count in 0 ... 2^31 - 1; `what` names the field in the message.
    std::int64_t readCount(const char* what);
    Matrix readMatrix();
    // Checked compressed structure: outer bounds, non-decreasing outer index, row
    // indices in range and strictly increasing within each column.
    SparseMatrix readSparse();

    std::uint64_t remaining() const { return unread; }
    std::uint32_t version() const { return format_version; }

private:
    std::istream& input;
    std::uint64_t unread = 0;
    std::uint32_t format_version = 0;
};
