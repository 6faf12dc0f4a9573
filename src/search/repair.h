// Repair after a failed index update: the users whose documents the update
// left stale are re-indexed in the background, each a bounded number of
// times with a growing pause, every outcome logged. Until every repair has
// caught up a "ready" index reads as "degraded" (search/index_state.h); a
// user given up on keeps it so until every user is re-indexed.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "db/store_files.h"
#include "search/index_manager.h"

namespace qm::search {

// The store files at the time of asking (they follow the configuration).
using StoreFilesSource = std::function<db::StoreFiles()>;

struct RepairSettings {
  int attempts = 5;
  // The pause before the first attempt; doubled after each failed one (up to 64 times).
  std::chrono::milliseconds first_delay{500};
};

class RepairWorker {
 public:
  RepairWorker(std::shared_ptr<IndexManager> index, StoreFilesSource files, RepairSettings settings);
  // Stops the worker; repairs still waiting are dropped (a restart re-indexes everyone).
  ~RepairWorker();
  RepairWorker(const RepairWorker&) = delete;
  RepairWorker& operator=(const RepairWorker&) = delete;

  // A user already waiting keeps the attempts left to it.
  void mark(const RepairTargets& targets);
  // How many marks were made so far.
  std::uint64_t marks_so_far() const;
  // Every user was re-indexed by a run that began after the first `covered`
  // marks: the repairs those asked for, waiting or given up on, are done.
  void everyone_reindexed(std::uint64_t covered = UINT64_MAX);
  // Repairs waiting or running.
  std::size_t pending() const;

 private:
  // Shared with the thread, so a worker dropped on its own thread (the last
  // owner can be a store change heard there) leaves nothing dangling.
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace qm::search
