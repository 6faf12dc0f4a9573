// A process-wide pool of worker threads for the memory store's
// detached work (embeddings, summaries, retention); it lives until the
// process ends. Tasks of one key (a user) run one at a time in the order they
// came, so one user's turn keeps one connection busy instead of several whose
// commits would make each other re-read their pages; different keys run in
// parallel. Its queue is bounded: a task beyond kMaxPendingDetached is not
// taken (false). A process that ends through exit() waits there for the
// tasks running; the ones still queued never start.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace qm::providers::memory {

inline constexpr std::size_t kMaxPendingDetached = 4096;

bool run_detached(std::string key, std::function<void()> work);

}  // namespace qm::providers::memory
