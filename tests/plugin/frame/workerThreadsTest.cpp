// The effect's loops over its arrays share their chunks between threads:
// every item must be handed out exactly once, whatever the counts.
#include "frame/workerThreads.h"

#include "scene/Host.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cfenv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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

// The effect starts no threads unless its host asks for them: one thread
// while HVN_PLOVENSTRAND_THREADS is unset; a value that is not a number from
// 1 to 256 is reported once and taken as 1.
TEST(WorkerThreads, TheCountIsTheHostsOrOne) {
    struct Case {
        const char *value;  // null: unset
        int threads;
        bool reported;
    };
    const Case cases[] = {
        {nullptr, 1, false}, {"1", 1, false}, {"3", 3, false},  {"65", 65, false}, {"256", 256, false},
        {"0", 1, true},      {"257", 1, true}, {"-2", 1, true}, {"two", 1, true},   {"4x", 1, true},
        {"", 1, true},
    };
    saahost::Host &host = saahost::Host::instance();
    host.reset();
    host.newScene();
    for (const Case &c : cases) {
        const std::string name = c.value == nullptr ? "unset" : '"' + std::string(c.value) + '"';
        if (c.value == nullptr)
            unsetenv("HVN_PLOVENSTRAND_THREADS");
        else
            setenv("HVN_PLOVENSTRAND_THREADS", c.value, 1);
        host.clearStatusLog();
        EXPECT_EQ(moveThreads(), c.threads) << name;
        EXPECT_EQ(moveThreads(), c.threads) << name;
        if (c.reported) {
            ASSERT_EQ(host.statusLog().size(), 1u) << name;
            EXPECT_EQ(host.statusLog()[0].level, SAA_STATUSBAR_WARNING) << name;
            EXPECT_EQ(host.statusLog()[0].text, "HVN_PLOVENSTRAND_THREADS " + name +
                                                    " is not a number from 1 to 256: the effect uses one thread.")
                << name;
        } else {
            EXPECT_TRUE(host.statusLog().empty()) << name;
        }
    }
    unsetenv("HVN_PLOVENSTRAND_THREADS");
    host.reset();
}

// As many threads as asked for, up to the highest count the variable takes,
// do run at once: each call waits until all have started.
TEST(WorkerThreads, EveryThreadAskedForRuns) {
    constexpr int kThreads = 100;
    std::atomic<int> arrived{0}, inside{0}, mostAtOnce{0};
    inChunks(kThreads, 1, kThreads, [&](int32_t, int32_t) {
        ++arrived;
        const int now = ++inside;
        int most = mostAtOnce.load();
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (arrived.load() < kThreads && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        --inside;
    });
    EXPECT_EQ(mostAtOnce.load(), kThreads);
}

// Every thread of a loop computes as the calling thread does: the workers
// kept between loops take its floating-point environment at each loop.
TEST(WorkerThreads, WorkersComputeWithTheCallersFloatingPointEnvironment) {
    const int original = std::fegetround();
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TONEAREST}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        std::atomic<int> other{0};
        std::atomic<int> calls{0};
        inChunks(64, 1, 4, [&](int32_t, int32_t) {
            ++calls;
            if (std::fegetround() != mode) ++other;
            // Long enough for the workers to take chunks too.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        EXPECT_EQ(calls.load(), 64);
        EXPECT_EQ(other.load(), 0) << "rounding mode " << mode;
    }
    std::fesetround(original);
}

// The workers take no signal: a signal for the process goes to the host's
// threads, which handle it.
TEST(WorkerThreads, WorkersBlockEverySignal) {
    const pthread_t caller = pthread_self();
    std::atomic<int> onWorkers{0}, unblocked{0};
    inChunks(64, 1, 3, [&](int32_t, int32_t) {
        if (pthread_equal(pthread_self(), caller)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        ++onWorkers;
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1})
            if (!sigismember(&mask, signal)) ++unblocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_GT(onWorkers.load(), 0);
    EXPECT_EQ(unblocked.load(), 0);
}

// A loop inside a loop's body runs on the thread that calls it.
TEST(WorkerThreads, ALoopInsideALoopFinishes) {
    std::atomic<int> items{0};
    inChunks(8, 1, 4, [&](int32_t, int32_t) {
        inChunks(8, 1, 4, [&](int32_t begin, int32_t end) { items += end - begin; });
    });
    EXPECT_EQ(items.load(), 64);
}

}  // namespace
}  // namespace plovenstrand
