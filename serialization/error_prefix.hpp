#pragma once

#include <exception>
#include <new>
#include <string>

#include "core/serialization_error.hpp"

// Runs `body` and turns any standard exception it raises into a SerializationError whose
// message is `owner` + ": " + the original message. SerializationError (already worded
// for the file) and std::bad_alloc pass through unchanged, so a message is prefixed at
// most once however deeply the calls nest.
template <class Body>
decltype(auto) withErrorPrefix(const char* owner, Body&& body) {
    try {
        return body();
    } catch (const SerializationError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw SerializationError(std::string(owner) + ": " + e.what());
    }
}
