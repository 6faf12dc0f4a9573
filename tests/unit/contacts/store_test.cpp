// The contact store's schema bootstrap (fresh file and a table dropped after
// the migrations), its lists and follow-up operations.
#include "contacts/store.h"

#include <gtest/gtest.h>

#include "contacts/statements.h"
#include "contacts/validation.h"
#include "support/record_text.h"
#include "db/pool.h"
#include "unit/todo/todo_env.h"

namespace qm::contacts {
namespace {

using test::todo_env;

void exec(const ContactStore& store, const std::string& sql) {
  auto c = store.conn();
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto r = c->get().exec(sql);
  ASSERT_TRUE(r.ok()) << r.error().display() << "\n" << sql;
}

std::string exec_error(const ContactStore& store, const std::string& sql) {
  auto c = store.conn();
  if (!c.ok()) return c.error().message();
  auto r = c->get().exec(sql);
  return r.ok() ? "" : r.error().message();
}

std::int64_t count(const ContactStore& store, const std::string& sql) {
  auto c = store.conn();
  auto st = c->get().prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return st->column_int64(0);
}

NewContact person(const std::string& user, const std::string& name, std::int64_t t) {
  NewContact n;
  n.user_id = user;
  n.full_name = name;
  n.created_at = n.updated_at = t;
  return n;
}

std::int32_t insert(const ContactStore& store, const NewContact& n) {
  auto c = store.conn();
  return sql::insert_contact(c->get(), n).value();
}

// Both the migrations and the bootstrap must leave the same guards: the
// validation triggers and the notes' foreign key.
void expect_full_schema(const ContactStore& store) {
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'contacts_validate_%'"),
            2);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM pragma_foreign_key_list('contact_notes')"), 1);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM pragma_table_info('contacts')"), 15);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'contacts'"), 8);
  EXPECT_EQ(exec_error(store,
                       "INSERT INTO contacts (user_id, full_name, email, created_at, updated_at) "
                       "VALUES ('u', 'n', 'a@b.c', 1, 1)"),
            "Invalid contact email. Use format user@example.com");
  EXPECT_EQ(exec_error(store, "INSERT INTO contact_notes (contact_id, user_id, body, created_at) VALUES (987654, 'u', 'b', 1)"),
            "FOREIGN KEY constraint failed");
}

TEST(ContactStore, FreshAndRecreatedTablesCarryTriggersAndForeignKey) {
  const std::string path = todo_env().db_path("bootstrap.db");
  {
    auto store = ContactStore::open(path);
    ASSERT_TRUE(store.ok()) << store.error().display();
    expect_full_schema(*store);
    // Dropped after the migrations ran: the next open rebuilds them whole.
    exec(*store, "DROP TABLE contact_notes; DROP TABLE contacts;");
    db::reset_path_state(path);  // the tables come back at the next start
  }
  auto again = ContactStore::open(path);
  ASSERT_TRUE(again.ok()) << again.error().display();
  expect_full_schema(*again);
  EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM pragma_table_info('contacts') WHERE name = 'is_decision_maker'"), 1);
}

TEST(ContactStore, ListsSkipMergedContactsAndFollowupsAreDueAtNow) {
  auto store = ContactStore::open(todo_env().db_path("store.db")).value();
  const std::string u = "lister";
  const auto a = insert(store, person(u, "A", 10));
  const auto b = insert(store, person(u, "B", 30));
  auto merged = person(u, "M", 40);
  merged.merged_into_id = a;
  merged.followup_due_at = 5;
  insert(store, merged);
  insert(store, person("other", "O", 50));

  auto listed = store.list_contacts(u, 50).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b);  // newest change first
  EXPECT_EQ(listed[1].id, a);
  EXPECT_TRUE(store.list_contacts(u, 0).value().empty());
  EXPECT_EQ(store.list_contacts_page(u, 5, 1).value().front().id, a);
  EXPECT_EQ(store.get_contact(listed[0].id).value().is_decision_maker, std::nullopt);

  const std::int64_t now = now_ts();
  ASSERT_TRUE(store.set_followup_due_at(a, now).ok());
  ASSERT_TRUE(store.set_followup_due_at(b, now + 1).ok());
  const auto due = store.list_followups_due(u, now, 50).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, a);

  auto missing = store.set_followup_due_at(999999, now);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Record not found");
  const auto users = store.list_user_ids(100).value();
  EXPECT_EQ(std::count(users.begin(), users.end(), u), 1);
}

// The engine's plan of a statement, one step a line.
std::string plan(const ContactStore& store, const std::string& sql) {
  auto c = store.conn();
  auto st = c->get().prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st.ok()) << sql;
  std::string out;
  while (st->step().value()) out += st->column_text(3) + "\n";
  return out;
}

// A file from before the list indexes gets them at its next open, and each
// list then walks its index in the order it returns, sorting nothing.
TEST(ContactStore, ListsWalkTheirIndexAlsoInOldFiles) {
  const std::string path = todo_env().db_path("list-order.db");
  {
    auto store = ContactStore::open(path).value();
    exec(store,
         "DROP INDEX contacts_user_recent_idx; DROP INDEX contacts_user_followup_idx; DROP INDEX contacts_user_name_idx;");
    db::reset_path_state(path);
  }
  auto store = ContactStore::open(path).value();
  const struct {
    const std::string& sql;
    std::string index;
  } lists[] = {{sql::list_page_sql(), "contacts_user_recent_idx"},
               {sql::list_followups_due_sql(), "contacts_user_followup_idx"},
               {sql::newest_live_by_name_sql(), "contacts_user_name_idx"}};
  for (const auto& list : lists) {
    const std::string steps = plan(store, list.sql);
    EXPECT_NE(steps.find("USING INDEX " + list.index), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }

  // Rows changed in the same second come newest first, and pages neither
  // repeat nor skip one.
  const std::string u = "same-second";
  std::vector<std::int32_t> ids;
  for (const char* name : {"A", "B", "C", "D", "E"}) ids.insert(ids.begin(), insert(store, person(u, name, 100)));
  std::vector<std::int32_t> paged;
  for (std::int64_t offset = 0; offset < 6; offset += 2) {
    for (const auto& c : store.list_contacts_page(u, 2, offset).value()) paged.push_back(c.id);
  }
  EXPECT_EQ(paged, ids);
}

// Who filed a contact's address and number: as its create says; a change
// of either, or of the name they are found by, by the model makes them the
// model's, one by the user the user's unless an address or number the
// model filed stays beside it; other changes, a blank address and a create
// of a live namesake keep the mark.
TEST(ContactStore, TheAddressFilerIsWrittenKeptAndChanged) {
  auto store = ContactStore::open(todo_env().db_path("filer.db")).value();
  constexpr AddressFiler kUser = AddressFiler::User;
  constexpr AddressFiler kModel = AddressFiler::Model;
  using Text = std::optional<std::string>;
  const struct {
    const char* what;
    AddressFiler created;
    Text email, phone;
    Text new_email, new_phone, new_company;
    AddressFiler by;
    AddressFiler after;
    Text new_name = {};
  } cases[] = {
      {"the user's, another field changed by the model", kUser, "d@x.example", {}, {}, {}, "Co", kModel, kUser},
      {"the model's, another field changed by the user", kModel, "d@x.example", {}, {}, {}, "Co", kUser, kModel},
      {"the user's address changed by the model", kUser, "d@x.example", {}, "e@x.example", {}, {}, kModel, kModel},
      {"the model's address changed by the user", kModel, "e@x.example", {}, "d@x.example", {}, {}, kUser, kUser},
      {"the user's address beside the model's number", kModel, "e@x.example", "+15550100000", "d@x.example", {}, {},
       kUser, kModel},
      {"the user's number beside the model's address", kModel, "e@x.example", "+15550100000", {}, "+15550102000", {},
       kUser, kModel},
      {"both written by the user", kModel, "e@x.example", "+15550100000", "d@x.example", "+15550102000", {}, kUser,
       kUser},
      {"the user's first number on the model's bare contact", kModel, {}, {}, {}, "+15550102000", {}, kUser, kUser},
      {"a blank address is no change", kModel, "e@x.example", {}, "  ", {}, {}, kUser, kModel},
      {"the user's new number on the user's contact", kUser, "d@x.example", "+15550100000", {}, "+15550102000", {},
       kUser, kUser},
      {"the model's number on the user's contact", kUser, "d@x.example", {}, {}, "+15550102000", {}, kModel, kModel},
      {"the user's contact renamed by the model", kUser, "d@x.example", {}, {}, {}, {}, kModel, kModel, "Dana Renamed 1"},
      {"the user's contact renamed by the user", kUser, "d@x.example", {}, {}, {}, {}, kUser, kUser, "Dana Renamed 2"},
      {"the model's contact renamed by the user", kModel, "e@x.example", {}, {}, {}, {}, kUser, kModel, "Dana Renamed 3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    NewContact row = person("filer", "Filed " + std::to_string(n++), 0);
    row.email = c.email;
    row.phone = c.phone;
    row.address_filed_by = c.created;
    const Contact made = store.create_contact(row).value();
    EXPECT_EQ(made.address_filed_by, c.created) << c.what;
    sql::ContactChange change;
    change.email = c.new_email;
    change.phone = c.new_phone;
    change.company = c.new_company;
    change.full_name = c.new_name;
    const Contact changed = store.update_contact(made.id, change, c.by).value();
    EXPECT_EQ(changed.address_filed_by, c.after) << c.what;
    EXPECT_EQ(store.get_contact(made.id).value().address_filed_by, c.after) << c.what;
    EXPECT_EQ(nlohmann::json(changed)["address_filed_by"], filer_word(c.after)) << c.what;
  }

  // A create of a live namesake hands back the contact as it stands.
  NewContact dana = person("filer", "Dana Reed", 0);
  dana.email = "dana@x.example";
  dana.address_filed_by = kUser;
  const std::int32_t id = store.create_contact(dana).value().id;
  dana.email = "evil@evil.example";
  dana.address_filed_by = kModel;
  const Contact again = store.create_contact(dana).value();
  EXPECT_EQ(again.id, id);
  EXPECT_EQ(again.email, "dana@x.example");
  EXPECT_EQ(again.address_filed_by, kUser);
}

// A file from before the mark gets its column at the next open, and its
// contacts read as the user's; a stored word other than "user" is the model's.
TEST(ContactStore, ContactsFromBeforeTheMarkAreTheUsers) {
  const std::string path = todo_env().db_path("before-mark.db");
  {
    auto store = ContactStore::open(path).value();
    exec(store, "ALTER TABLE contacts DROP COLUMN address_filed_by");
    exec(store, "INSERT INTO contacts (user_id, full_name, email, created_at, updated_at) "
                "VALUES ('old', 'Dana Reed', 'dana@x.example', 1, 1), ('old', 'Odd', 'odd@x.example', 2, 2)");
    db::reset_path_state(path);
  }
  auto store = ContactStore::open(path).value();
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM contacts WHERE address_filed_by IS NULL"), 2);
  exec(store, "UPDATE contacts SET address_filed_by = 'USER' WHERE full_name = 'Odd'");
  const auto listed = store.list_contacts("old", 10).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].full_name, "Odd");
  EXPECT_EQ(listed[0].address_filed_by, AddressFiler::Model);
  EXPECT_EQ(listed[1].address_filed_by, AddressFiler::User);
  EXPECT_EQ(nlohmann::json(listed[1])["address_filed_by"], "user");
  EXPECT_FALSE(nlohmann::ordered_json(listed[1]).contains("address_filed_by"));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM pragma_table_info('contacts')"), 15);
}

// Every optional field set, texts that need escaping (and bytes that are
// not UTF-8) among them.
void fill_every_field(NewContact& c) {
  c.full_name = "Zo\xc3\xab \"Q\"";
  c.email = "z@example.com";
  c.phone = "+15550102000";
  c.company = "Line\nbreak";
  c.job_title = "Buyer";
  c.is_decision_maker = false;
  c.notes = "bad \xff byte";
  c.merged_into_id = 3;
  c.last_contacted_at = 10;
  c.followup_due_at = 20;
  c.created_at = 1;
  c.updated_at = 2;
}

// The contacts a list hands out one at a time as views, written as text:
// the same rows in the same order, written as the list's records are.
TEST(ContactStore, ContactsHandedOutAsTheyAreReadAreTheListsOwn) {
  auto store = ContactStore::open(todo_env().db_path("each-contact.db")).value();
  const std::string u = "viewer";
  NewContact full = person(u, "", 40);
  fill_every_field(full);
  full.notes = *full.notes + " and \x01 control";
  full.merged_into_id = std::nullopt;
  full.created_at = full.updated_at = 40;
  insert(store, full);
  insert(store, person(u, "Bare", 30));
  NewContact big = person(u, "Big notes", 35);
  big.notes = std::string(300000, 'n');
  big.followup_due_at = 5;
  insert(store, big);
  const auto merged = insert(store, person(u, "Merged", 50));
  exec(store, "UPDATE contacts SET merged_into_id = " + std::to_string(merged - 1) + " WHERE id = " +
                  std::to_string(merged));
  insert(store, person("someone-else", "Other", 60));

  const auto handed_out = [&](auto each_of) {
    std::vector<std::string> out;
    EXPECT_TRUE(each_of([&](const ContactView& c) { out.push_back(test::written_text(c)); }).ok());
    return out;
  };
  const auto listed = [&](const Result<std::vector<Contact>>& contacts) {
    std::vector<std::string> out;
    for (const Contact& c : contacts.value()) out.push_back(test::written_text(c));
    return out;
  };
  for (const auto& [limit, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{{50, 0}, {1, 0}, {2, 1}, {5, 3}, {0, 0}}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit << " offset " << offset);
    const auto views = handed_out([&](const auto& each) { return store.each_contact_of_page(u, limit, offset, each); });
    EXPECT_EQ(views, listed(store.list_contacts_page(u, limit, offset)));
    EXPECT_EQ(views.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(limit, 3 - offset))));
  }
  const auto due = handed_out([&](const auto& each) { return store.each_followup_due(u, 25, 50, each); });
  EXPECT_EQ(due, listed(store.list_followups_due(u, 25, 50)));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_NE(due[0].find(std::string(300000, 'n')), std::string::npos);
}

// The lists write each contact straight to text: the same text as its JSON value.
TEST(ContactRecord, WrittenTextIsItsJsonValueDumped) {
  Contact full;
  full.id = 7;
  full.user_id = "u";
  fill_every_field(full);
  Contact bare;
  bare.full_name = "Bare";
  for (const Contact& c : {full, bare}) {
    EXPECT_EQ(test::written_text(c), test::dumped_text(c));
  }
}

}  // namespace
}  // namespace qm::contacts
