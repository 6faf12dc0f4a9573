// Each user's ordered to-do list and the results logged against its items, in
// todo_items and todo_results of the shared encrypted database. Operations are
// blocking; callers on an event loop run them on the blocking pool.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/pool.h"
#include "db/probe.h"
#include "todo/records.h"

namespace qm::todo {

// The text of a load by id that finds no row.
inline constexpr std::string_view kRecordNotFound = "Record not found";
bool is_record_not_found(const Error& e);

struct ResultSummary {
  bool has_result = false;
  std::optional<std::string> last_modality;
};

// What update_item_details may change; an absent field keeps the stored value.
struct TodoDetailsChange {
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> t_shirt_size;
  std::optional<std::int32_t> story_points;
  std::optional<std::string> dod;
  bool clear_dod = false;
  std::optional<std::int64_t> due_at;
  bool clear_due_at = false;
};

// Makes both tables complete on an open, keyed connection: the columns,
// indexes and foreign key the to-do migrations would make, plus the
// requires_result back-fill. Idempotent.
Result<void> ensure_todo_table(db::Connection& conn);

// Clears the deal link of every one of the user's items linked to the deal,
// in one statement on `conn` (which may be inside the caller's transaction);
// an item still requires a result only while it keeps a contact. The number
// of items changed.
Result<std::uint64_t> unlink_deal_items(db::Connection& conn, std::string_view user_id, std::int32_t deal_id,
                                        std::int64_t now);

class TodoStore {
 public:
  // Creates the parent directory, runs the shared migrations and the bootstrap.
  static Result<TodoStore> open(const std::string& db_path);

  // A keyed connection from the pool; handed back when dropped.
  Result<db::PooledConnection> conn() const;

  // Items, by position.
  Result<std::vector<TodoItem>> list_items(std::string_view user_id, TodoStatus status, std::int64_t limit) const;
  // Items most urgent first: by due time (none last), newer created first,
  // then by position; `limit` of them from `offset`.
  Result<std::vector<TodoItem>> list_items_by_due(std::string_view user_id, TodoStatus status, std::int64_t limit,
                                                  std::int64_t offset) const;
  // Whoever owns it; "Record not found" when no item has the id.
  Result<TodoItem> get_item(std::int32_t id) const;
  // The new item, or the user's open item of exactly this title.
  Result<TodoItem> create_item(std::string_view user_id, std::string_view title,
                               const std::optional<std::string>& notes,
                               const std::optional<std::vector<std::string>>& dependency_refs) const;
  Result<TodoItem> create_item_with_links(std::string_view user_id, std::string_view title,
                                          const std::optional<std::string>& notes,
                                          const std::optional<std::vector<std::string>>& dependency_refs,
                                          std::optional<std::int32_t> contact_id, std::optional<std::int32_t> deal_id,
                                          const std::optional<std::string>& dod) const;
  // No owner check in these two: callers compare the item's user_id.
  Result<TodoItem> set_completed(std::int32_t id, bool done) const;
  Result<TodoItem> set_links(std::int32_t id, std::optional<std::int32_t> contact_id,
                             std::optional<std::int32_t> deal_id) const;
  // Refuses another user's item ("Todo does not belong to user").
  Result<TodoItem> update_item_details(std::int32_t id, std::string_view user_id,
                                       const TodoDetailsChange& change) const;
  // Positions 1, 2, 3, ... in the given order; unknown ids still take a place.
  Result<void> reorder(std::string_view user_id, const std::vector<std::int32_t>& ordered_ids) const;
  // Removes the item's results and the item; false when no item had the id.
  Result<bool> delete_item(std::int32_t id) const;
  // Removes the user's items of the status and their results; the item count.
  Result<std::uint64_t> clear_items(std::string_view user_id, TodoStatus status) const;
  // The reset's clear: the user's items and results, but for the items that
  // rows left behind name (another user's results, payment intents and
  // settlements of any user in this file), which are kept and answered.
  using ClearedItems = db::KeptRows;
  Result<ClearedItems> clear_user_items(std::string_view user_id) const;
  // unlink_deal_items on a connection of this store.
  Result<std::uint64_t> unlink_deal(std::string_view user_id, std::int32_t deal_id) const;
  // Most recently changed first.
  Result<std::vector<TodoItem>> list_by_deal(std::string_view user_id, std::int32_t deal_id, std::int64_t limit) const;
  Result<std::vector<TodoItem>> list_by_contact(std::string_view user_id, std::int32_t contact_id,
                                                std::int64_t limit) const;
  Result<std::vector<std::string>> list_user_ids(std::int64_t limit) const;
  // Every one of the user's items whose notes contain `text` (exact bytes),
  // by position, however many items the user has.
  Result<std::vector<TodoItem>> list_noting(std::string_view user_id, std::string_view text) const;

  // Results. Every one looks at the owner.
  Result<TodoResult> create_result(std::int32_t todo_id, std::string_view user_id, std::string_view modality,
                                   std::string_view summary, const std::optional<std::string>& details,
                                   std::optional<std::int64_t> occurred_at) const;
  Result<TodoResult> update_result(std::int32_t result_id, std::string_view user_id,
                                   const std::optional<std::string>& modality,
                                   const std::optional<std::string>& summary, const std::optional<std::string>& details,
                                   std::optional<std::int64_t> occurred_at) const;
  Result<bool> delete_result(std::int32_t result_id, std::string_view user_id) const;
  // Latest occurrence first.
  Result<std::vector<TodoResult>> list_results(std::int32_t todo_id, std::string_view user_id,
                                               std::int64_t limit) const;
  Result<bool> has_results(std::int32_t todo_id, std::string_view user_id) const;
  Result<std::optional<std::string>> latest_result_modality(std::int32_t todo_id, std::string_view user_id) const;
  // has_results and latest_result_modality for many items in one query; an
  // item without results has no entry.
  Result<std::unordered_map<std::int32_t, ResultSummary>> result_summaries(const std::vector<std::int32_t>& todo_ids,
                                                                          std::string_view user_id) const;

  const std::string& path() const { return pool_->path(); }

 private:
  explicit TodoStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::todo
