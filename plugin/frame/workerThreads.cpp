#include "frame/workerThreads.h"

#include "frame/messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plovenstrand {

namespace {

constexpr char kThreadsVariable[] = "HVN_PLOVENSTRAND_THREADS";
// The value last reported as unusable (its first bytes), so that each is
// reported once however many passes read it. Read and written on the host's
// thread only.
char reportedValue[40];
bool reportedAny = false;

}  // namespace

int moveThreads() {
    const char *text = std::getenv(kThreadsVariable);
    // Unset: the host did not ask for threads, and the effect starts none.
    if (text == nullptr) return 1;
    char *end = nullptr;
    errno = 0;
    const long count = std::strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && count >= 1 && count <= kMostThreads)
        return static_cast<int>(count);
    if (!reportedAny || std::strncmp(reportedValue, text, sizeof reportedValue - 1) != 0) {
        std::strncpy(reportedValue, text, sizeof reportedValue - 1);
        reportedValue[sizeof reportedValue - 1] = '\0';
        reportedAny = true;
        warningMessage("%s \"%.32s\" is not a number from 1 to %d: the effect uses one thread.", kThreadsVariable, text,
                       kMostThreads);
    }
    return 1;
}

}  // namespace plovenstrand
