// History reads, the reset, clearing and the retention sweep.
#include <thread>

#include "core/no_wait.h"
#include "unit/memory/memory_test_support.h"

namespace {
using namespace qm::test;

// Drives a real SQLite store and checks the outcome mostly by counting rows with plain SQL, so a
// test sees what is left in the tables and not just what a call returned. Rows are seeded straight
// into the tables with chosen times, then the store reads, clears or sweeps them. A second user's
// rows often lie beside the first's, to show that an operation stays within one user. Two tests
// add concurrency: one holds the write lock from another connection, and one waits for a sweep
// started by an append.
class MemoryHistoryTest : public MemoryTest {
 protected:
  // A memory with one entity and one fact, linked as the summariser links them.
  void seed_memory(const SqliteMemoryProvider& s, const std::string& user, const std::string& summary,
                   std::int64_t at) {
    // The values are pasted into the SQL between single quotes, so a user or summary holding an
    // apostrophe would break the statements.
    const std::string u = "'" + user + "'", t = std::to_string(at);
    exec(s, "INSERT INTO memories (user_id, summary, created_at) VALUES (" + u + ", '" + summary + "', " + t + ")");
    exec(s, "INSERT INTO entities (user_id, name, entity_type, created_at) VALUES (" + u + ", 'E', 'x', " + t + ")");
    exec(s, "INSERT INTO facts (user_id, subject, predicate, object, created_at) VALUES (" + u + ", 'a', 'b', 'c', " +
                t + ")");
    // The links and the edge find their ends by max(id) over all users, so the memory, entity and
    // fact must already be in and no other seeding may come between. Each call leaves one memory,
    // one entity, one fact, one edge and two links, which is what the counts in the tests rest on.
    exec(s, "INSERT INTO memory_links (memory_id, node_type, node_id, created_at) SELECT max(m.id), 'entity', "
            "(SELECT max(id) FROM entities), " + t + " FROM memories m");
    exec(s, "INSERT INTO memory_links (memory_id, node_type, node_id, created_at) SELECT max(m.id), 'fact', "
            "(SELECT max(id) FROM facts), " + t + " FROM memories m");
    exec(s, "INSERT INTO edges (user_id, src_node_type, src_node_id, dst_node_type, dst_node_id, edge_type, created_at) "
            "SELECT " + u + ", 'memory', max(id), 'entity', (SELECT max(id) FROM entities), 'MENTIONED_IN', " + t +
            " FROM memories");
  }
};

TEST_F(MemoryHistoryTest, NewestWithinTheLimitOldestFirst) {
  auto store = open(bare());
  // m1 is at 100 s, shown as 00:01, and m10 at 1000 s, or 16 min 40 s, shown as 00:16: the seconds
  // are cut off, not rounded.
  for (int i = 1; i <= 10; ++i) seed_message(store, "u", "user", "m" + std::to_string(i), 100 * i);
  seed_message(store, "u", "context", "hidden context", 2000);
  seed_message(store, "u", "assistant", "tie later id", 1000);
  seed_message(store, "u", "user", "never shown", 0);
  // This is the first second of the year 10000, past what a four-digit year can show, so the line
  // carries the bare number in place of a date.
  seed_message(store, "u", "user", "far future", 253402300800);

  // A limit of 0 means no limit. Of the 14 messages seeded, the context one and the one at time 0
  // are left out, which gives 12. The two messages at 1000 s come in the order of their ids.
  auto all = store.get_history("u", 0).value();
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[0], "[1970-01-01 00:01] user: m1");
  EXPECT_EQ(all[9], "[1970-01-01 00:16] user: m10");
  EXPECT_EQ(all[10], "[1970-01-01 00:16] assistant: tie later id");
  EXPECT_EQ(all[11], "[253402300800] user: far future");

  // The limit picks from the newest end, yet the result still runs oldest first: m10, the tie,
  // then the future one.
  auto last3 = store.get_history("u", 3).value();
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3[0], "[1970-01-01 00:16] user: m10");

  exec(store, "INSERT INTO history_resets (user_id, reset_at) VALUES ('u', 900)");
  EXPECT_EQ(store.get_history_reset_ts("u").value(), 900);
  auto after = store.get_history("u", 0).value();
  ASSERT_EQ(after.size(), 3u);  // m10, the tie, the future one; m9 sits exactly at the reset
  EXPECT_EQ(after[0], "[1970-01-01 00:16] user: m10");
  EXPECT_EQ(store.get_history_reset_ts("nobody").value(), 0);

  // A missing table reads as "never reset", the same 0 that a user without a reset row gets, and
  // not as an error.
  exec(store, "DROP TABLE history_resets");
  EXPECT_EQ(store.get_history_reset_ts("u").value(), 0);
}

TEST_F(MemoryHistoryTest, ClearingRemovesOneUsersDataAndRecordsTheReset) {
  LogCapture log;
  auto store = open(bare());
  seed_message(store, "u", "user", "secret plan alpha", 100);
  seed_message(store, "u", "context", "context alpha", 100);
  seed_message(store, "v", "user", "plan alpha for v", 100);
  seed_memory(store, "u", "memory alpha", 100);
  seed_memory(store, "v", "memory alpha v", 100);
  exec(store, "INSERT INTO events (user_id, event_type, created_at) VALUES ('u', 'e', 1), ('v', 'e', 1)");
  // Ids 1 and 3 are those of the first message of u and the only one of v, since messages were
  // seeded in the order u, u, v. Both users need a vector row for the count over message_vectors
  // below to mean anything.
  ASSERT_TRUE(store.store_vector_row(1, "u", "user", "secret plan alpha", 100, {1, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(3, "v", "user", "plan alpha for v", 100, {1, 0}).ok());

  ASSERT_TRUE(store.clear_history("u").ok());
  for (const char* table : {"messages", "memories", "entities", "events", "facts", "edges", "message_vectors"}) {
    EXPECT_EQ(scalar(store, std::string("SELECT count(*) FROM ") + table + " WHERE user_id = 'u'"), 0) << table;
    EXPECT_GE(scalar(store, std::string("SELECT count(*) FROM ") + table + " WHERE user_id = 'v'"), 1) << table;
  }
  // These three counts have no user filter, so they also catch orphans: four links were seeded,
  // and just the entity and fact links of v's memory may remain, with one index row for v's
  // message and one for its memory.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memory_links"), 2);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages_fts"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories_fts"), 1);
  // One hit is v's message and the other v's memory, so the search still reaches both indexes
  // after the clearing.
  EXPECT_EQ(store.search("v", "alpha", 5).value().size(), 2u);
  EXPECT_TRUE(store.search("u", "alpha", 5).value().empty());
  // The reset is stamped with the clock's time, far later than the seeded 100, so it covers the
  // messages that were just removed.
  EXPECT_GT(store.get_history_reset_ts("u").value(), 1700000000);
  EXPECT_TRUE(log.has("clear_history completed for user_id=u on attempt=1/6 reset_at="));

  // A user with no rows at all is no error: the clearing succeeds on the first attempt and is
  // logged in the same way.
  ASSERT_TRUE(store.clear_history("nobody").ok());
  EXPECT_TRUE(log.has("clear_history completed for user_id=nobody on attempt=1/6"));
  // The triggers are back: a later delete still keeps the index in step.
  exec(store, "DELETE FROM messages WHERE user_id = 'v'");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages_fts"), 0);
}

TEST_F(MemoryHistoryTest, ClearingRetriesWhileTheDatabaseIsLocked) {
  LogCapture log;
  auto store = open(bare());
  seed_message(store, "u", "user", "x", 100);
  auto blocker = raw(store);
  // IMMEDIATE takes the write lock at once, without waiting for a first write, so the clearing
  // below is sure to meet a locked database.
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE").ok());
  // Let go once the first attempt has given up, however slow the machine.
  std::thread release([&] {
    // The deadline lets the thread end, and the join below return, even if the awaited log line
    // never comes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!log.has("attempt=1/6") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)blocker->exec("COMMIT");
  });
  auto cleared = store.clear_history("u");
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process. The thread also uses log
  // and blocker by reference, so it must be done before they go.
  release.join();
  ASSERT_TRUE(cleared.ok()) << cleared.error().display();
  EXPECT_TRUE(log.has("clear_history delete failed for user_id=u attempt=1/6: runtime error: clear_history step="));
  EXPECT_TRUE(log.has("database is locked"));
  EXPECT_TRUE(log.has("on attempt=2/6"));
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages"), 0);
}

TEST_F(MemoryHistoryTest, RetentionRemovesOldRowsAndAllThatHangsOffThem) {
  auto store = open(bare());
  const std::int64_t now = unix_now().value();
  // Three days old against a limit of two puts these rows a full day past the cutoff, so the time
  // the test takes to run can't change the outcome. The id is kept to tie the vector row to this
  // message.
  const auto old_id = seed_message(store, "u", "user", "old words", now - 3 * 86400);
  seed_message(store, "u", "user", "new words", now);
  seed_message(store, "v", "user", "old but other user", now - 3 * 86400);
  ASSERT_TRUE(store.store_vector_row(old_id, "u", "user", "old words", now - 3 * 86400, {1, 0}).ok());
  // The old memory is seeded before the new one, and each gets its own entity, fact, edge and
  // links. The sweep should halve these: two memories become one, four links become two.
  seed_memory(store, "u", "old memory", now - 3 * 86400);
  seed_memory(store, "u", "new memory", now);

  ASSERT_TRUE(store.apply_retention("u", 2).ok());
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages WHERE user_id = 'u'"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages WHERE user_id = 'v'"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 0);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM entities"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM facts"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM edges"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memory_links"), 2);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'old'"), 1);  // v's only

  ASSERT_TRUE(store.apply_retention("u", 0).ok());  // older than this second
  // With 0 days the cutoff is the present second, so the message stamped `now` goes only if the
  // clock has ticked since. Both 0 and 1 are therefore right.
  EXPECT_LE(scalar(store, "SELECT count(*) FROM messages WHERE user_id = 'u'"), 1);
}

// A sweep with nothing of the user's older than the cutoff takes no write:
// under a scope that refuses every wait (the file's write lock included) it
// still succeeds. One with something to delete writes, and deletes it.
TEST_F(MemoryHistoryTest, ASweepWithNothingOlderTakesNoWrite) {
  struct Case {
    const char* name;
    bool old_message, old_memory, old_elsewhere;
    // Whether the sweep has to write, and so whether it is refused while no waiting is allowed.
    bool writes;
  };
  const Case cases[] = {
      {"nothing old", false, false, false, false},
      {"only another user's old rows", false, false, true, false},
      {"an old message", true, false, false, true},
      {"an old memory", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = bare();
    // Each case gets its own file, 0.db to 3.db, so rows from one can't count in the next. The
    // index comes from the element's address, which works only while c is a reference into the
    // array.
    cfg.db_path = (root.path() / (std::to_string(&c - cases) + ".db")).string();
    auto store = open(cfg);
    const std::int64_t now = unix_now().value();
    seed_message(store, "u", "user", "fresh", now);
    seed_memory(store, "u", "fresh memory", now);
    if (c.old_message) seed_message(store, "u", "user", "old words", now - 3 * 86400);
    if (c.old_memory) seed_memory(store, "u", "old memory", now - 3 * 86400);
    if (c.old_elsewhere) {
      seed_message(store, "v", "user", "old but other user", now - 3 * 86400);
      seed_memory(store, "v", "old memory of another", now - 3 * 86400);
    }
    {
      // The scope covers this one sweep and ends with the block, so the seeding before it and the
      // second sweep after it may wait for the write lock as usual.
      qm::no_wait::Scope no_waiting;
      const auto swept = store.apply_retention("u", 2);
      // A sweep that needs to write fails here, and refused() tells that the scope was the cause.
      // One without old rows of u succeeds and never asks to wait.
      EXPECT_EQ(swept.ok(), !c.writes);
      EXPECT_EQ(no_waiting.refused(), c.writes);
    }
    // The same sweep without the scope now deletes what was refused, so in all four cases u ends
    // with just the fresh message and memory, while v's old message stays.
    ASSERT_TRUE(store.apply_retention("u", 2).ok());
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages WHERE user_id = 'u'"), 1);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories WHERE user_id = 'u'"), 1);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages WHERE user_id = 'v'"), c.old_elsewhere ? 1 : 0);
  }
}

TEST_F(MemoryHistoryTest, AppendsStartTheSweepWhenRetentionIsSet) {
  auto cfg = bare();
  cfg.retention_days = 1;
  auto store = open(cfg);
  seed_message(store, "u", "user", "ancient", 100);
  ASSERT_TRUE(store.append_message("u", "user", "fresh").ok());
  // The sweep runs in the background after the append returns, so counting without this wait would
  // race with it. The message at 100 s is long past one day and goes, while the fresh one stays.
  store.wait_for_background_tasks();
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages"), 1);
}

}  // namespace
