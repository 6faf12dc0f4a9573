// Every store hands out 32-bit ids. A row some other writer stored beyond that
// range would, narrowed, come back under the id of another row, and the next
// insert's id would be read back as that other row: each store refuses both,
// and the refused insert leaves no row behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_jobs/store.h"
#include "capacity/store.h"
#include "contacts/store.h"
#include "db/row_id.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "support/store_sql.h"
#include "support/user_data_env.h"
#include "tasks/task_store.h"
#include "todo/store.h"
#include "wakeup/wakeup_store.h"

namespace {

using qm::Result;
using qm::test::exec_sql;
using qm::test::ok;
using qm::test::own_db;
using qm::test::query_int;

// Checks the 32-bit id limit first on the row helpers and then on a table of stores, each driven
// through plant, read and insert callbacks. The callbacks share one database file and reopen their
// stores from its path, so what one plants the next one finds. Planting has to come first, since
// both refusals depend on the wide row. Each case then removes that row and shows that reading and
// inserting work again.
constexpr std::int64_t kBeyond = std::int64_t{1} << 32;

// Takes the id as 64 bits so that the text shows the full stored value and not its narrowed form.
std::string refused(std::int64_t id) { return "Stored id " + std::to_string(id) + " is beyond the 32-bit id range"; }
// An insert whose new row would take such an id.
std::string refused_next(std::int64_t id) { return "Next id " + std::to_string(id) + " is beyond the 32-bit id range"; }

template <class T>
std::string error_of(const Result<T>& r) {
  // A success becomes "<ok>", so a missing refusal shows up as a plain text mismatch instead of
  // asking a successful result for its error.
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST(RowIds, AnIdBeyondThe32BitRangeIsRefusedWhereverItIsRead) {
  EXPECT_EQ(ok(qm::db::row_id(2147483647)), 2147483647);
  // The lower bound is written as a subtraction because 2147483648 does not fit an int, and the
  // minus sign would be applied only after the literal had its type.
  EXPECT_EQ(ok(qm::db::row_id(-2147483648LL)), -2147483647 - 1);
  // 4294967297 would narrow to 1, a quite ordinary id. The next check is one below the minimum and
  // would narrow to 2147483647.
  EXPECT_EQ(error_of(qm::db::row_id(kBeyond + 1)), refused(kBeyond + 1));
  EXPECT_EQ(error_of(qm::db::row_id(-2147483649LL)), refused(-2147483649LL));

  const auto store = ok(qm::todo::TodoStore::open(own_db()));
  // The row goes in by raw SQL with the id 4294967296, whose low 32 bits are 0. contact_id is left
  // out, and the nullable read further down relies on that.
  exec_sql(store, "INSERT INTO todo_items (id, user_id, title, position, created_at, updated_at) VALUES (" +
                      std::to_string(kBeyond) + ", 'u', 'planted', 1, 1, 1)");
  auto conn = ok(store.conn());
  auto st = ok(conn->prepare("SELECT id, contact_id FROM todo_items ORDER BY id"));
  // The row reader returns a result of its own, and its refusal must become the error of the whole
  // list rather than a skipped row.
  EXPECT_EQ(error_of(qm::db::collect_rows<std::int32_t>(st, [](const qm::db::Statement& s) {
              return qm::db::column_row_id(s, 0);
            })),
            refused(kBeyond));
  // collect_rows has already stepped this statement, so it is rewound before the same row is read
  // by hand.
  st.reset();
  EXPECT_TRUE(ok(st.step()));
  // An absent reference is a success holding nullopt, distinct from the error that an id out of
  // range gives.
  EXPECT_EQ(ok(qm::db::column_optional_row_id(st, 1)), std::nullopt);

  // One row: refused as a list is, and a missing one is none or the store's words.
  const auto id_of = [](const qm::db::Statement& s) { return qm::db::column_row_id(s, 0); };
  st.reset();
  EXPECT_EQ(error_of(qm::db::first_row<std::int32_t>(st, id_of)), refused(kBeyond));
  EXPECT_EQ(error_of(qm::db::found_row<std::int32_t>(st, id_of, "Record not found")), refused(kBeyond));
  // The planted row is the sole one in the table, so id 7 matches nothing.
  auto none = ok(conn->prepare("SELECT id FROM todo_items WHERE id = 7"));
  // For first_row a missing row is a successful nullopt; found_row below turns the same situation
  // into an error with the caller's text.
  EXPECT_EQ(ok(qm::db::first_row<std::int32_t>(none, id_of)), std::nullopt);
  none.reset();
  EXPECT_EQ(error_of(qm::db::found_row<std::int32_t>(none, id_of, "Record not found")), "Record not found");
}

// One store per row: plant a row of `user` beyond the range, then read the
// user's rows and insert the next one through the store's own operations.
struct Case {
  // Pasted into raw SQL and also matched against sqlite_sequence, so it must be the table's exact
  // name. It forms part of the case's user name too.
  const char* table;
  // Returns the planted id: kBeyond plus an id the store really has, so
  // that narrowing would name that genuine row.
  std::function<std::int64_t(const std::string& db, const std::string& user)> plant;
  // Reports a row count because the stores' row types differ; an error passes through unchanged,
  // which is what the test compares.
  std::function<Result<std::size_t>(const std::string& db, const std::string& user)> read;
  std::function<Result<std::int32_t>(const std::string& db, const std::string& user)> insert;
};

template <class Store>
void plant(const Store& store, const std::string& table, std::int64_t id, const std::string& columns,
           const std::string& values) {
  // The values are pasted in as SQL text, so strings must bring their own quotes. The id goes
  // first and must not be repeated in columns or values. An explicit id above the table's sequence
  // also raises that sequence in SQLite, which is how the next insert is led to planted + 1.
  exec_sql(store, "INSERT INTO " + table + " (id, " + columns + ") VALUES (" + std::to_string(id) + ", " + values + ")");
}

template <class T>
Result<std::size_t> count_of(Result<std::vector<T>> rows) {
  // The rows are taken by value so that their error can be moved out into a result of another
  // type.
  if (!rows) return std::move(rows).error();
  return rows->size();
}

template <class T>
Result<std::int32_t> id_of(Result<T> row) {
  if (!row) return std::move(row).error();
  return row->id;
}

const std::vector<Case>& cases() {
  using namespace qm;
  // Built once, on the first call. The callbacks capture nothing and get the path and user as
  // arguments, so no store stays open inside the table.
  static const std::vector<Case> all = {
      {"todo_items",
       [](const std::string& db, const std::string& user) {
         const auto s = ok(todo::TodoStore::open(db));
         // With a genuine id of 1 the planted id is 4294967297, which would narrow back to 1.
         const std::int64_t id = kBeyond + ok(s.create_item(user, "genuine", std::nullopt, std::nullopt)).id;
         plant(s, "todo_items", id, "user_id, title, position, created_at, updated_at", "'" + user + "', 'w', 2, 1, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         return count_of(ok(todo::TodoStore::open(db)).list_items(user, todo::TodoStatus::All, 50));
       },
       [](const std::string& db, const std::string& user) {
         return id_of(ok(todo::TodoStore::open(db)).create_item(user, "next", std::nullopt, std::nullopt));
       }},
      {"todo_results",
       [](const std::string& db, const std::string& user) {
         const auto s = ok(todo::TodoStore::open(db));
         // A result needs a to-do to belong to. This is the user's one item, and the read and
         // insert callbacks find it again by listing with a limit of 1.
         const auto item = ok(s.create_item(user, "with results", std::nullopt, std::nullopt));
         const std::int64_t id =
             kBeyond + ok(s.create_result(item.id, user, "call", "first", std::nullopt, std::nullopt)).id;
         plant(s, "todo_results", id, "todo_id, user_id, modality, summary, occurred_at, created_at, updated_at",
               std::to_string(item.id) + ", '" + user + "', 'call', 'w', 1, 1, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         const auto s = ok(todo::TodoStore::open(db));
         return count_of(s.list_results(ok(s.list_items(user, todo::TodoStatus::All, 1)).at(0).id, user, 50));
       },
       [](const std::string& db, const std::string& user) {
         const auto s = ok(todo::TodoStore::open(db));
         const auto todo = ok(s.list_items(user, todo::TodoStatus::All, 1)).at(0).id;
         return id_of(s.create_result(todo, user, "call", "second", std::nullopt, std::nullopt));
       }},
      {"contacts",
       [](const std::string& db, const std::string& user) {
         const auto s = ok(contacts::ContactStore::open(db));
         contacts::NewContact c;
         c.user_id = user;
         c.full_name = "Genuine";
         const std::int64_t id = kBeyond + ok(s.create_contact(c)).id;
         plant(s, "contacts", id, "user_id, full_name, created_at, updated_at", "'" + user + "', 'Wide', 1, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         return count_of(ok(contacts::ContactStore::open(db)).list_contacts(user, 50));
       },
       [](const std::string& db, const std::string& user) {
         contacts::NewContact c;
         c.user_id = user;
         c.full_name = "Next";
         return id_of(ok(contacts::ContactStore::open(db)).create_contact(c));
       }},
      {"payment_intents",
       [](const std::string& db, const std::string& user) {
         // A payment intent refers to a contact, a deal, a to-do and an evidence record, so these
         // are made first through their own stores. The deal comes before the evidence, which is
         // recorded against its id.
         const auto s = ok(finance::FinanceStore::open(db));
         contacts::NewContact c;
         c.user_id = user;
         c.full_name = "Payer";
         const auto contact = ok(ok(contacts::ContactStore::open(db)).create_contact(c)).id;
         const auto deal = ok(ok(dealflow::DealflowStore::open(db)).create_deal(user, "Paid", {})).id;
         const auto todo = ok(ok(todo::TodoStore::open(db)).create_item(user, "Bill", std::nullopt, std::nullopt)).id;
         const auto evidence = ok(s.create_evidence_record(user, "deal", deal, "r", "a", "agent")).id;
         const std::int64_t id = kBeyond + ok(s.create_payment_intent({user, contact, deal, todo, 100, "usd",
                                                                       std::nullopt, "genuine", std::nullopt, evidence,
                                                                       std::nullopt}))
                                               .id;
         // The wide row reuses the same references but has the origin_ref 'wide', so the insert
         // callback's search for 'genuine' cannot pick it up.
         plant(s, "payment_intents", id,
               "user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, origin_ref, evidence_id, "
               "audit_chain_id, created_at, updated_at",
               "'" + user + "', " + std::to_string(contact) + ", " + std::to_string(deal) + ", " +
                   std::to_string(todo) + ", 'draft', 5, 'USD', 'wide', " + std::to_string(evidence) +
                   ", 'chain', 1, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         return count_of(ok(finance::FinanceStore::open(db)).list_payment_intents(user, 50));
       },
       [](const std::string& db, const std::string& user) -> Result<std::int32_t> {
         const auto s = ok(finance::FinanceStore::open(db));
         auto conn = ok(s.conn());
         // The references are fetched by SQL because listing the intents through the store is
         // refused while the wide row is there.
         auto st = ok(conn->prepare("SELECT contact_id, deal_id, todo_id, evidence_id FROM payment_intents "
                                    "WHERE origin_ref = 'genuine' AND user_id = ?"));
         st.bind(1, user);
         EXPECT_TRUE(ok(st.step()));
         // These casts lose nothing: the four columns hold ids that the stores handed out as
         // 32-bit values.
         const finance::NewPaymentIntent next{user, static_cast<std::int32_t>(st.column_int64(0)),
                                              static_cast<std::int32_t>(st.column_int64(1)),
                                              static_cast<std::int32_t>(st.column_int64(2)), 7, "usd", std::nullopt,
                                              "next", std::nullopt, static_cast<std::int32_t>(st.column_int64(3)),
                                              std::nullopt};
         // Ends the SELECT before the store writes, as an unfinished read can hold a lock on the
         // SQLite file.
         st.reset();
         return id_of(s.create_payment_intent(next));
       }},
      {"focus_cycles",
       [](const std::string& db, const std::string& user) {
         const auto s = ok(capacity::CapacityStore::open(db));
         // The genuine, planted and next cycles run 10 to 20, 30 to 40 and 50 to 60. They do not
         // overlap, and the listing from 0 to 100 spans them.
         const std::int64_t id = kBeyond + ok(s.create_focus_cycle(user, "o", "focus", 10, 20, std::nullopt, true)).id;
         plant(s, "focus_cycles", id, "user_id, owner_id, start_at, end_at, cycle_type, completed, created_at",
               "'" + user + "', 'o', 30, 40, 'focus', 1, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         return count_of(ok(capacity::CapacityStore::open(db)).list_focus_cycles(user, "o", 0, 100, 50));
       },
       [](const std::string& db, const std::string& user) {
         return id_of(ok(capacity::CapacityStore::open(db)).create_focus_cycle(user, "o", "focus", 50, 60,
                                                                                std::nullopt, true));
       }},
      {"plans",
       [](const std::string& db, const std::string& user) {
         const auto s = ok(planning::PlanStore::open(db));
         const std::int64_t id = kBeyond + ok(s.create_plan(user, "genuine", "g", std::nullopt, "active")).id;
         plant(s, "plans", id, "user_id, title, goal, status, created_at, updated_at",
               "'" + user + "', 'wide', 'g', 'active', 1, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         return count_of(ok(planning::PlanStore::open(db)).list_plans(user, 50));
       },
       [](const std::string& db, const std::string& user) {
         return id_of(ok(planning::PlanStore::open(db)).create_plan(user, "next", "g", std::nullopt, "active"));
       }},
      {"scheduled_tasks",
       [](const std::string& db, const std::string& user) {
         const auto s = ok(tasks::TaskStore::open(db));
         const std::int64_t id = kBeyond + ok(s.create_task(user, "genuine", "p", 10, std::nullopt)).id;
         plant(s, "scheduled_tasks", id, "user_id, name, prompt, run_at, created_at, updated_at, next_run_at",
               "'" + user + "', 'wide', 'p', 1, 1, 1, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         return count_of(ok(tasks::TaskStore::open(db)).list_tasks(user, tasks::TaskStatus::All, 50));
       },
       [](const std::string& db, const std::string& user) {
         return id_of(ok(tasks::TaskStore::open(db)).create_task(user, "next", "p", 10, std::nullopt));
       }},
      {"reminders",
       [](const std::string& db, const std::string& user) {
         const auto s = ok(reminders::ReminderStore::open(db));
         const std::int64_t id = kBeyond + ok(s.create_reminder(user, "genuine", 100)).id;
         plant(s, "reminders", id, "user_id, title, due_at, created_at", "'" + user + "', 'wide', 200, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         // Asking for every status keeps the planted row from being filtered out before its id is
         // read; the other listings that take a status do the same.
         return count_of(ok(reminders::ReminderStore::open(db)).list_reminders(user, reminders::ReminderStatus::All, 0));
       },
       [](const std::string& db, const std::string& user) {
         return id_of(ok(reminders::ReminderStore::open(db)).create_reminder(user, "next", 300));
       }},
      {"agent_jobs",
       [](const std::string& db, const std::string& user) {
         const auto s = ok(agent_jobs::AgentJobStore::open(db));
         const std::int64_t id = kBeyond + ok(s.create_job(user, "genuine")).id;
         // The status has to be given here because raw SQL bypasses create_job; the title tells
         // this row from the genuine one.
         plant(s, "agent_jobs", id, "user_id, title, status, created_at, updated_at",
               "'" + user + "', 'wide', 'queued', 1, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         return count_of(ok(agent_jobs::AgentJobStore::open(db)).list_jobs(user, agent_jobs::AgentJobStatusFilter::All, 50));
       },
       [](const std::string& db, const std::string& user) {
         return id_of(ok(agent_jobs::AgentJobStore::open(db)).create_job(user, "next"));
       }},
      {"wakeup_tasks",
       [](const std::string& db, const std::string& user) {
         const auto s = ok(wakeup::WakeupStore::open(db));
         const std::int64_t id = kBeyond + ok(s.create_task(user, "genuine", "p", 5)).id;
         plant(s, "wakeup_tasks", id, "user_id, name, prompt, interval_minutes, created_at, updated_at, next_run_at",
               "'" + user + "', 'wide', 'p', 5, 1, 1, 1");
         return id;
       },
       [](const std::string& db, const std::string& user) {
         return count_of(ok(wakeup::WakeupStore::open(db)).list_tasks(user, wakeup::WakeupStatus::All, 50));
       },
       [](const std::string& db, const std::string& user) {
         return id_of(ok(wakeup::WakeupStore::open(db)).create_task(user, "next", "p", 5));
       }},
  };
  return all;
}

TEST(StoreRowIds, EveryStoreRefusesARowBeyondThe32BitRangeAndKeepsNoInsertBeyondIt) {
  const std::string db = own_db();
  const auto sql = ok(qm::todo::TodoStore::open(db));  // any store of the file runs the raw SQL
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.table);
    // A user per table keeps the listings apart, so the to-dos and contacts made as supporting
    // records do not appear in another case's reads.
    const std::string user = std::string("wide.") + c.table;
    const std::int64_t planted = c.plant(db, user);
    // Counted after planting and over the whole table, so the wide row is included and a row left
    // by the refused insert would show under whichever user it was stored.
    const std::int64_t rows = query_int(sql, std::string("SELECT COUNT(*) FROM ") + c.table);

    // One wide row refuses the whole list, although the genuine row beside it is in range.
    EXPECT_EQ(error_of(c.read(db, user)), refused(planted));
    // If 4294967297 was planted, the next id would be 4294967298. The message names that new id,
    // not the planted one.
    EXPECT_EQ(error_of(c.insert(db, user)), refused_next(planted + 1));
    EXPECT_EQ(query_int(sql, std::string("SELECT COUNT(*) FROM ") + c.table), rows);

    // Without the wide row the user's rows read again, and the next insert
    // takes an id in range.
    exec_sql(sql, std::string("DELETE FROM ") + c.table + " WHERE id = " + std::to_string(planted) +
                        "; UPDATE sqlite_sequence SET seq = (SELECT MAX(id) FROM " + c.table + ") WHERE name = '" +
                        c.table + "'");
    // Deleting the row would not be enough, since sqlite_sequence remembers the highest id used
    // and would still offer one beyond the range. Setting it to the largest remaining id brings it
    // back to the genuine row's.
    const auto read = c.read(db, user);
    EXPECT_TRUE(read.ok()) << read.error().display();
    const auto inserted = c.insert(db, user);
    // Stops the test on failure because the next line dereferences the result; the remaining cases
    // are then not run.
    ASSERT_TRUE(inserted.ok()) << inserted.error().display();
    // planted - kBeyond is the genuine id again, so with a genuine id of 1 the new row must get 2
    // or more.
    EXPECT_GT(*inserted, planted - kBeyond);
  }
}

}  // namespace
