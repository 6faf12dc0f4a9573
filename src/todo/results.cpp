// The results logged against to-do items.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "todo/sizing.h"
#include "todo/store.h"
#include "todo/store_rows.h"

namespace qm::todo {
namespace {

using db::Connection;
using db::Statement;

// read_result reads these columns by position, so a change of order here needs the same change
// there.
constexpr std::string_view kResultColumns =
    "id, todo_id, user_id, modality, summary, details, occurred_at, created_at, updated_at";

// Column numbers follow kResultColumns from 0. The two ids are converted with a check that can
// fail, which ends the read with that error instead of a half-filled result.
Result<TodoResult> read_result(const Statement& st) {
  TodoResultRow r;
  r.id = QM_TRY(db::column_row_id(st, 0));
  r.todo_id = QM_TRY(db::column_row_id(st, 1));
  r.user_id = st.column_text(2);
  r.modality = st.column_text(3);
  r.summary = st.column_text(4);
  r.details = st.column_optional_text(5);
  r.occurred_at = st.column_int64(6);
  r.created_at = st.column_int64(7);
  r.updated_at = st.column_int64(8);
  return map_result_row(std::move(r));
}

// The create and update paths both end here, so their callers get the row as the database holds
// it, not a copy put together from the arguments.
Result<TodoResult> load_result(Connection& c, std::int32_t id) {
  static const std::string sql = "SELECT " + std::string(kResultColumns) + " FROM todo_results WHERE id = ? LIMIT 1";
  Statement* st = QM_TRY(c.prepare_cached(sql));
  st->bind(1, id);
  return db::found_row<TodoResult>(*st, read_result, kRecordNotFound);
}

// Results carry their own user_id, but a new one has no row yet, so create_result takes the owner
// from the item itself.
Result<std::string> load_item_owner(Connection& c, std::int32_t todo_id) {
  Statement* st = QM_TRY(c.prepare_cached("SELECT user_id FROM todo_items WHERE id = ? LIMIT 1"));
  st->bind(1, todo_id);
  if (!QM_TRY(st->step())) return Error::refusal(std::string(kRecordNotFound));
  // The text is copied into owner before the reset, since the reset ends the row it was read from.
  std::string owner = st->column_text(0);
  st->reset();
  return owner;
}

}  // namespace

Result<TodoResult> TodoStore::create_result(std::int32_t todo_id, std::string_view user_id, std::string_view modality,
                                            std::string_view summary, const std::optional<std::string>& details,
                                            std::optional<std::int64_t> occurred_at) const {
  // The ownership check, the insert and the read-back share one callback and one connection. Each
  // refusal comes before the insert, so a refused call writes nothing.
  return pool_->write([&](Connection& c) -> Result<TodoResult> {
    if (QM_TRY(load_item_owner(c, todo_id)) != user_id) return Error::refusal("Todo does not belong to user");
    // Stores the canonical word, not the caller's spelling; an unknown word ends the call here.
    const std::string canonical = QM_TRY(normalize_modality(modality));
    const std::string_view trimmed = text::trim(summary);
    if (trimmed.empty()) return Error::refusal("Todo result summary cannot be empty");
    const std::int64_t now = now_ts();

    Statement* ins = QM_TRY(c.prepare_cached(
        "INSERT INTO todo_results (todo_id, user_id, modality, summary, details, occurred_at, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    // Without a time from the caller the result counts as having occurred now. The same now fills
    // created_at and updated_at, so the two are equal on a new row.
    ins->bind_all(todo_id, user_id, canonical, trimmed, rows::trimmed_or_none(details), occurred_at.value_or(now), now,
                  now);
    QM_TRY(ins->run());
    // The new id is read from the same connection right after the insert, before another insert on
    // it could replace that id.
    return load_result(c, QM_TRY(db::inserted_row_id(c)));
  });
}

Result<TodoResult> TodoStore::update_result(std::int32_t result_id, std::string_view user_id,
                                            const std::optional<std::string>& modality,
                                            const std::optional<std::string>& summary,
                                            const std::optional<std::string>& details,
                                            std::optional<std::int64_t> occurred_at) const {
  return pool_->write([&](Connection& c) -> Result<TodoResult> {
    TodoResult stored = QM_TRY(load_result(c, result_id));
    if (stored.user_id != user_id) return Error::refusal("Todo result does not belong to user");
    std::string new_modality = modality ? QM_TRY(normalize_modality(*modality)) : stored.modality;
    std::string new_summary = rows::trimmed_or_none(summary).value_or(stored.summary);
    // The summary may have come from the stored row, so the emptiness check is made on the final
    // value and not on the argument.
    if (new_summary.empty()) return Error::refusal("Todo result summary cannot be empty");
    std::optional<std::string> new_details = rows::trimmed_or_none(details);
    // No new text means the old one stays: details can be replaced through this call but not set
    // back to null.
    if (!new_details) new_details = stored.details;
    const std::int64_t when = occurred_at.value_or(stored.occurred_at);
    const std::int64_t now = now_ts();

    Statement* st = QM_TRY(c.prepare_cached(
        "UPDATE todo_results SET modality = ?, summary = ?, details = ?, occurred_at = ?, updated_at = ? WHERE id = ?"));
    st->bind_all(new_modality, new_summary, new_details, when, now, result_id);
    QM_TRY(st->run());
    return load_result(c, result_id);
  });
}

Result<bool> TodoStore::delete_result(std::int32_t result_id, std::string_view user_id) const {
  return pool_->write([&](Connection& c) -> Result<bool> {
    // Loading the row first gives the owner to compare, and makes a missing id an error from
    // load_result rather than a false.
    TodoResult stored = QM_TRY(load_result(c, result_id));
    if (stored.user_id != user_id) return Error::refusal("Todo result does not belong to user");
    Statement* st = QM_TRY(c.prepare_cached("DELETE FROM todo_results WHERE id = ?"));
    st->bind(1, result_id);
    QM_TRY(st->run());
    return c.changes() > 0;
  });
}

// Filtering by user_id in the query means another user's item gives an empty list, not a refusal
// as the writing methods do. The limit is bound as given, and SQLite reads a negative one as no
// limit.
Result<std::vector<TodoResult>> TodoStore::list_results(std::int32_t todo_id, std::string_view user_id,
                                                        std::int64_t limit) const {
  auto c = QM_TRY(conn());
  static const std::string sql = "SELECT " + std::string(kResultColumns) +
                                 " FROM todo_results WHERE todo_id = ? AND user_id = ? ORDER BY occurred_at DESC "
                                 "LIMIT ?";
  Statement* st = QM_TRY(c->prepare_cached(sql));
  st->bind_all(todo_id, user_id, limit);
  return db::collect_rows<TodoResult>(*st, read_result);
}

Result<bool> TodoStore::has_results(std::int32_t todo_id, std::string_view user_id) const {
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached("SELECT COUNT(*) FROM todo_results WHERE todo_id = ? AND user_id = ?"));
  st->bind_all(todo_id, user_id);
  const bool row = QM_TRY(st->step());
  // COUNT(*) yields one row even when nothing matches, so the count decides, not the presence of a
  // row. It has to be read before the reset below.
  const bool any = row && st->column_int64(0) > 0;
  st->reset();
  return any;
}

// None means the user has no result on this item; that is not an error.
Result<std::optional<std::string>> TodoStore::latest_result_modality(std::int32_t todo_id,
                                                                     std::string_view user_id) const {
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached(
      "SELECT modality FROM todo_results WHERE todo_id = ? AND user_id = ? ORDER BY occurred_at DESC LIMIT 1"));
  st->bind_all(todo_id, user_id);
  std::optional<std::string> out;
  if (QM_TRY(st->step())) out = st->column_text(0);
  st->reset();
  return out;
}

Result<std::unordered_map<std::int32_t, ResultSummary>> TodoStore::result_summaries(
    const std::vector<std::int32_t>& todo_ids, std::string_view user_id) const {
  std::unordered_map<std::int32_t, ResultSummary> out;
  // Nothing to look up, so no connection is taken from the pool.
  if (todo_ids.empty()) return out;
  auto c = QM_TRY(conn());
  // The ids travel as one bound JSON array; the newest result of each item comes first.
  Statement* st = QM_TRY(c->prepare_cached(
      "SELECT todo_id, modality FROM todo_results WHERE user_id = ? AND todo_id IN (SELECT value FROM json_each(?)) "
      "ORDER BY todo_id, occurred_at DESC, id DESC"));
  // Ids 3 and 7 are bound as the text [3,7]. The SQL stays the same for any number of ids, so one
  // cached statement serves them all.
  st->bind_all(user_id, nlohmann::json(todo_ids).dump());
  while (QM_TRY(st->step())) {
    const std::int32_t id = QM_TRY(db::column_row_id(*st, 0));
    auto [it, fresh] = out.try_emplace(id);
    // Only the first row of an item is fresh, and the sort order makes that its newest. Rows (7,
    // call), (7, email), (9, text) give call for 7 and text for 9. Items without results get no
    // entry in the map.
    if (fresh) it->second = ResultSummary{true, st->column_text(1)};
  }
  return out;
}

}  // namespace qm::todo
