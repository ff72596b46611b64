#pragma once

#include <cstdint>
#include <random>

// Exact draws on raw MT19937 outputs. The standard distributions are implementation
// defined, so a seed would not reproduce the same reservoir across standard libraries.

// Unit-interval double from two outputs x0, x1: (x1 * 2^32 + x0) * 2^-64, clamped below 1.
double draw_unit_interval(std::mt19937& generator);

// 2u - 1 in [-1, 1), u from draw_unit_interval.
double draw_signed_unit(std::mt19937& generator);

// Integer in [0, bound - 1] by Lemire's multiply-and-reject method; bound >= 1.
std::uint32_t draw_bounded_int(std::mt19937& generator, std::uint32_t bound);
