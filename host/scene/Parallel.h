// The host's own loops over large arrays (copies between geometries, the
// normals, recording a frame), spread over worker threads. The effect's calls
// still come from one thread: workers only ever run the host's loops, never
// an SDK call or an effect's code, and every item is written by one chunk
// only, so the results are the same to the bit for any number of threads.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <cstring>

namespace saahost {

// The threads the host's loops may use; 1 runs everything on the calling
// thread, as before there were workers.
int workerThreads();
// count < 1: the machine's cores.
void setWorkerThreads(int count);

// Calls body(begin, end) over [0, count) in chunks of at least minChunk items
// on oneTBB's workers (at most workerThreads() at once, the calling thread
// among them), and returns when all are done. Small counts stay on the
// calling thread.
template <class Body>
void parallelChunks(std::size_t count, std::size_t minChunk, Body &&body) {
    if (workerThreads() == 1 || count < 2 * minChunk) {
        body(std::size_t{0}, count);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, minChunk),
                      [&body](const tbb::blocked_range<std::size_t> &range) { body(range.begin(), range.end()); });
}

// The chunk a loop over a large array is worth splitting at: below it,
// starting a thread costs about what the work does.
inline constexpr std::size_t kParallelChunk = 1 << 15;

// A block copy of `count` items of `size` bytes each (trivially copyable),
// large ones over the workers.
inline void parallelCopy(void *to, const void *from, std::size_t count, std::size_t size) {
    if (count == 0) return;  // an empty array's data() may be null, which memcpy must not be given
    parallelChunks(count, kParallelChunk, [&](std::size_t begin, std::size_t end) {
        std::memcpy(static_cast<char *>(to) + begin * size, static_cast<const char *>(from) + begin * size,
                    (end - begin) * size);
    });
}

}  // namespace saahost
