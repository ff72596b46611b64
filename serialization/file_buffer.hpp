#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <streambuf>
#include <string>

// Unbuffered output stream buffer over a C stdio file: blocks go to fwrite, single
// characters to fputc. It neither owns nor closes the file; the stdio buffer, the
// flush and the error indicator stay the caller's business.
class FileBuffer : public std::streambuf {
public:
    explicit FileBuffer(std::FILE* file) : file(file) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type ch) override;

private:
    std::FILE* file;
};

// A file created exclusively for binary writing ("wbx") next to a target path.
struct TemporaryFile {
    std::FILE* file = nullptr;
    std::string path;
};

// Creates target + "." + two values of `draw` as 8 lowercase hex digits each + ".tmp".
// A name that already exists is drawn again, at most 16 names in all; the caller owns
// the returned file. Throws SerializationError ("Model: cannot create ...").
TemporaryFile createTemporaryFile(const std::string& target, const std::function<std::uint32_t()>& draw);
