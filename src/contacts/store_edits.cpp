// Creating, editing and removing contacts, and their notes.
#include "contacts/statements.h"
#include "contacts/store.h"
#include "contacts/validation.h"
#include "core/text.h"
#include "db/probe.h"

namespace qm::contacts {
namespace {

using db::Connection;
using db::Statement;

// read_note takes these columns by position, so a column added or moved here has to change there
// too.
constexpr std::string_view kNoteColumns = "id, contact_id, user_id, body, author, created_at";

// For statements whose rows nobody needs. Arguments bind in the order given, so they must follow
// the placeholders of the text; a failed prepare or run goes back to the caller through QM_TRY.
Result<void> run(Connection& c, std::string_view text, auto&&... args) {
  Statement* st = QM_TRY(c.prepare_cached(text));
  st->bind_all(args...);
  return st->run();
}

// Trimmed, or none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  // "  " counts as absent: update_contact then keeps the stored value, while a note is stored
  // without an author.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Whether the statement answers a row.
Result<bool> run_row(Connection& c, std::string_view text, auto&&... args) {
  Statement* st = QM_TRY(c.prepare_cached(text));
  st->bind_all(args...);
  return st->step();
}

// Expects a row selected with kNoteColumns. The two ids go through a conversion that can fail,
// which fails the whole read.
Result<ContactNote> read_note(const Statement& st) {
  ContactNote n;
  n.id = QM_TRY(db::column_row_id(st, 0));
  n.contact_id = QM_TRY(db::column_row_id(st, 1));
  n.user_id = st.column_text(2);
  n.body = st.column_text(3);
  n.author = st.column_optional_text(4);
  n.created_at = st.column_int64(5);
  return n;
}

// Who files the address and number once a change that writes one of them
// is stored (see ContactStore::update_contact).
AddressFiler filed_after(const Contact& stored, const sql::ContactChange& change, AddressFiler by) {
  // Past this line only one case is left: the user changes a contact whose address the model
  // filed. The change must already be normalised, since a blank e-mail or phone would otherwise
  // count as given.
  if (by == AddressFiler::Model || stored.address_filed_by == AddressFiler::User) return by;
  const auto kept = [](const std::optional<std::string>& given, const std::optional<std::string>& held) {
    return !given && held && !held->empty();
  };
  // With a model-filed e-mail and phone, a user's change of the e-mail alone keeps the phone, so
  // the pair stays the model's. If the change gives both, or no phone was held, it becomes the
  // user's.
  return kept(change.email, stored.email) || kept(change.phone, stored.phone) ? AddressFiler::Model : AddressFiler::User;
}

// Looks at no owner; owned_note adds that check for edits and removals.
Result<ContactNote> load_note(Connection& c, std::int32_t id) {
  static const std::string text = "SELECT " + std::string(kNoteColumns) + " FROM contact_notes WHERE id = ? LIMIT 1";
  Statement* st = QM_TRY(c.prepare_cached(text));
  st->bind(1, id);
  return db::found_row<ContactNote>(*st, read_note, sql::kRecordNotFound);
}

// Called inside the write that changes the note, so the owner checked is the owner of the row then
// written. A missing note fails in load_note, before the owner is compared.
Result<ContactNote> owned_note(Connection& c, std::int32_t id, std::string_view user_id) {
  ContactNote n = QM_TRY(load_note(c, id));
  if (n.user_id != user_id) return Error::refusal("Contact note does not belong to user");
  return n;
}

// Shared by adding and editing, so neither can store a blank body.
Result<std::string> note_body(std::string_view body) {
  const std::string_view t = text::trim(body);
  if (t.empty()) return Error::refusal("Contact note body cannot be empty");
  return std::string(t);
}

}  // namespace

// Tells the two refusals apart from others by their exact message, so delete_contact must build
// them from these constants. "Contact does not belong to user" is a refusal too, but gives false.
bool is_kept_contact_refusal(const Error& e) {
  return e.is_refusal() && (e.message() == kContactHasFinanceRecords || e.message() == kContactHasOtherUsersNotes);
}

Result<Contact> ContactStore::create_contact(NewContact row) const {
  const std::int64_t now = now_ts();
  // Checked before the write is asked for, so a bad address is refused without queueing for the
  // file. With both bad, the e-mail's refusal is the one returned.
  row.email = QM_TRY(normalize_and_validate_email(row.email));
  row.phone = QM_TRY(normalize_and_validate_phone(row.phone));
  row.created_at = now;
  row.updated_at = now;
  // In the file's write group: its writers queue in the process instead of
  // polling the file lock, which gives up after a bounded wait.
  return pool_->write([&](Connection& c) -> Result<Contact> {
    // The new row's e-mail and phone are dropped here: a create never edits the contact already
    // stored under that name.
    if (auto existing = QM_TRY(sql::newest_live_by_name(c, row.user_id, row.full_name))) return *existing;
    return sql::load_contact(c, QM_TRY(sql::insert_contact(c, row)));
  });
}

Result<Contact> ContactStore::update_contact(std::int32_t id, sql::ContactChange change, AddressFiler by) const {
  change.updated_at = now_ts();
  return pool_->write([&](Connection& c) -> Result<Contact> {
    // Read before anything is changed: a missing id ends the write here, and the filing rules
    // below compare the change with what was stored.
    const Contact stored = QM_TRY(sql::load_contact(c, id));
    // Trimmed before the comparison below, so the stored name with spaces around it is no rename.
    change.full_name = trimmed(change.full_name);
    // Trimming and normalising come before the filing decision: a blank e-mail turns into none and
    // so does not count as a change that writes it.
    change.email = QM_TRY(normalize_and_validate_email(trimmed(change.email)));
    change.phone = QM_TRY(normalize_and_validate_phone(trimmed(change.phone)));
    // Whatever the caller put here is discarded; only the rules below decide who filed the
    // address. Left unset, as when the user changes just the company, the change names no new
    // filer.
    change.address_filed_by.reset();
    if (change.email || change.phone) {
      change.address_filed_by = filed_after(stored, change, by);
    } else if (by == AddressFiler::Model && change.full_name && *change.full_name != stored.full_name) {
      // The name is what the user's words find a contact by: renamed by the
      // model, its address no longer answers to the user's words.
      change.address_filed_by = AddressFiler::Model;
    }
    change.company = trimmed(change.company);
    change.job_title = trimmed(change.job_title);
    change.notes = trimmed(change.notes);
    QM_TRY(sql::update_contact(c, id, change));
    return sql::load_contact(c, id);
  });
}

Result<bool> ContactStore::delete_contact(std::string_view user_id, std::int32_t id) const {
  return pool_->write([&](Connection& c) -> Result<bool> {
    // Every check comes before the first change, so a refused delete has altered nothing.
    const Contact stored = QM_TRY(sql::load_contact(c, id));
    if (stored.user_id != user_id) return Error::refusal("Contact does not belong to user");
    // Whoever's they are, and naming none of them: their foreign key would
    // refuse the delete.
    for (std::string_view named : {"SELECT 1 FROM payment_intents WHERE contact_id = ? LIMIT 1",
                                   "SELECT 1 FROM settlement_events WHERE contact_id = ? LIMIT 1"}) {
      if (QM_TRY(db::any_row_on_optional_table(c, named, id))) {
        return Error::refusal(std::string(kContactHasFinanceRecords));
      }
    }
    // The user's own notes are left out of this check because they are deleted below.
    if (QM_TRY(run_row(c, "SELECT 1 FROM contact_notes WHERE contact_id = ? AND user_id <> ? LIMIT 1", id, user_id))) {
      return Error::refusal(std::string(kContactHasOtherUsersNotes));
    }
    // Only the user's own rows change: what another user's rows say is theirs.
    QM_TRY(sql::run_on_optional_table(c, "UPDATE todo_items SET contact_id = NULL WHERE contact_id = ?1 AND user_id = ?2",
                                      id, user_id));
    // The owner of a role is found through its deal, so roles on another user's deals stay.
    QM_TRY(sql::run_on_optional_table(
        c, "DELETE FROM deal_contact_roles WHERE contact_id = ?1 AND deal_id IN (SELECT id FROM deals WHERE user_id = ?2)",
        id, user_id));
    // Notes go before the contact, because their foreign key would refuse its delete while they
    // name it.
    QM_TRY(run(c, "DELETE FROM contact_notes WHERE contact_id = ? AND user_id = ?", id, user_id));
    QM_TRY(run(c, "DELETE FROM touchpoints WHERE contact_id = ? AND user_id = ?", id, user_id));
    // Contacts merged into this one stay, but must not keep pointing at a row about to go.
    QM_TRY(run(c, "UPDATE contacts SET merged_into_id = NULL WHERE merged_into_id = ? AND user_id = ?", id, user_id));
    QM_TRY(run(c, "DELETE FROM contacts WHERE id = ? AND user_id = ?", id, user_id));
    // Read straight after the contacts delete, so that the count is of that statement and not of
    // the notes or touchpoints removed above it.
    return c.changes() > 0;
  });
}

Result<Contact> ContactStore::merge_contacts(std::string_view user_id, std::int32_t primary_id,
                                             std::int32_t duplicate_id) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) -> Result<Contact> {
    // Both contacts are checked before any row moves, with one message whichever of them belongs
    // to someone else.
    for (std::int32_t id : {primary_id, duplicate_id}) {
      if (QM_TRY(sql::load_contact(c, id)).user_id != user_id) return Error::refusal("Contact not found for user");
    }
    QM_TRY(sql::merge_contacts(c, user_id, primary_id, duplicate_id, now));
    return sql::load_contact(c, primary_id);
  });
}

Result<Touchpoint> ContactStore::log_touchpoint(const NewTouchpoint& row) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) -> Result<Touchpoint> {
    const std::int32_t id = QM_TRY(sql::insert_touchpoint(c, row));
    // The contact gets the time of the touchpoint, not of its logging: a call logged a day late
    // counts from when it took place.
    QM_TRY(sql::set_last_contacted(c, row.contact_id, row.occurred_at, now));
    return sql::load_touchpoint(c, id, row.user_id);
  });
}

Result<ContactNote> ContactStore::add_contact_note(std::string_view user_id, std::int32_t contact_id,
                                                   std::string_view body,
                                                   const std::optional<std::string>& author) const {
  return pool_->write([&](Connection& c) -> Result<ContactNote> {
    const Contact contact = QM_TRY(sql::load_contact(c, contact_id));
    // Checked in the same write as the insert, so the note cannot land on a contact whose owner
    // was read earlier.
    if (contact.user_id != user_id) return Error::refusal("Contact not found for user");
    const std::string text = QM_TRY(note_body(body));
    // The clock is read inside the write, so created_at leaves out the time spent queueing for it.
    QM_TRY(run(c, "INSERT INTO contact_notes (contact_id, user_id, body, author, created_at) VALUES (?, ?, ?, ?, ?)",
               contact_id, user_id, text, trimmed(author), now_ts()));
    // The id is that of the insert just above; another insert on this connection must not come
    // between them.
    return load_note(c, QM_TRY(db::inserted_row_id(c)));
  });
}

Result<std::vector<ContactNote>> ContactStore::list_contact_notes(std::string_view user_id, std::int32_t contact_id,
                                                                  std::int64_t limit) const {
  // Needs no owner check: filtering by user_id gives an empty list for a contact where the user
  // has no notes.
  static const std::string text = "SELECT " + std::string(kNoteColumns) +
                                  " FROM contact_notes WHERE user_id = ? AND contact_id = ? "
                                  "ORDER BY created_at DESC LIMIT ?";
  // Reading takes a pooled connection and no place in the write group. It must stay held until the
  // rows are collected, as the statement belongs to it.
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached(text));
  st->bind_all(user_id, contact_id, limit);
  return db::collect_rows<ContactNote>(*st, read_note);
}

Result<ContactNote> ContactStore::update_contact_note(std::string_view user_id, std::int32_t note_id,
                                                      std::string_view body,
                                                      const std::optional<std::string>& author) const {
  return pool_->write([&](Connection& c) -> Result<ContactNote> {
    QM_TRY(owned_note(c, note_id, user_id));
    const std::string text = QM_TRY(note_body(body));
    // Both fields are replaced: unlike in update_contact, an absent or blank author clears the
    // stored one. created_at keeps its value.
    QM_TRY(run(c, "UPDATE contact_notes SET body = ?, author = ? WHERE id = ?", text, trimmed(author), note_id));
    return load_note(c, note_id);
  });
}

Result<bool> ContactStore::delete_contact_note(std::string_view user_id, std::int32_t note_id) const {
  return pool_->write([&](Connection& c) -> Result<bool> {
    // A missing note or another user's is an error here, not a false result.
    QM_TRY(owned_note(c, note_id, user_id));
    QM_TRY(run(c, "DELETE FROM contact_notes WHERE id = ?", note_id));
    return c.changes() > 0;
  });
}

}  // namespace qm::contacts
