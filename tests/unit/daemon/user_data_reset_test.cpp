/*
 * Fills real stores in a test database with rows for two or more users, resets one of them and
 * checks what went, what stayed and what was counted. The reset works through the stores one after
 * another, keeps whatever another user's rows still name, and can be repeated with the same
 * outcome. Later tests cover where each store's file is looked up and the removal of a user's
 * search documents. Most tests put all stores in one file, so a connection from any of them can
 * count rows in any table.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_store.h"
#include "contacts/statements.h"
#include "contacts/store.h"
#include "daemon/routes/reset.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "inbox/inbox_state_store.h"
#include "jobs/bulk_seed_job.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "search/index_manager.h"
#include "support/store_sql.h"
#include "support/user_data_env.h"
#include "tasks/task_store.h"
#include "todo/store.h"

namespace qm::daemon {
using namespace routes;
namespace {

using test::exec_sql;
using test::user_data_env;
using test::ok;
using test::query_int;

// With no configuration given, the stores all fall to the one database file.
db::StoreFiles all_at(const std::string& db) { return db::store_files(nullptr, db); }

// Two of each main row for the user, with the rows hanging off them: to-do
// results, plan edges, contact notes and touchpoints, deal notes and roles.
void give_user_data(const std::string& db, const std::string& user) {
  // The stores are opened here and closed on return, so a test can call this for several users on
  // the same file.
  auto todos = ok(todo::TodoStore::open(db));
  for (const char* title : {"Call back", "Send quote"}) {
    const auto item = ok(todos.create_item(user, title, std::nullopt, std::nullopt));
    ok(todos.create_result(item.id, user, "call", "spoke", std::nullopt, std::nullopt));
  }
  auto reminders = ok(reminders::ReminderStore::open(db));
  ok(reminders.create_reminder(user, "Stretch", 4'000'000'000));
  // One reminder is left pending and the other completed, so a reset that took just the pending
  // ones would count 1 instead of 2.
  const auto done = ok(reminders.create_reminder(user, "Water plants", 1'000));
  ok(reminders.complete_reminder(user, done.id));
  auto tasks = ok(tasks::TaskStore::open(db));
  ok(tasks.create_task(user, "digest", "Summarise", 4'000'000'000, 60));
  ok(tasks.create_task(user, "once", "Ping", 4'000'000'000, std::nullopt));
  auto plans = ok(planning::PlanStore::open(db));
  for (const char* title : {"Launch", "Hire"}) {
    const auto plan = ok(plans.create_plan(user, title, "goal", std::nullopt, "draft"));
    // The edge is inserted by hand and carries its own user id beside the plan id, so it can be
    // found by either.
    exec_sql(plans, "INSERT INTO plan_step_dependencies (plan_id, user_id, step_ref, depends_on_ref, created_at, "
                    "updated_at) VALUES (" + std::to_string(plan.id) + ", '" + user + "', 'b', 'a', 1, 1)");
  }
  auto contacts = ok(contacts::ContactStore::open(db));
  auto deals = ok(dealflow::DealflowStore::open(db));
  for (const char* name : {"Ada", "Grace"}) {
    contacts::NewContact person;
    person.user_id = user;
    person.full_name = name;
    const auto contact = ok(contacts.create_contact(person));
    auto conn = ok(contacts.conn());
    contacts::NewTouchpoint touch;
    touch.user_id = user;
    touch.contact_id = contact.id;
    touch.kind = "call";
    touch.summary = "intro";
    // The touchpoint goes in through the statement function on a borrowed connection, and the note
    // below through plain SQL.
    ok(contacts::sql::insert_touchpoint(*conn, touch));
    exec_sql(contacts, "INSERT INTO contact_notes (contact_id, user_id, body, created_at) VALUES (" +
                           std::to_string(contact.id) + ", '" + user + "', 'likes tea', 1)");
    dealflow::DealFields fields;
    // The notes field is what gives the new deal its row in deal_notes.
    fields.notes = "first note";
    const auto deal = ok(deals.create_deal(user, std::string("Deal with ") + name, fields));
    // Two roles per user come from here; the role table is later counted as a whole, not by user.
    ok(deals.attach_contact_to_deal(deal.id, contact.id, "primary"));
  }
  auto inbox = ok(inbox::InboxStateStore::open(db));
  ok(inbox.set_status(user, "todo:1", "done"));
  ok(inbox.set_status(user, "reminder:1", "snoozed"));
}

// The to-do store serves just as a connection, so the table may belong to any store in the same
// file. Table and user are pasted into the SQL, which suits the fixed names used here.
std::int64_t rows_of(const todo::TodoStore& store, const std::string& table, const std::string& user) {
  return query_int(store, "SELECT count(*) FROM " + table + " WHERE user_id = '" + user + "'");
}

TEST(UserDataReset, ClearsEveryKindOfTheUserAndCountsTheMainRows) {
  const std::string db = test::own_db();
  give_user_data(db, "alice");
  give_user_data(db, "bob");
  // An edge of alice's whose plan is already gone.
  auto todos = ok(todo::TodoStore::open(db));
  // Plan 99999 does not exist, so a reset that reached edges through the user's plans would leave
  // this row, and the table check below would find it.
  exec_sql(todos, "INSERT INTO plan_step_dependencies (plan_id, user_id, step_ref, depends_on_ref, created_at, "
                  "updated_at) VALUES (99999, 'alice', 'd', 'c', 1, 1)");

  // One seeded index each: a contact, a deal, a to-do and ten finance rows
  // (two evidence records, two intents, two settlements, four ledger rows).
  for (const char* user : {"alice", "bob"}) ok(jobs::run_bulk_crm_finance_seed_job(user, db, 1));
  const auto audit_before = query_int(todos, "SELECT count(*) FROM audit_events WHERE user_id = 'alice'");
  // Without audit rows to begin with, the later check that their number is unchanged would prove
  // nothing.
  ASSERT_GT(audit_before, 0);

  const auto cleared = ok(clear_user_store_data(all_at(db), "alice")).cleared;
  // Two to-dos from the helper and one seeded make 3, and the same holds for contacts and deals.
  // Reminders, tasks, plans and inbox states are not seeded, so they stay at 2.
  EXPECT_EQ(cleared.todos, 3u);
  EXPECT_EQ(cleared.reminders, 2u);  // the completed one too
  EXPECT_EQ(cleared.tasks, 2u);
  EXPECT_EQ(cleared.plans, 2u);
  EXPECT_EQ(cleared.contacts, 3u);
  EXPECT_EQ(cleared.deals, 3u);
  EXPECT_EQ(cleared.inbox_state_overrides, 2u);
  // 2 evidence records + 2 intents + 2 settlements + 4 ledger rows = 10.
  EXPECT_EQ(cleared.finance_records, 10u);
  EXPECT_EQ(query_int(todos, "SELECT count(*) FROM audit_events WHERE user_id = 'alice'"), audit_before)
      << "the audit log is append-only and stays";

  // The list mixes main tables with those that hang off them, which the counts above leave out.
  // Bob's rows show both that the reset kept to one user and that each table had something to
  // clear.
  for (const char* table : {"todo_items", "todo_results", "reminders", "scheduled_tasks", "plans",
                            "plan_step_dependencies", "contacts", "touchpoints", "contact_notes", "deals",
                            "deal_notes", "inbox_item_states", "payment_intents", "settlement_events",
                            "evidence_records", "ledger_projection_entries"}) {
    EXPECT_EQ(rows_of(todos, table, "alice"), 0) << table;
    EXPECT_GT(rows_of(todos, table, "bob"), 0) << table;
  }
  // The count has no user filter, so 3 also means that alice's roles went: bob has two from the
  // helper and one seeded.
  EXPECT_EQ(query_int(todos, "SELECT count(*) FROM deal_contact_roles"), 3) << "bob's three roles stay";

  // A second request finds nothing left.
  const auto again = ok(clear_user_store_data(all_at(db), "alice")).cleared;
  // The counts are unsigned and cannot cancel out, so a sum of zero means that each is zero.
  EXPECT_EQ(again.todos + again.reminders + again.tasks + again.plans + again.contacts + again.deals +
                again.inbox_state_overrides + again.finance_records,
            0u);
}

// Another user's note or payment rows naming one of the user's contacts or
// deals would refuse their delete on their foreign keys, failing every later
// request at the same step. No step removes or changes another user's rows:
// what they name is kept and answered, the reset completes, and a repeat
// keeps the same.
TEST(UserDataReset, WhatAnotherUsersRowsNameIsKeptAndTheResetCompletes) {
  const std::string db = test::own_db();
  auto contacts = ok(contacts::ContactStore::open(db));
  auto deals = ok(dealflow::DealflowStore::open(db));
  auto todos = ok(todo::TodoStore::open(db));
  auto finance = ok(finance::FinanceStore::open(db));
  const auto person = [&](const std::string& user, const char* name) {
    contacts::NewContact row;
    row.user_id = user;
    row.full_name = name;
    return ok(contacts.create_contact(row)).id;
  };
  // Jack's rows will name three of these: a note the first, an intent the second, and another
  // intent the third together with her deal. Nothing names the fourth, so it alone may go.
  const std::int32_t noted = person("ivy", "Noted"), billed = person("ivy", "Billed"),
                     on_her_deal = person("ivy", "On her deal"), free = person("ivy", "Free");
  const std::int32_t her_deal = ok(deals.create_deal("ivy", "Her deal", {})).id;
  const std::int32_t her_other_deal = ok(deals.create_deal("ivy", "Her other deal", {})).id;
  const std::int32_t his_deal = ok(deals.create_deal("jack", "His deal", {})).id;
  const std::int32_t his_todo = ok(todos.create_item("jack", "Invoice", std::nullopt, std::nullopt)).id;
  exec_sql(contacts, "INSERT INTO contact_notes (contact_id, user_id, body, created_at) VALUES (" +
                         std::to_string(noted) + ", 'jack', 'met at the fair', 1)");
  // Rows from before the stores checked whose contact an intent names: his
  // intent, then pointed at her contact (and, for one, her deal).
  const std::int32_t his_contact = person("jack", "His payer");
  // The intent is first created with jack's own contact and deal, which the store accepts, and
  // then moved by SQL to the ones wanted. Its evidence stays on his own deal, so a kept contact or
  // deal of hers is due to the intent itself.
  const auto raise = [&](std::int32_t contact, std::int32_t deal, const char* origin) {
    const auto evidence = ok(finance.create_evidence_record("jack", "deal", his_deal, "contract", std::nullopt, "agent"));
    const std::int32_t id = ok(finance.create_payment_intent({"jack", his_contact, his_deal, his_todo, 900, "USD",
                                                              std::nullopt, origin, std::nullopt, evidence.id,
                                                              std::nullopt}))
                                .id;
    exec_sql(finance, "UPDATE payment_intents SET contact_id = " + std::to_string(contact) + ", deal_id = " +
                          std::to_string(deal) + " WHERE id = " + std::to_string(id));
    return id;
  };
  const std::int32_t his_intent = raise(billed, his_deal, "his");
  const std::int32_t his_on_hers = raise(on_her_deal, her_deal, "on hers");
  // His capacity evaluation of her other deal.
  exec_sql(deals, "INSERT INTO deal_capacity_evaluations (user_id, deal_id, execution_pass, cash_pass, risk_pass, "
                  "sustainability_pass, recommended_action, evaluated_at) VALUES ('jack', " +
                      std::to_string(her_other_deal) + ", 1, 1, 1, 1, 'admit', 1)");

  // The first round deletes the one free contact and the second finds nothing more to delete,
  // while the kept lists are the same both times.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto reset = ok(clear_user_store_data(all_at(db), "ivy"));
    EXPECT_EQ(reset.cleared.contacts, round == 0 ? 1u : 0u);
    // Both deals stay for different reasons: one is named by jack's intent, the other by his
    // capacity evaluation.
    EXPECT_EQ(reset.cleared.deals, 0u);
    // Vectors are compared, so the order counts as well: the ids come back in the order the
    // contacts were created.
    EXPECT_EQ(reset.kept_contacts, (std::vector<std::int32_t>{noted, billed, on_her_deal}));
    EXPECT_EQ(reset.kept_deals, (std::vector<std::int32_t>{her_deal, her_other_deal}));
  }
  EXPECT_EQ(ok(contacts.get_contact(noted)).user_id, "ivy");
  EXPECT_FALSE(contacts.get_contact(free).ok());
  // Every row of jack's stays as it was.
  EXPECT_EQ(rows_of(todos, "contact_notes", "jack"), 1);
  // The intent still names her contact; the reset did not blank the reference to get its delete
  // through.
  EXPECT_EQ(ok(finance.get_payment_intent(his_intent)).contact_id, billed);
  EXPECT_EQ(ok(finance.get_payment_intent(his_on_hers)).deal_id, her_deal);
  // Each call of raise made one intent and one evidence record, hence two of each.
  EXPECT_EQ(rows_of(todos, "payment_intents", "jack"), 2);
  EXPECT_EQ(rows_of(todos, "evidence_records", "jack"), 2);
  EXPECT_EQ(rows_of(todos, "deal_capacity_evaluations", "jack"), 1);
  EXPECT_EQ(rows_of(todos, "deals", "jack"), 1);
  EXPECT_EQ(rows_of(todos, "contacts", "jack"), 1);
}

// Another user's settlement exception naming the user's payment intent: the
// intent stays with what it names in turn (its evidence, to-do, contact and
// deal), everything else of the user's goes, and the reset says what stayed.
TEST(UserDataReset, AnIntentAnotherUsersExceptionNamesIsKeptWithWhatItNames) {
  const std::string db = test::own_db();
  ok(jobs::run_bulk_crm_finance_seed_job("amy", db, 1));
  auto finance = ok(finance::FinanceStore::open(db));
  const auto intents = ok(finance.list_payment_intents("amy", -1));
  ASSERT_FALSE(intents.empty());
  // This refers into the list read before the reset, so its ids stay usable after the rows around
  // it are deleted.
  const auto& named = intents.front();
  // Ben's row names just the intent. That the evidence, to-do, contact and deal stay as well
  // follows from the intent naming them.
  exec_sql(finance, "INSERT INTO external_settlement_exceptions (user_id, reason_code, suggested_intent_id, created_at, "
                    "updated_at) VALUES ('ben', 'unmatched_transfer', " + std::to_string(named.id) + ", 1, 1)");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto reset = clear_user_store_data(all_at(db), "amy");
    ASSERT_TRUE(reset.ok()) << reset.error().display();
    // Kept rows are reported apart from cleared ones, and the second round must report the same
    // ones again.
    EXPECT_EQ(reset->kept_finance_records, 2u) << "the intent and its evidence";
    EXPECT_EQ(reset->kept_contacts, std::vector<std::int32_t>{named.contact_id});
    EXPECT_EQ(reset->kept_deals, std::vector<std::int32_t>{named.deal_id});
    EXPECT_EQ(reset->kept_todos, std::vector<std::int32_t>{named.todo_id});
  }
  auto todos = ok(todo::TodoStore::open(db));
  // The seed made two intents; the one that ben's row does not name is gone.
  EXPECT_EQ(ok(finance.list_payment_intents("amy", -1)).size(), 1u);
  // The settlement and ledger rows go even though one intent stays: they depend on it, not it on
  // them.
  EXPECT_EQ(rows_of(todos, "settlement_events", "amy"), 0);
  EXPECT_EQ(rows_of(todos, "ledger_projection_entries", "amy"), 0);
  EXPECT_EQ(rows_of(todos, "external_settlement_exceptions", "ben"), 1);
}

// An empty id is matched like any other id. If it were taken as no filter, carol's rows would go
// too.
TEST(UserDataReset, EmptyUserIdClearsOnlyRowsOfTheEmptyId) {
  const std::string db = test::own_db();
  give_user_data(db, "");
  give_user_data(db, "carol");
  const auto cleared = ok(clear_user_store_data(all_at(db), "")).cleared;
  EXPECT_EQ(cleared.contacts, 2u);
  auto todos = ok(todo::TodoStore::open(db));
  EXPECT_EQ(rows_of(todos, "contacts", ""), 0);
  EXPECT_EQ(rows_of(todos, "contacts", "carol"), 2);
}

TEST(UserDataReset, MissingDealLinkedTablesAreNothingToClearButAMissingNotesTableFails) {
  const std::string db = test::own_db();
  give_user_data(db, "dave");
  auto todos = ok(todo::TodoStore::open(db));
  // This table may be absent: the reset goes on, and both of dave's deals are still deleted and
  // counted.
  exec_sql(todos, "DROP TABLE deal_capacity_evaluations");
  auto cleared = clear_user_store_data(all_at(db), "dave");
  ASSERT_TRUE(cleared.ok()) << cleared.error().display();
  EXPECT_EQ(cleared->cleared.deals, 2u);

  give_user_data(db, "erin");
  // Dropped after erin's rows are in, so the contact step is the one that fails while the other
  // stores still have rows to clear.
  exec_sql(todos, "DROP TABLE contact_notes");
  const auto failed = clear_user_store_data(all_at(db), "erin");
  ASSERT_FALSE(failed.ok());
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(failed.error().display().rfind("runtime error: ", 0), 0u) << failed.error().display();
  EXPECT_NE(failed.error().display().find("contact_notes"), std::string::npos) << failed.error().display();
  // The steps before the contacts are done, the ones after are not.
  EXPECT_EQ(rows_of(todos, "todo_items", "erin"), 0);
  // The steps do not share one transaction: what was deleted before the failure stays deleted, and
  // the deals and inbox states, which come after the contacts, are untouched.
  EXPECT_EQ(rows_of(todos, "plans", "erin"), 0);
  EXPECT_EQ(rows_of(todos, "deals", "erin"), 2);
  EXPECT_EQ(rows_of(todos, "inbox_item_states", "erin"), 2);
}

TEST(UserDataReset, EachStoreAtItsConfiguredPath) {
  // A todo path of its own: the reset clears the to-dos there, not in the daemon's file.
  const std::string db = test::own_db();
  const std::string todo_file = user_data_env().db_path("separate-todos.db");
  auto paths = all_at(db);
  // Just the to-do path changes; the other stores still point at the shared file.
  paths.todo = todo_file;
  auto separate = ok(todo::TodoStore::open(todo_file));
  ok(separate.create_item("frank", "Elsewhere", std::nullopt, std::nullopt));
  auto shared = ok(todo::TodoStore::open(db));
  ok(shared.create_item("frank", "Here", std::nullopt, std::nullopt));
  const auto cleared = ok(clear_user_store_data(paths, "frank")).cleared;
  // Frank has a to-do in each file, so a count of 1 shows that the two were not both cleared.
  EXPECT_EQ(cleared.todos, 1u);
  EXPECT_EQ(rows_of(separate, "todo_items", "frank"), 0);
  EXPECT_EQ(rows_of(shared, "todo_items", "frank"), 1);
}

TEST(UserDataReset, PathsFollowTheStoredConfiguration) {
  const std::string db = test::own_db();
  // No document stored: everything at the daemon's database.
  const auto bare = config::stored_store_files(db);
  // Pointers are listed so that the eight paths can be checked in one loop without copying them.
  for (const std::string* p : {&bare.finance, &bare.reminders, &bare.todo, &bare.tasks, &bare.plans,
                               &bare.contacts, &bare.deals, &bare.inbox_states}) {
    EXPECT_EQ(*p, db);
  }
  auto config = config::Config::convention_defaults(db);
  // The cases here are a blank path, a path with spaces around it, a number in place of a path,
  // and two plain paths. Inbox states have no entry, so they stay at the daemon's database.
  config.tools = nlohmann::json{{"finance", {{"sqlite_path", "   "}}},
                                {"todo", {{"sqlite_path", " /var/tmp/todos.db "}}},
                                {"contacts", {{"sqlite_path", 7}}},
                                {"dealflow", {{"sqlite_path", "/var/tmp/deals.db"}}},
                                {"planning", {{"sqlite_path", "/var/tmp/plans.db"}}}};
  ASSERT_TRUE(config::config_store::save_config(db, config).ok());
  const auto paths = config::stored_store_files(db);
  EXPECT_EQ(paths.finance, db) << "a blank path counts as none";
  EXPECT_EQ(paths.todo, "/var/tmp/todos.db");
  // Contacts fall back to the configured to-do file and not to the daemon's database, so moving
  // the to-dos moves the contacts with them.
  EXPECT_EQ(paths.contacts, "/var/tmp/todos.db") << "a path that is no text counts as none: the to-do file";
  EXPECT_EQ(paths.deals, "/var/tmp/deals.db");
  EXPECT_EQ(paths.plans, "/var/tmp/plans.db");
  EXPECT_EQ(paths.inbox_states, db);
  // Another spelling of the same database gets its own spelling back.
  const auto slash = db.rfind('/');
  // For example, /x/app.db becomes /x/./app.db: the same file under a different string.
  const std::string respelled = db.substr(0, slash) + "/./" + db.substr(slash + 1);
  const auto again = config::stored_store_files(respelled);
  // The configuration was saved under the first spelling, yet paths that mean the daemon's
  // database come back as the caller wrote them. The to-do path names another file and is returned
  // as stored.
  EXPECT_EQ(again.inbox_states, respelled);
  EXPECT_EQ(again.finance, respelled);
  EXPECT_EQ(again.todo, "/var/tmp/todos.db");
}

TEST(UserDataReset, SearchDocumentsOfTheUserGo) {
  auto index = ok(search::IndexManager::open_or_create(user_data_env().root.path() / "search-index"));
  for (const char* user : {"gina", "hank"}) {
    for (int i = 1; i <= 2; ++i) {
      search::SearchDocument doc;
      // The user is part of the document id, because the numbers 1 and 2 repeat for both users and
      // an upsert with the same id would replace the other user's document.
      doc.doc_id = std::string("todo:") + user + ":" + std::to_string(i);
      doc.user_id = user;
      doc.entity_type = "todo";
      doc.title = "Quarterly report";
      doc.origin_ref = "todo:" + std::to_string(i);
      doc.raw_id = i;
      ASSERT_TRUE(index->upsert_document(doc).ok());
    }
  }
  // This test writes no to-do rows to the database, so the documents have to go even though no
  // stored row stands behind them.
  const auto files = all_at(test::own_db());
  clear_user_search_documents(index.get(), files, "gina");
  clear_user_search_documents(nullptr, files, "hank");  // no index: nothing to do
  const auto hits = [&](const char* user) {
    search::UnifiedSearchQuery q;
    q.user_id = user;
    q.query = "quarterly";
    // Above the four documents in the index, so the limit cannot hide a leftover.
    q.limit = 10;
    return ok(index->unified_search(q)).total;
  };
  EXPECT_EQ(hits("gina"), 0u);
  EXPECT_EQ(hits("hank"), 2u);
  // The index as a whole holds two documents, so gina's are really removed and not just missing
  // from her own search.
  EXPECT_EQ(index->stats().num_docs, 2u);
}

}  // namespace
}  // namespace qm::daemon
