// The effect's loops over its arrays share their chunks between threads:
// every item must be handed out exactly once, whatever the counts.
#include "frame/workerThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace plovenstrand {
namespace {

TEST(WorkerThreads, EveryItemGoesToOneCallOfAtMostAChunk) {
    struct Case {
        int32_t count, chunk;
        int threads;
        bool oneCall;  // the whole range in one call on the calling thread
    };
    const Case cases[] = {
        {0, 4, 2, true},        // nothing to do: one empty call
        {7, 4, 2, true},        // fewer than two chunks
        {8, 4, 1, true},        // one thread
        {8, 4, 0, true},        // no thread asked for: the calling one
        {8, 4, 2, false},       // two whole chunks
        {1001, 16, 3, false},   // many chunks, a short last one
        {1000, 0, 2, false},    // a chunk below one item counts as one
        {100000, 7, 300, false} // more threads asked for than may run
    };
    for (const Case &c : cases) {
        std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[static_cast<size_t>(c.count) + 1]());
        std::mutex lock;
        std::vector<std::pair<int32_t, int32_t>> calls;
        inChunks(c.count, c.chunk, c.threads, [&](int32_t begin, int32_t end) {
            for (int32_t i = begin; i < end; ++i) seen[static_cast<size_t>(i)]++;
            std::lock_guard<std::mutex> guard(lock);
            calls.emplace_back(begin, end);
        });
        const int32_t chunk = c.chunk < 1 ? 1 : c.chunk;
        for (int32_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << "item " << i;
        if (c.oneCall) {
            ASSERT_EQ(calls.size(), 1u) << c.count << " items";
            EXPECT_EQ(calls[0], std::make_pair(int32_t{0}, c.count));
            continue;
        }
        EXPECT_EQ(calls.size(), static_cast<size_t>((c.count + chunk - 1) / chunk)) << c.count << " items";
        for (const auto &[begin, end] : calls) {
            EXPECT_EQ(begin % chunk, 0) << c.count << " items";
            EXPECT_EQ(end, std::min(begin + chunk, c.count)) << c.count << " items";
        }
    }
}

}  // namespace
}  // namespace plovenstrand
