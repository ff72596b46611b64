#pragma once

#include <stdexcept>
#include <string>

// The one exception type of persistence: malformed, truncated, oversized or
// inconsistent model data, failed writes and models that cannot be saved.
class SerializationError : public std::runtime_error {
public:
    explicit SerializationError(const std::string& message) : std::runtime_error(message) {}
};
