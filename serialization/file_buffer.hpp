#pragma once

#include <cstdio>
#include <streambuf>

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
