// The effect's own loops over its arrays (the move pass, and the search for
// each point's nearest rest frame in a large gathering), spread over worker
// threads. Workers run only the effect's arithmetic on its own arrays: every
// SDK call stays on the thread the host called the effect from.
#pragma once

#include <cstdint>
#include <thread>

namespace plovenstrand {

// The threads those loops may use: HVN_PLOVENSTRAND_THREADS (1 to 256; the
// command-line host sets it from `run --threads`), else the machine's cores.
int moveThreads();

// Calls body(begin, end) over [0, count) in at most `threads` chunks of at
// least minChunk items, the calling thread taking the first, and returns when
// all are done. A worker that cannot be started leaves its chunk to the
// calling thread. Each item belongs to one chunk.
template <class Body>
void inChunks(int32_t count, int32_t minChunk, int threads, Body &&body) {
    constexpr int kMostThreads = 64;
    int chunks = threads < 1 ? 1 : threads > kMostThreads ? kMostThreads : threads;
    if (minChunk > 0 && count / minChunk < chunks) chunks = count / minChunk;
    if (chunks <= 1) {
        body(int32_t{0}, count);
        return;
    }
    const auto begin = [&](int c) { return static_cast<int32_t>(static_cast<int64_t>(count) * c / chunks); };
    std::thread workers[kMostThreads];
    bool started[kMostThreads] = {};
    for (int c = 1; c < chunks; ++c) {
        try {
            workers[c] = std::thread([&body, from = begin(c), to = begin(c + 1)] { body(from, to); });
            started[c] = true;
        } catch (...) {
            // No thread to be had: done below on this one.
        }
    }
    body(int32_t{0}, begin(1));
    for (int c = 1; c < chunks; ++c) {
        if (started[c])
            workers[c].join();
        else
            body(begin(c), begin(c + 1));
    }
}

}  // namespace plovenstrand
