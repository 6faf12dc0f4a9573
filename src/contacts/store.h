// Each user's CRM contacts, the touchpoints logged with them and the notes on
// them, in contacts, touchpoints and contact_notes of the shared encrypted
// database. Operations are blocking; callers on an event loop run them on the
// blocking pool. Writes other than the follow-up time go through conn() and
// the statements of contacts/statements.h.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/records.h"
#include "core/error.h"
#include "db/pool.h"

namespace qm::contacts {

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
  // Every user that has a contact, merged ones included.
  Result<std::vector<std::string>> list_user_ids(std::int64_t limit) const;
  // Live (not merged) contacts, most recently changed first.
  Result<std::vector<Contact>> list_contacts(std::string_view user_id, std::int64_t limit) const;
  Result<std::vector<Contact>> list_contacts_page(std::string_view user_id, std::int64_t limit,
                                                  std::int64_t offset) const;
  // Live contacts whose follow-up is set and at most `now`, earliest first.
  Result<std::vector<Contact>> list_followups_due(std::string_view user_id, std::int64_t now,
                                                  std::int64_t limit) const;
  // No owner check: callers compare the contact's user_id first.
  Result<Contact> set_followup_due_at(std::int32_t id, std::int64_t due_at) const;
  // That user's touchpoints of the contact, latest occurrence first.
  Result<std::vector<Touchpoint>> list_touchpoints(std::string_view user_id, std::int32_t contact_id,
                                                   std::int64_t limit) const;

  // Normalises and validates the e-mail and phone, then, in one write
  // transaction, hands back the user's newest live contact of exactly this
  // full name or inserts the row (created_at and updated_at set to now).
  Result<Contact> create_contact(NewContact row) const;
  // Removes the user's contact notes, touchpoints and contacts; the number of contacts.
  Result<std::uint64_t> clear_contacts(std::string_view user_id) const;

  const std::string& path() const { return pool_->path(); }

 private:
  explicit ContactStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::contacts
