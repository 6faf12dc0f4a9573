#include "contacts/store.h"

#include "contacts/statements.h"
#include "contacts/validation.h"
#include "db/migrations.h"
#include "db/probe.h"
#include "db/row_id.h"
#include "scheduler/scheduling_store.h"

namespace qm::contacts {
namespace {

using db::Connection;
using db::Statement;

// Added one by one; on a complete table the columns fail as duplicates and
// the indexes change nothing.
constexpr std::string_view kProfileStatements[] = {
    "ALTER TABLE contacts ADD COLUMN job_title TEXT",
    "ALTER TABLE contacts ADD COLUMN is_decision_maker INTEGER",
    "CREATE INDEX IF NOT EXISTS contacts_company_idx ON contacts (user_id, company, updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS contacts_decision_maker_idx ON contacts (user_id, is_decision_maker, updated_at DESC)",
};

Result<std::string_view> script(std::string_view migration) {
  const auto up = db::migration_up_script(migration);
  if (!up) return Error::runtime("migration " + std::string(migration) + " is missing from the migration set");
  return *up;
}

Result<std::vector<Contact>> query_contacts(Connection& c, const std::string& text, auto&&... args) {
  Statement* st = QM_TRY(c.prepare_cached(text));
  st->bind_all(args...);
  return sql::collect_contacts(*st);
}

Result<void> visit_contacts(Connection& c, const ContactStore::EachContact& each, const std::string& text,
                            auto&&... args) {
  Statement* st = QM_TRY(c.prepare_cached(text));
  st->bind_all(args...);
  while (QM_TRY(st->step())) each(QM_TRY(sql::view_contact(*st)));
  return {};
}

}  // namespace

Result<void> ensure_contacts_tables(Connection& conn) {
  // The migrations that make the contact indexes, the profile columns and the
  // notes table share their versions with others and may never run, so each
  // part is made here; every statement is IF NOT EXISTS, so a complete
  // schema is untouched and a dropped table comes back with its triggers
  // and foreign key.
  QM_TRY(conn.exec(QM_TRY(script("20260223_create_contacts"))));
  QM_TRY(conn.exec(QM_TRY(script("20260225_add_contact_format_validation"))));
  QM_TRY(scheduler::ensure_table(conn, "SELECT 1 FROM touchpoints LIMIT 1", "20260223_create_dealflow"));
  QM_TRY(scheduler::ensure_table(conn, "SELECT 1 FROM contact_notes LIMIT 1", "20260227_create_contact_notes"));
  for (std::string_view statement : kProfileStatements) {
    auto done = conn.exec(statement);
    if (!done && done.error().message().find("duplicate column") == std::string::npos) return std::move(done).error();
  }
  // Left empty on the rows of a file from before it: their addresses are the user's.
  QM_TRY(db::add_column_if_missing(conn, "contacts", "address_filed_by", "TEXT"));
  // The deal indexes of the same script wait for the deal store's own open.
  return db::exec_each(conn, QM_TRY(script("20260322_add_crm_list_indexes")), {"no such table"});
}

Result<ContactStore> ContactStore::open(const std::string& db_path) {
  return ContactStore(QM_TRY(db::open_store_pool(db_path, ensure_contacts_tables)));
}

Result<db::PooledConnection> ContactStore::conn() const { return pool_->acquire(); }

Result<Contact> ContactStore::get_contact(std::int32_t id) const {
  auto c = QM_TRY(conn());
  return sql::load_contact(*c, id);
}

Result<std::string> ContactStore::contact_owner(std::int32_t id) const {
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached("SELECT user_id FROM contacts WHERE id = ? LIMIT 1"));
  st->bind(1, static_cast<std::int64_t>(id));
  return db::found_row<std::string>(
      *st, [](const Statement& row) -> Result<std::string> { return row.column_text(0); }, sql::kRecordNotFound);
}

Result<std::vector<std::string>> ContactStore::list_user_ids(std::int64_t limit) const {
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached("SELECT DISTINCT user_id FROM contacts LIMIT ?"));
  st->bind(1, limit);
  std::vector<std::string> out;
  while (QM_TRY(st->step())) out.push_back(st->column_text(0));
  return out;
}

Result<std::vector<Contact>> ContactStore::list_contacts(std::string_view user_id, std::int64_t limit) const {
  return list_contacts_page(user_id, limit, 0);
}

Result<std::vector<Contact>> ContactStore::list_contacts_page(std::string_view user_id, std::int64_t limit,
                                                              std::int64_t offset) const {
  auto c = QM_TRY(conn());
  return query_contacts(*c, sql::list_page_sql(), user_id, limit, offset);
}

Result<std::vector<Contact>> ContactStore::list_followups_due(std::string_view user_id, std::int64_t now,
                                                              std::int64_t limit) const {
  auto c = QM_TRY(conn());
  return query_contacts(*c, sql::list_followups_due_sql(), user_id, now, limit);
}

Result<void> ContactStore::each_contact_of_page(std::string_view user_id, std::int64_t limit, std::int64_t offset,
                                                const EachContact& each) const {
  auto c = QM_TRY(conn());
  return visit_contacts(*c, each, sql::list_page_sql(), user_id, limit, offset);
}

Result<void> ContactStore::each_followup_due(std::string_view user_id, std::int64_t now, std::int64_t limit,
                                             const EachContact& each) const {
  auto c = QM_TRY(conn());
  return visit_contacts(*c, each, sql::list_followups_due_sql(), user_id, now, limit);
}

Result<Contact> ContactStore::set_followup_due_at(std::int32_t id, std::int64_t due_at) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](db::Connection& c) -> Result<Contact> {
    QM_TRY(sql::set_followup(c, id, due_at, now));
    return sql::load_contact(c, id);
  });
}

Result<std::vector<Touchpoint>> ContactStore::list_touchpoints(std::string_view user_id, std::int32_t contact_id,
                                                               std::int64_t limit) const {
  auto c = QM_TRY(conn());
  static const std::string text = "SELECT " + std::string(sql::kTouchpointColumns) +
                                  " FROM touchpoints WHERE user_id = ? AND contact_id = ? ORDER BY occurred_at DESC "
                                  "LIMIT ?";
  Statement* st = QM_TRY(c->prepare_cached(text));
  st->bind_all(user_id, contact_id, limit);
  return db::collect_rows<Touchpoint>(*st, sql::read_touchpoint);
}


Result<ContactStore::ClearedContacts> ContactStore::clear_contacts(std::string_view user_id) const {
  return pool_->write([&](db::Connection& c) -> Result<ClearedContacts> {
    for (std::string_view table : {"contact_notes", "touchpoints"}) {
      Statement* st = QM_TRY(c.prepare_cached("DELETE FROM " + std::string(table) + " WHERE user_id = ?"));
      st->bind(1, user_id);
      QM_TRY(st->run());
    }
    // What still names a contact now is another user's, or the user's own
    // payment rows here when the finance store has a file of its own.
    return db::clear_user_rows_but_named(c, "contacts", user_id, "contact_id",
                                         {"contact_notes", "payment_intents", "settlement_events"});
  });
}

}  // namespace qm::contacts
