#pragma once

#include <sys/types.h>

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

// A file created for binary writing next to a target path. A named file exists under
// `path` from its creation on; an unnamed one (O_TMPFILE) has no directory entry until
// nameTemporaryFile links it under `path`, so a process killed while writing it leaves
// nothing behind.
struct TemporaryFile {
    std::FILE* file = nullptr;
    std::string path;
    bool named = true;
};

// The temporary name for `target` from two drawn values: target + "." + both values as 8
// lowercase hex digits each + ".tmp". Where that last component would exceed the folder's
// name limit `name_max` (a target name of 235 bytes or more on most file systems), the
// target's own name is cut short, at a UTF-8 character boundary, so that it fits. A
// target whose own name exceeds the limit keeps the full form (and fails to be created).
std::string temporaryPathFor(const std::string& target, std::uint32_t high, std::uint32_t low, long name_max);

// Creates temporaryPathFor(target, draw(), draw(), the folder's limit) exclusively for
// binary writing ("wbx"). A name that already exists is drawn again, at most 16 names in
// all; the caller owns the returned file. Throws SerializationError ("Model: cannot
// create ...").
TemporaryFile createTemporaryFile(const std::string& target, const std::function<std::uint32_t()>& draw);

// Opens an unnamed file for writing in the folder of `target` (O_TMPFILE), its future
// name drawn as by createTemporaryFile. Returns a TemporaryFile without a file where the
// system or the file system cannot, so the caller falls back to createTemporaryFile.
TemporaryFile createUnnamedTemporaryFile(const std::string& target, const std::function<std::uint32_t()>& draw);

// Gives an unnamed temporary file its name (linkat), drawing another while the name is
// taken, at most 16 names in all; a named one is left as it is. Throws
// SerializationError with createTemporaryFile's messages.
void nameTemporaryFile(TemporaryFile& temporary, const std::string& target,
                       const std::function<std::uint32_t()>& draw);

// What a save finds at its target before it writes anything. Throws SerializationError
// ("Model: cannot replace '" + target + "': ...") for a directory, device, FIFO or
// socket, which a save must not replace. Returns the permission bits of an existing
// regular file, or -1 where there is none to keep (no entry, a symbolic link, or the
// target cannot be examined, in which case creating the temporary file reports why).
int replacedFileMode(const std::string& target);

// Opens `path` for reading only if it is a regular file (or a symbolic link to one),
// without blocking on a FIFO or a device while it finds out. Returns the descriptor,
// blocking again; throws SerializationError ("Model: cannot open '" + path + "'...").
int openRegularFileForReading(const std::string& path);

// The system reads a path up to its first NUL byte, so a path holding one would name
// another file: throws std::invalid_argument ("Model: embedded null byte in path '" +
// path with each NUL shown as \0 + "'.").
void refuseEmbeddedNul(const std::string& path);
