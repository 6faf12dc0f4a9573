#include "search/repair.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "logging/logging.h"
#include "search/index_state.h"
#include "search/reindex.h"

namespace qm::search {

namespace {
constexpr std::string_view kRepairLog = "quillmote_bot::search";
// The key of the "everyone" repair; user ids are never empty in the index.
const std::string kEveryone;
using Clock = std::chrono::steady_clock;
// The pause stops growing at 64 times the first one.
constexpr int kMaxDoublings = 6;
}  // namespace

struct RepairWorker::State {
  struct Waiting {
    int failures = 0;
    // Counts marks, so a repair that ran while the user was marked again runs once more.
    std::uint64_t marks = 0;
    Clock::time_point due;
    // The number of the latest mark (of all marks made) that asked for it.
    std::uint64_t last_mark = 0;
  };

  std::shared_ptr<IndexManager> index;
  StoreFilesSource files;
  RepairSettings settings;
  std::mutex mu;
  std::condition_variable wake;
  std::map<std::string, Waiting> waiting;
  bool stop = false;
  // This worker's hold on the index reading "degraded": taken with the first
  // failure, released when nothing waits and nothing was given up on.
  bool holding = false;
  bool gave_up = false;
  std::uint64_t marks_made = 0;
  // The number of the latest mark among those given up on.
  std::uint64_t gave_up_mark = 0;

  // Under mu.
  void hold() {
    if (holding) return;
    holding = true;
    hold_degraded();
  }
  void release_if_caught_up() {
    if (!holding || gave_up || !waiting.empty()) return;
    holding = false;
    release_degraded();
  }

  // One attempt; the key "" stands for everyone: the listed users are queued.
  bool attempt(const std::string& user) {
    const db::StoreFiles current = files();
    if (user == kEveryone) {
      // Every user the stores hold, and none they do not.
      auto done = reindex_everyone(*index, current);
      if (!done.ok()) {
        logging::warn(kRepairLog, "Search repair of every user failed", {{"error", done.error().display()}});
        return false;
      }
      logging::info(kRepairLog, "Search repair re-indexed every user",
                    {{"users", std::to_string(done->users)}, {"documents", std::to_string(done->documents)}});
      return true;
    }
    auto written = reindex_users(*index, current, {user});
    if (!written.ok()) {
      logging::warn(kRepairLog, "Search repair of a user failed", {{"error", written.error().display()}, {"user_id", user}});
      return false;
    }
    logging::info(kRepairLog, "Search repair re-indexed user", {{"user_id", user}, {"documents", std::to_string(*written)}});
    return true;
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stop) {
      if (waiting.empty()) {
        wake.wait(lock, [&] { return stop || !waiting.empty(); });
        continue;
      }
      auto next = waiting.begin();
      for (auto it = waiting.begin(); it != waiting.end(); ++it)
        if (it->second.due < next->second.due) next = it;
      if (next->second.due > Clock::now()) {
        wake.wait_until(lock, next->second.due);
        continue;
      }
      const std::string user = next->first;
      const std::uint64_t marks = next->second.marks;
      lock.unlock();
      const bool ok = attempt(user);
      lock.lock();
      auto it = waiting.find(user);
      if (it == waiting.end()) continue;
      if (ok) {
        // Marked again while it ran: the change may be newer than what was read.
        if (it->second.marks == marks) {
          waiting.erase(it);
          release_if_caught_up();
        } else {
          it->second.due = Clock::now();
        }
        continue;
      }
      if (++it->second.failures >= settings.attempts) {
        logging::error(kRepairLog, "Search repair gave up",
                       {{"user_id", user == kEveryone ? std::string("*") : user},
                        {"attempts", std::to_string(it->second.failures)}});
        gave_up_mark = std::max(gave_up_mark, it->second.last_mark);
        waiting.erase(it);
        gave_up = true;
        continue;
      }
      it->second.due = Clock::now() + settings.first_delay * (1 << std::min(it->second.failures, kMaxDoublings));
    }
  }
};

RepairWorker::RepairWorker(std::shared_ptr<IndexManager> index, StoreFilesSource files, RepairSettings settings)
    : state_(std::make_shared<State>()) {
  state_->index = std::move(index);
  state_->files = std::move(files);
  state_->settings = settings;
  if (state_->settings.attempts < 1) state_->settings.attempts = 1;
  thread_ = std::thread([state = state_] { state->run(); });
}

RepairWorker::~RepairWorker() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    if (state_->holding) release_degraded();
    state_->holding = false;
  }
  state_->wake.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread ends its loop on its own; it holds the state
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void RepairWorker::mark(const RepairTargets& targets) {
  if (targets.empty()) return;
  const auto due = Clock::now() + state_->settings.first_delay;
  {
    std::lock_guard lock(state_->mu);
    const std::uint64_t number = ++state_->marks_made;
    auto add = [&](const std::string& key) {
      auto it = state_->waiting.try_emplace(key, State::Waiting{0, 0, due}).first;
      ++it->second.marks;
      it->second.last_mark = number;
    };
    if (targets.everyone) add(kEveryone);
    for (const auto& user : targets.users)
      if (!user.empty()) add(user);
    if (!state_->waiting.empty()) state_->hold();
  }
  state_->wake.notify_all();
}

std::uint64_t RepairWorker::marks_so_far() const {
  std::lock_guard lock(state_->mu);
  return state_->marks_made;
}

void RepairWorker::everyone_reindexed(std::uint64_t covered) {
  std::lock_guard lock(state_->mu);
  // What a later mark asked for may be newer than that run read.
  std::erase_if(state_->waiting, [&](const auto& entry) { return entry.second.last_mark <= covered; });
  if (state_->gave_up_mark <= covered) state_->gave_up = false;
  state_->release_if_caught_up();
}

std::size_t RepairWorker::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

}  // namespace qm::search
