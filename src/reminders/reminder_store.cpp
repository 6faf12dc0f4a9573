/*
 * Stores reminders in a database table and answers the listing, editing and due-time queries on
 * it. A reminder counts as due when its time has come and both completed_at and fired_at are null;
 * firing sets both to the same time, which is also what lets a release recognise and undo it. Work
 * that reads and then writes runs inside one pool write, while plain reads borrow a connection.
 * Rows carry the owner's id, which the items handed to most callers leave out.
 */
#include "reminders/reminder_store.h"

#include "db/row_id.h"
#include "db/store_files.h"
#include "db/write_statement.h"

#include "core/runtime_paths.h"
#include "core/text.h"
#include "scheduler/scheduling_store.h"

namespace qm::reminders {
namespace {

// The column order is what read_row indexes by position, so the two must change together.
const std::string kSelect = "SELECT id, user_id, title, due_at, created_at, completed_at, fired_at FROM reminders ";

std::string select_from(std::string_view tail) { return kSelect + std::string(tail); }

// A row whose id lies beyond 32 bits is refused (db/row_id.h).
Result<ReminderRow> read_row(const db::Statement& s) {
  const std::int32_t id = QM_TRY(db::column_row_id(s, 0));
  return ReminderRow{id,
                     s.column_text(1),
                     s.column_text(2),
                     s.column_int64(3),
                     s.column_int64(4),
                     s.column_optional_int64(5),
                     s.column_optional_int64(6)};
}

Result<std::vector<ReminderRow>> collect(db::Statement& s) { return db::collect_rows<ReminderRow>(s, read_row); }

std::vector<ReminderItem> map_rows(std::vector<ReminderRow> rows) {
  std::vector<ReminderItem> items;
  items.reserve(rows.size());
  for (auto& r : rows) items.push_back(map_row(std::move(r)));
  return items;
}

// " LIMIT ?" when the limit is not 0 (0 means all rows).
std::string limit_clause(std::int64_t limit) { return limit == 0 ? "" : " LIMIT ?"; }

// Leaves exactly one placeholder, the user id, so callers number their own from 2. All adds no
// condition.
std::string status_where(ReminderStatus status) {
  std::string where = "WHERE user_id = ?";
  if (status == ReminderStatus::Open) where += " AND completed_at IS NULL";
  if (status == ReminderStatus::Completed) where += " AND completed_at IS NOT NULL";
  return where;
}

// Looks up by id alone, whoever owns the row; a caller acting for a user has to compare user_id
// itself.
Result<std::optional<ReminderRow>> row_by_id(db::Connection& c, std::int32_t id) {
  auto* s = QM_TRY(c.prepare_cached(select_from("WHERE id = ? LIMIT 1")));
  s->bind(1, id);
  return db::first_row<ReminderRow>(*s, read_row);
}

}  // namespace

// An absent or unknown word, or one in another case such as "Open", reads as the first entry of
// the table.
ReminderStatus reminder_status_from_option(const std::optional<std::string>& text) {
  if (text) {
    for (const auto& [word, status] : kReminderStatusWords) {
      if (word == *text) return status;
    }
  }
  return kReminderStatusWords.front().second;
}

ReminderItem map_row(ReminderRow row) {
  return ReminderItem{row.id, std::move(row.title), row.due_at, row.created_at, row.completed_at, row.fired_at};
}

std::string default_reminder_db_path() { return runtime_paths::default_db_path(); }

Result<void> ensure_reminders_table(db::Connection& conn) {
  return scheduler::ensure_table(conn, "SELECT 1 FROM reminders LIMIT 1", "20260130_create_reminders");
}

Result<ReminderStore> ReminderStore::open(const std::string& db_path) {
  auto pool = QM_TRY(db::open_store_pool(db_path, ensure_reminders_table));
  return ReminderStore(std::move(pool));
}

Result<db::PooledConnection> ReminderStore::conn() const { return pool_->acquire(); }

Result<ReminderItem> ReminderStore::create_reminder(const std::string& user_id, const std::string& title,
                                                    std::int64_t due_at) const {
  const std::int64_t now = scheduler::now_ts();
  // Check, insert and read-back as one write, so two equal creations leave one row.
  return pool_->write([&](db::Connection& c) -> Result<ReminderItem> {
    {
      // An open, unfired reminder with the same title and a due time within 2 of the new one
      // counts as the same: for 1000, anything from 998 to 1002. The newest match is returned with
      // its own stored due time and nothing is inserted. Completed or fired ones do not block a
      // new reminder.
      auto* dup = QM_TRY(c.prepare_cached(select_from(
          "WHERE user_id = ? AND title = ? AND completed_at IS NULL AND fired_at IS NULL "
          "AND due_at >= ? AND due_at <= ? ORDER BY id DESC LIMIT 1")));
      dup->bind_all(user_id, title, scheduler::saturating_add(due_at, -2), scheduler::saturating_add(due_at, 2));
      if (auto row = QM_TRY(db::first_row<ReminderRow>(*dup, read_row))) return map_row(std::move(*row));
    }
    auto* ins = QM_TRY(c.prepare_cached(
        "INSERT INTO reminders (user_id, title, due_at, created_at, completed_at, fired_at) "
        "VALUES (?, ?, ?, ?, NULL, NULL)"));
    ins->bind_all(user_id, title, due_at, now);
    QM_TRY(ins->run());
    // Read back by its new id, so the caller gets the row as stored.
    auto row = QM_TRY(row_by_id(c, QM_TRY(db::inserted_row_id(c))));
    if (!row) return Error::refusal("Record not found");
    return map_row(std::move(*row));
  });
}

Result<std::vector<ReminderItem>> ReminderStore::list_reminders(const std::string& user_id, ReminderStatus status,
                                                                std::int64_t limit) const {
  const std::string where = status_where(status);
  auto c = QM_TRY(conn());
  // The limit placeholder exists only for a non-zero limit, so the bind below has to follow the
  // same test.
  auto* s = QM_TRY(c->prepare_cached(select_from(where + " ORDER BY due_at ASC" + limit_clause(limit))));
  s->bind(1, user_id);
  if (limit != 0) s->bind(2, limit);
  return map_rows(QM_TRY(collect(*s)));
}

Result<std::vector<ReminderItem>> ReminderStore::list_reminders_by_urgency(const std::string& user_id,
                                                                           ReminderStatus status, std::int64_t now,
                                                                           std::int64_t limit,
                                                                           std::int64_t offset) const {
  auto c = QM_TRY(conn());
  // Overdue open reminders come first, then the rest by due time. With now at 100, an open one due
  // at 90 precedes a completed one due at 80, and an open one due at 120 comes last. Creation time
  // and id settle ties, which keeps the order fixed from page to page. Here the limit is always
  // bound, so 0 returns no rows rather than all.
  auto* s = QM_TRY(c->prepare_cached(select_from(
      status_where(status) +
      " ORDER BY CASE WHEN completed_at IS NULL AND due_at <= ? THEN 0 ELSE 1 END, due_at ASC, created_at DESC, "
      "id ASC LIMIT ? OFFSET ?")));
  s->bind_all(user_id, now, limit, offset);
  return map_rows(QM_TRY(collect(*s)));
}

// True when the user has such a reminder, even one already completed, whose completion time is
// then replaced. Another user's id matches nothing and gives false.
Result<bool> ReminderStore::complete_reminder(const std::string& user_id, std::int32_t id) const {
  static const std::string sql = "UPDATE reminders SET completed_at = ? WHERE user_id = ? AND id = ?";
  return QM_TRY(db::write_statement(*pool_, sql, scheduler::now_ts(), user_id, id)) > 0;
}

// Clears completed_at only. A reminder that has fired keeps its fired_at and so stays out of the
// due queries.
Result<bool> ReminderStore::reopen_reminder(const std::string& user_id, std::int32_t id) const {
  static const std::string sql = "UPDATE reminders SET completed_at = NULL WHERE user_id = ? AND id = ?";
  return QM_TRY(db::write_statement(*pool_, sql, user_id, id)) > 0;
}

Result<bool> ReminderStore::delete_reminder(const std::string& user_id, std::int32_t id) const {
  static const std::string sql = "DELETE FROM reminders WHERE user_id = ? AND id = ?";
  return QM_TRY(db::write_statement(*pool_, sql, user_id, id)) > 0;
}

// Moves the due time and clears fired_at, but leaves completed_at as it is.
Result<bool> ReminderStore::snooze_reminder(const std::string& user_id, std::int32_t id, std::int64_t due_at) const {
  static const std::string sql = "UPDATE reminders SET due_at = ?, fired_at = NULL WHERE user_id = ? AND id = ?";
  return QM_TRY(db::write_statement(*pool_, sql, due_at, user_id, id)) > 0;
}

Result<ReminderItem> ReminderStore::update_reminder(const std::string& user_id, std::int32_t id,
                                                    const std::optional<std::string>& title,
                                                    std::optional<std::int64_t> due_at) const {
  // The ownership check and the update share one write, so the row cannot change between them.
  return pool_->write([&](db::Connection& c) -> Result<ReminderItem> {
    auto row = QM_TRY(row_by_id(c, id));
    if (!row) return Error::refusal("Record not found");
    if (row->user_id != user_id) return Error::refusal("Reminder does not belong to user");
    std::string new_title = row->title;
    // A title is trimmed, and one that is blank after trimming keeps the old title: "  Pay rent "
    // becomes "Pay rent", while "   " changes nothing.
    if (title) {
      const std::string_view trimmed = text::trim(*title);
      if (!trimmed.empty()) new_title = std::string(trimmed);
    }
    // An absent due time keeps the stored one. fired_at is cleared in either case, even when only
    // the title changes.
    auto* s = QM_TRY(c.prepare_cached(
        "UPDATE reminders SET title = ?, due_at = ?, fired_at = NULL WHERE user_id = ? AND id = ?"));
    s->bind_all(new_title, due_at.value_or(row->due_at), user_id, id);
    QM_TRY(s->run());
    auto after = QM_TRY(row_by_id(c, id));
    if (!after) return Error::refusal("Record not found");
    return map_row(std::move(*after));
  });
}

// Returns the number of rows removed. All drops the user's whole list, finished reminders
// included.
Result<std::uint64_t> ReminderStore::delete_all(const std::string& user_id, ReminderStatus which) const {
  std::string sql = "DELETE FROM reminders WHERE user_id = ?";
  if (which == ReminderStatus::Open) sql += " AND completed_at IS NULL";
  if (which == ReminderStatus::Completed) sql += " AND completed_at IS NOT NULL";
  return db::write_statement(*pool_, sql, user_id);
}

Result<std::vector<ReminderItem>> ReminderStore::due_reminders(const std::string& user_id, std::int64_t now,
                                                               std::int64_t limit) const {
  // Read and mark in one write: concurrent callers never share a reminder.
  return pool_->write([&](db::Connection& c) -> Result<std::vector<ReminderItem>> {
    std::vector<ReminderRow> rows;
    {
      auto* s = QM_TRY(c.prepare_cached(select_from(
          "WHERE user_id = ? AND completed_at IS NULL AND due_at <= ? AND fired_at IS NULL ORDER BY due_at ASC" +
          limit_clause(limit))));
      s->bind_all(user_id, now);
      if (limit != 0) s->bind(3, limit);
      rows = QM_TRY(collect(*s));
    }
    // Nothing is due, so no update is sent; the id list below would otherwise be empty.
    if (rows.empty()) return std::vector<ReminderItem>();
    // The text grows with the number of rows, so it is prepared afresh instead of filling the
    // statement cache with variants.
    std::string sql = "UPDATE reminders SET fired_at = ?, completed_at = ? WHERE user_id = ? AND id IN (";
    for (std::size_t i = 0; i < rows.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    auto mark = QM_TRY(c.prepare(sql));
    mark.bind_all(now, now, user_id);
    // The three values bound above take positions 1 to 3, so the first id goes to 4 and the second
    // to 5.
    int index = 3;
    for (const auto& r : rows) mark.bind(++index, r.id);
    QM_TRY(mark.run());
    // These rows were read before the update, so the returned items still show null for fired_at
    // and completed_at.
    return map_rows(std::move(rows));
  });
}

// The same selection as due_reminders without marking, so a second call can return the same
// reminders. A caller that delivers them has to mark each one itself.
Result<std::vector<ReminderItem>> ReminderStore::peek_due_reminders(const std::string& user_id, std::int64_t now,
                                                                    std::int64_t limit) const {
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached(select_from(
      "WHERE user_id = ? AND completed_at IS NULL AND due_at <= ? AND fired_at IS NULL ORDER BY due_at ASC" +
      limit_clause(limit))));
  s->bind_all(user_id, now);
  if (limit != 0) s->bind(3, limit);
  return map_rows(QM_TRY(collect(*s)));
}

// Covers all users at once, with the limit applied to the total rather than to each user.
Result<std::vector<ReminderRow>> ReminderStore::peek_due_reminders_all_rows(std::int64_t now,
                                                                            std::int64_t limit) const {
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached(select_from(
      "WHERE completed_at IS NULL AND due_at <= ? AND fired_at IS NULL ORDER BY due_at ASC" + limit_clause(limit))));
  s->bind(1, now);
  if (limit != 0) s->bind(2, limit);
  return collect(*s);
}

Result<std::vector<DueReminder>> ReminderStore::peek_due_reminders_all(std::int64_t now, std::int64_t limit) const {
  auto rows = QM_TRY(peek_due_reminders_all_rows(now, limit));
  std::vector<DueReminder> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // Copied out first, because map_row consumes the row and its result has no owner.
    std::string user = r.user_id;
    out.push_back(DueReminder{map_row(std::move(r)), std::move(user)});
  }
  return out;
}

// The null checks make this a claim: of two callers marking the same reminder, one gets 1 and the
// other 0. A reminder completed in the meantime also gives 0.
Result<std::uint64_t> ReminderStore::mark_reminder_fired(const std::string& user_id, std::int32_t id,
                                                         std::int64_t now) const {
  static const std::string sql =
      "UPDATE reminders SET fired_at = ?, completed_at = ? "
      "WHERE user_id = ? AND id = ? AND completed_at IS NULL AND fired_at IS NULL";
  return db::write_statement(*pool_, sql, now, now, user_id, id);
}

// Undoes a marking, given the time it was made with. Both stamps must still equal marked_at, so a
// reminder marked at 100 and then completed again at 130 is left alone. Ids that do not match are
// skipped, and the result counts those released.
Result<std::uint64_t> ReminderStore::release_reminders(const std::string& user_id, const std::vector<std::int32_t>& ids,
                                                       std::int64_t marked_at) const {
  if (ids.empty()) return std::uint64_t{0};
  std::string sql =
      "UPDATE reminders SET fired_at = NULL, completed_at = NULL "
      "WHERE user_id = ? AND fired_at = ? AND completed_at = ? AND id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  return pool_->write([&](db::Connection& c) -> Result<std::uint64_t> {
    auto s = QM_TRY(c.prepare(sql));
    s.bind_all(user_id, marked_at, marked_at);
    int index = 3;
    for (const std::int32_t id : ids) s.bind(++index, id);
    QM_TRY(s.run());
    // Read inside the same write, so the count belongs to this update and not to another caller's.
    return static_cast<std::uint64_t>(c.changes());
  });
}

// There is no ordering, so when the limit cuts the list, which users appear is not fixed. A limit
// of 0 gives none.
Result<std::vector<std::string>> ReminderStore::list_user_ids(std::int64_t limit) const {
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached("SELECT DISTINCT user_id FROM reminders LIMIT ?"));
  s->bind(1, limit);
  std::vector<std::string> users;
  while (QM_TRY(s->step())) users.push_back(s->column_text(0));
  return users;
}

// Gives the full row, owner included, without checking who asks; an unknown id gives an empty
// optional, not an error.
Result<std::optional<ReminderRow>> ReminderStore::find_reminder_row(std::int32_t id) const {
  auto c = QM_TRY(conn());
  return row_by_id(*c, id);
}

}  // namespace qm::reminders
