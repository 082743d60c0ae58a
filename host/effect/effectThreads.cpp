/*
 * Publishes the worker count through the process environment, replacing any value already set.
 */
#include "effectThreads.h"

#include "scene/Parallel.h"

#include <cstdlib>
#include <string>

namespace saahost::effect {

void offerWorkerThreads() {
    setenv("HVN_PLOVENSTRAND_THREADS", std::to_string(workerThreads()).c_str(), 1);
}

}  // namespace saahost::effect
