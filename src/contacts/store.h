// Each user's CRM contacts, the touchpoints logged with them and the notes on
// them, in contacts, touchpoints and contact_notes of the shared encrypted
// database. Operations are blocking; callers on an event loop run them on the
// blocking pool. Every write goes through the file's write group, with the
// statements of contacts/statements.h.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/records.h"
#include "contacts/statements.h"
#include "core/error.h"
#include "db/probe.h"
#include "db/pool.h"

namespace qm::contacts {

// The refusal of a contact that payment rows name (delete_contact).
inline constexpr std::string_view kContactHasFinanceRecords =
    "Contact has payment intents or settlements and cannot be deleted";
// The refusal of a contact that another user's notes name (delete_contact).
inline constexpr std::string_view kContactHasOtherUsersNotes =
    "Contact is named by another user's notes and cannot be deleted";
// Whether a delete_contact failure is one of those two: the contact stays for
// the rows that name it.
bool is_kept_contact_refusal(const Error& e);

// Makes the three tables complete on an open, keyed connection, with the
// same columns, indexes, triggers and foreign key the migrations give them.
// Idempotent.
Result<void> ensure_contacts_tables(db::Connection& conn);

class ContactStore {
 public:
  // Creates the parent directory, runs the shared migrations and the bootstrap.
  static Result<ContactStore> open(const std::string& db_path);

  // A keyed connection from the pool; handed back when dropped.
  Result<db::PooledConnection> conn() const;

  // Whoever owns it; "Record not found" when no contact has the id.
  Result<Contact> get_contact(std::int32_t id) const;
  // Its owner's user id, without reading the rest of the row (notes may be
  // large); "Record not found" as get_contact.
  Result<std::string> contact_owner(std::int32_t id) const;
  // Every user that has a contact, merged ones included.
  Result<std::vector<std::string>> list_user_ids(std::int64_t limit) const;
  // Live (not merged) contacts, most recently changed first.
  Result<std::vector<Contact>> list_contacts(std::string_view user_id, std::int64_t limit) const;
  Result<std::vector<Contact>> list_contacts_page(std::string_view user_id, std::int64_t limit,
                                                  std::int64_t offset) const;
  // Live contacts whose follow-up is set and at most `now`, earliest first.
  Result<std::vector<Contact>> list_followups_due(std::string_view user_id, std::int64_t now,
                                                  std::int64_t limit) const;
  // The same two lists handed to `each` one contact at a time as they are
  // read; a view lives only for its call.
  using EachContact = std::function<void(const ContactView&)>;
  Result<void> each_contact_of_page(std::string_view user_id, std::int64_t limit, std::int64_t offset,
                                    const EachContact& each) const;
  Result<void> each_followup_due(std::string_view user_id, std::int64_t now, std::int64_t limit,
                                 const EachContact& each) const;
  // No owner check: callers compare the contact's user_id first.
  Result<Contact> set_followup_due_at(std::int32_t id, std::int64_t due_at) const;
  // The user's live contact of exactly this full name (already trimmed),
  // as it stands, else a new row with `created_at` = `updated_at` = now,
  // its address and number filed as `row.address_filed_by` says. E-mail and
  // phone are normalised and validated first; the lookup and the insert
  // share one write transaction, so two creates of one name give one contact.
  Result<Contact> create_contact(NewContact row) const;
  // No owner check. A text that is absent or blank after trimming keeps the
  // stored value (a given one is stored trimmed); e-mail and phone are
  // validated, e-mail first; `updated_at` becomes now. A change that writes
  // the e-mail or the phone files them as `by`'s: the model's change makes
  // both the model's; the user's makes them the user's when the user filed
  // them already or the change writes each one the contact keeps (a number
  // the model filed stays the model's beside the user's new address). The
  // model's change of the name alone makes them the model's too. The
  // contact as stored.
  Result<Contact> update_contact(std::int32_t id, sql::ContactChange change, AddressFiler by) const;
  // Removes the user's contact with the user's own notes, touchpoints and
  // deal roles (those of the user's deals) and unlinks the user's to-do items
  // and merged contacts that point at it, in one write transaction; another
  // user's rows that name it stay as they are, as a reset leaves them.
  // Refuses another user's contact ("Contact does not belong to user"), one
  // that payment intents or settlements of any user in the same file name
  // (kContactHasFinanceRecords: the ledger keeps the contact it was written
  // with) and one another user's notes name (kContactHasOtherUsersNotes:
  // their foreign key holds it, and a reset keeps it too). True when the row
  // went.
  Result<bool> delete_contact(std::string_view user_id, std::int32_t id) const;

  // Notes: body trimmed and never empty, author trimmed or none. Adding
  // refuses another user's contact ("Contact not found for user"); editing
  // and removing refuse another user's note.
  Result<ContactNote> add_contact_note(std::string_view user_id, std::int32_t contact_id, std::string_view body,
                                       const std::optional<std::string>& author) const;
  // That user's notes of the contact, newest first.
  Result<std::vector<ContactNote>> list_contact_notes(std::string_view user_id, std::int32_t contact_id,
                                                      std::int64_t limit) const;
  Result<ContactNote> update_contact_note(std::string_view user_id, std::int32_t note_id, std::string_view body,
                                          const std::optional<std::string>& author) const;
  Result<bool> delete_contact_note(std::string_view user_id, std::int32_t note_id) const;

  // Folds the user's duplicate contact into the user's primary one
  // (sql::merge_contacts) in one write, moving only the user's own rows;
  // refuses either contact of another user ("Contact not found for user").
  // The primary as stored after.
  Result<Contact> merge_contacts(std::string_view user_id, std::int32_t primary_id, std::int32_t duplicate_id) const;
  // The touchpoint and its contact's last-contacted time (`occurred_at`) in
  // one write; the touchpoint as stored. No owner check.
  Result<Touchpoint> log_touchpoint(const NewTouchpoint& row) const;
  // That user's touchpoints of the contact, latest occurrence first.
  Result<std::vector<Touchpoint>> list_touchpoints(std::string_view user_id, std::int32_t contact_id,
                                                   std::int64_t limit) const;

  // Removes the user's contact notes, touchpoints and contacts in one write
  // transaction. A contact that rows of the file no longer the user's name
  // (another user's notes, payment intents or settlements, whose foreign keys
  // would refuse the delete) is kept, so another user's record loses nothing
  // and the reset still completes.
  using ClearedContacts = db::KeptRows;
  Result<ClearedContacts> clear_contacts(std::string_view user_id) const;

  const std::string& path() const { return pool_->path(); }

 private:
  explicit ContactStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::contacts
