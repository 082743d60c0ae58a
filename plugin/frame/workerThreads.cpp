#include "frame/workerThreads.h"

#include <cerrno>
#include <cstdlib>

namespace plovenstrand {

int moveThreads() {
    if (const char *text = std::getenv("HVN_PLOVENSTRAND_THREADS")) {
        char *end = nullptr;
        errno = 0;
        const long count = std::strtol(text, &end, 10);
        if (errno == 0 && end != text && *end == '\0' && count >= 1 && count <= 256) return static_cast<int>(count);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

}  // namespace plovenstrand
