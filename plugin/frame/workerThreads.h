// The effect's own loops over its arrays (the move pass, and the search for
// each point's nearest rest frame in a large gathering), spread over worker
// threads. Workers run only the effect's arithmetic on its own arrays: every
// SDK call stays on the thread the host called the effect from.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace plovenstrand {

// The most threads one loop may use.
constexpr int kMostThreads = 256;

// The threads those loops may use: HVN_PLOVENSTRAND_THREADS (1 to 256; the
// command-line host sets it from `run --threads`, or to the machine's cores).
// Unset, one: the effect starts no thread the host did not ask for. Any other
// value is reported once on the status bar and taken as one. Host's thread
// only.
int moveThreads();

// The items a worker takes at a time in the effect's loops: fewer are not
// worth a thread.
constexpr int32_t kWorkerChunk = 1 << 15;

// Calls body(begin, end) over [0, count) in chunks of `chunk` items (the
// last one shorter) on at most `threads` threads, the calling thread among
// them, and returns when all are done. Each thread takes the next chunk
// not yet taken until none is left, so that a thread the machine runs
// slower does less of the work. Fewer than two whole chunks stay on the
// calling thread, in one call; a worker that cannot be started leaves its
// share to the others. Each item belongs to one call.
template <class Body>
void inChunks(int32_t count, int32_t chunk, int threads, Body &&body) {
    if (chunk < 1) chunk = 1;
    int workers = threads < 1 ? 1 : threads > kMostThreads ? kMostThreads : threads;
    if (count / chunk < workers) workers = count / chunk;
    if (workers <= 1) {
        body(int32_t{0}, count);
        return;
    }
    const int32_t chunks = (count - 1) / chunk + 1;
    std::atomic<int32_t> next{0};
    const auto run = [&] {
        for (int32_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
            const int32_t begin = static_cast<int32_t>(static_cast<int64_t>(c) * chunk);
            body(begin, count - begin < chunk ? count : begin + chunk);
        }
    };
    std::thread pool[kMostThreads];
    bool started[kMostThreads] = {};
    for (int w = 1; w < workers; ++w) {
        try {
            pool[w] = std::thread(run);
            started[w] = true;
        } catch (...) {
            // No thread to be had: the others take its chunks.
        }
    }
    run();
    for (int w = 1; w < workers; ++w)
        if (started[w]) pool[w].join();
}

}  // namespace plovenstrand
