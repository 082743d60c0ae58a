// The counting global operator new and delete of countingAllocator.h. Each
// block carries a header with its size and the window it was allocated in.
#include "countingAllocator.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Sits directly in front of the bytes the caller gets, so release() can recover the size and
// window from the pointer alone, whichever form of delete is used.
struct alignas(16) Header {
    std::size_t size;
    std::uint64_t window;
};
static_assert(sizeof(Header) == 16, "blocks stay aligned as malloc aligns them");

std::atomic<long> allocationCount{0};
std::atomic<long long> held{0};
// Window 0 lasts until the first mark(); blocks from it count in held but never in the window
// totals.
std::atomic<std::uint64_t> currentWindow{0};
std::atomic<long> windowBlocks{0};
std::atomic<long long> windowBytes{0};

std::atomic<bool> failing{false};

void *allocate(std::size_t size) {
    if (failing.load()) return nullptr;
    // Memory comes from malloc because operator new would call back into this function. A 24-byte
    // request takes 40 bytes, and a zero-byte one still gets its own non-null address.
    auto *header = static_cast<Header *>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    header->window = currentWindow.load();
    ++allocationCount;
    held += static_cast<long long>(size);
    if (header->window != 0) {
        ++windowBlocks;
        windowBytes += static_cast<long long>(size);
    }
    return header + 1;
}

void release(void *block) {
    if (block == nullptr) return;
    Header *header = static_cast<Header *>(block) - 1;
    held -= static_cast<long long>(header->size);
    // A block from an earlier window left the totals when mark() zeroed them. One allocated in
    // window 1 and freed in window 2 therefore lowers held only; subtracting it here too would
    // drive the window totals below zero.
    if (header->window != 0 && header->window == currentWindow.load()) {
        --windowBlocks;
        windowBytes -= static_cast<long long>(header->size);
    }
    std::free(header);
}

}  // namespace

namespace testsupport::allocations {

long count() { return allocationCount.load(); }
long long heldBytes() { return held.load(); }
void mark() {
    // The new number disowns all older blocks at once, without a list of them.
    ++currentWindow;
    windowBlocks = 0;
    windowBytes = 0;
}
long blocksSinceMark() { return windowBlocks.load(); }
long long bytesSinceMark() { return windowBytes.load(); }
void failAll(bool on) { failing = on; }

}  // namespace testsupport::allocations

void *operator new(std::size_t size) {
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
// The size passed in is ignored, since the header already records it.
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
