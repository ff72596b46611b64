#pragma once

// Helpers shared by the C++ tests: the test matrices, and expectations on exceptions.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/serialization_error.hpp"
#include "core/types.hpp"
#include "test_matrices.hpp"

// Runs call and expects exactly the exception kind E with exactly `message`.
template <typename E, typename Call>
void expectThrowWithMessage(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected an exception: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception kind, message: " << e.what();
    }
}

// The message of the SerializationError that f throws.
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const SerializationError& e) {
        return e.what();
    }
    return "<no SerializationError>";
}
