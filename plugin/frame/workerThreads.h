// The effect's own loops over its arrays (the move pass, and the search for
// each point's nearest rest frame in a large gathering), spread over worker
// threads. Workers run only the effect's arithmetic on its own arrays: every
// SDK call stays on the thread the host called the effect from.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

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

// A job for the kept workers: called with its data on each thread that
// takes part.
using WorkerJob = void (*)(void *data);

// Calls job(data) on the calling thread and on up to `helpers` of the
// process's kept workers, each of them with the calling thread's
// floating-point environment (rounding, exception masks, flush to zero), and
// returns once every call that began has returned. The workers are started
// by the first call that needs them (and more when a later call asks for
// more) and then wait for the next job, so that a job that finds them started
// allocates nothing. The job must leave nothing to do once the calling
// thread's own call returns: a worker that wakes after that does not take
// part. A call made from inside a job, or a worker that cannot be started,
// leaves the work to the threads there are.
void runOnWorkers(int helpers, WorkerJob job, void *data);

// Calls body(begin, end) over [0, count) in chunks of `chunk` items (the
// last one shorter) on at most `threads` threads, the calling thread among
// them, and returns when all are done. Each thread takes the next chunk
// not yet taken until none is left, so that a thread the machine runs
// slower does less of the work. Fewer than two whole chunks stay on the
// calling thread, in one call. Each item belongs to one call.
template <class Body>
void inChunks(int32_t count, int32_t chunk, int threads, Body &&body) {
    if (chunk < 1) chunk = 1;
    int workers = threads < 1 ? 1 : threads > kMostThreads ? kMostThreads : threads;
    if (count / chunk < workers) workers = count / chunk;
    if (workers <= 1) {
        body(int32_t{0}, count);
        return;
    }
    struct Shared {
        std::atomic<int32_t> next;
        int32_t chunks, chunk, count;
        std::remove_reference_t<Body> *body;
    } shared{{0}, (count - 1) / chunk + 1, chunk, count, &body};
    runOnWorkers(workers - 1, [](void *data) {
        Shared &s = *static_cast<Shared *>(data);
        for (int32_t c = s.next.fetch_add(1); c < s.chunks; c = s.next.fetch_add(1)) {
            const int32_t begin = static_cast<int32_t>(static_cast<int64_t>(c) * s.chunk);
            (*s.body)(begin, s.count - begin < s.chunk ? s.count : begin + s.chunk);
        }
    }, &shared);
}

}  // namespace plovenstrand
