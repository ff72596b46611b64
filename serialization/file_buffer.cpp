#include "serialization/file_buffer.hpp"

std::streamsize FileBuffer::xsputn(const char* data, std::streamsize count) {
    if (count <= 0) return 0;
    return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(count), file));
}

FileBuffer::int_type FileBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (std::fputc(traits_type::to_char_type(ch), file) == EOF) return traits_type::eof();
    return ch;
}
