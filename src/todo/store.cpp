#include "todo/store.h"

#include <limits>

#include "core/text.h"
#include "db/migrations.h"
#include "db/probe.h"
#include "todo/sizing.h"
#include "todo/store_rows.h"

namespace qm::todo {
namespace {

using db::Connection;
using db::Statement;

// The column order here is the order rows::read_item reads by number, so the two change together.
// The trailing space lets a WHERE clause be appended directly.
const std::string kSelectItems = "SELECT " + std::string(rows::kItemColumns) + " FROM todo_items ";

// The WHERE fragment of each list filter, on top of the user test.
std::string_view status_filter(TodoStatus status) {
  switch (status) {
    case TodoStatus::Open:
      return " AND completed_at IS NULL";
    case TodoStatus::Completed:
      return " AND completed_at IS NOT NULL";
    case TodoStatus::All:
      break;
  }
  // All adds no condition, so list_items returns open and completed items alike and clear_items
  // deletes both.
  return "";
}

// Added one by one; on a complete table each fails as a duplicate and is skipped.
constexpr std::string_view kAddedColumns[] = {
    "ALTER TABLE todo_items ADD COLUMN t_shirt_size TEXT",
    "ALTER TABLE todo_items ADD COLUMN story_points INTEGER",
    "ALTER TABLE todo_items ADD COLUMN estimate_optimistic_minutes INTEGER",
    "ALTER TABLE todo_items ADD COLUMN estimate_likely_minutes INTEGER",
    "ALTER TABLE todo_items ADD COLUMN estimate_pessimistic_minutes INTEGER",
    "ALTER TABLE todo_items ADD COLUMN due_at BIGINT",
    "ALTER TABLE todo_items ADD COLUMN dependency_refs TEXT",
    "ALTER TABLE todo_items ADD COLUMN contact_id INTEGER",
    "ALTER TABLE todo_items ADD COLUMN deal_id INTEGER",
    "ALTER TABLE todo_items ADD COLUMN requires_result INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE todo_items ADD COLUMN dod TEXT",
};

// The shared migration runner leaves some to-do migrations unrun (shared
// versions), so their indexes and the results table are made here too.
constexpr std::string_view kLinkIndexes =
    "CREATE INDEX IF NOT EXISTS todo_items_contact_idx ON todo_items (contact_id, updated_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS todo_items_deal_idx ON todo_items (deal_id, updated_at DESC);\n";

// The same-title lookup every create makes reads one title's open items
// through this, not all of the user's rows. The title is compared as stored
// (no case folding, no trimming), so the plain column serves.
constexpr std::string_view kOpenTitleIndex =
    "CREATE INDEX IF NOT EXISTS todo_items_user_open_title_idx ON todo_items (user_id, title) "
    "WHERE completed_at IS NULL";

// Only rows still at 0 are touched, so a second run changes nothing. It raises the flag and never
// lowers it, and leaves updated_at alone.
constexpr std::string_view kBackfillRequiresResult =
    "UPDATE todo_items SET requires_result = 1 WHERE (contact_id IS NOT NULL OR deal_id IS NOT NULL) AND "
    "requires_result = 0";

// An unknown name becomes an error that ends ensure_todo_table, instead of an empty script that
// would seem to succeed.
Result<std::string_view> migration_script(std::string_view name) {
  auto up = db::migration_up_script(name);
  if (!up) return Error::runtime("migration " + std::string(name) + " is missing from the migration set");
  return *up;
}

// Turns a reference list into the JSON text of the dependency_refs column. An absent list, or one
// with nothing left after cleaning, gives no value, so the column holds NULL and not "[]". For
// example, {" A ", "a", ""} is stored as ["a"].
std::optional<std::string> refs_json(const std::optional<std::vector<std::string>>& refs) {
  if (!refs) return std::nullopt;
  std::vector<std::string> cleaned = normalize_dependency_refs(*refs);
  if (cleaned.empty()) return std::nullopt;
  // With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
  // would throw out of a function that reports errors through Result. Non-ASCII characters stay as
  // they are, not escaped.
  return nlohmann::json(cleaned).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs a SELECT of the item columns and collects its rows. The arguments fill the question marks
// from left to right, so their order must follow the SQL text.
Result<std::vector<TodoItem>> query_items(Connection& c, const std::string& sql, auto&&... args) {
  Statement* st = QM_TRY(c.prepare_cached(sql));
  st->bind_all(args...);
  return rows::collect_items(*st);
}

}  // namespace

namespace rows {

// Reads the current row by column number. The numbers 0 to 18 are places in kItemColumns, so a
// column inserted in the middle there shifts each later number here. An id that cannot be read
// fails the whole row.
Result<TodoRow> read_item(const Statement& st) {
  // Keeps NULL apart from 0, so an item without story points does not read as one with zero.
  auto opt32 = [&](int col) -> std::optional<std::int32_t> {
    if (st.column_is_null(col)) return std::nullopt;
    return static_cast<std::int32_t>(st.column_int64(col));
  };
  TodoRow r;
  r.id = QM_TRY(db::column_row_id(st, 0));
  r.user_id = st.column_text(1);
  r.title = st.column_text(2);
  r.notes = st.column_optional_text(3);
  r.position = static_cast<std::int32_t>(st.column_int64(4));
  r.created_at = st.column_int64(5);
  r.updated_at = st.column_int64(6);
  r.completed_at = st.column_optional_int64(7);
  r.t_shirt_size = st.column_optional_text(8);
  r.story_points = opt32(9);
  r.estimate_optimistic_minutes = opt32(10);
  r.estimate_likely_minutes = opt32(11);
  r.estimate_pessimistic_minutes = opt32(12);
  r.due_at = st.column_optional_int64(13);
  r.dependency_refs = st.column_optional_text(14);
  r.contact_id = QM_TRY(db::column_optional_row_id(st, 15));
  r.deal_id = QM_TRY(db::column_optional_row_id(st, 16));
  r.requires_result = st.column_int64(17) != 0;
  r.dod = st.column_optional_text(18);
  return r;
}

Result<TodoItem> read_mapped_item(const Statement& st) { return map_row(QM_TRY(read_item(st))); }

Result<std::vector<TodoItem>> collect_items(Statement& st) { return db::collect_rows<TodoItem>(st, read_mapped_item); }

// Finds the open item that create_item_with_links returns instead of making a second one; the
// highest id wins if several share the title. The completed_at IS NULL test must stay in the text,
// because SQLite uses the partial index kOpenTitleIndex only when the query implies the index's
// own condition.
const std::string& newest_open_by_title_sql() {
  static const std::string sql =
      kSelectItems + "WHERE user_id = ? AND title = ? AND completed_at IS NULL ORDER BY id DESC LIMIT 1";
  return sql;
}

// Looks up by id alone, so a caller that cares about the owner compares user_id itself, as
// update_item_details does. It also reports unknown ids for the update methods: an UPDATE that
// matches no row is no error in SQL, and the load after it then fails with kRecordNotFound.
Result<TodoItem> load_item(Connection& c, std::int32_t id) {
  static const std::string sql = kSelectItems + "WHERE id = ? LIMIT 1";
  Statement* st = QM_TRY(c.prepare_cached(sql));
  st->bind(1, id);
  return db::found_row<TodoItem>(*st, read_mapped_item, kRecordNotFound);
}

}  // namespace rows

// Both the kind and the whole text must match, so an error that is wrapped or given extra words on
// the way up is no longer recognised.
bool is_record_not_found(const Error& e) { return e.kind() == Error::Kind::Runtime && e.message() == kRecordNotFound; }

Result<void> ensure_todo_table(Connection& conn) {
  // The probe tells a missing table from other failures. Only "no such table" leads to creation; a
  // different error is returned, so migrations are not run on a database that cannot be read.
  if (auto probe = conn.exec("SELECT 1 FROM todo_items LIMIT 1"); !probe) {
    const std::string& why = probe.error().message();
    if (why.find("no such table") == std::string::npos) return Error::runtime(why);
    QM_TRY(db::run_pending_migrations_resilient(conn, db::MigrationTolerance::TodoStore));
    // The runner may have left this migration unrun, so its script is executed directly. The
    // column changes below need the table to exist.
    QM_TRY(conn.exec(QM_TRY(migration_script("20260202_create_todos"))));
  }
  for (std::string_view alter : kAddedColumns) {
    auto added = conn.exec(alter);
    // A duplicate column is the expected result on a table that already has it. Any other failure
    // stops here, before the indexes and the back-fill that rely on these columns.
    if (!added && ascii_lower(added.error().message()).find("duplicate column name") == std::string::npos) {
      return Error::runtime_from(added.error());
    }
  }
  // Must follow the column loop, since these indexes name contact_id and deal_id, which an older
  // table gains only there.
  QM_TRY(conn.exec(kLinkIndexes));
  QM_TRY(conn.exec(kOpenTitleIndex));
  QM_TRY(conn.exec(QM_TRY(migration_script("20260227_create_todo_results_and_requires_result"))));
  // Comes after the loop that adds requires_result, and marks linked items stored before that
  // column existed.
  QM_TRY(conn.exec(kBackfillRequiresResult));
  return {};
}

Result<TodoStore> TodoStore::open(const std::string& db_path) {
  auto pool = QM_TRY(db::open_store_pool(db_path, ensure_todo_table, db::MigrationTolerance::TodoStore));
  return TodoStore(std::move(pool));
}

Result<db::PooledConnection> TodoStore::conn() const { return pool_->acquire(); }

// The status changes the SQL text itself, so it is built on each call, while the user and the
// limit are bound. SQLite takes a negative limit as no limit.
Result<std::vector<TodoItem>> TodoStore::list_items(std::string_view user_id, TodoStatus status,
                                                    std::int64_t limit) const {
  auto c = QM_TRY(conn());
  const std::string sql =
      kSelectItems + "WHERE user_id = ?" + std::string(status_filter(status)) + " ORDER BY position ASC LIMIT ?";
  return query_items(*c, sql, user_id, limit);
}

// SQLite sorts NULL before numbers, so a missing due time is replaced with the largest 64-bit
// integer: due times 300, NULL, 100 come out as 100, 300, NULL. The final id makes the order
// complete, so on unchanged data items with equal times and positions do not move between pages.
Result<std::vector<TodoItem>> TodoStore::list_items_by_due(std::string_view user_id, TodoStatus status,
                                                           std::int64_t limit, std::int64_t offset) const {
  auto c = QM_TRY(conn());
  const std::string sql = kSelectItems + "WHERE user_id = ?" + std::string(status_filter(status)) +
                          " ORDER BY COALESCE(due_at, 9223372036854775807) ASC, created_at DESC, position ASC, id ASC "
                          "LIMIT ? OFFSET ?";
  return query_items(*c, sql, user_id, limit, offset);
}

Result<TodoItem> TodoStore::get_item(std::int32_t id) const {
  auto c = QM_TRY(conn());
  return rows::load_item(*c, id);
}

// Passes no links and no definition text, so a newly made item does not require a result.
Result<TodoItem> TodoStore::create_item(std::string_view user_id, std::string_view title,
                                        const std::optional<std::string>& notes,
                                        const std::optional<std::vector<std::string>>& dependency_refs) const {
  return create_item_with_links(user_id, title, notes, dependency_refs, std::nullopt, std::nullopt, std::nullopt);
}

// Looks for an open item of the same title, and only if there is none infers the sizing, picks the
// next position, inserts and reads the row back. A completed item of that title does not stop a
// new one.
Result<TodoItem> TodoStore::create_item_with_links(std::string_view user_id, std::string_view title,
                                                   const std::optional<std::string>& notes,
                                                   const std::optional<std::vector<std::string>>& dependency_refs,
                                                   std::optional<std::int32_t> contact_id,
                                                   std::optional<std::int32_t> deal_id,
                                                   const std::optional<std::string>& dod) const {
  const std::int64_t now = now_ts();
  // One write, so concurrent creates of one user cannot both miss the
  // same-title item or share a position.
  return pool_->write([&](Connection& c) -> Result<TodoItem> {
    {
      Statement* st = QM_TRY(c.prepare_cached(rows::newest_open_by_title_sql()));
      st->bind_all(user_id, title);
      // The found item is returned as stored: the notes, references, links and dod of this call
      // are not applied to it.
      if (auto existing = QM_TRY(db::first_row<TodoItem>(*st, rows::read_mapped_item))) return std::move(*existing);
    }

    // Sizing is worked out from the title and notes at creation; update_item_details does not
    // infer it again when they change.
    const TodoSizing sizing = infer_todo_sizing(title, notes);
    // Stays 1 for a user's first item, when MAX gives NULL, and also when the lookup fails, so a
    // failed lookup alone does not stop the create.
    std::int32_t position = 1;
    if (auto st = c.prepare_cached("SELECT MAX(position) FROM todo_items WHERE user_id = ?"); st) {
      (*st)->bind(1, user_id);
      auto row = (*st)->step();
      if (row && *row && !(*st)->column_is_null(0)) {
        const std::int64_t top = (*st)->column_int64(0);
        // One past the highest position, counting completed items and ignoring gaps: 1, 2, 5 gives
        // 6. At 2147483647 it stays there instead of overflowing.
        position = top >= std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                                   : static_cast<std::int32_t>(top + 1);
      }
      (*st)->reset();
    }
    const std::optional<std::string> refs = refs_json(dependency_refs);
    const std::optional<std::string> done = rows::trimmed_or_none(dod);

    NewTodo row;
    row.user_id = user_id;
    row.title = title;
    if (notes) row.notes = *notes;
    row.position = position;
    row.created_at = now;
    row.updated_at = now;
    row.t_shirt_size = sizing.t_shirt_size;
    row.story_points = sizing.story_points;
    row.estimate_optimistic_minutes = sizing.estimate_optimistic_minutes;
    row.estimate_likely_minutes = sizing.estimate_likely_minutes;
    row.estimate_pessimistic_minutes = sizing.estimate_pessimistic_minutes;
    if (refs) row.dependency_refs = *refs;
    row.contact_id = contact_id;
    row.deal_id = deal_id;
    row.requires_result = contact_id.has_value() || deal_id.has_value();
    if (done) row.dod = *done;

    // Every column is named; an absent value is bound as NULL, which is what
    // leaving it out gives (no column but requires_result has a default).
    Statement* ins = QM_TRY(c.prepare_cached(
        "INSERT INTO todo_items (user_id, title, notes, position, created_at, updated_at, completed_at, "
        "t_shirt_size, story_points, estimate_optimistic_minutes, estimate_likely_minutes, "
        "estimate_pessimistic_minutes, due_at, dependency_refs, contact_id, deal_id, requires_result, dod) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // The eighteen values follow the column list above one for one. Neighbours often share a type,
    // so a swapped pair would compile and store wrong data.
    ins->bind_all(row.user_id, row.title, row.notes, row.position, row.created_at, row.updated_at, row.completed_at,
                  row.t_shirt_size, row.story_points, row.estimate_optimistic_minutes, row.estimate_likely_minutes,
                  row.estimate_pessimistic_minutes, row.due_at, row.dependency_refs, row.contact_id, row.deal_id,
                  row.requires_result, row.dod);
    QM_TRY(ins->run());
    // The new id belongs to the latest insert on this connection, so it is read before anything
    // else is inserted.
    return rows::load_item(c, QM_TRY(db::inserted_row_id(c)));
  });
}

Result<TodoItem> TodoStore::set_completed(std::int32_t id, bool done) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) -> Result<TodoItem> {
    Statement* st = QM_TRY(c.prepare_cached("UPDATE todo_items SET completed_at = ?, updated_at = ? WHERE id = ?"));
    // Reopening stores NULL. Completing an item that is already completed replaces its earlier
    // completion time.
    st->bind_all(done ? std::optional<std::int64_t>(now) : std::nullopt, now, id);
    QM_TRY(st->run());
    return rows::load_item(c, id);
  });
}

// Replaces both links together: an absent argument clears that link, so to change one the caller
// passes the other's current value too.
Result<TodoItem> TodoStore::set_links(std::int32_t id, std::optional<std::int32_t> contact_id,
                                      std::optional<std::int32_t> deal_id) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) -> Result<TodoItem> {
    Statement* st = QM_TRY(c.prepare_cached(
        "UPDATE todo_items SET contact_id = ?, deal_id = ?, requires_result = ?, updated_at = ? WHERE id = ?"));
    st->bind_all(contact_id, deal_id, contact_id.has_value() || deal_id.has_value(), now, id);
    QM_TRY(st->run());
    return rows::load_item(c, id);
  });
}

// Loads the row, merges the change over it, and writes the merged columns back in one UPDATE. The
// owner is checked before any field is looked at, and a refusal leaves the row as it was.
Result<TodoItem> TodoStore::update_item_details(std::int32_t id, std::string_view user_id,
                                                const TodoDetailsChange& change) const {
  const std::int64_t now = now_ts();
  // The checks and the write see one state of the row.
  return pool_->write([&](Connection& c) -> Result<TodoItem> {
    TodoItem stored = QM_TRY(rows::load_item(c, id));
    if (stored.user_id != user_id) return Error::refusal("Todo does not belong to user");

    std::string title = stored.title;
    if (change.title) {
      std::string_view t = text::trim(*change.title);
      // A blank title counts as no change, so an item cannot lose its title this way.
      if (!t.empty()) title = std::string(t);
    }
    std::optional<std::string> notes = stored.notes;
    // Unlike the title, blank notes are accepted and stored as an empty string, not NULL.
    if (change.notes) notes = std::string(text::trim(*change.notes));
    std::optional<std::string> size = stored.t_shirt_size;
    if (change.t_shirt_size) size = rows::trimmed_or_none(change.t_shirt_size);
    // An absent value keeps the stored points, so this method can replace them but not clear them.
    std::optional<std::int32_t> points = change.story_points ? change.story_points : stored.story_points;
    std::optional<std::string> dod = stored.dod;
    // The clear flag wins when a new text is given as well.
    if (change.clear_dod) {
      dod = std::nullopt;
    } else if (change.dod) {
      dod = rows::trimmed_or_none(change.dod);
    }
    // A past time is refused only when it differs from the stored one, so an overdue item can be
    // saved again with its due time unchanged. With now at 1000 and 900 stored, 900 and 1000 pass
    // and 800 is refused.
    if (change.due_at && *change.due_at < now && stored.due_at != change.due_at) {
      return Error::refusal("Due date must be now or in the future");
    }
    // Plain values rather than an optional: g++ 12 misreads the optional here.
    bool has_due = stored.due_at.has_value();
    // The 0 is a filler that is not written: due is bound only when has_due is true.
    std::int64_t due = stored.due_at.value_or(0);
    if (change.clear_due_at) {
      has_due = false;
    } else if (change.due_at) {
      has_due = true;
      due = *change.due_at;
    }

    Statement* st = QM_TRY(c.prepare_cached(
        "UPDATE todo_items SET title = ?, notes = ?, t_shirt_size = ?, story_points = ?, due_at = ?, dod = ?, "
        "updated_at = ? WHERE id = ?"));
    // The nullptr holds the place of due_at, the fifth parameter, and the next line overwrites it
    // when there is a due time. Adding a column before due_at means changing that 5.
    st->bind_all(title, notes, size, points, nullptr, dod, now, id);
    if (has_due) st->bind(5, due);
    QM_TRY(st->run());
    return rows::load_item(c, id);
  });
}

// Ids 7, 3, 9 get positions 1, 2, 3. An id of another user matches no row, a repeated id ends at
// its last place, and items left out of the list keep their old positions.
Result<void> TodoStore::reorder(std::string_view user_id, const std::vector<std::int32_t>& ordered_ids) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) -> Result<void> {
    Statement* st =
        QM_TRY(c.prepare_cached("UPDATE todo_items SET position = ?, updated_at = ? WHERE user_id = ? AND id = ?"));
    std::int32_t place = 0;
    for (std::int32_t id : ordered_ids) {
      // One statement serves the whole loop, and SQLite refuses new bindings on a statement that
      // has been stepped and not reset.
      st->reset();
      if (place < std::numeric_limits<std::int32_t>::max()) ++place;
      st->bind_all(place, now, user_id, id);
      QM_TRY(st->run());
    }
    return {};
  });
}

// Works by id alone, with no user to compare. Results go first, so no result is left naming an
// item that is gone.
Result<bool> TodoStore::delete_item(std::int32_t id) const {
  return pool_->write([&](Connection& c) -> Result<bool> {
    Statement* results = QM_TRY(c.prepare_cached("DELETE FROM todo_results WHERE todo_id = ?"));
    results->bind(1, id);
    QM_TRY(results->run());
    Statement* item = QM_TRY(c.prepare_cached("DELETE FROM todo_items WHERE id = ?"));
    item->bind(1, id);
    QM_TRY(item->run());
    // changes() counts the latest statement only, so this reflects the item and not its results.
    // Another write placed in between would change the answer.
    return c.changes() > 0;
  });
}

// Both deletes use the same filter, so they cover the same items. The results must go first,
// because their subquery finds the items through rows the second delete removes.
Result<std::uint64_t> TodoStore::clear_items(std::string_view user_id, TodoStatus status) const {
  const std::string filter(status_filter(status));
  return pool_->write([&](Connection& c) -> Result<std::uint64_t> {
    // The ids are selected inside the statement: any number of items, one parameter.
    Statement* results = QM_TRY(c.prepare_cached(
        "DELETE FROM todo_results WHERE todo_id IN (SELECT id FROM todo_items WHERE user_id = ?" + filter + ")"));
    results->bind(1, user_id);
    QM_TRY(results->run());
    Statement* items = QM_TRY(c.prepare_cached("DELETE FROM todo_items WHERE user_id = ?" + filter));
    items->bind(1, user_id);
    QM_TRY(items->run());
    return static_cast<std::uint64_t>(c.changes());
  });
}

Result<TodoStore::ClearedItems> TodoStore::clear_user_items(std::string_view user_id) const {
  return pool_->write([&](Connection& c) -> Result<ClearedItems> {
    // Chosen by the result's own user, not by the item's. Deleting these first means the user's
    // own results no longer hold back items in the step below, which keeps items still named in
    // the listed tables.
    Statement* results = QM_TRY(c.prepare_cached("DELETE FROM todo_results WHERE user_id = ?"));
    results->bind(1, user_id);
    QM_TRY(results->run());
    return db::clear_user_rows_but_named(c, "todo_items", user_id, "todo_id",
                                         {"todo_results", "payment_intents", "settlement_events"});
  });
}

Result<std::uint64_t> unlink_deal_items(Connection& conn, std::string_view user_id, std::int32_t deal_id,
                                        std::int64_t now) {
  // Comparing contact_id with NULL yields 1 or 0, which is the flag's new value: an item with a
  // contact keeps requiring a result, one that had only the deal stops. Running it again matches
  // nothing and gives 0.
  Statement* st = QM_TRY(conn.prepare_cached(
      "UPDATE todo_items SET deal_id = NULL, requires_result = (contact_id IS NOT NULL), updated_at = ? "
      "WHERE user_id = ? AND deal_id = ?"));
  st->bind_all(now, user_id, deal_id);
  QM_TRY(st->run());
  return static_cast<std::uint64_t>(conn.changes());
}

// The clock is read once, so the items unlinked together carry the same updated_at.
Result<std::uint64_t> TodoStore::unlink_deal(std::string_view user_id, std::int32_t deal_id) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) { return unlink_deal_items(c, user_id, deal_id, now); });
}

Result<std::vector<TodoItem>> TodoStore::list_by_deal(std::string_view user_id, std::int32_t deal_id,
                                                      std::int64_t limit) const {
  auto c = QM_TRY(conn());
  // The text never varies, so it is built once. The index on deal_id and updated_at descending has
  // the shape of this filter and order.
  static const std::string sql = kSelectItems + "WHERE user_id = ? AND deal_id = ? ORDER BY updated_at DESC LIMIT ?";
  return query_items(*c, sql, user_id, deal_id, limit);
}

Result<std::vector<TodoItem>> TodoStore::list_by_contact(std::string_view user_id, std::int32_t contact_id,
                                                         std::int64_t limit) const {
  auto c = QM_TRY(conn());
  static const std::string sql = kSelectItems + "WHERE user_id = ? AND contact_id = ? ORDER BY updated_at DESC LIMIT ?";
  return query_items(*c, sql, user_id, contact_id, limit);
}

// Users come from the items themselves, so one without items does not appear. There is no ORDER
// BY, so with more users than the limit, which ones are returned is not fixed.
Result<std::vector<std::string>> TodoStore::list_user_ids(std::int64_t limit) const {
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached("SELECT DISTINCT user_id FROM todo_items LIMIT ?"));
  st->bind(1, limit);
  std::vector<std::string> out;
  while (QM_TRY(st->step())) out.push_back(st->column_text(0));
  return out;
}

Result<std::vector<TodoItem>> TodoStore::list_noting(std::string_view user_id, std::string_view text) const {
  auto c = QM_TRY(conn());
  // instr takes the text literally, so % and _ are ordinary characters, unlike in LIKE, and case
  // matters. Items with NULL notes drop out, since the comparison is then NULL and not true.
  static const std::string sql = kSelectItems + "WHERE user_id = ? AND instr(notes, ?) > 0 ORDER BY position ASC";
  return query_items(*c, sql, user_id, text);
}

}  // namespace qm::todo
