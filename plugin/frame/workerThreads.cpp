#include "frame/workerThreads.h"

#include "frame/messages.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cfenv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace plovenstrand {

namespace {

constexpr char kThreadsVariable[] = "HVN_PLOVENSTRAND_THREADS";
// The value last reported as unusable (its first bytes), so that each is
// reported once however many passes read it. Read and written on the host's
// thread only.
char reportedValue[40];
bool reportedAny = false;

// The workers kept between jobs. They are started on demand and wait for
// the next job; the process's exit (or the library's unloading) ends them.
class WorkerPool {
public:
    WorkerPool() { pthread_atfork(nullptr, nullptr, [] { pool().forgetWorkersAfterFork(); }); }
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // Threads of the process that started them only: a forked child has none.
        if (getpid() == owner_)
            for (int w = 0; w < started_; ++w) pthread_join(workers_[w], nullptr);
    }
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    static WorkerPool &pool() {
        static WorkerPool kept;
        return kept;
    }

    void run(int helpers, WorkerJob job, void *data) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (busy_) {
            // A job inside a job (on any of its threads): the threads of the
            // outer one are taken.
            lock.unlock();
            job(data);
            return;
        }
        if (helpers > kMostThreads - 1) helpers = kMostThreads - 1;
        if (started_ < helpers) startWorkers(helpers);
        if (helpers > started_) helpers = started_;
        busy_ = true;
        job_ = job;
        data_ = data;
        fegetenv(&environment_);
        wanted_ = helpers;
        joined_ = 0;
        ++generation_;
        lock.unlock();
        wake_.notify_all();

        job(data);

        lock.lock();
        // Nothing is left to take: a worker not yet awake stays out of it.
        wanted_ = joined_;
        done_.wait(lock, [this] { return running_ == 0; });
        busy_ = false;
    }

private:
    // With the lock held. A thread that cannot be started leaves its share
    // to the others.
    void startWorkers(int count) {
        if (owner_ == 0) owner_ = getpid();
        // The workers take no signal: the host's own threads handle them, as
        // they would without the effect's workers waiting in the process.
        sigset_t all, previous;
        sigfillset(&all);
        const bool masked = pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
        while (started_ < count) {
            if (pthread_create(&workers_[started_], nullptr, &WorkerPool::work, this) != 0) break;
            ++started_;
        }
        if (masked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    static void *work(void *self) {
        static_cast<WorkerPool *>(self)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        // A worker started for a job takes part in it.
        uint64_t seen = 0;
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && joined_ < wanted_); });
            if (stopping_) return;
            seen = generation_;
            ++joined_;
            ++running_;
            const WorkerJob job = job_;
            void *const data = data_;
            const fenv_t environment = environment_;
            lock.unlock();
            fesetenv(&environment);
            job(data);
            lock.lock();
            if (--running_ == 0) done_.notify_all();
        }
    }

    // In the child of a fork, where none of the workers exists: the next
    // job starts its own.
    void forgetWorkersAfterFork() {
        new (&mutex_) std::mutex();
        new (&wake_) std::condition_variable();
        new (&done_) std::condition_variable();
        started_ = 0;
        owner_ = 0;
        busy_ = false;
        wanted_ = joined_ = running_ = 0;
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // a job, or the end
    std::condition_variable done_;  // the last worker of a job is done
    pthread_t workers_[kMostThreads] = {};
    int started_ = 0;
    pid_t owner_ = 0;  // the process the workers belong to
    bool stopping_ = false;
    bool busy_ = false;
    uint64_t generation_ = 0;  // one more for each job, from 1
    WorkerJob job_ = nullptr;
    void *data_ = nullptr;
    fenv_t environment_{};
    int wanted_ = 0;   // workers the job may still take
    int joined_ = 0;   // workers that took it
    int running_ = 0;  // workers inside it
};

}  // namespace

void runOnWorkers(int helpers, WorkerJob job, void *data) {
    if (helpers < 1) {
        job(data);
        return;
    }
    WorkerPool::pool().run(helpers, job, data);
}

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
