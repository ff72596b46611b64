#pragma once

#include <cstdint>

// The fixed facts of the model file, shared by the writer and the reader: a format bump
// or a new limit is one edit here.
namespace model_format {

// Leads every document, before the UInt format version.
constexpr char kMagic[8] = {'I', 'L', 'V', 'A', 'R', 'M', 'D', 'L'};
// The version written, and the newest one read.
constexpr std::uint32_t kVersion = 1;
// Longest String (the type tags), in bytes.
constexpr std::uint32_t kMaxStringLength = 64;
// Largest count or matrix dimension: the Int range, so that sizes and sparse indices fit an int.
constexpr std::int64_t kMaxCount = 2147483647;

}  // namespace model_format
