// The thread count this host offers the effect. The SDK has no notion of
// threads: the effect reads its count from its environment, and starts no
// thread of its own while the variable is unset.
#pragma once

namespace saahost::effect {

// Sets HVN_PLOVENSTRAND_THREADS to the host's own worker count (the
// machine's cores unless a run asked for another), before the effect is
// loaded or evaluated.
void offerWorkerThreads();

}  // namespace saahost::effect
