// The system thread pool stand-in: an elastic pool that never blocks the caller and does not
// starve when work items block (a new worker is started whenever none is idle).
#pragma once

#include <functional>

namespace platform {

// Queues fn on a pool thread. False (last error set) only when no thread could be started.
bool SubmitToPool(std::function<void()> fn);

// Number of pool threads alive now (for tests and diagnostics).
size_t PoolThreadCount();

}  // namespace platform
