#include "dialog/settingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace plovenstrand {

namespace {

// The longest part of the target's name kept in the new file's name, so that
// the name with its prefix and suffix stays within a file system's limit.
constexpr size_t kKeptNameLength = 200;
// New names tried before giving up when each is taken.
constexpr int kNameAttempts = 64;

// A different number at each call, in this process and across processes.
uint32_t nameSuffix() {
    static std::atomic<uint32_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                 (static_cast<uint64_t>(getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

}  // namespace

std::FILE *SettingsFileWriter::open(const char *path) {
    abandon();
    if (path == nullptr || path[0] == '\0') return nullptr;

    // What the path names now: a regular file (maybe through links) is
    // replaced, nothing is created, anything else is left alone.
    bool replacing = false;
    mode_t mode = 0;
    struct stat named {};
    if (stat(path, &named) == 0) {
        if (!S_ISREG(named.st_mode)) return nullptr;
        if (realpath(path, target_) == nullptr) return nullptr;
        replacing = true;
        mode = named.st_mode & 07777;
    } else {
        struct stat link {};
        // A link that leads nowhere, or a path that cannot be looked at.
        if (errno != ENOENT || lstat(path, &link) == 0) return nullptr;
        const size_t length = std::strlen(path);
        if (length >= sizeof target_) return nullptr;
        std::memcpy(target_, path, length + 1);
    }

    const char *slash = std::strrchr(target_, '/');
    const char *name = slash != nullptr ? slash + 1 : target_;
    const int folderLength = slash != nullptr ? static_cast<int>(slash - target_) : 0;
    const int nameLength = static_cast<int>(std::min(std::strlen(name), kKeptNameLength));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // Hidden, beside the target, and never a file that is there already.
        const int written = std::snprintf(temporary_, sizeof temporary_, "%.*s%s.%.*s.%08x.part", folderLength,
                                          target_, slash != nullptr ? "/" : "", nameLength, name, nameSuffix());
        if (written < 0 || static_cast<size_t>(written) >= sizeof temporary_) break;
        const int fd = ::open(temporary_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        if (replacing && fchmod(fd, mode) != 0) {
            ::close(fd);
            unlink(temporary_);
            break;
        }
        file_ = fdopen(fd, "w");
        if (file_ == nullptr) {
            ::close(fd);
            unlink(temporary_);
            break;
        }
        return file_;
    }
    temporary_[0] = '\0';
    return nullptr;
}

bool SettingsFileWriter::commit() {
    if (file_ == nullptr) return false;
    std::FILE *file = file_;
    file_ = nullptr;
    // The text reaches the disk before the name moves, so that a crash leaves
    // the previous file or the whole new one.
    bool complete = std::fflush(file) == 0 && std::ferror(file) == 0 && fsync(fileno(file)) == 0;
    complete = std::fclose(file) == 0 && complete;
    if (complete && std::rename(temporary_, target_) == 0) {
        temporary_[0] = '\0';
        return true;
    }
    unlink(temporary_);
    temporary_[0] = '\0';
    return false;
}

void SettingsFileWriter::abandon() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (temporary_[0] != '\0') {
        unlink(temporary_);
        temporary_[0] = '\0';
    }
}

}  // namespace plovenstrand
