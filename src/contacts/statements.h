// The statements on the contact tables, over one open connection: the store
// and its callers run them; every value is bound. Lookups by id do not filter
// by user: callers compare the record's user_id.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/records.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/row_id.h"

namespace qm::contacts::sql {

inline constexpr std::string_view kRecordNotFound = "Record not found";

// The fifteen contact columns in the order of Contact.
inline constexpr std::string_view kContactColumns =
    "id, user_id, full_name, email, phone, company, job_title, is_decision_maker, notes, merged_into_id, "
    "last_contacted_at, followup_due_at, created_at, updated_at, address_filed_by";
inline constexpr std::string_view kTouchpointColumns =
    "id, user_id, contact_id, deal_id, source_todo_id, kind, summary, details, occurred_at, created_at";

// The user's live contacts, newest change first (ties: newest id), with
// ?1 user, ?2 limit, ?3 offset; and those whose follow-up time has come,
// earliest first, with ?1 user, ?2 now, ?3 limit. Each reads an index in
// its own order.
const std::string& list_page_sql();
const std::string& list_followups_due_sql();
// The user's newest live contact of one name (?1 user, ?2 name, ?3 limit),
// the lookup every create makes.
const std::string& newest_live_by_name_sql();

// The row the statement is on (view_contact: as a view of its columns); a
// row whose ids lie beyond 32 bits is refused (db/row_id.h).
Result<ContactView> view_contact(const db::Statement& st);
Result<Contact> read_contact(const db::Statement& st);
Result<Touchpoint> read_touchpoint(const db::Statement& st);
Result<std::vector<Contact>> collect_contacts(db::Statement& st);

// By id, whoever owns it; "Record not found" without a row.
Result<Contact> load_contact(db::Connection& conn, std::int32_t id);
// The user's newest live contact of exactly this full name.
Result<std::optional<Contact>> newest_live_by_name(db::Connection& conn, std::string_view user_id,
                                                   std::string_view full_name);
// The new row's id; beyond 32 bits refused (the caller's write rolls back).
Result<std::int32_t> insert_contact(db::Connection& conn, const NewContact& c);

// The fields an update writes; an absent one keeps the stored value.
struct ContactChange {
  std::optional<std::string> full_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> company;
  std::optional<std::string> job_title;
  std::optional<bool> is_decision_maker;
  std::optional<std::string> notes;
  std::optional<std::int64_t> followup_due_at;
  // Who files the address and number after the change (the store works it out).
  std::optional<AddressFiler> address_filed_by;
  std::int64_t updated_at = 0;
};
Result<void> update_contact(db::Connection& conn, std::int32_t id, const ContactChange& change);

Result<void> set_followup(db::Connection& conn, std::int32_t id, std::int64_t due_at, std::int64_t now);
Result<void> set_last_contacted(db::Connection& conn, std::int32_t id, std::int64_t at, std::int64_t now);

Result<std::int32_t> insert_touchpoint(db::Connection& conn, const NewTouchpoint& t);
// By id and user; "Record not found" otherwise.
Result<Touchpoint> load_touchpoint(db::Connection& conn, std::int32_t id, std::string_view user_id);

// Runs a statement on a table of another store, bound to `args` from
// parameter 1; a file that does not have the table yet holds no rows.
template <class... A>
Result<void> run_on_optional_table(db::Connection& conn, std::string_view text, const A&... args) {
  auto st = conn.prepare(text);
  if (!st) {
    if (st.error().message().find("no such table") != std::string::npos) return {};
    return std::move(st).error();
  }
  st->bind_all(args...);
  return st->run();
}

// Folds the user's duplicate into the primary: marks it merged and moves the
// user's own touchpoints, to-do links (a file without to-dos has none), roles
// on the user's deals and notes; another user's rows naming the duplicate
// stay on it, as a delete leaves them. Callers run it inside one write. On a
// deal where both have a role (one role per contact and deal) the stronger
// one stays on the primary: "primary" over the others, else the primary's.
Result<void> merge_contacts(db::Connection& conn, std::string_view user_id, std::int32_t primary_id,
                            std::int32_t duplicate_id, std::int64_t now);

// The owner of a deal in the deals table; "Record not found" without a row.
Result<std::string> deal_owner(db::Connection& conn, std::int32_t deal_id);

// What the financial summary reads of the finance ledger's tables. A
// database without those tables has no rows.
struct IntentAmount {
  std::int32_t id = 0;
  std::int32_t contact_id = 0;
  std::string status;
  std::int64_t amount_minor = 0;
  std::string currency;
};
struct SettlementAmount {
  std::int32_t id = 0;
  std::int32_t intent_id = 0;
  std::int32_t contact_id = 0;
  std::string status;
  std::int64_t amount_minor = 0;
  std::optional<std::string> tx_signature;
  std::optional<std::int64_t> confirmed_at;
  std::int64_t created_at = 0;
  std::optional<std::int32_t> evidence_id;
  std::string currency;  // the settled intent's
};
// The user's payment intents, most recently changed first.
Result<std::vector<IntentAmount>> list_payment_intents(db::Connection& conn, std::string_view user_id,
                                                       std::int64_t limit);
// The user's settlement events, newest first.
Result<std::vector<SettlementAmount>> list_settlements(db::Connection& conn, std::string_view user_id,
                                                       std::int64_t limit);

}  // namespace qm::contacts::sql
