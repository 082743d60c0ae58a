/*
 * Collects output in a buffer, passes it to a temporary file and puts that file in the target's
 * place with a rename. The constructor opens the temporary, write and print add bytes, and commit
 * has to come last, because destruction without it discards the work. Errors met while writing are
 * only remembered in error_ and surface in commit, while those of opening, closing and renaming go
 * to fail, which cleans up and throws.
 */
#include "wholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

namespace saahost::io {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// The part of the target's name kept in the temporary's, so that a user who
// sees one left by a killed program knows whose it is.
constexpr std::size_t kNameKept = 40;

std::string randomLetters(std::size_t count) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    // Both bounds are inclusive: 36 characters and the closing NUL make sizeof 37, so the highest
    // index is 35 and the NUL is never picked.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += kLetters[pick(device)];
    return out;
}

}  // namespace

WholeFileWriter::WholeFileWriter(std::string path) : path_(std::move(path)) {
    const std::size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // What the rename would refuse is refused before anything is written.
    if (name.empty() || name == "." || name == "..") fail(EISDIR);
    // The temporary's name has at most 1 + 40 + 1 + 8 + 5 = 55 bytes, so it would open even where
    // the target's own name is too long.
    if (name.size() > NAME_MAX) fail(ENAMETOOLONG);
    struct stat target {};
    // lstat describes a symbolic link itself, which is what the rename replaces, not the file it
    // points to.
    const bool exists = lstat(path_.c_str(), &target) == 0;
    if (exists && S_ISDIR(target.st_mode)) fail(EISDIR);

    std::string kept = name.substr(0, kNameKept);
    for (int attempt = 0; descriptor_ < 0; ++attempt) {
        temporary_ = folder + "." + kept + "." + randomLetters(8) + ".part";
        // Exclusive: an existing file of that name, the user's, is never opened.
        descriptor_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth new letters; another error, or the 101st collision,
        // ends the attempts.
        if (descriptor_ < 0 && (errno != EEXIST || attempt == 100)) {
            // Without this, fail would unlink a file that this object did not create.
            temporary_.clear();
            fail(errno);
        }
    }
    // A file replaced keeps its permissions.
    if (exists && S_ISREG(target.st_mode)) (void)fchmod(descriptor_, target.st_mode & 07777);
    buffer_.reserve(kBufferSize);
}

WholeFileWriter::~WholeFileWriter() {
    if (descriptor_ >= 0) close(descriptor_);
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

// The error comes by value, so close and unlink may change errno without spoiling the reason. The
// cleanup is done here because a throw from the constructor runs no destructor.
void WholeFileWriter::fail(int error) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
    throw WriteFailed(path_, std::strerror(error));
}

void WholeFileWriter::write(const void *data, std::size_t size) {
    if (error_ != 0) return;
    const char *bytes = static_cast<const char *>(data);
    // A block of kBufferSize or more always flushes waiting bytes here, so the direct write below
    // cannot overtake them.
    if (buffer_.size() + size > kBufferSize) flushBuffer();
    if (size >= kBufferSize) {
        // Large blocks go straight to the file.
        while (size > 0 && error_ == 0) {
            const ssize_t n = ::write(descriptor_, bytes, size);
            if (n < 0) {
                if (errno != EINTR) error_ = errno;
                continue;
            }
            bytes += n;
            size -= std::size_t(n);
        }
        return;
    }
    buffer_.append(bytes, size);
}

void WholeFileWriter::print(const char *format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) {
        error_ = error_ != 0 ? error_ : EINVAL;
    } else if (std::size_t(length) < sizeof line) {
        write(line, std::size_t(length));
    } else {
        std::string longer(std::size_t(length) + 1, '\0');
        // The first vsnprintf used up the argument list, so it is started again.
        va_start(arguments, format);
        std::vsnprintf(longer.data(), longer.size(), format, arguments);
        va_end(arguments);
        write(longer.data(), std::size_t(length));
    }
}

void WholeFileWriter::flushBuffer() {
    std::size_t done = 0;
    while (done < buffer_.size() && error_ == 0) {
        const ssize_t n = ::write(descriptor_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno != EINTR) error_ = errno;
            continue;
        }
        done += std::size_t(n);
    }
    buffer_.clear();
}

void WholeFileWriter::commit() {
    flushBuffer();
    if (error_ != 0) fail(error_);
    // Forgotten before the close, so that fail does not close the same number twice.
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (close(descriptor) != 0) fail(errno);
    if (rename(temporary_.c_str(), path_.c_str()) != 0) fail(errno);
    temporary_.clear();
}

void writeWholeFile(const std::string &path, std::string_view contents) {
    WholeFileWriter file(path);
    file.write(contents);
    file.commit();
}

}  // namespace saahost::io
