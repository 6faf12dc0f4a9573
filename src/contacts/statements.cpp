/*
 * Builds and runs the SQL on the contact tables, and reads finance rows for the financial summary.
 * Fixed texts go through the connection's statement cache, values are bound by position, and rows
 * turn into records through reader functions that take columns by number, so a column list and its
 * reader have to change together. Nothing here opens a transaction: a caller whose work spans
 * several statements, such as a merge, has to wrap them in one write. Tables owned by other stores
 * may be absent, and for finance reads that counts as no rows instead of an error.
 */
#include "contacts/statements.h"

namespace qm::contacts::sql {
namespace {

using db::Connection;
using db::Statement;

// Ends in a space so that each query can append its WHERE clause directly. The column order is the
// one contact_row reads by number.
const std::string kSelectContacts = "SELECT " + std::string(kContactColumns) + " FROM contacts ";

Error not_found() { return Error::refusal(std::string(kRecordNotFound)); }

// Binds the arguments to parameters 1, 2, 3 and so on in the order given, so a call must list them
// as the text numbers them.
Result<void> run(Connection& c, std::string_view text, auto&&... args) {
  Statement* st = QM_TRY(c.prepare_cached(text));
  st->bind_all(args...);
  return st->run();
}

}  // namespace

namespace {

// One column mapping for both: C's texts are owned (Contact) or views.
template <class C>
Result<C> contact_row(const Statement& st) {
  using Text = decltype(C::user_id);
  const auto text = [&](int col) { return st.column_text_as<Text>(col); };
  const auto optional_text = [&](int col) { return st.column_optional_text_as<Text>(col); };
  C c;
  c.id = QM_TRY(db::column_row_id(st, 0));
  c.user_id = text(1);
  c.full_name = text(2);
  c.email = optional_text(3);
  c.phone = optional_text(4);
  c.company = optional_text(5);
  c.job_title = optional_text(6);
  // NULL leaves the flag absent, which is different from false; a stored 0 is false and any other
  // number is true.
  if (const auto flag = st.column_optional_int64(7)) c.is_decision_maker = *flag != 0;
  c.notes = optional_text(8);
  c.merged_into_id = QM_TRY(db::column_optional_row_id(st, 9));
  c.last_contacted_at = st.column_optional_int64(10);
  c.followup_due_at = st.column_optional_int64(11);
  c.created_at = st.column_int64(12);
  c.updated_at = st.column_int64(13);
  // None: a contact from before the mark was kept, the user's. Any word but
  // "user" is the model's.
  const auto filer = st.column_optional_text_as<std::string_view>(14);
  c.address_filed_by = !filer || *filer == filer_word(AddressFiler::User) ? AddressFiler::User : AddressFiler::Model;
  return c;
}

}  // namespace

Result<ContactView> view_contact(const Statement& st) { return contact_row<ContactView>(st); }
Result<Contact> read_contact(const Statement& st) { return contact_row<Contact>(st); }

// The numbers are positions in kTouchpointColumns; a column inserted in the middle there shifts
// every later read here.
Result<Touchpoint> read_touchpoint(const Statement& st) {
  Touchpoint t;
  t.id = QM_TRY(db::column_row_id(st, 0));
  t.user_id = st.column_text(1);
  t.contact_id = QM_TRY(db::column_row_id(st, 2));
  t.deal_id = QM_TRY(db::column_optional_row_id(st, 3));
  t.source_todo_id = QM_TRY(db::column_optional_row_id(st, 4));
  t.kind = st.column_text(5);
  t.summary = st.column_text(6);
  t.details = st.column_optional_text(7);
  t.occurred_at = st.column_int64(8);
  t.created_at = st.column_int64(9);
  return t;
}

Result<std::vector<Contact>> collect_contacts(Statement& st) { return db::collect_rows<Contact>(st, read_contact); }

Result<Contact> load_contact(Connection& c, std::int32_t id) {
  static const std::string text = kSelectContacts + "WHERE id = ? LIMIT ?";
  Statement* st = QM_TRY(c.prepare_cached(text));
  st->bind_all(id, 1);
  return db::found_row<Contact>(*st, read_contact, kRecordNotFound);
}

const std::string& list_page_sql() {
  // The id in the ordering settles ties on updated_at, so rows changed in the same second keep one
  // order from page to page. With limit 20 and offset 40 the page holds rows 41 to 60 of that
  // order.
  static const std::string text = kSelectContacts +
                                  "WHERE user_id = ? AND merged_into_id IS NULL ORDER BY updated_at DESC, id DESC "
                                  "LIMIT ? OFFSET ?";
  return text;
}

const std::string& list_followups_due_sql() {
  // The bound is inclusive: a follow-up due at 1000 is listed when now is 1000, not when it is
  // 999.
  static const std::string text = kSelectContacts +
                                  "WHERE user_id = ? AND merged_into_id IS NULL AND followup_due_at IS NOT NULL AND "
                                  "followup_due_at <= ? ORDER BY followup_due_at ASC LIMIT ?";
  return text;
}

const std::string& newest_live_by_name_sql() {
  // Newest here means the highest id, whereas the list page goes by updated_at; editing an older
  // namesake does not make it the match.
  static const std::string text =
      kSelectContacts + "WHERE user_id = ? AND full_name = ? AND merged_into_id IS NULL ORDER BY id DESC LIMIT ?";
  return text;
}

Result<std::optional<Contact>> newest_live_by_name(Connection& c, std::string_view user_id,
                                                   std::string_view full_name) {
  Statement* st = QM_TRY(c.prepare_cached(newest_live_by_name_sql()));
  st->bind_all(user_id, full_name, 1);
  return db::first_row<Contact>(*st, read_contact);
}

Result<std::int32_t> insert_contact(Connection& c, const NewContact& n) {
  // Every column is named; an absent value goes in as NULL, as leaving it out
  // would (no contact column has a default).
  QM_TRY(run(c,
             "INSERT INTO contacts (user_id, full_name, email, phone, company, job_title, is_decision_maker, notes, "
             "merged_into_id, last_contacted_at, followup_due_at, created_at, updated_at, address_filed_by) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             n.user_id, n.full_name, n.email, n.phone, n.company, n.job_title, n.is_decision_maker, n.notes,
             n.merged_into_id, n.last_contacted_at, n.followup_due_at, n.created_at, n.updated_at,
             filer_word(n.address_filed_by)));
  // The id is asked of the connection, not of the statement, so no other insert may run on it in
  // between.
  return db::inserted_row_id(c);
}

// Writes only the fields present. With just email and phone set the text is "UPDATE contacts SET
// email = ?, phone = ?, updated_at = ? WHERE id = ?", and the values bind as 1 to 4 in that order.
// An absent field means keep, so this cannot set a stored value back to NULL.
Result<void> update_contact(Connection& c, std::int32_t id, const ContactChange& ch) {
  std::string text = "UPDATE contacts SET ";
  auto assign = [&](const char* column, bool present) {
    // The trailing comma is always valid because updated_at follows whatever was added. Column
    // names are spliced into the text, so they must stay literals from the calls below.
    if (present) text += std::string(column) + " = ?, ";
  };
  assign("full_name", ch.full_name.has_value());
  assign("email", ch.email.has_value());
  assign("phone", ch.phone.has_value());
  assign("company", ch.company.has_value());
  assign("job_title", ch.job_title.has_value());
  assign("is_decision_maker", ch.is_decision_maker.has_value());
  assign("notes", ch.notes.has_value());
  assign("followup_due_at", ch.followup_due_at.has_value());
  assign("address_filed_by", ch.address_filed_by.has_value());
  text += "updated_at = ? WHERE id = ?";

  // Each combination of present fields is a text of its own to the cache.
  Statement* st = QM_TRY(c.prepare_cached(text));
  int i = 0;
  auto bind = [&](const auto& v) {
    // The position advances only for a present value, so these calls must keep the order of the
    // assign calls above; swapping two would write values into the wrong columns.
    if (v) st->bind(++i, *v);
  };
  bind(ch.full_name);
  bind(ch.email);
  bind(ch.phone);
  bind(ch.company);
  bind(ch.job_title);
  bind(ch.is_decision_maker);
  bind(ch.notes);
  bind(ch.followup_due_at);
  // Bound apart from the others because the column stores the word, not the enum's number.
  if (ch.address_filed_by) st->bind(++i, filer_word(*ch.address_filed_by));
  st->bind(++i, ch.updated_at);
  st->bind(++i, id);
  return st->run();
}

Result<void> set_followup(Connection& c, std::int32_t id, std::int64_t due_at, std::int64_t now) {
  return run(c, "UPDATE contacts SET followup_due_at = ?, updated_at = ? WHERE id = ?", due_at, now, id);
}

// Stores the time as given, even when it is earlier than the one already there; a caller that
// wants the latest has to compare first.
Result<void> set_last_contacted(Connection& c, std::int32_t id, std::int64_t at, std::int64_t now) {
  return run(c, "UPDATE contacts SET last_contacted_at = ?, updated_at = ? WHERE id = ?", at, now, id);
}

Result<std::int32_t> insert_touchpoint(Connection& c, const NewTouchpoint& t) {
  QM_TRY(run(c,
             "INSERT INTO touchpoints (user_id, contact_id, deal_id, source_todo_id, kind, summary, details, "
             "occurred_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             t.user_id, t.contact_id, t.deal_id, t.source_todo_id, t.kind, t.summary, t.details, t.occurred_at,
             t.created_at));
  return db::inserted_row_id(c);
}

// Another user's touchpoint gives the same answer as a missing one, so the caller cannot tell them
// apart.
Result<Touchpoint> load_touchpoint(Connection& c, std::int32_t id, std::string_view user_id) {
  static const std::string text =
      "SELECT " + std::string(kTouchpointColumns) + " FROM touchpoints WHERE id = ? AND user_id = ? LIMIT ?";
  Statement* st = QM_TRY(c.prepare_cached(text));
  st->bind_all(id, user_id, 1);
  return db::found_row<Touchpoint>(*st, read_touchpoint, kRecordNotFound);
}

// The two ids must differ: with equal ids the contact would point at itself and the deletes would
// remove its own roles. Contacts merged into the duplicate earlier keep pointing at it, so
// merged_into_id can form a chain.
Result<void> merge_contacts(Connection& c, std::string_view user_id, std::int32_t primary_id,
                            std::int32_t duplicate_id, std::int64_t now) {
  QM_TRY(run(c, "UPDATE contacts SET merged_into_id = ?, updated_at = ? WHERE id = ?", primary_id, now, duplicate_id));
  QM_TRY(run(c, "UPDATE touchpoints SET contact_id = ?1 WHERE contact_id = ?2 AND user_id = ?3", primary_id,
             duplicate_id, user_id));
  QM_TRY(run_on_optional_table(c, "UPDATE todo_items SET contact_id = ?1 WHERE contact_id = ?2 AND user_id = ?3",
                               primary_id, duplicate_id, user_id));
  // One role per contact and deal: where both are on a deal the stronger role
  // stays, so a deal whose primary contact was the duplicate keeps one. Only
  // the user's deals: a role on another user's deal is theirs.
  QM_TRY(run(c,
             "DELETE FROM deal_contact_roles WHERE contact_id = ?1 AND deal_id IN "
             "(SELECT deal_id FROM deal_contact_roles WHERE contact_id = ?2 AND lower(role) = 'primary') "
             "AND deal_id IN (SELECT id FROM deals WHERE user_id = ?3)",
             primary_id, duplicate_id, user_id));
  // Say contact 5 absorbs 9. Where 9 was primary, the delete above already dropped 5's role, so
  // 9's survives this one. Where both still have a role, 9's is dropped here. Running this delete
  // first would lose the duplicate's primary role.
  QM_TRY(run(c,
             "DELETE FROM deal_contact_roles WHERE contact_id = ?2 AND deal_id IN "
             "(SELECT deal_id FROM deal_contact_roles WHERE contact_id = ?1) "
             "AND deal_id IN (SELECT id FROM deals WHERE user_id = ?3)",
             primary_id, duplicate_id, user_id));
  // After both deletes none of the user's deals names both contacts, so moving the remaining roles
  // cannot give one contact two roles on a deal.
  QM_TRY(run(c,
             "UPDATE deal_contact_roles SET contact_id = ?1 WHERE contact_id = ?2 "
             "AND deal_id IN (SELECT id FROM deals WHERE user_id = ?3)",
             primary_id, duplicate_id, user_id));
  return run(c, "UPDATE contact_notes SET contact_id = ?1 WHERE contact_id = ?2 AND user_id = ?3", primary_id,
             duplicate_id, user_id);
}

Result<std::string> deal_owner(Connection& c, std::int32_t deal_id) {
  Statement* st = QM_TRY(c.prepare_cached("SELECT user_id FROM deals WHERE id = ? LIMIT 1"));
  st->bind(1, deal_id);
  if (!QM_TRY(st->step())) return not_found();
  std::string owner = st->column_text(0);
  // The owner is copied out before the reset, which ends the read; a cached statement left on its
  // row would keep it open.
  st->reset();
  return owner;
}

namespace {

// The finance tables belong to the finance store, which may not have made
// them in this file yet: a missing table reads as no rows.
template <class T>
Result<std::vector<T>> read_finance_rows(Connection& c, std::string_view text, std::string_view user_id,
                                         std::int64_t limit, Result<T> (*read)(const Statement&)) {
  // SQLite reports a missing table when the text is prepared, so the check sits here, before
  // anything is bound. Other errors go back to the caller.
  auto st = c.prepare(text);
  if (!st) {
    if (st.error().message().find("no such table") != std::string::npos) return std::vector<T>{};
    return std::move(st).error();
  }
  st->bind_all(user_id, limit);
  return db::collect_rows<T>(*st, read);
}

Result<IntentAmount> read_intent(const Statement& st) {
  IntentAmount i;
  i.id = QM_TRY(db::column_row_id(st, 0));
  i.contact_id = QM_TRY(db::column_row_id(st, 1));
  i.status = st.column_text(2);
  i.amount_minor = st.column_int64(3);
  i.currency = st.column_text(4);
  return i;
}

Result<SettlementAmount> read_settlement(const Statement& st) {
  SettlementAmount s;
  s.id = QM_TRY(db::column_row_id(st, 0));
  s.intent_id = QM_TRY(db::column_row_id(st, 1));
  s.contact_id = QM_TRY(db::column_row_id(st, 2));
  s.status = st.column_text(3);
  s.amount_minor = st.column_int64(4);
  s.tx_signature = st.column_optional_text(5);
  s.confirmed_at = st.column_optional_int64(6);
  s.created_at = st.column_int64(7);
  s.evidence_id = QM_TRY(db::column_optional_row_id(st, 8));
  // The currency comes from a left join, so a settlement whose intent has no row is still listed,
  // with an empty currency.
  s.currency = st.column_optional_text(9).value_or("");
  return s;
}

}  // namespace

Result<std::vector<IntentAmount>> list_payment_intents(Connection& c, std::string_view user_id, std::int64_t limit) {
  return read_finance_rows(c,
                           "SELECT id, contact_id, status, amount_minor, currency FROM payment_intents "
                           "WHERE user_id = ? ORDER BY updated_at DESC LIMIT ?",
                           user_id, limit, read_intent);
}

Result<std::vector<SettlementAmount>> list_settlements(Connection& c, std::string_view user_id, std::int64_t limit) {
  // Both variants select the same ten columns; NULL stands in for the evidence column so that
  // currency stays at position 9 for read_settlement.
  auto text = [](std::string_view evidence) {
    return "SELECT s.id, s.intent_id, s.contact_id, s.status, s.amount_minor, s.tx_signature, s.confirmed_at, "
           "s.created_at, " + std::string(evidence) + ", i.currency FROM settlement_events s "
           "LEFT JOIN payment_intents i ON i.id = s.intent_id WHERE s.user_id = ? ORDER BY s.created_at DESC LIMIT ?";
  };
  static const std::string with_evidence = text("s.evidence_id");
  static const std::string without_evidence = text("NULL");
  // The join names both finance tables, so if either is missing the result is an empty list.
  auto rows = read_finance_rows(c, with_evidence, user_id, limit, read_settlement);
  // The evidence column comes with a later finance migration than the table.
  if (!rows && rows.error().message().find("no such column: s.evidence_id") != std::string::npos) {
    // The outcome is not remembered: each call tries the evidence column first, so it is picked up
    // once the migration has run.
    return read_finance_rows(c, without_evidence, user_id, limit, read_settlement);
  }
  return rows;
}

}  // namespace qm::contacts::sql
