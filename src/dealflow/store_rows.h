// Row reading shared by the deal, note and role operations of the store.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/row_id.h"
#include "dealflow/records.h"

namespace qm::dealflow::rows {

inline constexpr std::string_view kDealColumns =
    "id, user_id, title, account_name, stage, owner, value_cents, confidence_bps, t_shirt_size, story_points, "
    "expected_close_at, risk_level, notes, created_at, updated_at, closed_won_at, closed_lost_at";
inline constexpr std::string_view kNoteColumns = "id, deal_id, user_id, body, author, created_at";
inline constexpr std::string_view kRoleColumns = "id, deal_id, contact_id, role, created_at";

// A row whose ids lie beyond 32 bits is refused (db/row_id.h).
Result<Deal> read_deal(const db::Statement& st);
// The same row as a view of its columns.
Result<DealView> view_deal(const db::Statement& st);
Result<DealNote> read_note(const db::Statement& st);
Result<DealContactRole> read_role(const db::Statement& st);

// Runs a prepared query to its end, reading each row with `read`; the first
// row refused ends it.
template <class T>
Result<std::vector<T>> collect(db::Statement& st, Result<T> (*read)(const db::Statement&)) {
  return db::collect_rows<T>(st, read);
}

// The deal by id, whoever owns it, or "Record not found".
Result<Deal> load_deal(db::Connection& conn, std::int32_t id);
// The ASCII-lower-cased lifecycle condition ("" for none or "all"), or the
// "Invalid lifecycle" refusal.
Result<std::string> lifecycle_condition(const std::optional<std::string>& lifecycle);

// A page of the user's deals, newest change first (ties: newest id), with
// ?1 user, then ?2 stage when `by_stage`, then limit and offset; `lifecycle`
// is a lifecycle_condition. The order is that of an index, so a page stops
// after its rows.
std::string list_page_sql(bool by_stage, std::string_view lifecycle);
// The user's newest deal of one title that is not lost (?1 user, ?2 title),
// the lookup every create makes.
const std::string& newest_open_by_title_sql();

}  // namespace qm::dealflow::rows
