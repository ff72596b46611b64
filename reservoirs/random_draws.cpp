#include "reservoirs/random_draws.hpp"

namespace {

// std::mt19937::result_type is wider than 32 bits on some platforms; the outputs are not.
std::uint32_t nextOutput(std::mt19937& generator) { return static_cast<std::uint32_t>(generator()); }

}  // namespace

double draw_unit_interval(std::mt19937& generator) {
    const double low_word = nextOutput(generator);
    const double high_word = nextOutput(generator);
    // high_word * 2^32 is exact; the addition rounds to nearest, which can round up to 2^64.
    const double u = (high_word * 0x1p32 + low_word) * 0x1p-64;
    return u < 1.0 ? u : 1.0 - 0x1p-53;
}

double draw_signed_unit(std::mt19937& generator) {
    return 2.0 * draw_unit_interval(generator) - 1.0;
}

std::uint32_t draw_bounded_int(std::mt19937& generator, std::uint32_t bound) {
    std::uint64_t product = std::uint64_t{nextOutput(generator)} * bound;
    auto low = static_cast<std::uint32_t>(product);
    if (low < bound) {
        // Outputs whose low half falls below (2^32 - bound) mod bound would bias the
        // result; they are redrawn. bound >= 1 here since low < bound.
        const std::uint32_t threshold = (0u - bound) % bound;
        while (low < threshold) {
            product = std::uint64_t{nextOutput(generator)} * bound;
            low = static_cast<std::uint32_t>(product);
        }
    }
    return static_cast<std::uint32_t>(product >> 32);
}
