// Rebuilding users' search documents from the six record stores, the
// start-up pass, and the sync that keeps each document in step with every
// committed change of those stores.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/change_feed.h"
#include "search/index_manager.h"

namespace qm::search {

inline constexpr std::size_t kReindexBatchSize = 512;
inline constexpr std::int64_t kReindexPageSize = 200;
inline constexpr std::int64_t kReindexReadLimit = 10000;

// Every user id owning a contact, deal, to-do item, task, reminder or plan:
// as stored (untrimmed), none blank, no repeats, sorted by bytes.
Result<std::vector<std::string>> list_search_users(const std::string& db_path);

// For each user in order: the user's documents replaced by one per record, in
// one engine transaction per user. The count of documents written.
Result<std::uint64_t> reindex_users(IndexManager& index, const std::string& db_path,
                                    const std::vector<std::string>& users);
Result<std::uint64_t> reindex_single_user(IndexManager& index, const std::string& db_path, const std::string& user_id);

// Held by every re-index run, so two never overlap.
std::mutex& reindex_run_mutex();

// The start-up pass: list, re-index everyone, log, then "ready" or "degraded".
void run_search_bootstrap(std::string db_path, std::shared_ptr<IndexManager> index);

// Brings the documents of the changed rows (db/change_feed.h) in line with
// the rows as they are now: a row that exists gets its document replaced, a
// missing one (or a merged contact) loses it. One index commit.
Result<void> sync_changed_rows(IndexManager& index, const std::string& db_path, const std::vector<db::RowChange>& rows);

// From now on every committed change of the six tables in the database at
// db_path reaches the index before the store call returns. A failure is
// logged and moves the index state to "degraded"; the store write stands.
void install_store_sync(std::shared_ptr<IndexManager> index, const std::string& db_path);
void uninstall_store_sync();

}  // namespace qm::search
