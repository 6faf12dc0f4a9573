// The storage layer reports committed changes of watched tables once the
// connection is back in its pool, whatever code wrote them.
#include "db/change_feed.h"

#include <gtest/gtest.h>

#include <mutex>

#include "db/pool.h"
#include "reminders/reminder_store.h"
#include "search_env.h"
#include "todo/store.h"

namespace qm {
namespace {

// Checks that row changes in watched tables reach the installed listener, whether a store method
// or raw SQL made them. Changes gather on the borrowed connection and are handed over together
// when it goes back to its pool. The listener is shared by the whole process, so a test installs
// its own after opening its stores, and TearDown removes it.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, db::RowChange>> seen;
  // Whether the reporting connection was already back: the listener can
  // borrow one and sees the committed row.
  std::vector<std::int64_t> visible_counts;

  void install(std::vector<std::string> tables) {
    // The listener keeps a pointer to this recorder, so it must be cleared before the recorder is
    // destroyed.
    db::set_change_listener(std::move(tables), [this](const std::string& path, const std::vector<db::RowChange>& rows) {
      std::lock_guard lock(mu);
      for (const auto& r : rows) seen.emplace_back(path, r);
    });
  }
  std::vector<db::RowChange> rows() {
    std::lock_guard lock(mu);
    std::vector<db::RowChange> out;
    for (const auto& [p, r] : seen) out.push_back(r);
    return out;
  }
};

class ChangeFeed : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so no listener is left pointing at rec.
  void TearDown() override { db::clear_change_listener(); }
  Recorder rec;
};

TEST_F(ChangeFeed, StoreWritesOfWatchedTablesAreReportedWithTheirRowids) {
  const auto path = test::search_env().test_db();
  auto todos = todo::TodoStore::open(path).value();
  auto reminders = reminders::ReminderStore::open(path).value();
  // Both stores write to the same database file, so only this table list keeps the reminder out of
  // the report.
  rec.install({"todo_items"});
  auto item = todos.create_item("u", "Buy milk", std::nullopt, std::nullopt).value();
  (void)reminders.create_reminder("u", "not watched", 100).value();  // another table
  ASSERT_TRUE(todos.set_completed(item.id, true).ok());
  ASSERT_TRUE(todos.delete_item(item.id).ok());
  auto rows = rec.rows();
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    EXPECT_EQ(r.table, "todo_items");
    EXPECT_EQ(r.rowid, item.id);
  }
  // Creating, completing and deleting the item change its row at least once each. The bound is a
  // minimum because one call may write the row more than once.
  EXPECT_GE(rows.size(), 3u);
}

TEST_F(ChangeFeed, ReportedAfterTheConnectionIsReturnedAndCommitted) {
  const auto path = test::search_env().test_db();
  auto todos = todo::TodoStore::open(path).value();
  std::vector<std::int64_t> counts;
  db::set_change_listener({"todo_items"}, [&](const std::string& p, const std::vector<db::RowChange>&) {
    // A connection of our own sees the committed row.
    auto other = todo::TodoStore::open(p).value();
    counts.push_back(static_cast<std::int64_t>(other.list_items("tx", todo::TodoStatus::All, 100).value().size()));
  });
  {
    // The inner scope decides the moment of the report: conn returns to the pool at the closing
    // brace, after COMMIT. Raw SQL keeps both inserts in one transaction on one connection.
    auto conn = todos.conn().value();
    ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(conn->exec("INSERT INTO todo_items (user_id, title, position, created_at, updated_at) "
                           "VALUES ('tx', 'a', 1, 1, 1)")
                    .ok());
    ASSERT_TRUE(conn->exec("INSERT INTO todo_items (user_id, title, position, created_at, updated_at) "
                           "VALUES ('tx', 'b', 2, 1, 1)")
                    .ok());
    EXPECT_TRUE(counts.empty()) << "nothing is reported while the connection is borrowed";
    ASSERT_TRUE(conn->exec("COMMIT").ok());
  }
  // Two inserted rows give one call, made before the block is left. The count of 2 shows that the
  // listener's own connection already saw both.
  ASSERT_EQ(counts.size(), 1u) << "one report per returned connection";
  EXPECT_EQ(counts[0], 2);
}

TEST_F(ChangeFeed, NothingIsRecordedWithoutAListener) {
  const auto path = test::search_env().test_db();
  auto todos = todo::TodoStore::open(path).value();
  (void)todos.create_item("u", "before", std::nullopt, std::nullopt).value();
  rec.install({"todo_items"});
  // The item was written before the listener was installed, so a change kept from that time could
  // still turn up on the borrowed connection.
  auto conn = todos.conn().value();
  EXPECT_TRUE(conn->take_changes().empty());
}

}  // namespace
}  // namespace qm
