#include "Parallel.h"

#include <tbb/global_control.h>

#include <memory>
#include <mutex>
#include <thread>

namespace saahost {

namespace {

int machineCores() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : int(cores);
}

std::mutex gLimitMutex;
int gWorkerThreads = machineCores();
// oneTBB's limit on its workers, the calling thread included; kept for as
// long as it holds.
std::unique_ptr<tbb::global_control> gLimit;

}  // namespace

int workerThreads() {
    std::lock_guard<std::mutex> lock(gLimitMutex);
    return gWorkerThreads;
}

void setWorkerThreads(int count) {
    std::lock_guard<std::mutex> lock(gLimitMutex);
    gWorkerThreads = count < 1 ? machineCores() : count;
    gLimit.reset();
    gLimit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                   std::size_t(gWorkerThreads));
}

}  // namespace saahost
