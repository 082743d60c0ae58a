// The host's own loops over large arrays (copies between geometries, the
// normals, recording a frame), spread over worker threads. The effect's calls
// still come from one thread: workers only ever run the host's loops, never
// an SDK call or an effect's code, and every item is written by one chunk
// only, so the results are the same to the bit for any number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace saahost {

// The threads the host's loops may use; 1 runs everything on the calling
// thread, as before there were workers.
int workerThreads();
// count < 1: the machine's cores.
void setWorkerThreads(int count);

// Calls body(begin, end) over [0, count) in at most workerThreads() chunks of
// at least minChunk items, the calling thread taking the first, and returns
// when all are done. Small counts stay on the calling thread, and so does a
// chunk whose worker cannot be started.
template <class Body>
void parallelChunks(std::size_t count, std::size_t minChunk, Body &&body) {
    const std::size_t most = minChunk == 0 ? count : count / minChunk;
    const std::size_t chunks = std::max<std::size_t>(1, std::min<std::size_t>(std::size_t(workerThreads()), most));
    if (chunks == 1) {
        body(std::size_t{0}, count);
        return;
    }
    const auto begin = [&](std::size_t c) { return count * c / chunks; };
    std::vector<std::thread> workers(chunks);
    for (std::size_t c = 1; c < chunks; ++c) {
        try {
            workers[c] = std::thread([&body, from = begin(c), to = begin(c + 1)] { body(from, to); });
        } catch (const std::system_error &) {
            // No thread to be had: done below on this one.
        }
    }
    body(std::size_t{0}, begin(1));
    for (std::size_t c = 1; c < chunks; ++c) {
        if (workers[c].joinable())
            workers[c].join();
        else
            body(begin(c), begin(c + 1));
    }
}

// The chunk a loop over a large array is worth splitting at: below it,
// starting a thread costs about what the work does.
inline constexpr std::size_t kParallelChunk = 1 << 15;

}  // namespace saahost
