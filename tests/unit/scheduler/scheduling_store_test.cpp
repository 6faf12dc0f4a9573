// The shared path rule and table bootstrap of the scheduling stores.
#include "scheduler/scheduling_store.h"

#include <fstream>
#include <limits>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "inbox/inbox_state_store.h"
#include "reminders/reminder_store.h"
#include "tasks/task_store.h"
#include "unit/scheduler/store_fixture.h"
#include "wakeup/wakeup_store.h"
#include "db/store_files.h"

namespace {
using nlohmann::json;
using namespace qm;

// Checks what the scheduling stores have in common: picking a database path from the settings
// JSON, computing the next interval run, and creating, rebuilding, keeping or upgrading tables on
// open. The path and time tests need no database. The others use a fixture with its own
// application root, so db_path() starts out with no file behind it. They arrange a state with
// store calls or raw SQL, open a store, and read back the catalog or the rows.
TEST(SchedulingPaths, ResolversTrimAndFallBackInOrder) {
  // An empty optional means that the resolver finds no usable path in the document.
  struct Case {
    const char* doc;
    std::optional<std::string> reminders, tasks, wakeup;
  };
  // Blank, null and non-string values count as unset, so the reminder resolver moves on to the
  // memory path. Surrounding spaces and tabs are cut off. A document of the wrong shape, such as
  // an array at the root, gives no path rather than an exception.
  const Case cases[] = {
      {R"({"tools":{"reminders":{"sqlite_path":"  /a/r.db \t"}}})", "/a/r.db", {}, {}},
      {R"({"tools":{"reminders":{"sqlite_path":"  "}},"memory":{"sqlite_path":"/m.db"}})", "/m.db", {}, {}},
      {R"({"tools":{"reminders":{"sqlite_path":null}},"memory":{"sqlite_path":"/m.db"}})", "/m.db", {}, {}},
      {R"({"tools":{"reminders":{"sqlite_path":7}},"memory":{"sqlite_path":"/m.db"}})", "/m.db", {}, {}},
      // Only the reminder resolver falls back to the memory path.
      {R"({"memory":{"sqlite_path":"/m.db"}})", "/m.db", {}, {}},
      {R"({"tools":{"tasks":{"sqlite_path":" /t.db"},"wakeup":{"sqlite_path":"/w.db "}}})", {}, "/t.db", "/w.db"},
      {R"({"tools":{"tasks":{"sqlite_path":""},"wakeup":{"sqlite_path":{}}}})", {}, {}, {}},
      {R"({"tools":"x"})", {}, {}, {}},
      {R"([])", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto doc = json::parse(c.doc);
    EXPECT_EQ(qm::db::configured_store_file(qm::db::Store::Reminders, doc), c.reminders) << c.doc;
    EXPECT_EQ(qm::db::configured_store_file(qm::db::Store::Tasks, doc), c.tasks) << c.doc;
    EXPECT_EQ(qm::db::configured_store_file(qm::db::Store::Wakeup, doc), c.wakeup) << c.doc;
  }
}

TEST(SchedulingTime, IntervalRunsCountFromPickUpAndNeverWrap) {
  // Intervals are in minutes and times in seconds: 15 minutes add 15 * 60 = 900.
  EXPECT_EQ(scheduler::next_interval_run(1000, 15), 1000 + 900);
  // Anything below one minute is raised to one minute, so zero and -5 both give 1000 + 60. A task
  // can therefore never be due again at its own pick-up time.
  EXPECT_EQ(scheduler::next_interval_run(1000, 0), 1060);
  EXPECT_EQ(scheduler::next_interval_run(1000, -5), 1060);
  // The largest interval times 60 does not fit in 64 bits. The result stays at the maximum instead
  // of wrapping to a past time, which would make the task due at once.
  EXPECT_EQ(scheduler::next_interval_run(1000, std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(scheduler::now_ts(), 1600000000);
}

class StoreOpenTest : public test::SchedulingStoreTest {};

TEST_F(StoreOpenTest, EveryStoreCreatesItsTableAndIndexOnAFreshDatabase) {
  ASSERT_TRUE(reminders::ReminderStore::open(db_path()).ok());
  ASSERT_TRUE(tasks::TaskStore::open(db_path()).ok());
  ASSERT_TRUE(wakeup::WakeupStore::open(db_path()).ok());
  auto inbox = inbox::InboxStateStore::open(db_path());
  ASSERT_TRUE(inbox.ok()) << inbox.error().display();
  for (const char* name : {"reminders", "idx_reminders_user_due", "scheduled_tasks", "scheduled_tasks_due_idx",
                           "wakeup_tasks", "wakeup_tasks_due_idx", "inbox_item_states",
                           "inbox_item_states_user_status_idx"}) {
    // sqlite_master lists tables and indexes alike, so one query by name covers both. All four
    // stores were opened on the same file, so any of them can read the whole catalog.
    EXPECT_EQ(test::query_int(*inbox, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + name + "'"),
              1)
        << name;
  }
}

TEST_F(StoreOpenTest, ADroppedTableIsRebuiltAlthoughItsMigrationIsRecorded) {
  auto store = tasks::TaskStore::open(db_path()).value();
  ASSERT_TRUE(store.create_task("u", "n", "p", 1, std::nullopt).ok());
  test::exec_sql(store, "DROP TABLE scheduled_tasks");
  // Imitates a restart within one process: what is remembered about this path is forgotten, so the
  // next open looks at the tables again.
  db::reset_path_state(db_path());  // the tables come back at the next start
  auto reopened = tasks::TaskStore::open(db_path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  // The task created above went with the dropped table, so zero rows show a newly made one.
  EXPECT_EQ(test::query_int(*reopened, "SELECT count(*) FROM scheduled_tasks"), 0);
  // SQLite drops a table's indexes along with it, so the rebuild has to bring back the index too.
  EXPECT_EQ(test::query_int(*reopened,
                            "SELECT count(*) FROM sqlite_master WHERE name = 'scheduled_tasks_due_idx'"),
            1);
}

TEST_F(StoreOpenTest, AnExistingTableOfAnotherShapeIsLeftAlone) {
  {
    auto store = reminders::ReminderStore::open(db_path()).value();
    test::exec_sql(store, "DROP TABLE reminders; CREATE TABLE reminders (id INTEGER PRIMARY KEY, note TEXT)");
  }
  // The create statements' index on (user_id, due_at) would fail here; the probe keeps them from running.
  auto store = reminders::ReminderStore::open(db_path());
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_EQ(test::query_int(*store, "SELECT count(*) FROM pragma_table_info('reminders')"), 2);
}

TEST_F(StoreOpenTest, AnUncreatableDirectoryFailsWithTheSystemsText) {
  // A regular file stands where a directory is needed, so creating "sub" fails whatever rights the
  // test runs with.
  const auto blocker = root.path() / "file";
  { std::ofstream(blocker) << "x"; }
  auto store = wakeup::WakeupStore::open((blocker / "sub" / "w.db").string());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), Error::Kind::Runtime);
  EXPECT_FALSE(std::filesystem::exists(blocker / "sub"));
}

// Tables made before each row recorded its creator gain the column on open;
// their rows grant autonomy only, and new rows keep what they were given.
TEST_F(StoreOpenTest, TablesFromBeforeCreatorsGainTheColumnAndOldRowsGrantAutonomy) {
  // No store has been opened yet to create the directory, and the raw connection below needs it to
  // exist.
  std::filesystem::create_directories(std::filesystem::path(db_path()).parent_path());
  {
    auto c = db::open_sqlcipher_connection_sync(db_path()).value();
    // Running only these two create scripts by hand gives both tables their old shape, without the
    // creator column.
    for (const char* name : {"20260203_create_tasks", "20260202_create_wakeup"}) {
      ASSERT_TRUE(c.exec(std::string(db::migration_up_script(name).value())).ok()) << name;
    }
    // Each row is the first in its table and gets id 1, which the get_task(1) calls below rely on.
    ASSERT_TRUE(c.exec("INSERT INTO scheduled_tasks (user_id, name, prompt, run_at, enabled, created_at, updated_at, "
                       "next_run_at) VALUES ('u', 'old', 'p', 1, 1, 1, 1, 1);"
                       "INSERT INTO wakeup_tasks (user_id, name, prompt, interval_minutes, enabled, created_at, "
                       "updated_at, next_run_at) VALUES ('u', 'old', 'p', 5, 1, 1, 1, 1);")
                    .ok());
  }
  // Differs from the autonomy grant, so a store that dropped the argument and wrote the default
  // would fail the comparisons at the end.
  const auto mine = AuthorityGrant{GrantBasis::UserTurn, std::vector<std::string>{"contacts"}, {}};
  auto tasks = tasks::TaskStore::open(db_path());
  ASSERT_TRUE(tasks.ok()) << tasks.error().display();
  auto wakeups = wakeup::WakeupStore::open(db_path());
  ASSERT_TRUE(wakeups.ok()) << wakeups.error().display();
  EXPECT_EQ(tasks->get_task(1).value()->creator, AuthorityGrant::autonomy());
  EXPECT_EQ(wakeups->get_task(1).value()->creator, AuthorityGrant::autonomy());
  const auto t = tasks->create_task("u", "new", "p", 1, std::nullopt, mine).value();
  const auto w = wakeups->create_task("u", "new", "p", 5, mine).value();
  EXPECT_EQ(tasks->get_task(t.id).value()->creator, mine);
  EXPECT_EQ(wakeups->get_task(w.id).value()->creator, mine);
}

}  // namespace
