// Statements of one connection while another changes the file's schema.
#include "db/connection.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace {
using qm::db::Connection;

// Another connection changes the schema at each of the first `left` times
// the insert into `messages` is made: after the schema was read and before
// the trigger's full-text table reads its own tables.
struct SchemaChanger {
  Connection* other = nullptr;
  int left = 0;
  int changes = 0;
};

int change_schema(void* data, int action, const char* table, const char*, const char*, const char*) {
  auto* changer = static_cast<SchemaChanger*>(data);
  if (action == SQLITE_INSERT && table != nullptr && std::string(table) == "messages" && changer->left > 0) {
    --changer->left;
    const std::string sql = "CREATE TABLE other_" + std::to_string(changer->changes++) + " (x)";
    EXPECT_TRUE(changer->other->exec(sql).ok());
  }
  return SQLITE_OK;
}

class SchemaChangedUnderAConnection : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto setup = Connection::open(path);
    ASSERT_TRUE(setup.ok());
    ASSERT_TRUE(setup->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY, content TEXT);"
                            "CREATE VIRTUAL TABLE messages_fts USING fts5(content);"
                            "CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN "
                            "INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content); END;"
                            "INSERT INTO messages (content) VALUES ('first line');")
                    .ok());
  }
  qm::test::TempDir dir;
  std::string path = (dir.path() / "schema.db").string();
};

// Whether it is run as a batch, prepared or stepped after a change, an
// insert whose trigger opens a full-text table while other connections keep
// changing the schema is run on the new schema, not failed ("vtable
// constructor failed: messages_fts").
TEST_P(SchemaChangedUnderAConnection, AFullTextTableOpenedAcrossChangesIsRunOnTheNewSchema) {
  const std::string how = GetParam();
  auto mine = Connection::open(path);
  auto other = Connection::open(path);
  ASSERT_TRUE(mine.ok() && other.ok());
  // The schema read now, so the changes below come after it.
  ASSERT_TRUE(mine->exec("SELECT count(*) FROM messages").ok());
  SchemaChanger changer{&*other, 4};
  const std::string insert = "INSERT INTO messages (content) VALUES ('second line')";
  if (how == "exec") {
    sqlite3_set_authorizer(mine->handle(), change_schema, &changer);
    const auto ran = mine->exec(insert);
    EXPECT_TRUE(ran.ok()) << ran.error().display();
  } else if (how == "prepare") {
    sqlite3_set_authorizer(mine->handle(), change_schema, &changer);
    auto st = mine->prepare(insert);
    ASSERT_TRUE(st.ok()) << st.error().display();
    const auto ran = st->run();
    EXPECT_TRUE(ran.ok()) << ran.error().display();
  } else {
    auto st = mine->prepare(insert);
    ASSERT_TRUE(st.ok()) << st.error().display();
    // A change after the statement was made: its first step makes it again.
    ASSERT_TRUE(other->exec("CREATE TABLE later (x)").ok());
    sqlite3_set_authorizer(mine->handle(), change_schema, &changer);
    const auto ran = st->run();
    EXPECT_TRUE(ran.ok()) << ran.error().display();
  }
  sqlite3_set_authorizer(mine->handle(), nullptr, nullptr);
  EXPECT_EQ(changer.left, 0);
  auto count = mine->prepare("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'line'");
  ASSERT_TRUE(count.ok() && count->step().value_or(false));
  EXPECT_EQ(count->column_int64(0), 2);
}

INSTANTIATE_TEST_SUITE_P(Uses, SchemaChangedUnderAConnection, ::testing::Values("exec", "prepare", "step"));

}  // namespace
