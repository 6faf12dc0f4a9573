// Notes, contact roles, the deals of a contact and the deletion statements.
#include <algorithm>
#include <set>

#include "core/text.h"
#include "db/probe.h"
#include "dealflow/store.h"
#include "dealflow/store_rows.h"

namespace qm::dealflow {
namespace {

using db::Connection;
using db::Statement;

// The trailing space lets each query append its WHERE clause. read_note takes the columns by
// position, so the column list and that reader have to change together; kSelectRoles and read_role
// are tied the same way.
const std::string kSelectNotes = "SELECT " + std::string(rows::kNoteColumns) + " FROM deal_notes ";
const std::string kSelectRoles = "SELECT " + std::string(rows::kRoleColumns) + " FROM deal_contact_roles ";

// Looks the note up by id alone, whoever owns it. add_deal_note and update_deal_note use it to
// return the row as stored, and owned_note puts the ownership check on top.
Result<DealNote> load_note(Connection& c, std::int32_t id) {
  static const std::string sql = kSelectNotes + "WHERE id = ? LIMIT 1";
  Statement* st = QM_TRY(c.prepare_cached(sql));
  st->bind(1, id);
  return db::found_row<DealNote>(*st, rows::read_note, kRecordNotFound);
}

// The note, refused when it is another user's.
Result<DealNote> owned_note(Connection& c, std::int32_t id, std::string_view user_id) {
  // An absent note ends here with kRecordNotFound, before any owner is compared, so the refusal
  // below is given only for a note that exists under another user.
  DealNote n = QM_TRY(load_note(c, id));
  if (n.user_id != user_id) return Error::refusal("Deal note does not belong to user");
  return n;
}

// Hands back an owned copy of the trimmed text, so "  call back " is stored as "call back" and a
// body of blanks alone is refused. Both writers of notes go through it, which keeps empty bodies
// out of the table.
Result<std::string> note_body(std::string_view body) {
  const std::string_view t = text::trim(body);
  if (t.empty()) return Error::refusal("Deal note body cannot be empty");
  return std::string(t);
}

// Turns a blank author into none, so readers have one form of "no author" to handle rather than
// two.
std::optional<std::string> note_author(const std::optional<std::string>& author) {
  if (!author) return std::nullopt;
  const std::string_view t = text::trim(*author);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Prepares and runs one delete, folding a failure of either step into the same result, then
// forgives only the missing table. A statement that names two tables is skipped as a whole when
// either is absent: the ledger_projection_entries delete does nothing in a database without
// settlement_events.
Result<void> run_optional(Connection& c, std::string_view sql, const auto&... args) {
  auto st = c.prepare(sql);
  Result<void> r = st ? (st->bind_all(args...), st->run()) : Result<void>(std::move(st).error());
  if (r) return {};
  const std::string& why = r.error().message();
  // Matched on the message text, SQLite's wording for an absent table. Every other failure is
  // passed on as an error, so a delete that could not run is not mistaken for one with nothing to
  // do.
  if (why.find("no such table") != std::string::npos) return {};
  return Error::runtime(why);
}

}  // namespace

// The order matters: the first delete finds its entries through settlement_events, so removing
// those events first would leave its sub-select empty and the entries behind. Each statement takes
// the deal as ?1 and the user as ?2, and touches that user's rows only.
const std::array<std::string_view, 4> kDealDependentDeletes{
    "DELETE FROM ledger_projection_entries\n"
    "             WHERE event_id IN (\n"
    "                 SELECT id FROM settlement_events WHERE deal_id = ?1 AND user_id = ?2\n"
    "             )",
    "DELETE FROM settlement_events WHERE deal_id = ?1 AND user_id = ?2",
    "DELETE FROM payment_intents WHERE deal_id = ?1 AND user_id = ?2",
    "DELETE FROM deal_capacity_evaluations WHERE deal_id = ?1 AND user_id = ?2",
};

const std::string_view kUserDealEvaluationsDelete = "DELETE FROM deal_capacity_evaluations WHERE user_id = ?1";

namespace {

// The rows that keep a deal when it would go: ledger history of any user,
// and capacity evaluations of a user other than the deal's owner.
struct DealKeeper {
  // Spliced into the SQL text, since a table name cannot be bound; it must stay a constant from
  // the list below.
  const char* table;
  std::string_view refusal;
  // When true the probe also asks for user_id <> owner, which adds a second placeholder and so a
  // second bound value.
  bool others_only;
};
// Probed in this order and the first match gives the wording: a deal with both a payment intent
// and a settlement event is refused for its payment intents. deals_named_query and
// is_kept_records_refusal spell out the same kinds by hand, so a new kind has to be added there
// too.
constexpr DealKeeper kDealKeepers[] = {
    {"payment_intents", kDealHasPaymentIntents, false},
    {"settlement_events", kDealHasSettlements, false},
    {"deal_capacity_evaluations", kDealHasOthersEvaluations, true},
};

}  // namespace

Result<void> execute_optional_deal_delete(Connection& conn, std::string_view sql, std::int32_t deal_id,
                                          std::string_view user_id) {
  return run_optional(conn, sql, deal_id, user_id);
}

// Probes one table after another and stops at the first that names the deal. For a deal owned by
// u1, an evaluation by u1 alone gives no refusal, while one by u2 gives kDealHasOthersEvaluations.
Result<std::optional<std::string>> deal_kept_records_refusal(Connection& conn, std::int32_t deal_id,
                                                             std::string_view owner_id) {
  for (const DealKeeper& k : kDealKeepers) {
    const std::string sql = std::string("SELECT 1 FROM ") + k.table + " WHERE deal_id = ?" +
                            (k.others_only ? " AND user_id <> ?" : "") + " LIMIT 1";
    // The number of bound values has to follow the SQL built above: deal and owner for the
    // evaluations, the deal alone for the ledger tables.
    const bool named = k.others_only ? QM_TRY(db::any_row_on_optional_table(conn, sql, deal_id, owner_id))
                                     : QM_TRY(db::any_row_on_optional_table(conn, sql, deal_id));
    if (named) return std::optional<std::string>(std::string(k.refusal));
  }
  return std::optional<std::string>();
}

Result<std::string> deals_named_query(Connection& conn) {
  std::string out = QM_TRY(db::naming_rows_query(conn, "deal_id", {"payment_intents", "settlement_events"}));
  // Asks whether the table has rows at all, not whether another user has some. With only the
  // owner's evaluations the query is therefore not empty, yet this arm of it yields no deal.
  if (QM_TRY(db::any_row_on_optional_table(conn, "SELECT 1 FROM deal_capacity_evaluations LIMIT 1"))) {
    // UNION drops repeats, so a deal named by both a payment and an evaluation comes out once.
    // This arm brings in ?1, which callers must bind when it is present.
    out += (out.empty() ? "" : " UNION ") + std::string("SELECT deal_id FROM deal_capacity_evaluations WHERE user_id <> ?1");
  }
  return out;
}

// Gathers the ids from both files before returning. `checked` is a copy, so the files added to it
// here stay unknown to the caller. Repeats are dropped within one file's query but not between
// files, so an id may appear twice in the result.
Result<std::vector<std::int32_t>> deals_named_apart(const db::StoreFiles& files, std::string_view owner_id,
                                                    std::vector<std::string> checked) {
  std::vector<std::int32_t> out;
  for (const std::string* file : {&files.finance, &files.capacity}) {
    const auto seen = [&](const std::string& f) { return db::same_file(f, *file); };
    if (std::any_of(checked.begin(), checked.end(), seen)) continue;
    // Noting the file as looked in is what skips the second round when finance and capacity are
    // the same file.
    checked.push_back(*file);
    auto conn = QM_TRY(db::acquire_checked(*file));
    const std::string named = QM_TRY(deals_named_query(*conn));
    if (named.empty()) continue;
    auto st = QM_TRY(conn->prepare(named));
    // A query without the evaluations arm may have no ?1, and binding a parameter that the
    // statement lacks is an error in SQLite.
    if (named.find("?1") != std::string::npos) st.bind(1, owner_id);
    for (auto id : QM_TRY(db::collect_rows<std::int32_t>(st, [](const Statement& r) { return db::column_row_id(r, 0); }))) {
      out.push_back(id);
    }
  }
  return out;
}

// Same walk over the files as deals_named_apart, but it ends at the first refusal, with the
// finance file before the capacity file. A file that cannot be opened or read is returned as an
// error, never as "no row keeps it".
Result<std::optional<std::string>> deal_kept_records_refusal(const db::StoreFiles& files, std::int32_t deal_id,
                                                             std::string_view owner_id,
                                                             std::vector<std::string> checked) {
  for (const std::string* file : {&files.finance, &files.capacity}) {
    const auto seen = [&](const std::string& f) { return db::same_file(f, *file); };
    if (std::any_of(checked.begin(), checked.end(), seen)) continue;
    checked.push_back(*file);
    auto conn = QM_TRY(db::acquire_checked(*file));
    if (auto refusal = QM_TRY(deal_kept_records_refusal(*conn, deal_id, owner_id))) return std::move(refusal);
  }
  return std::optional<std::string>();
}

// Compares the whole message, so adding a prefix or other context to one of these errors on its
// way up would stop it being recognised.
bool is_kept_records_refusal(const Error& e) {
  const std::string& m = e.message();
  return m == kDealHasPaymentIntents || m == kDealHasSettlements || m == kDealHasOthersEvaluations;
}

Result<void> execute_optional_user_deal_delete(Connection& conn, std::string_view sql, std::string_view user_id) {
  return run_optional(conn, sql, user_id);
}

namespace rows {

// Positions follow rows::kNoteColumns. A failure of column_row_id on either id ends the read with
// that error instead of yielding a half-filled note.
Result<DealNote> read_note(const Statement& st) {
  DealNote n;
  n.id = QM_TRY(db::column_row_id(st, 0));
  n.deal_id = QM_TRY(db::column_row_id(st, 1));
  n.user_id = st.column_text(2);
  n.body = st.column_text(3);
  n.author = st.column_optional_text(4);
  n.created_at = st.column_int64(5);
  return n;
}

Result<DealContactRole> read_role(const Statement& st) {
  DealContactRole r;
  r.id = QM_TRY(db::column_row_id(st, 0));
  r.deal_id = QM_TRY(db::column_row_id(st, 1));
  r.contact_id = QM_TRY(db::column_row_id(st, 2));
  r.role = st.column_text(3);
  r.created_at = st.column_int64(4);
  return r;
}

}  // namespace rows

Result<DealNote> DealflowStore::add_deal_note(std::int32_t deal_id, std::string_view user_id, std::string_view body,
                                              const std::optional<std::string>& author) const {
  return pool_->write([&](db::Connection& c) -> Result<DealNote> {
    const std::int64_t now = now_ts();
    // Checked before the insert, so a refused body leaves no row.
    const std::string text = QM_TRY(note_body(body));
    static const std::string sql =
        "INSERT INTO deal_notes (deal_id, user_id, body, author, created_at) VALUES (?, ?, ?, ?, ?)";
    Statement* st = QM_TRY(c.prepare_cached(sql));
    st->bind_all(deal_id, user_id, text, note_author(author), now);
    QM_TRY(st->run());
    // Read back inside the same write, so the caller gets the stored row with its new id.
    return load_note(c, QM_TRY(db::inserted_row_id(c)));
  });
}

// Filters on the user as well as the deal, so notes another user has on the same deal are left out
// rather than refused.
Result<std::vector<DealNote>> DealflowStore::list_deal_notes(std::int32_t deal_id, std::string_view user_id,
                                                             std::int64_t limit) const {
  auto c = QM_TRY(conn());
  static const std::string sql = kSelectNotes + "WHERE deal_id = ? AND user_id = ? ORDER BY created_at DESC LIMIT ?";
  Statement* st = QM_TRY(c->prepare_cached(sql));
  st->bind_all(deal_id, user_id, limit);
  return rows::collect(*st, rows::read_note);
}

Result<DealNote> DealflowStore::update_deal_note(std::int32_t note_id, std::string_view user_id, std::string_view body,
                                                 const std::optional<std::string>& author) const {
  return pool_->write([&](db::Connection& c) -> Result<DealNote> {
    // Checked in the same write as the update, so the note cannot be removed or replaced between
    // the two.
    QM_TRY(owned_note(c, note_id, user_id));
    const std::string text = QM_TRY(note_body(body));
    Statement* st = QM_TRY(c.prepare_cached("UPDATE deal_notes SET body = ?, author = ? WHERE id = ?"));
    // Both columns are overwritten: passing no author clears the stored one. created_at is left
    // alone, so an edited note keeps its place in list_deal_notes.
    st->bind_all(text, note_author(author), note_id);
    QM_TRY(st->run());
    return load_note(c, note_id);
  });
}

Result<bool> DealflowStore::delete_deal_note(std::int32_t note_id, std::string_view user_id) const {
  return pool_->write([&](db::Connection& c) -> Result<bool> {
    // An absent note is an error here, not a false result.
    QM_TRY(owned_note(c, note_id, user_id));
    Statement* st = QM_TRY(c.prepare_cached("DELETE FROM deal_notes WHERE id = ?"));
    st->bind(1, note_id);
    QM_TRY(st->run());
    return c.changes() > 0;
  });
}

// Replaces rather than adds. Say contact 3 is "primary" and contact 5 is "participant": attaching
// 5 as " Primary " first deletes the primary row of 3, then the participant row of 5, and inserts
// 5 as "primary".
Result<DealContactRole> DealflowStore::attach_contact_to_deal(std::int32_t deal_id, std::int32_t contact_id,
                                                              std::string_view role) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](db::Connection& c) -> Result<DealContactRole> {
    const std::string_view trimmed = text::trim(role);
    // The normalised word is used for the primary test, the insert and the final lookup alike, so
    // all three agree whatever case the caller sent.
    const std::string word = text::ascii_lower(trimmed.empty() ? std::string_view("participant") : trimmed);
    // One write: concurrent attaches of primaries are serialised,
    // and a failed insert leaves the earlier roles in place.
    if (word == "primary") {
      // lower(role) also catches primaries stored in another case.
      Statement* st =
          QM_TRY(c.prepare_cached("DELETE FROM deal_contact_roles WHERE deal_id = ? AND lower(role) = 'primary'"));
      st->bind(1, deal_id);
      QM_TRY(st->run());
    }
    {
      // Clears whatever roles this contact had on the deal, so attaching it again changes its role
      // and leaves one row for the pair.
      Statement* st = QM_TRY(c.prepare_cached("DELETE FROM deal_contact_roles WHERE deal_id = ? AND contact_id = ?"));
      st->bind_all(deal_id, contact_id);
      QM_TRY(st->run());
    }
    {
      Statement* st = QM_TRY(
          c.prepare_cached("INSERT INTO deal_contact_roles (deal_id, contact_id, role, created_at) VALUES (?, ?, ?, ?)"));
      st->bind_all(deal_id, contact_id, word, now);
      QM_TRY(st->run());
    }
    static const std::string sql = kSelectRoles + "WHERE deal_id = ? AND contact_id = ? AND role = ? LIMIT 1";
    Statement* st = QM_TRY(c.prepare_cached(sql));
    st->bind_all(deal_id, contact_id, word);
    return db::found_row<DealContactRole>(*st, rows::read_role, kRecordNotFound);
  });
}

// Reads the rows newest first, keeps the first seen of each contact, then turns the list round.
// Rows 1 (contact 3), 2 (contact 5) and 3 (contact 3) are read as 3, 2, 1; row 1 is dropped and
// the result is contact 5, then contact 3 with the role of row 3.
Result<std::vector<DealContactRole>> DealflowStore::list_deal_contacts(std::int32_t deal_id) const {
  auto c = QM_TRY(conn());
  static const std::string sql = kSelectRoles + "WHERE deal_id = ? ORDER BY id DESC";
  Statement* st = QM_TRY(c->prepare_cached(sql));
  st->bind(1, deal_id);
  std::vector<DealContactRole> all = QM_TRY(rows::collect(*st, rows::read_role));
  std::set<std::int32_t> seen;
  std::vector<DealContactRole> out;
  for (auto& r : all) {
    if (seen.insert(r.contact_id).second) out.push_back(std::move(r));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<Deal>> DealflowStore::list_contact_deals(std::string_view user_id, std::int32_t contact_id,
                                                            const std::optional<std::string>& lifecycle,
                                                            std::int64_t limit, std::int64_t offset) const {
  auto c = QM_TRY(conn());
  {
    // A contact with no role anywhere gets an empty page at once. The probe ignores the user, so a
    // contact known only on other users' deals passes it and is filtered out by the main query. A
    // lifecycle that lifecycle_condition rejects is reported only past this point.
    Statement* st = QM_TRY(c->prepare_cached("SELECT 1 FROM deal_contact_roles WHERE contact_id = ? LIMIT 1"));
    st->bind(1, contact_id);
    const bool any = QM_TRY(st->step());
    // The cached statement outlives this block, and without the reset it would stay mid-read after
    // a row was found.
    st->reset();
    if (!any) return std::vector<Deal>{};
  }
  // The ids go in as a sub-select, never as spliced text.
  const std::string sql = "SELECT " + std::string(rows::kDealColumns) +
                          " FROM deals WHERE user_id = ? AND id IN (SELECT DISTINCT deal_id FROM deal_contact_roles "
                          "WHERE contact_id = ?)" +
                          QM_TRY(rows::lifecycle_condition(lifecycle)) +
                          " ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?";
  Statement* st = QM_TRY(c->prepare_cached(sql));
  // Bound in the order of the placeholders; the lifecycle condition sits between contact and
  // limit, so it must bring no placeholder of its own. The id in the ORDER BY settles equal
  // updated_at values, which keeps successive pages from repeating or skipping such deals.
  st->bind_all(user_id, contact_id, limit, offset);
  return rows::collect(*st, rows::read_deal);
}

namespace {

// read_contact depends on this order.
constexpr std::string_view kContactColumns = "id, user_id, full_name, email, company";

Result<ContactRef> read_contact(const Statement& st) {
  ContactRef c;
  c.id = QM_TRY(db::column_row_id(st, 0));
  c.user_id = st.column_text(1);
  c.full_name = st.column_text(2);
  c.email = st.column_optional_text(3);
  c.company = st.column_optional_text(4);
  return c;
}

// A database without the contacts table has no contacts.
Result<std::vector<ContactRef>> query_contacts(Connection& c, const std::string& sql, const auto&... args) {
  auto st = c.prepare(sql);
  if (!st) {
    // Only the missing table counts as empty; a missing column, for one, is still an error.
    if (st.error().message().find("no such table") != std::string::npos) return std::vector<ContactRef>{};
    return Error::runtime_from(st.error());
  }
  st->bind_all(args...);
  return rows::collect(*st, read_contact);
}

}  // namespace

// Does not look at merged_into_id, so a contact merged into another is still found by its id
// although list_user_contacts leaves it out.
Result<std::optional<ContactRef>> DealflowStore::find_contact(std::int32_t contact_id) const {
  auto c = QM_TRY(conn());
  auto found = QM_TRY(query_contacts(*c, "SELECT " + std::string(kContactColumns) + " FROM contacts WHERE id = ? LIMIT 1",
                                     contact_id));
  // Covers both an unknown id and a database without the contacts table.
  if (found.empty()) return std::optional<ContactRef>();
  return std::optional<ContactRef>(std::move(found.front()));
}

Result<std::vector<ContactRef>> DealflowStore::list_user_contacts(std::string_view user_id, std::int64_t limit) const {
  auto c = QM_TRY(conn());
  return query_contacts(*c,
                        "SELECT " + std::string(kContactColumns) +
                            " FROM contacts WHERE user_id = ? AND merged_into_id IS NULL ORDER BY updated_at DESC LIMIT ?",
                        user_id, limit);
}

}  // namespace qm::dealflow
