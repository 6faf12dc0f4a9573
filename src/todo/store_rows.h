// Row reading shared by the item and result operations of the store.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "db/connection.h"
#include "db/row_id.h"
#include "todo/records.h"

namespace qm::todo::rows {

// The nineteen columns of todo_items in table order, as every item read selects them.
inline constexpr std::string_view kItemColumns =
    "id, user_id, title, notes, position, created_at, updated_at, completed_at, t_shirt_size, story_points, "
    "estimate_optimistic_minutes, estimate_likely_minutes, estimate_pessimistic_minutes, due_at, dependency_refs, "
    "contact_id, deal_id, requires_result, dod";

// A row whose ids lie beyond 32 bits is refused (db/row_id.h).
Result<TodoRow> read_item(const db::Statement& st);
Result<TodoItem> read_mapped_item(const db::Statement& st);
// Runs a prepared item query to its end; the first row refused ends it.
Result<std::vector<TodoItem>> collect_items(db::Statement& st);
// The user's newest open item of one title (?1 user, ?2 title), the lookup
// every create makes.
const std::string& newest_open_by_title_sql();
// The item by id, whoever owns it, or "Record not found".
Result<TodoItem> load_item(db::Connection& conn, std::int32_t id);

// The text without surrounding blanks; none when nothing is left.
inline std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace qm::todo::rows
