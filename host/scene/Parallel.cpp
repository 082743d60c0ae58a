#include "Parallel.h"

#include <atomic>

namespace saahost {

namespace {

int machineCores() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : int(cores);
}

std::atomic<int> gWorkerThreads{machineCores()};

}  // namespace

int workerThreads() { return gWorkerThreads.load(std::memory_order_relaxed); }

void setWorkerThreads(int count) { gWorkerThreads.store(count < 1 ? machineCores() : count, std::memory_order_relaxed); }

}  // namespace saahost
