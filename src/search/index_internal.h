// Inside the search index: the term layout shared by writes and queries, and
// the writer, readers and pending changes behind an IndexManager. Included by
// the index's own sources only.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <xapian.h>

#include "search/index_manager.h"

namespace qm::search {

// Tokenized fields: words lower-cased, with positions.
inline constexpr const char* kTitlePrefix = "S";
inline constexpr const char* kSubtitlePrefix = "XA";
inline constexpr const char* kBodyPrefix = "XB";

// Integer fields also live in value slots (the engine's column storage).
enum Slot : Xapian::valueno { kSlotUpdatedAt = 0, kSlotCreatedAt = 1, kSlotDueAt = 2, kSlotRawId = 3 };

inline Error failed(std::string_view step, std::string_view why) {
  return Error::runtime("search " + std::string(step) + " failed: " + std::string(why));
}

inline constexpr std::string_view kNoUserQuery = "unified search requires non-empty user_id";
inline constexpr std::string_view kQueryParseStep = "query parse";

// The engine's word for files that no longer read as an index (damaged
// blocks, a damaged version file); a lock held elsewhere, a file that cannot
// be opened or written now (descriptors, a full disk) is no such fault.
inline bool unreadable(const Xapian::Error& e) {
  const std::string_view type = e.get_type();  // the engine's errors are not polymorphic
  return type == "DatabaseCorruptError" || type == "DatabaseVersionError";
}
// Opening the index failed for a reason of its own, not another writer's
// lock: what start-up answers by setting the index aside and making a fresh
// one (damaged files, a file where its directory belongs, the directory
// gone), and so does a reopen while running.
inline bool set_aside_on_open(const Xapian::Error& e) {
  const std::string_view type = e.get_type();
  return type != "DatabaseLockError" && type != "DatabaseModifiedError";
}
inline Error unreadable_index(std::string_view step, std::string_view why) {
  return Error::runtime("search " + std::string(step) + " failed: " + std::string(kUnreadableIndex) + ": " +
                        std::string(why));
}

// One term per owner and kind: how many of a user's documents are of some
// kinds is then read off the term statistics instead of counted.
std::string user_kind_term(std::string_view user, std::string_view kind);

struct IndexManager::Impl {
  std::filesystem::path dir;

  // The writer and what only its holder touches.
  std::mutex writer_mu;
  bool poisoned = false;
  std::unique_ptr<Xapian::WritableDatabase> writer;
  bool unsynced = false;  // the unsynced marker is on disk
  Xapian::rev committed_rev = 0;

  // Readers not in use, each with the commit generation it last reopened at.
  std::mutex readers_mu;
  std::vector<std::pair<std::unique_ptr<Xapian::Database>, std::uint64_t>> readers;
  std::atomic<std::uint64_t> generation{0};
  // Readers of a generation before this one read an index since set aside.
  std::atomic<std::uint64_t> reader_floor{0};

  // Changes in the writer that no commit has written yet, by the users whose
  // documents they touch; changed only by the writer's holder.
  std::mutex pending_mu;
  std::condition_variable commit_due;
  RepairTargets pending;
  std::function<void(const RepairTargets&)> on_lost;
  bool stopping = false;
  std::thread committer;

  // A reader at the last committed state; back into the set when done.
  struct Lease {
    Impl* impl;
    std::unique_ptr<Xapian::Database> db;
    std::uint64_t gen;
    Lease(Impl* i, std::unique_ptr<Xapian::Database> d, std::uint64_t g) : impl(i), db(std::move(d)), gen(g) {}
    Lease(Lease&&) = default;
    ~Lease();
  };
  // `fresh`: reopened at the newest commit whatever generation it last saw.
  Result<Lease> lease(bool fresh = false);
  // Runs `body` on a reader at the newest commit. Two commits passing under a
  // reader discard what it reads, so such a read starts again; the last try
  // holds the writer lock, under which no commit can pass.
  template <class F>
  auto read(std::string_view step, F&& body) -> decltype(body(std::declval<const Xapian::Database&>()));

  // Before a read of `user`'s documents (every user's when empty): commits
  // what is pending for them, so the read sees every change made before it.
  // A commit that fails is reported as lost changes; the read then sees the
  // last commit.
  void settle(std::string_view user);
  Result<void> commit_pending();

  // One change under the writer lock as one engine transaction. `now`: the
  // change and everything pending are committed before this returns (a body
  // returning false writes nothing of its own). Otherwise the change waits in
  // the writer for the next commit, and the body names in `touched` the users
  // whose documents it changes.
  Result<void> write(std::string_view step, bool now,
                     const std::function<bool(Xapian::WritableDatabase&, RepairTargets& touched)>& body);

  void run_committer();
  Result<void> sync_to_disk();

  // Under writer_mu.
  Result<void> open_writer();
  // The index at `dir` no longer reads: it is set aside and a fresh, empty
  // one takes its place, as at start-up; everyone's documents count as lost
  // (the lost-changes handler re-indexes them).
  Result<void> rebuild(std::string_view why);
  void after_commit();
  void drop_writer();
  void lose_pending(std::string_view why);
};

template <class F>
auto IndexManager::Impl::read(std::string_view step, F&& body)
    -> decltype(body(std::declval<const Xapian::Database&>())) {
  constexpr int kUnlockedTries = 3;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kUnlockedTries;
    std::unique_lock<std::mutex> hold;
    if (last) hold = std::unique_lock<std::mutex>(writer_mu);
    // An index that no longer reads is rebuilt at once; this read fails.
    auto set_aside = [&](std::string_view why) {
      if (!hold.owns_lock()) hold = std::unique_lock<std::mutex>(writer_mu);
      if (auto rebuilt = rebuild(why); !rebuilt) return rebuilt.error();
      return unreadable_index(step, why);
    };
    // A reader may find blocks a commit passing under it has just reused,
    // which reads as damage: only the try under the writer lock, where no
    // commit can pass, tells a damaged index from that.
    auto reader = lease(last);
    if (!reader.ok()) {
      if (is_unreadable_index(reader.error()) && last) return set_aside(reader.error().message());
      if (last) return failed(step, reader.error().message());
      continue;
    }
    try {
      return body(static_cast<const Xapian::Database&>(*reader->db));
    } catch (const Xapian::DatabaseModifiedError& e) {
      reader->gen = ~std::uint64_t{0};
      if (last) return failed(step, e.get_msg());
    } catch (const Xapian::Error& e) {
      if (!unreadable(e)) return failed(step, e.get_msg());
      if (last) return set_aside(e.get_msg());
      reader->db.reset();  // not kept: the next try opens afresh
    }
  }
}

}  // namespace qm::search
