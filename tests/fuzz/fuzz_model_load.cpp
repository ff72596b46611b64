// libFuzzer target: Model::load over an in-memory stream of the fuzz bytes. A document
// is either refused with a SerializationError or loads into a model that saves back to
// exactly the same bytes and can take a step. Anything else (a crash, a sanitizer
// report, another exception escaping, an allocation beyond the RSS limit) is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "core/model.hpp"
#include "core/serialization_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream input(bytes);
    Model model;
    try {
        model = Model::load(input);
    } catch (const SerializationError&) {
        return 0;
    }

    // Every accepted document is canonical: saving reproduces it byte for byte.
    std::ostringstream output;
    model.save(output);
    if (output.str() != bytes) __builtin_trap();

    // A loaded model continues from its stored state; a step may be refused (an unfitted
    // readout, widths only checked at run time) but must not crash.
    const int width = model.getReservoir(0)->getInputDim();
    try {
        model.predictOnline(Matrix::Constant(1, width > 0 ? width : 1, 0.5));
    } catch (const std::exception&) {
    }
    return 0;
}
