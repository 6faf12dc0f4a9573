// The shared migration set and its resilient runner.
#include "db/migrations.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "db/probe.h"
#include "db/sqlcipher.h"
#include "unit/db/db_test_support.h"

namespace {
using namespace qm::test;

const std::vector<std::string> kNewDatabaseVersions = {
    "20250129", "20260130", "20260202", "20260203", "20260221", "20260222", "20260223", "20260224",
    "20260225", "20260226", "20260227", "20260228", "20260301", "20260302", "20260303"};

// Sorted as text, which for eight-digit dates is also date order, so callers can compare whole
// lists and take back() as the newest.
std::vector<std::string> recorded(qm::db::Connection& conn) {
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT version FROM schema_migrations ORDER BY version").value();
  while (st.step().value()) out.push_back(st.column_text(0));
  return out;
}

// Matches a name of whatever kind in sqlite_master, so it finds triggers and indexes too; the
// exec_each test uses it for a trigger.
bool has_table(qm::db::Connection& conn, const std::string& name) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE name = ?").value();
  st.bind(1, name);
  return st.step().value();
}

class MigrationsTest : public DbTest {
 protected:
  RawDbKey db_key{root.path()};
  // db_path() points into this directory, and SQLite creates a database file but not the directory
  // it belongs in.
  void SetUp() override { std::filesystem::create_directories(root.path() / "data"); }
  // Each call opens another connection to the same file, which lets one test play two processes.
  qm::db::Connection open() { return qm::db::open_sqlcipher_connection_sync(db_path()).value(); }
};

TEST(MigrationSet, OrderAndVersions) {
  const auto& set = qm::db::migration_set();
  ASSERT_EQ(set.size(), 40u);
  EXPECT_EQ(set.front().name, "20250129_create_memory");
  EXPECT_EQ(set.back().name, "20260322_add_crm_list_indexes");
  // Order within a shared date matters as well, since the last name of a date is the one that runs
  // on a new database.
  EXPECT_TRUE(std::is_sorted(set.begin(), set.end(), [](auto& a, auto& b) { return a.name < b.name; }));
  std::set<std::string> versions;
  for (const auto& m : set) {
    EXPECT_TRUE(m.run_in_transaction) << m.name;
    versions.insert(qm::db::migration_version(m.name));
  }
  // 40 migrations over 28 dates: some share a version, so a record cannot tell which of them ran.
  EXPECT_EQ(versions.size(), 28u);
  // The version is the part before the first underscore with its dashes taken out, so both ways of
  // writing a date give the same record.
  EXPECT_EQ(qm::db::migration_version("2026-03-04_add_x"), "20260304");
  EXPECT_EQ(qm::db::migration_up_script("20260304_add_todo_due_at").value(),
            "ALTER TABLE todo_items\n    ADD COLUMN due_at BIGINT;\n");
  EXPECT_FALSE(qm::db::migration_up_script("nope").has_value());
}

TEST_F(MigrationsTest, NewDatabaseRecordsExactlyFifteenVersions) {
  auto conn = open();
  ASSERT_TRUE(qm::db::run_pending_migrations_resilient(conn).ok());
  EXPECT_EQ(recorded(conn), kNewDatabaseVersions);
  // Only the last migration of a shared date ran.
  EXPECT_TRUE(has_table(conn, "wakeup_tasks"));
  EXPECT_FALSE(has_table(conn, "plans"));
  EXPECT_FALSE(has_table(conn, "todo_items"));
  EXPECT_TRUE(has_table(conn, "messages_fts"));
  EXPECT_TRUE(has_table(conn, "payment_intents"));
  EXPECT_FALSE(has_table(conn, "agent_jobs"));  // pending behind the tolerated failure

  // The second run starts again at 20260304, meets the same tolerated failure and adds no record.
  ASSERT_TRUE(qm::db::run_pending_migrations_resilient(conn).ok());
  EXPECT_EQ(recorded(conn), kNewDatabaseVersions);

  // The to-do bootstrap adds due_at; the same migration then fails as a duplicate, tolerated.
  ASSERT_TRUE(conn.exec(qm::db::migration_up_script("20260202_create_todos").value()).ok());
  ASSERT_TRUE(conn.exec("ALTER TABLE todo_items ADD COLUMN due_at BIGINT").ok());
  ASSERT_TRUE(qm::db::run_pending_migrations_resilient(conn, qm::db::MigrationTolerance::TodoStore).ok());
  EXPECT_EQ(recorded(conn), kNewDatabaseVersions);

  // The plain runner returns the failure that the resilient one had just accepted, with the
  // migration's name and SQLite's message in the fixed form the tolerance check compares.
  auto raw = qm::db::run_pending_migrations(conn, qm::db::migration_set());
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().message(), "Failed to run 20260304_add_todo_due_at with: duplicate column name: due_at");
}

TEST_F(MigrationsTest, RecordedVersionSkipsEveryMigrationOfThatDate) {
  auto conn = open();
  // Makes the bookkeeping table by hand with one date in it, as if some migration of that date had
  // run. The runner has to accept the table as it stands.
  ASSERT_TRUE(conn.exec("CREATE TABLE schema_migrations (version VARCHAR(50) PRIMARY KEY NOT NULL, "
                        "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);"
                        "INSERT INTO schema_migrations (version) VALUES ('20260202')")
                  .ok());
  ASSERT_TRUE(qm::db::run_pending_migrations_resilient(conn).ok());
  EXPECT_FALSE(has_table(conn, "wakeup_tasks"));
  EXPECT_FALSE(has_table(conn, "plans"));
  // Comes from another date, so the run did go on past the skipped one.
  EXPECT_TRUE(has_table(conn, "scheduled_tasks"));
}

TEST_F(MigrationsTest, DealStoryPointsToleratedOutsideTheTodoStore) {
  {
    auto conn = open();
    ASSERT_TRUE(conn.exec(qm::db::migration_up_script("20260223_create_dealflow").value()).ok());
    // Makes 20260302 fail on a column that is already there, whichever statements of it succeed
    // before that.
    ASSERT_TRUE(conn.exec("ALTER TABLE deals ADD COLUMN t_shirt_size TEXT").ok());
    auto todo = qm::db::run_pending_migrations_resilient(conn, qm::db::MigrationTolerance::TodoStore);
    ASSERT_FALSE(todo.ok());
    EXPECT_EQ(todo.error().display(),
              "runtime error: Failed to run 20260302_add_deal_story_points_and_size with: "
              "duplicate column name: t_shirt_size");
    // The first run left 20260302 unrecorded, so this one meets the same failure and differs only
    // in the tolerance it is given.
    EXPECT_TRUE(qm::db::run_pending_migrations_resilient(conn).ok());
    EXPECT_EQ(recorded(conn).back(), "20260301");  // the failed one is not recorded
  }
}

TEST(MigrationTolerance, FixedPairings) {
  using qm::db::MigrationTolerance;
  struct Case {
    const char* text;
    bool standard, todo;
  };
  // A tolerated failure is a fixed pair of migration and message. The third row joins the to-do
  // migration to the deal column and is refused, and the last differs from the first only in
  // letter case and is refused too.
  const Case cases[] = {
      {"Failed to run 20260304_add_todo_due_at with: no such table: todo_items", true, true},
      {"Failed to run 20260304_add_todo_due_at with: duplicate column name: due_at", true, true},
      {"Failed to run 20260304_add_todo_due_at with: duplicate column name: t_shirt_size", false, false},
      {"Failed to run 20260302_add_deal_story_points_and_size with: duplicate column name: story_points", true, false},
      {"Failed to run 20260302_add_deal_story_points_and_size with: duplicate column name: t_shirt_size", true, false},
      {"Failed to run 20260302_add_deal_story_points_and_size with: no such table: deals", false, false},
      {"failed to run 20260304_add_todo_due_at with: No such table: todo_items", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::db::migration_failure_tolerated(c.text, MigrationTolerance::Standard), c.standard) << c.text;
    EXPECT_EQ(qm::db::migration_failure_tolerated(c.text, MigrationTolerance::TodoStore), c.todo) << c.text;
  }
}

TEST_F(MigrationsTest, FailedMigrationLeavesNothingBehind) {
  auto conn = open();
  // The middle script creates a table before it fails, so there is something to roll back.
  // SQLite's CREATE TABLE is transactional, so half disappears with its migration, while good was
  // committed on its own and stays.
  const std::vector<qm::db::Migration> set = {
      {"20990101_good", "CREATE TABLE good(x);", ""},
      {"20990102_bad", "CREATE TABLE half(x); SELECT * FROM missing_table;", ""},
      {"20990103_later", "CREATE TABLE later(x);", ""}};
  auto ran = qm::db::run_pending_migrations(conn, set);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), "Failed to run 20990102_bad with: no such table: missing_table");
  EXPECT_TRUE(has_table(conn, "good"));
  EXPECT_FALSE(has_table(conn, "half"));
  EXPECT_FALSE(has_table(conn, "later"));
  EXPECT_EQ(recorded(conn), std::vector<std::string>{"20990101"});
}

// Another connection (another process, say) runs the migration after this
// one read what was pending but before it got the write lock.
TEST_F(MigrationsTest, AVersionRecordedMeanwhileIsNotRunAgain) {
  auto mine = open();
  auto theirs = open();
  const std::vector<qm::db::Migration> set = {{"20990101_once", "CREATE TABLE once(x);", ""}};
  // Both know the bookkeeping table, so only the write lock can hold this one up.
  ASSERT_TRUE(qm::db::run_pending_migrations(theirs, {}).ok());
  ASSERT_TRUE(qm::db::run_pending_migrations(mine, {}).ok());
  // Takes the write lock but still lets the other connection read, so the runner can find 20990101
  // pending and then has to wait.
  ASSERT_TRUE(theirs.exec("BEGIN IMMEDIATE").ok());

  struct Waiting {
    std::atomic<bool> seen{false};
  } waiting;
  // SQLite calls this on the runner's thread whenever the lock is busy, hence the atomic flag.
  // Returning 1 asks it to try again, so the wait lasts until the other connection commits.
  sqlite3_busy_handler(
      mine.handle(),
      [](void* arg, int) {
        static_cast<Waiting*>(arg)->seen = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
      },
      &waiting);
  std::optional<qm::Result<std::vector<std::string>>> ran;
  // Ends the wait below even if the runner returns without ever meeting the lock; otherwise the
  // test would spin forever.
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    ran.emplace(qm::db::run_pending_migrations(mine, set));
    finished = true;
  });
  while (!waiting.seen && !finished) std::this_thread::yield();  // it read the list and waits for the lock
  // Kept in a variable and asserted only after the join: an ASSERT returning from here would
  // destroy a joinable thread and end the process.
  const bool committed =
      theirs.exec("CREATE TABLE once(x); INSERT INTO schema_migrations (version) VALUES ('20990101'); COMMIT").ok();
  runner.join();
  ASSERT_TRUE(committed);
  ASSERT_TRUE(ran->ok()) << ran->error().message();
  // Nothing was run by this connection. A second CREATE TABLE once would have failed, so success
  // with an empty list means the record was checked again under the lock.
  EXPECT_TRUE((*ran)->empty());
  EXPECT_EQ(recorded(mine), std::vector<std::string>{"20990101"});
}

// Each script, run in list order on its own, applies cleanly, so a database
// migrated differently in the past can follow the set.
TEST_F(MigrationsTest, EveryScriptAppliesInListOrder) {
  auto conn = open();
  // Goes past the runner and its records, so migrations that a shared date would skip are run here
  // too.
  for (const auto& m : qm::db::migration_set()) {
    auto r = conn.exec(m.up);
    EXPECT_TRUE(r.ok()) << m.name << ": " << r.error().message();
  }
  // sqlite_master keeps the text of the CREATE statement, so this sees the definition left once
  // all the scripts have run.
  auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE name = 'payment_intents'").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_NE(st.column_text(0).find("'requested'"), std::string::npos);
}

bool has_column(qm::db::Connection& conn, const std::string& table, const std::string& column) {
  auto st = conn.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?").value();
  st.bind(1, table);
  st.bind(2, column);
  return st.step().value();
}

const qm::db::Migration& migration_named(std::string_view name) {
  for (const auto& m : qm::db::migration_set()) {
    if (m.name == name) return m;
  }
  // A renamed or dropped migration fails the test with the name it looked for.
  throw std::logic_error("migration missing: " + std::string(name));
}

const qm::db::Migration& creators_migration() { return migration_named("20260320_record_work_creators"); }

bool has_index(qm::db::Connection& conn, const std::string& name) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?").value();
  st.bind(1, name);
  return st.step().value();
}

// The creator column may already be there (a store bootstrap added it) or its
// table may not exist yet; either way the migration completes and is recorded,
// and every table that is there ends up with the column.
TEST_F(MigrationsTest, CreatorColumnMigrationToleratesBootstrapsThatRanFirst) {
  auto conn = open();
  // One table of each kind: agent_jobs already has the column, scheduled_tasks lacks it, and
  // wakeup_tasks is left out, so the script meets both a duplicate column and a missing table.
  ASSERT_TRUE(conn.exec("CREATE TABLE agent_jobs(id INTEGER PRIMARY KEY, creator_json TEXT);"
                        "CREATE TABLE scheduled_tasks(id INTEGER PRIMARY KEY);")
                  .ok());
  const std::vector<qm::db::Migration> set = {creators_migration()};
  auto ran = qm::db::run_pending_migrations(conn, set);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(recorded(conn), std::vector<std::string>{"20260320"});
  EXPECT_TRUE(has_column(conn, "agent_jobs", "creator_json"));
  EXPECT_TRUE(has_column(conn, "scheduled_tasks", "creator_json"));
  // Passing over the missing table must not create it.
  EXPECT_FALSE(has_table(conn, "wakeup_tasks"));
}

// A file from before the list indexes, with the contact tables but no deal
// tables yet: the contacts get theirs, the deals' wait for their bootstrap,
// and the migration is recorded either way.
TEST_F(MigrationsTest, ListIndexMigrationIndexesTheTablesThatAreThere) {
  auto conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE contacts(id INTEGER PRIMARY KEY, user_id TEXT, full_name TEXT, updated_at BIGINT, "
                        "followup_due_at BIGINT);")
                  .ok());
  const std::vector<qm::db::Migration> set = {migration_named("20260322_add_crm_list_indexes")};
  auto ran = qm::db::run_pending_migrations(conn, set);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(recorded(conn), std::vector<std::string>{"20260322"});
  EXPECT_TRUE(has_index(conn, "contacts_user_recent_idx"));
  EXPECT_TRUE(has_index(conn, "contacts_user_followup_idx"));
  EXPECT_FALSE(has_table(conn, "deals"));
  EXPECT_FALSE(has_index(conn, "deals_user_recent_idx"));
}

TEST_F(MigrationsTest, ColumnScriptsStopAtAnyOtherFailure) {
  auto conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a);").ok());
  // The first statement adds b, the second adds it again, and the third names no column, which is
  // a syntax error and not a duplicate.
  const std::vector<qm::db::Migration> set = {
      {"20990101_cols", "ALTER TABLE t ADD COLUMN b TEXT; ALTER TABLE t ADD COLUMN b TEXT; ALTER TABLE t ADD COLUMN;",
       "", true, true}};
  auto ran = qm::db::run_pending_migrations(conn, set);
  ASSERT_FALSE(ran.ok());
  EXPECT_NE(ran.error().message().find("Failed to run 20990101_cols with: "), std::string::npos);
  EXPECT_FALSE(has_column(conn, "t", "b"));  // the transaction rolled back
  // The bookkeeping table itself outlasts the rollback, as recorded() reads from it.
  EXPECT_TRUE(recorded(conn).empty());
}

TEST_F(MigrationsTest, ExecEachSplitsOnlyWhereAStatementEnds) {
  auto conn = open();
  // Semicolons also stand inside the trigger's body, in its quoted ';' and in 'a;b'. Cutting at
  // any of these would hand SQLite half a statement.
  const auto script =
      "CREATE TABLE log(x TEXT);\n"
      "CREATE TABLE src(v TEXT);\n"
      "CREATE TRIGGER copy AFTER INSERT ON src BEGIN INSERT INTO log VALUES (new.v || ';'); END;\n"
      "ALTER TABLE missing ADD COLUMN y;\n"
      "INSERT INTO src VALUES ('a;b');";
  // With nothing tolerated the run stops at the ALTER, so the trigger exists but the INSERT after
  // it was never reached.
  ASSERT_FALSE(qm::db::exec_each(conn, script, {}).ok());
  EXPECT_TRUE(has_table(conn, "copy"));  // ran up to the failing statement, no further
  // The trigger goes first: dropping src would take it along, and DROP TRIGGER would then fail.
  // The script's CREATE statements need all three names free again.
  ASSERT_TRUE(conn.exec("DROP TRIGGER copy; DROP TABLE src; DROP TABLE log;").ok());
  ASSERT_TRUE(qm::db::exec_each(conn, script, {"no such table"}).ok());
  auto st = conn.prepare("SELECT x FROM log").value();
  ASSERT_TRUE(st.step().value());
  // The ALTER is now passed over and the INSERT runs; the trigger appends ';' to 'a;b', giving
  // 'a;b;'.
  EXPECT_EQ(st.column_text(0), "a;b;");
}

TEST_F(MigrationsTest, AddColumnIfMissing) {
  auto conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a);").ok());
  // The first round adds the column and the second finds it there; both must succeed, so the call
  // can be repeated at every start.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(qm::db::add_column_if_missing(conn, "t", "b", "TEXT").ok()) << i;
  EXPECT_TRUE(has_column(conn, "t", "b"));
  // A missing table is a real failure here, unlike in the column migrations, which pass over it.
  auto missing = qm::db::add_column_if_missing(conn, "nope", "b", "TEXT");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no such table"), std::string::npos);
}

// Two openers of one file both see the column missing; the second one's ALTER
// then fails. The fix here fails the same way after the column is there.
TEST_F(MigrationsTest, AProbeFixAnotherConnectionMadeFirstIsNoFailure) {
  auto conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a);").ok());
  // LIMIT 0 returns no rows: the column's absence already shows when the statement is prepared.
  const std::string probe = "SELECT b FROM t LIMIT 0";
  // The first ALTER adds b and the second fails as a duplicate, so the fix reports an error
  // although the column is there. The probe now passes, and that decides the result.
  EXPECT_TRUE(
      qm::db::probe_then(conn, probe, "no such column", "ALTER TABLE t ADD COLUMN b TEXT; ALTER TABLE t ADD COLUMN b TEXT")
          .ok());
  EXPECT_TRUE(has_column(conn, "t", "b"));
  // A fix that fails and leaves the probe failing is still reported.
  auto broken = qm::db::probe_then(conn, "SELECT c FROM t LIMIT 0", "no such column", "SELECT absent FROM t");
  ASSERT_FALSE(broken.ok());
  // The error returned is the fix's own, about absent, and not the probe's about c.
  EXPECT_NE(broken.error().message().find("no such column: absent"), std::string::npos) << broken.error().message();
}

}  // namespace
