/*
 * Narrows an array to its whole, aligned 2 MiB blocks and advises huge pages for them through
 * madvise on Linux.
 */
#include "frame/largeArrays.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace plovenstrand {

void adviseLargePages(void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    if (data == nullptr || bytes < 2 * kLargePage) return;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
    // Rounding inward leaves neighbouring memory unadvised: 6 MiB starting at 3 MiB gives first 4
    // MiB and last 8 MiB.
    const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kLargePage - 1);
    // A refusal (no large pages here) leaves small pages: nothing to report.
    if (last > first) (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace plovenstrand
