#include "serialization/file_buffer.hpp"

#include <cerrno>
#include <system_error>

#include "core/serialization_error.hpp"

std::streamsize FileBuffer::xsputn(const char* data, std::streamsize count) {
    if (count <= 0) return 0;
    return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(count), file));
}

FileBuffer::int_type FileBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (std::fputc(traits_type::to_char_type(ch), file) == EOF) return traits_type::eof();
    return ch;
}

TemporaryFile createTemporaryFile(const std::string& target, const std::function<std::uint32_t()>& draw) {
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::uint32_t high = draw();
        const std::uint32_t low = draw();
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", static_cast<unsigned>(high), static_cast<unsigned>(low));
        TemporaryFile temporary;
        temporary.path = target + suffix;
        errno = 0;
        temporary.file = std::fopen(temporary.path.c_str(), "wbx");
        if (temporary.file) return temporary;
        const int error = errno;
        if (error != EEXIST) {
            throw SerializationError("Model: cannot create '" + temporary.path + "': " +
                                     std::generic_category().message(error) + ".");
        }
    }
    throw SerializationError("Model: cannot create a unique temporary file next to '" + target + "'.");
}
