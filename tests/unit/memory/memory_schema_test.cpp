// The complete schema on open, its repairs, and full-text triggers that
// survive deletes and updates.
#include "providers/memory/memory_schema.h"

#include <fstream>

#include "db/migrations.h"
#include "unit/memory/memory_test_support.h"

namespace {
using namespace qm::test;

// Opens stores on new, altered and damaged files and checks what the schema looks like and how its
// triggers behave. The repair tests share one pattern: a first store makes the file and spoils
// part of it with SQL, its block ends so that it closes, and a second open has to mend the damage.
// Triggers are judged by effect as well as by presence, by changing rows with plain SQL and seeing
// whether the full-text index, the stamps and the codes follow. The last tests cover a file that
// is no database and a path whose directories don't exist yet.
class MemorySchemaTest : public MemoryTest {
 protected:
  // SQLite lists virtual tables under the type 'table' as well, so the same query finds the
  // full-text tables.
  std::int64_t count_master(const SqliteMemoryProvider& s, const std::string& type, const std::string& name) {
    return scalar(s, "SELECT count(*) FROM sqlite_master WHERE type = '" + type + "' AND name = '" + name + "'");
  }
  // The word goes into a MATCH expression as it is, so it should be a single plain word without
  // quotes or operators.
  std::int64_t fts_hits(const SqliteMemoryProvider& s, const std::string& word) {
    return scalar(s, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'");
  }
};

TEST_F(MemorySchemaTest, FreshDatabaseGetsEveryTableIndexAndTrigger) {
  auto store = open(bare());
  for (const char* t : {"messages", "memories", "entities", "events", "facts", "edges", "memory_links",
                        "history_resets", "message_vector_meta", "message_vectors", "message_vector_stamps",
                        "message_vector_codes", "messages_fts", "memories_fts"}) {
    EXPECT_EQ(count_master(store, "table", t), 1) << t;
  }
  for (const char* i : {"idx_messages_user_time", "idx_memories_user_time", "idx_entities_user_name",
                        "idx_events_user_time", "idx_facts_user_subject", "idx_edges_user_src",
                        "idx_memory_links_memory", "idx_message_vectors_user_ts"}) {
    EXPECT_EQ(count_master(store, "index", i), 1) << i;
  }
  for (const char* tr : {"messages_ai", "messages_ad", "messages_au", "memories_ai", "memories_ad", "memories_au",
                         "message_vectors_codes_ai", "message_vectors_codes_au", "message_vectors_codes_ad"}) {
    EXPECT_EQ(count_master(store, "trigger", tr), 1) << tr;
  }
}

// The memory migration's own delete triggers use FTS5's 'delete' command,
// which an ordinary FTS5 table refuses; the store replaces them.
TEST_F(MemorySchemaTest, DeletesAndUpdatesKeepTheFullTextIndexInStep) {
  auto store = open(bare());
  // Inside an SQL string a doubled quote stands for one, so the pattern looks for 'delete' with
  // its quotes. The plain DELETE keyword in a trigger doesn't match it.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND sql LIKE '%''delete''%'"), 0);
  const auto id = seed_message(store, "u", "user", "apples and pears", 10);
  seed_message(store, "u", "user", "plums", 11);
  EXPECT_EQ(fts_hits(store, "apples"), 1);
  // An update has to take the old words out as well as put the new ones in: "apples" must stop
  // matching, not just "cherries" start.
  exec(store, "UPDATE messages SET content = 'cherries' WHERE id = " + std::to_string(id));
  EXPECT_EQ(fts_hits(store, "apples"), 0);
  EXPECT_EQ(fts_hits(store, "cherries"), 1);
  exec(store, "DELETE FROM messages WHERE id = " + std::to_string(id));
  EXPECT_EQ(fts_hits(store, "cherries"), 0);
  EXPECT_EQ(fts_hits(store, "plums"), 1);

  // The memories have triggers of their own, so insert, update and delete are walked through for
  // them too. An entry left behind by any step would show in the final count.
  exec(store, "INSERT INTO memories (user_id, summary, created_at) VALUES ('u', 'garden notes', 5)");
  exec(store, "UPDATE memories SET summary = 'kitchen notes'");
  exec(store, "DELETE FROM memories");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories_fts"), 0);
}

TEST_F(MemorySchemaTest, ReopeningMendsLegacyTriggersAndRebuildsMissingTables) {
  {
    auto store = open(bare());
    seed_message(store, "u", "user", "first words", 10);
    exec(store, "INSERT INTO memories (user_id, summary, created_at) VALUES ('u', 'kept summary', 5)");
    // As an older database has them, the memory table gone behind the migration's back.
    exec(store, "DROP TRIGGER messages_ad; CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN "
                "INSERT INTO messages_fts(messages_fts, rowid, content, user_id, message_id) "
                "VALUES ('delete', old.id, old.content, old.user_id, old.id); END;");
    // The messages themselves stay, so the index can be filled again from them.
    exec(store, "DROP TABLE messages_fts");
    // The migration stays recorded as applied although its table is gone, so the record alone
    // can't tell whether the schema is complete.
    exec(store, "DROP TRIGGER memories_ai; DROP TRIGGER memories_ad; DROP TRIGGER memories_au;"
                "DROP TABLE memories_fts; DROP TABLE memories");
  }
  auto c = qm::db::open_sqlcipher_connection_sync(path());
  ASSERT_TRUE(c.ok());
  // The repair is called directly on a connection of its own first, and the store then opens the
  // repaired file, so running it before an open must do no harm.
  ASSERT_TRUE(qm::providers::memory::ensure_memory_tables(*c).ok());
  auto store = open(bare());
  // The repair must not record the migration a second time: there is one row for the version, as
  // before.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM schema_migrations WHERE version = '20250129'"), 1);
  EXPECT_EQ(count_master(store, "table", "memories"), 1);
  EXPECT_EQ(count_master(store, "trigger", "memories_ai"), 1);
  EXPECT_EQ(fts_hits(store, "first"), 1);  // rebuilt from messages
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND sql LIKE '%''delete''%'"), 0);
  exec(store, "DELETE FROM messages");
  // The legacy delete trigger is gone for good: the index follows a deletion again.
  EXPECT_EQ(fts_hits(store, "first"), 0);
}

// Every change of a user's vector rows, by any connection, changes the
// user's stamp in its own transaction; any change but the insert of a new id
// changes the rewrite stamp too. A rolled-back change leaves both.
TEST_F(MemorySchemaTest, VectorStampsChangeWithEveryChangeOfAUsersRows) {
  auto store = open(bare());
  const std::string row = "INSERT INTO message_vectors (message_id, user_id, role, content, timestamp, embedding) VALUES ";
  // The starting point for the cases below: rows 1 and 2 belong to u and row 3 to v.
  exec(store, row + "(1, 'u', 'user', 'a', 10, vec_f32('[1, 0]')), (2, 'u', 'user', 'b', 11, vec_f32('[0, 1]')),"
                    "(3, 'v', 'user', 'c', 12, vec_f32('[1, 1]'))");
  // Each call reads through a new connection, so it sees what is committed in the file. A user
  // without a stamp row reads as 0, 0.
  const auto stamps = [&](const std::string& user) {
    auto c = raw(store);
    auto st = c->prepare("SELECT stamp, rewrite FROM message_vector_stamps WHERE user_id = ?1").value();
    st.bind(1, user);
    using Stamps = std::pair<std::int64_t, std::int64_t>;
    return st.step().value() ? Stamps(st.column_int64(0), st.column_int64(1)) : Stamps(0, 0);
  };
  struct Case {
    const char* name;
    std::string sql;
    // Whether each of u's two stamps must change, and whether either of v's must.
    bool u_stamp, u_rewrite, v_changes;
  };
  // The cases run in order on one database, and later ones build on earlier ones: the first
  // inserts id 4 and the second replaces it. The third takes id 3 away from v, so v's stamps
  // change, but for u the id is new, so its rewrite stamp stays. Moving row 2 to v counts as a
  // rewrite for u, which lost a row.
  const std::vector<Case> cases = {
      {"insert of a new id", row + "(4, 'u', 'user', 'd', 13, vec_f32('[1, 0]'))", true, false, false},
      {"replace of an id", "INSERT OR REPLACE INTO message_vectors VALUES (4, 'u', 'user', 'e', 13, vec_f32('[0, 1]'))",
       true, true, false},
      {"replace of another user's id", "INSERT OR REPLACE INTO message_vectors VALUES (3, 'u', 'user', 'f', 14, vec_f32('[0, 1]'))",
       true, false, true},
      {"update", "UPDATE message_vectors SET embedding = vec_f32('[2, 2]') WHERE message_id = 1", true, true, false},
      {"row moved to another user", "UPDATE message_vectors SET user_id = 'v' WHERE message_id = 2", true, true, true},
      {"delete", "DELETE FROM message_vectors WHERE message_id = 1", true, true, false},
      {"rolled back", "BEGIN; " + row + "(9, 'u', 'user', 'g', 15, vec_f32('[1, 0]')); ROLLBACK", false, false, false},
      {"another user's insert", row + "(10, 'v', 'user', 'h', 16, vec_f32('[1, 0]'))", false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto u = stamps("u");
    const auto v = stamps("v");
    exec(store, k.sql);
    // Only a difference is asked for, not a larger number, so a stamp need not count upwards.
    EXPECT_EQ(stamps("u").first != u.first, k.u_stamp);
    EXPECT_EQ(stamps("u").second != u.second, k.u_rewrite);
    EXPECT_EQ(stamps("v") != v, k.v_changes);
  }
  // Rows 3 and 4 are the last that u holds here. The stamp row must outlive them, since a user
  // without one can't be told from a user who never had vectors.
  exec(store, "DELETE FROM message_vectors WHERE user_id = 'u'");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_stamps WHERE user_id = 'u'"), 1) << "kept, changed";
}

// A file whose stamps table or triggers are missing or of another shape (an
// older file) gets them on open, and every user with rows gets stamps.
TEST_F(MemorySchemaTest, OpeningMakesTheVectorStampsAnOlderFileLacks) {
  {
    auto store = open(bare());
    exec(store, "INSERT INTO message_vectors (message_id, user_id, role, content, timestamp, embedding) VALUES "
                "(1, 'u', 'user', 'a', 10, vec_f32('[1, 0]')), (2, 'v', 'user', 'b', 11, vec_f32('[0, 1]'))");
    // Three kinds of damage at once: no stamps table, a delete trigger missing, and an insert
    // trigger with the right name but a body that does nothing. A check by name alone would pass
    // the last one.
    exec(store, "DROP TABLE message_vector_stamps; DROP TRIGGER message_vectors_stamp_ad;"
                "DROP TRIGGER message_vectors_stamp_ai; CREATE TRIGGER message_vectors_stamp_ai AFTER INSERT ON "
                "message_vectors BEGIN SELECT 1; END;");
  }
  // This process has already opened the path, so its state is reset before the file is opened
  // again in its altered shape.
  qm::db::reset_path_state(path());
  auto store = open(bare());
  // Both rows were inserted before the table was dropped, so no trigger fires for them now: the
  // open itself has to give their users stamps.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_stamps WHERE user_id IN ('u', 'v')"), 2);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'message_vectors_stamp%'"), 4);
  const auto before = scalar(store, "SELECT stamp FROM message_vector_stamps WHERE user_id = 'u'");
  // Goes through the delete trigger that was missing, so a changed stamp shows that it was put
  // back and works.
  exec(store, "DELETE FROM message_vectors WHERE message_id = 1");
  EXPECT_NE(scalar(store, "SELECT stamp FROM message_vector_stamps WHERE user_id = 'u'"), before);
}

// A row's codes go with any change of the row, by any connection, and stay
// when the row does: codes present are always those of the row as it is.
TEST_F(MemorySchemaTest, VectorCodesGoWithEveryChangeOfTheirRow) {
  auto store = open(bare());
  const std::string row = "INSERT INTO message_vectors (message_id, user_id, role, content, timestamp, embedding) VALUES ";
  const std::string codes = "INSERT INTO message_vector_codes VALUES ";
  struct Case {
    const char* name;
    std::string sql;
    bool kept;  // the codes of row 1
  };
  // A replace and an upsert reach the row by different ways. SQLite runs no delete triggers for a
  // row that REPLACE removes unless recursive triggers are on, so the insert trigger has to drop
  // the codes there, while the upsert goes through the update trigger. An ignored insert or a
  // rolled-back delete leaves the row as it was, and so its codes.
  const std::vector<Case> cases = {
      {"insert of another id", row + "(4, 'u', 'user', 'd', 12, vec_f32('[0, 1]'))", true},
      {"insert ignored", "INSERT OR IGNORE INTO message_vectors VALUES (1, 'u', 'user', 'x', 10, vec_f32('[0, 1]'))", true},
      {"rolled back delete", "BEGIN; DELETE FROM message_vectors WHERE message_id = 1; ROLLBACK", true},
      {"another row's delete", "DELETE FROM message_vectors WHERE message_id = 2", true},
      {"replace", "INSERT OR REPLACE INTO message_vectors VALUES (1, 'u', 'user', 'a', 10, vec_f32('[0, 1]'))", false},
      {"upsert", "INSERT INTO message_vectors VALUES (1, 'u', 'user', 'a', 10, vec_f32('[0, 1]')) "
                 "ON CONFLICT(message_id) DO UPDATE SET embedding = excluded.embedding", false},
      {"update of the embedding", "UPDATE message_vectors SET embedding = vec_f32('[2, 2]') WHERE message_id = 1", false},
      {"update of the user", "UPDATE message_vectors SET user_id = 'v' WHERE message_id = 1", false},
      {"update of the id", "UPDATE message_vectors SET message_id = 3 WHERE message_id = 1", false},
      {"delete", "DELETE FROM message_vectors WHERE message_id = 1", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both tables are emptied for each case, since a case may have moved, changed or deleted the
    // rows of the one before.
    exec(store, "DELETE FROM message_vectors; DELETE FROM message_vector_codes;");
    exec(store, row + "(1, 'u', 'user', 'a', 10, vec_f32('[1, 0]')), (2, 'u', 'user', 'b', 11, vec_f32('[0, 1]'))");
    // Codes go in after their rows, because inserting a row may clear the codes under its id.
    exec(store, codes + "(1, 'u', x'7f00', 0.01, 1, 0.001), (2, 'u', x'007f', 0.01, 1, 0.001), (3, 'u', x'7f7f', 0.01, 1, 0.001)");
    // Id 3 starts without codes, so when "update of the id" turns row 1 into row 3, the count for
    // id 3 shows whether the old codes wrongly moved along with it.
    exec(store, "DELETE FROM message_vector_codes WHERE message_id = 3");
    exec(store, k.sql);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes WHERE message_id = 1"), k.kept ? 1 : 0);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes WHERE message_id = 3"), 0);
  }
}

// A file made before codes were kept gets their table and triggers on open;
// one whose codes triggers are missing or of another shape (rows may have
// changed without taking their codes along) has its codes dropped then.
TEST_F(MemorySchemaTest, OpeningMakesTheVectorCodesAnOlderFileLacks) {
  const std::string row = "INSERT INTO message_vectors (message_id, user_id, role, content, timestamp, embedding) VALUES "
                          "(1, 'u', 'user', 'a', 10, vec_f32('[1, 0]'))";
  struct Case {
    const char* name;
    std::string older;  // what makes the file older
    // How many of the one row's codes survive the reopening: 1 only when the file was complete.
    std::int64_t codes_left;
  };
  // The last case is the control: with nothing changed the codes must survive, so the zeros of the
  // others come from the damage and not from reopening as such.
  const std::vector<Case> cases = {
      {"no codes table", "DROP TABLE message_vector_codes; DROP TRIGGER message_vectors_codes_ai; "
                         "DROP TRIGGER message_vectors_codes_au; DROP TRIGGER message_vectors_codes_ad;", 0},
      {"a trigger missing", "DROP TRIGGER message_vectors_codes_au", 0},
      {"a trigger of another shape", "DROP TRIGGER message_vectors_codes_ad; CREATE TRIGGER message_vectors_codes_ad "
                                     "AFTER DELETE ON message_vectors BEGIN SELECT 1; END;", 0},
      {"nothing older", "", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      auto store = open(bare());
      // The cases share one file, so what the previous one left is cleared before the row and its
      // codes go in.
      exec(store, "DELETE FROM message_vectors; DELETE FROM message_vector_codes;");
      exec(store, row);
      exec(store, "INSERT INTO message_vector_codes VALUES (1, 'u', x'7f00', 0.01, 1, 0.001)");
      if (!k.older.empty()) exec(store, k.older);
    }
    qm::db::reset_path_state(path());
    auto store = open(bare());
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes"), k.codes_left);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'message_vectors_codes%'"), 3);
    // The codes may have been dropped on open, so they are put back by hand. Otherwise the count
    // of 0 after the delete would prove nothing about the trigger.
    exec(store, "DELETE FROM message_vector_codes; INSERT INTO message_vector_codes VALUES (1, 'u', x'7f00', 0.01, 1, 0.001)");
    exec(store, "DELETE FROM message_vectors WHERE message_id = 1");
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes"), 0) << "the triggers work";
  }
}

TEST_F(MemorySchemaTest, UnreadableProbeIsReportedWithoutMigrating) {
  const auto junk = root.path() / "junk.db";
  {
    // The stream closes at the end of the block, so the bytes are in the file before the database
    // opens it.
    std::ofstream out(junk, std::ios::binary);
    out << std::string(8192, 'x');
  }
  // Opening succeeds even on junk, because SQLite doesn't read the file's header until the first
  // statement needs it. The failure therefore shows in the schema check and not here.
  qm::db::Connection plain = qm::db::Connection::open(junk.string()).value();
  auto checked = qm::providers::memory::ensure_memory_tables(plain);
  ASSERT_FALSE(checked.ok());
  // The file named with the engine's words, as a failure of the storage.
  EXPECT_EQ(checked.error().display(),
            "runtime error: database " + junk.string() + " could not be read: file is not a database (the file is damaged)");
  // Callers can tell damaged storage from other runtime errors by this flag, without reading the
  // message.
  EXPECT_TRUE(checked.error().is_storage_failure());
}

TEST_F(MemorySchemaTest, PathWithoutDirectoryAndNestedDirectoriesBothOpen) {
  auto cfg = bare();
  // None of a, b and c exists yet, so the open has to create the whole chain before it can create
  // the file.
  cfg.db_path = (root.path() / "a" / "b" / "c" / "m.db").string();
  auto store = open(cfg);
  EXPECT_TRUE(std::filesystem::exists(cfg.db_path));
}

}  // namespace
