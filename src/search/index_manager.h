// The on-disk unified search index (Xapian): one document per record of
// every user, each query restricted to one user. One writer behind a lock;
// searches take a reader of their own from a small set and never wait for
// the writer. Xapian exceptions stop here and become Runtime errors naming
// the failed step.
//
// Commits are not synced: the records are durable in their stores and the
// start-up re-index rebuilds every user from them, so a killed process loses
// nothing, and an index left unsynced by a restart of the system starts
// empty instead of being read torn.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "search/search_document.h"

namespace qm::search {

// In the text of an error from an index whose files no longer read; such an
// index has been set aside and a fresh one is being filled.
inline constexpr std::string_view kUnreadableIndex = "the index does not read";
bool is_unreadable_index(const Error& error);
// Whether a failed search was the query's fault (no user, a query the parser
// refuses) rather than the index's.
bool is_query_error(const Error& error);

// "<dir of db>/search/xapian" ("." when the path has no directory).
std::filesystem::path default_index_dir_from_db_path(const std::string& db_path);

// The exact-match term of a field value: the field's prefix and the value,
// or, when that would pass the engine's term limit, a distinct prefix and the
// value's SHA-256, so long values stay exact and never collide with short ones.
std::string exact_term(std::string_view field, std::string_view value);

// Users whose documents may be stale: named ones, or everyone when the owner
// is not known.
struct RepairTargets {
  std::set<std::string> users;
  bool everyone = false;
  bool empty() const { return users.empty() && !everyone; }
};

// One replacement keyed by a record's origin_ref: the record's new document,
// or none when the record is gone (or must not be found any more).
struct RecordUpdate {
  std::string origin_ref;
  std::optional<SearchDocument> document;
};

class IndexManager {
 public:
  // Creates the directory (owner-only) and opens or creates the index.
  static Result<std::shared_ptr<IndexManager>> open_or_create(const std::filesystem::path& dir);
  // The same, and when the index there cannot be opened (damaged, or a file
  // where its directory belongs) that is moved aside as
  // "<path>.recovery-<unix seconds>.bak" and a fresh index created in its
  // place; the index holds only what the stores hold, so a re-index refills
  // it. An index another process is writing is never moved.
  static Result<std::shared_ptr<IndexManager>> open_or_recover(const std::filesystem::path& dir);

  ~IndexManager();
  IndexManager(const IndexManager&) = delete;
  IndexManager& operator=(const IndexManager&) = delete;

  const std::filesystem::path& path() const;
  SearchStats stats() const;

  // Everything pending committed and every commit so far made durable (also
  // done when the manager goes).
  Result<void> sync_to_disk();

  Result<void> upsert_document(const SearchDocument& doc);
  Result<void> upsert_documents(const std::vector<SearchDocument>& docs);
  Result<void> delete_document(std::string_view doc_id);
  Result<void> delete_user_documents(std::string_view user_id);

  // Every document of the user replaced by `docs` in one engine transaction:
  // a search sees either the old set or the new one, never the user empty.
  // `docs` comes in batches from `next_batch` (empty batch: done), so the
  // caller's memory stays bounded.
  Result<std::size_t> replace_user_documents(std::string_view user_id,
                                             const std::function<Result<std::vector<SearchDocument>>()>& next_batch);

  // Every document of each user the index holds for whom `held` answers
  // false removed, in one change: what is left of users no store holds any
  // record of. `held` may fail; nothing is removed then. The count of users
  // removed.
  Result<std::size_t> remove_users_unless(const std::function<Result<bool>(const std::string& user_id)>& held);

  // Each update in order, keyed by origin_ref, as one change that every
  // later search and statistics call sees. Not committed at once: the next
  // search of a user it touches commits it with whatever else is pending,
  // and so does any other write, or a second of quiet. A commit that fails
  // later hands the users of what it lost to the lost-changes handler.
  Result<void> apply_record_updates(const std::vector<RecordUpdate>& updates);
  void set_lost_changes_handler(std::function<void(const RepairTargets&)> handler);
  // The users whose documents carry this origin_ref (the owner of a record
  // whose removal did not reach the index).
  Result<std::vector<std::string>> owners_of(std::string_view origin_ref) const;

  Result<UnifiedSearchResponse> unified_search(const UnifiedSearchQuery& query) const;

  struct Impl;

 private:
  explicit IndexManager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::search
