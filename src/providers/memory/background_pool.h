// A small process-wide pool of worker threads for the memory store's
// detached work (embeddings, summaries, retention); it lives until the
// process ends. Its queue is bounded: a task beyond kMaxPendingDetached is
// not taken (false).
#pragma once
#include <cstddef>
#include <functional>

namespace qm::providers::memory {

inline constexpr std::size_t kMaxPendingDetached = 4096;

bool run_detached(std::function<void()> work);

}  // namespace qm::providers::memory
