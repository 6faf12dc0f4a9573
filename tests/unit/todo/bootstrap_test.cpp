#include <gtest/gtest.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "todo/store.h"
#include "todo/store_rows.h"
#include "todo_env.h"

namespace qm::todo {
namespace {

using test::exec_sql;
using test::query_int;
using test::todo_env;

std::vector<std::string> column_names(const TodoStore& store, const std::string& table) {
  auto conn = store.conn().value();
  auto st = conn->prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid").value();
  st.bind(1, table);
  std::vector<std::string> out;
  while (st.step().value()) out.push_back(st.column_text(0));
  return out;
}

bool has_index(const TodoStore& store, const std::string& name) {
  // The name is pasted into the SQL text, so it must not contain a quote; callers pass fixed index
  // names.
  return query_int(store, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'") == 1;
}

// Shared by the fresh and the upgraded database, which must end with the same columns in the same
// order.
const std::vector<std::string> kItemColumns = {"id",
                                               "user_id",
                                               "title",
                                               "notes",
                                               "position",
                                               "created_at",
                                               "updated_at",
                                               "completed_at",
                                               "t_shirt_size",
                                               "story_points",
                                               "estimate_optimistic_minutes",
                                               "estimate_likely_minutes",
                                               "estimate_pessimistic_minutes",
                                               "due_at",
                                               "dependency_refs",
                                               "contact_id",
                                               "deal_id",
                                               "requires_result",
                                               "dod"};

TEST(TodoBootstrap, FreshDatabaseGetsTheCompleteSchema) {
  const std::string path = todo_env().db_path("fresh.db");
  auto store = TodoStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_EQ(column_names(*store, "todo_items"), kItemColumns);
  EXPECT_EQ(column_names(*store, "todo_results"),
            (std::vector<std::string>{"id", "todo_id", "user_id", "modality", "summary", "details", "occurred_at",
                                      "created_at", "updated_at"}));
  for (const char* idx : {"todo_items_user_idx", "todo_items_contact_idx", "todo_items_deal_idx",
                          "todo_items_user_open_title_idx", "todo_results_todo_idx", "todo_results_user_idx"}) {
    EXPECT_TRUE(has_index(*store, idx)) << idx;
  }
  // A create's same-title lookup reads one title's open items, newest first,
  // not all of the user's rows.
  {
    auto conn = store->conn().value();
    auto st = conn->prepare("EXPLAIN QUERY PLAN " + rows::newest_open_by_title_sql()).value();
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail of each step.
    std::string plan;
    while (st.step().value()) plan += st.column_text(3) + "\n";
    // Both equality terms must appear: an index search on user_id alone would still walk all of
    // that user's open titles.
    EXPECT_NE(plan.find("USING INDEX todo_items_user_open_title_idx (user_id=? AND title=?)"), std::string::npos)
        << plan;
    // SQLite reports a temporary B-tree when it has to sort separately; without one, the index
    // itself delivers newest first.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM pragma_foreign_key_list('todo_results')"), 1);
  // A complete database opens again: every added column is a tolerated duplicate.
  auto again = TodoStore::open(path);
  ASSERT_TRUE(again.ok()) << again.error().display();
}

TEST(TodoBootstrap, BaseTableGainsColumnsAndLinkedRowsAreBackfilled) {
  const std::string path = todo_env().db_path("base-only.db");
  ASSERT_TRUE(db::ensure_parent_dir(path).ok());
  {
    auto conn = db::open_sqlcipher_connection_sync(path);
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    ASSERT_TRUE(conn->exec(*db::migration_up_script("20260202_create_todos")).ok());
    // Every migration counts as applied, so the bootstrap alone completes the schema.
    ASSERT_TRUE(db::run_pending_migrations(*conn, {}).ok());
    for (const auto& m : db::migration_set()) {
      // OR IGNORE lets the loop pass over a version that is already recorded.
      auto mark = conn->prepare("INSERT OR IGNORE INTO " + std::string(db::kMigrationsTable) + " (version) VALUES (?)");
      ASSERT_TRUE(mark.ok());
      mark->bind(1, db::migration_version(m.name));
      ASSERT_TRUE(mark->run().ok());
    }
    // Neither row is linked to a contact or deal, so the back-fill has nothing to flag on the
    // first open.
    ASSERT_TRUE(conn->exec("INSERT INTO todo_items (user_id, title, position, created_at, updated_at) "
                           "VALUES ('u', 'a', 1, 1, 1), ('u', 'b', 2, 1, 1)")
                    .ok());
  }
  auto store = TodoStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_EQ(column_names(*store, "todo_items"), kItemColumns);
  EXPECT_EQ(query_int(*store, "SELECT SUM(requires_result) FROM todo_items"), 0);

  // The bootstrap runs once per path and process: a reset stands for the next start.
  exec_sql(*store, "UPDATE todo_items SET contact_id = 4 WHERE title = 'a'");
  // Without the reset, the next open would skip the bootstrap and the new contact link would go
  // unnoticed. The store opened earlier stays in use to read the result.
  db::reset_path_state(path);
  ASSERT_TRUE(TodoStore::open(path).ok());
  EXPECT_EQ(query_int(*store, "SELECT requires_result FROM todo_items WHERE title = 'a'"), 1);

  // The back-fill only ever raises the flag.
  exec_sql(*store, "UPDATE todo_items SET contact_id = NULL, requires_result = 1 WHERE title = 'b'");
  db::reset_path_state(path);
  ASSERT_TRUE(TodoStore::open(path).ok());
  // Row b has no link but was flagged by hand; recomputing the flag from the links would have
  // cleared it to 0.
  EXPECT_EQ(query_int(*store, "SELECT requires_result FROM todo_items WHERE title = 'b'"), 1);
}

TEST(TodoBootstrap, DealSizingMigrationFailureFailsTheOpen) {
  const std::string path = todo_env().db_path("deal-sizing.db");
  ASSERT_TRUE(db::ensure_parent_dir(path).ok());
  {
    auto conn = db::open_sqlcipher_connection_sync(path);
    ASSERT_TRUE(conn.ok());
    // Applies the migrations first, so the later failure comes from repeating one of them and not
    // from an incomplete schema.
    ASSERT_TRUE(db::run_pending_migrations_resilient(*conn).ok());
    // Pending again while its columns already exist.
    auto reset = conn->exec("DELETE FROM " + std::string(db::kMigrationsTable) + " WHERE version = '20260302'");
    ASSERT_TRUE(reset.ok()) << reset.error().display();
  }
  auto store = TodoStore::open(path);
  // Unlike the bootstrap's own added columns, a column that this migration finds already present
  // is not tolerated.
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), Error::Kind::Runtime);
  // The message must name the migration, so a failed start shows which step stopped it.
  EXPECT_NE(store.error().message().find("Failed to run 20260302_add_deal_story_points_and_size"), std::string::npos)
      << store.error().message();
}

}  // namespace
}  // namespace qm::todo
