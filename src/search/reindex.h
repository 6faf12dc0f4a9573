// Rebuilding users' search documents from the six record stores, the
// start-up pass, and the sync that keeps each document in step with every
// committed change of those stores. Each store is read in its own file
// (db/store_files.h), so records kept in a configured file are indexed too.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/change_feed.h"
#include "db/store_files.h"
#include "search/index_manager.h"
#include "search/repair.h"

namespace qm::search {

inline constexpr std::size_t kReindexBatchSize = 512;
inline constexpr std::int64_t kReindexPageSize = 200;
// The owners listed per store (records themselves are read page by page).
inline constexpr std::int64_t kReindexReadLimit = 10000;

// Every user id owning a contact, deal, to-do item, task, reminder or plan:
// as stored (untrimmed), none blank, no repeats, sorted by bytes.
Result<std::vector<std::string>> list_search_users(const db::StoreFiles& files);

// For each user in order: the user's documents replaced by one per record, in
// one engine transaction per user. The count of documents written.
Result<std::uint64_t> reindex_users(IndexManager& index, const db::StoreFiles& files,
                                    const std::vector<std::string>& users);
Result<std::uint64_t> reindex_single_user(IndexManager& index, const db::StoreFiles& files, const std::string& user_id);

struct EveryoneReindexed {
  std::uint64_t users = 0;      // users re-indexed
  std::uint64_t documents = 0;  // documents written
  std::uint64_t removed = 0;    // users whose documents went: no store holds a record of theirs
};
// Every user the stores list re-indexed, then the documents of every user
// the index holds and no store does removed: after a store's file changed
// (a path set, a database set aside) the index holds only what the stores do.
Result<EveryoneReindexed> reindex_everyone(IndexManager& index, const db::StoreFiles& files);

// Held by every re-index run, so two never overlap.
std::mutex& reindex_run_mutex();

// The start-up pass: re-index everyone, log, then "ready" or "degraded".
void run_search_bootstrap(db::StoreFiles files, std::shared_ptr<IndexManager> index);

// Rows changed in one database file (db/change_feed.h).
struct ChangedRows {
  std::string file;
  std::vector<db::RowChange> rows;
};

// Brings the documents of the changed rows in line with the rows as they are
// now: a row that exists gets its document replaced, a missing one (or a
// merged contact) loses it. Only tables whose store lives in the file the
// rows changed in count. One index change for all of them. On failure
// `stale` names the users whose documents may now be out of date.
Result<void> sync_changed_rows(IndexManager& index, const db::StoreFiles& files, const std::vector<ChangedRows>& changes,
                               RepairTargets* stale = nullptr);

// From now on every committed change of the six tables, in the file each of
// their stores lives in under `files()` at the time, reaches the index before
// the store call returns; changes that arrive while an update runs go into
// the next one together. A failed update is logged and its users are
// re-indexed in the background (search/repair.h); the store write stands and
// searches keep answering.
void install_store_sync(std::shared_ptr<IndexManager> index, StoreFilesSource files, RepairSettings repair = {});
void uninstall_store_sync();
// A re-index of every user succeeded that began when the installed sync's
// repairs had been marked `covered` times: the repairs marked before it,
// waiting or given up on, are covered (search/repair.h).
std::uint64_t repair_marks_so_far();
void note_everyone_reindexed(std::uint64_t covered);

}  // namespace qm::search
