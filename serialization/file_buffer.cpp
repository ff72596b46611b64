/*
 * Supplies the file handling around saving and loading a model. A save first asks what stands at
 * its target, then tries an unnamed temporary file and falls back to an exclusively created named
 * one. The data goes through the stream buffer into that stdio file, and an unnamed file is linked
 * under its drawn name before the caller renames it over the target. Both schemes build names with
 * the same helpers and the same limit on attempts. Loading uses a separate path that yields a
 * descriptor once the opened object has proved to be a regular file.
 */
#include "serialization/file_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

#include "core/serialization_error.hpp"

namespace {

constexpr int kNameAttempts = 16;
// One dot, 16 hex digits and four characters for ".tmp" make 21; this must change together with
// the format in temporaryPathFor.
constexpr std::size_t kSuffixLength = 21;  // ".%08x%08x.tmp"
const char* const kNotRegular = "not a regular file";

std::string systemText(int error) { return std::generic_category().message(error); }

// The folder a temporary file for `target` lies in, as the system resolves it.
std::string folderOf(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/model" the part before the slash is empty, which would not name the root folder.
    if (slash == 0) return "/";
    return target.substr(0, slash);
}

long nameLimitOf(const std::string& folder) {
    errno = 0;
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? limit : NAME_MAX;  // -1 also for a folder that does not exist
}

std::string drawTemporaryPath(const std::string& target, long name_max, const std::function<std::uint32_t()>& draw) {
    // Two statements fix the order of the draws; as arguments of one call their order would be
    // unspecified.
    const std::uint32_t high = draw();
    const std::uint32_t low = draw();
    return temporaryPathFor(target, high, low, name_max);
}

[[noreturn]] void failToCreate(const std::string& temporary, int error) {
    throw SerializationError("Model: cannot create '" + temporary + "': " + systemText(error) + ".");
}

[[noreturn]] void failUnique(const std::string& target) {
    throw SerializationError("Model: cannot create a unique temporary file next to '" + target + "'.");
}

// What stands in a directory entry that is not a regular file, for a message.
std::string whyNotRegular(mode_t mode) { return S_ISDIR(mode) ? systemText(EISDIR) : kNotRegular; }

}  // namespace

std::streamsize FileBuffer::xsputn(const char* data, std::streamsize count) {
    // A negative count would turn into a huge size in the cast below.
    if (count <= 0) return 0;
    // A short count tells the stream that the write failed.
    return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(count), file));
}

FileBuffer::int_type FileBuffer::overflow(int_type ch) {
    // An eof argument means there is no character to write, so success has to be reported with
    // some value other than eof.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (std::fputc(traits_type::to_char_type(ch), file) == EOF) return traits_type::eof();
    return ch;
}

std::string temporaryPathFor(const std::string& target, std::uint32_t high, std::uint32_t low, long name_max) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", static_cast<unsigned>(high), static_cast<unsigned>(low));
    const std::size_t slash = target.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t name_length = target.size() - name_start;
    const std::size_t limit = name_max > 0 ? static_cast<std::size_t>(name_max) : 0;
    // With a limit of 255, a name of 234 bytes just fits and one of 235 is cut. A limit of 21 or
    // less leaves no room for any of the name, and stopping here also keeps the subtraction below
    // from wrapping.
    if (name_length + kSuffixLength <= limit || name_length > limit || limit <= kSuffixLength) {
        return target + suffix;
    }
    // Here kept is less than name_length, so the index below stays inside the target. The byte
    // tested is the first one dropped: with kept at 234 and a three-byte character starting at
    // offset 233, the cut moves back to 233.
    std::size_t kept = limit - kSuffixLength;
    // Never keep half of a multi-byte character: back off over its continuation bytes.
    while (kept > 0 && (static_cast<unsigned char>(target[name_start + kept]) & 0xC0) == 0x80) --kept;
    return target.substr(0, name_start + kept) + suffix;
}

TemporaryFile createTemporaryFile(const std::string& target, const std::function<std::uint32_t()>& draw) {
    const long name_max = nameLimitOf(folderOf(target));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        TemporaryFile temporary;
        temporary.path = drawTemporaryPath(target, name_max, draw);
        errno = 0;
        temporary.file = std::fopen(temporary.path.c_str(), "wbx");
        if (temporary.file) return temporary;
        // Copied at once, since building the message may change errno. Only a taken name is worth
        // another draw; other errors would likely recur.
        const int error = errno;
        if (error != EEXIST) failToCreate(temporary.path, error);
    }
    failUnique(target);
}

TemporaryFile createUnnamedTemporaryFile(const std::string& target, const std::function<std::uint32_t()>& draw) {
    TemporaryFile temporary;
#ifdef O_TMPFILE
    // The link goes through /proc/self/fd, which needs no privilege (linkat with
    // AT_EMPTY_PATH does); without /proc the named scheme is used.
    if (::access("/proc/self/fd", X_OK) != 0) return temporary;
    const std::string folder = folderOf(target);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Not an error yet: the caller's fallback to a named file reports a real problem such as a
    // missing folder.
    if (fd < 0) return temporary;
    temporary.file = ::fdopen(fd, "wb");
    // The stream takes over the descriptor only on success, so until then it has to be closed
    // here.
    if (!temporary.file) {
        ::close(fd);
        return temporary;
    }
    temporary.named = false;
    // The name is only a candidate; another file may take it before the link is made.
    temporary.path = drawTemporaryPath(target, nameLimitOf(folder), draw);
#else
    (void)target;
    (void)draw;
#endif
    return temporary;
}

void nameTemporaryFile(TemporaryFile& temporary, const std::string& target,
                       const std::function<std::uint32_t()>& draw) {
    if (temporary.named) return;
    const std::string descriptor = "/proc/self/fd/" + std::to_string(::fileno(temporary.file));
    const long name_max = nameLimitOf(folderOf(target));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // The first attempt uses the name drawn at creation.
        if (attempt > 0) temporary.path = drawTemporaryPath(target, name_max, draw);
        // The /proc entry is a symbolic link, so it must be followed to reach the open file
        // itself. An existing name is never overwritten; linkat fails with EEXIST instead.
        if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, temporary.path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            // From here on a failed save has a directory entry to remove, and Model::save decides
            // that by this flag.
            temporary.named = true;
            return;
        }
        const int error = errno;
        if (error != EEXIST) failToCreate(temporary.path, error);
    }
    failUnique(target);
}

int replacedFileMode(const std::string& target) {
    struct stat status;
    // lstat looks at the link itself, because a rename replaces the link and not the file it
    // points to.
    if (::lstat(target.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return -1;
    if (!S_ISREG(status.st_mode)) {
        throw SerializationError("Model: cannot replace '" + target + "': " + whyNotRegular(status.st_mode) + ".");
    }
    // Permission bits only: set-user-ID and the like are not carried to a new file.
    return static_cast<int>(status.st_mode & 0777);
}

int openRegularFileForReading(const std::string& path) {
    const std::string head = "Model: cannot open '" + path + "'";
    // Non-blocking, so that a FIFO without a writer or a device cannot stall the open.
    errno = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Saved before stat can overwrite it. A folder is left out of the test below so that its
        // own error, such as denied permission, is reported.
        const int error = errno;
        struct stat status;
        // A socket cannot be opened at all (ENXIO): say what it is instead.
        if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            throw SerializationError(head + ": " + kNotRegular + ".");
        }
        throw SerializationError(head + (error != 0 ? ": " + systemText(error) : std::string()) + ".");
    }
    struct stat status;
    // Examining the descriptor rather than the path ties the answer to the object actually opened,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        throw SerializationError(head + ": " + systemText(error) + ".");
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw SerializationError(head + ": " + whyNotRegular(status.st_mode) + ".");
    }
    // A regular file never blocks; the flag is cleared so that reads behave as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The caller now owns the descriptor.
    return fd;
}

void refuseEmbeddedNul(const std::string& path) {
    if (path.find('\0') == std::string::npos) return;
    std::string shown;
    for (const char c : path) {
        // A raw NUL would end the text early for anyone reading the exception through what().
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    throw std::invalid_argument("Model: embedded null byte in path '" + shown + "'.");
}
