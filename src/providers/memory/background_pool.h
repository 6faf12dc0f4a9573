// A small process-wide pool of worker threads for the memory store's
// detached work; it lives until the process ends.
#pragma once
#include <functional>

namespace qm::providers::memory {

void run_detached(std::function<void()> work);

}  // namespace qm::providers::memory
