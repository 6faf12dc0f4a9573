// Appending messages and the background work each append starts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "config/config.h"
#include "llm_budgeting/llm_budget_manager.h"
#include "providers/memory/llm_budget_adapter.h"
#include "support/held_call.h"
#include "unit/memory/memory_test_support.h"

namespace {
using namespace qm::test;

// Drives the SQLite store's appends and checks both the rows written at once and the work that
// follows in the background: embedding each message under a budget, and summarising after an
// assistant message. An append can return before that work is done, so tests call
// wait_for_background_tasks before they count model calls, budget events or vector rows. Most use
// fakes that record their calls. The last two go further, one with the real budget manager while
// an embedding is held, the other with a child process that exits during one.
class MemoryAppendTest : public MemoryTest {};

TEST_F(MemoryAppendTest, StoresRowsReadBackAsHistoryLines) {
  auto store = open(bare());
  ASSERT_TRUE(store.append_message("u", "user", "hello").ok());
  ASSERT_TRUE(store.append_message("u", "assistant", "").ok());
  ASSERT_TRUE(store.append_message("other", "user", "not mine").ok());
  auto lines = store.get_history("u", 0).value();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  EXPECT_NE(lines[0].find("] user: hello"), std::string::npos);
  EXPECT_NE(lines[1].find("] assistant: "), std::string::npos);
  // Same second: the later append has the larger id and comes out last.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages WHERE user_id = 'u' AND content = ''"), 1);
  EXPECT_LE(scalar(store, "SELECT min(timestamp) FROM messages"), scalar(store, "SELECT max(timestamp) FROM messages"));
  store.wait_for_background_tasks();
}

TEST_F(MemoryAppendTest, EmbeddingTaskPathsByScenario) {
  // Each case breaks a different step of reserve, embed, commit and store, and says what must
  // still happen. A refused reservation stops before the model is called, and a failed model call
  // leaves neither commit nor vector. A reply without an embedding is still committed, as the call
  // was made, but stores no vector. A failed commit does not cost the message its vector.
  struct Case {
    const char* name;
    bool with_budget;
    std::optional<std::string> refuse, fail_commit;
    bool embed_fails, empty_reply;
    bool want_embed_call, want_commit, want_row;
    const char* want_log;
  };
  const Case cases[] = {
      {"metered", true, {}, {}, false, false, true, true, true, "Vector stored in sqlite-vec (dim=3, role=user)"},
      {"unmetered", false, {}, {}, false, false, true, false, true, "Vector stored in sqlite-vec"},
      {"refused", true, "no budget left", {}, false, false, false, false, false,
       "Embedding budget gate failed: runtime error: no budget left"},
      {"model down", true, {}, {}, true, false, true, false, false, "Embedding failed: runtime error: model down"},
      {"no embedding", true, {}, {}, false, true, true, true, false, "Embedding computed in"},
      {"commit fails", true, {}, "ledger offline", false, false, true, false, true, "Vector stored in sqlite-vec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Directory, model and budget are new for each case, because the checks below compare absolute
    // counts.
    TempDir dir;
    auto m = std::make_shared<FakeModel>();
    auto b = std::make_shared<FakeBudget>();
    b->refuse = c.refuse;
    b->fail_commit = c.fail_commit;
    if (c.embed_fails) {
      m->embed_fn = [](const std::string&) -> Result<EmbeddingResponse> { return Error::runtime("model down"); };
    }
    if (c.empty_reply) {
      m->embed_fn = [](const std::string&) -> Result<EmbeddingResponse> { return EmbeddingResponse{}; };
    }
    auto cfg = bare();
    cfg.db_path = (dir.path() / "m.db").string();
    cfg.embedding_model = m;
    cfg.embedding_model_name = "text-embedding-3-small";
    if (c.with_budget) cfg.budget = b;
    LogCapture log;
    auto store = open(cfg);
    ASSERT_TRUE(store.append_message("u", "user", "remember the blue door").ok());
    store.wait_for_background_tasks();
    // The message itself is kept whatever becomes of its embedding.
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM messages"), 1);
    EXPECT_EQ(m->embed_calls().size(), c.want_embed_call ? 1u : 0u);
    if (c.want_embed_call) {
      EXPECT_EQ(m->embed_calls()[0].model, "text-embedding-3-small");
    }
    std::size_t commits = 0;
    // The comparison adds 0 or 1. The fake records a commit before failing it, so the "commit
    // fails" case counts one as well.
    for (const auto& e : b->events()) commits += e.what == "commit_embedding";
    EXPECT_EQ(commits, c.want_commit ? 1u : 0u);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), c.want_row ? 1 : 0);
    EXPECT_TRUE(log.has(c.want_log)) << c.want_log;
    if (c.want_embed_call && !c.embed_fails) {
      // "remember the blue door" has 22 characters: 8 + 3 + 4 + 4 letters and three spaces.
      EXPECT_TRUE(log.has("(role=user, chars=22, model=Some(\"text-embedding-3-small\"))"));
    }
  }
}

TEST_F(MemoryAppendTest, EmbeddingReservationCarriesRoleAndRowId) {
  auto cfg = bare();
  cfg.embedding_model = model;
  cfg.budget = budget;
  auto store = open(cfg);
  ASSERT_TRUE(store.append_message("u", "context", "").ok());
  store.wait_for_background_tasks();
  auto events = budget->events();
  // One reservation, then one commit, both tied to the message by the same metadata; row_id is 1
  // because this is the first row of a new database.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].what, "reserve_embedding");
  EXPECT_EQ(events[0].request_kind, "memory_append_embedding");
  EXPECT_EQ(events[0].metadata.dump(), R"({"role":"context","row_id":1})");
  EXPECT_EQ(events[1].metadata.dump(), R"({"role":"context","row_id":1})");
  EXPECT_EQ(model->embed_calls()[0].prompt, "");  // an empty content is embedded too
}

TEST_F(MemoryAppendTest, WithoutEmbeddingModelNothingIsEmbedded) {
  auto cfg = bare();
  // A budget alone must not lead to a reservation when there is no model to spend it on.
  cfg.budget = budget;
  LogCapture log;
  auto store = open(cfg);
  ASSERT_TRUE(store.append_message("u", "user", "plain").ok());
  store.wait_for_background_tasks();
  EXPECT_TRUE(budget->events().empty());
  EXPECT_FALSE(log.has("Embedding"));
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 0);
}

TEST_F(MemoryAppendTest, OnlyTheExactAssistantRoleStartsASummary) {
  auto cfg = bare();
  cfg.summary_model = model;
  // With a threshold of 1 the number of messages holds no summary back, which leaves the role as
  // the thing under test.
  cfg.summary_threshold = 1;
  model->structured = [](const std::string&) -> Result<StructuredGenerationResponse> {
    return StructuredGenerationResponse{{{"summary", "s"}}, std::nullopt};
  };
  auto store = open(cfg);
  // A different case or a trailing space is enough to make it another role.
  for (const char* role : {"user", "Assistant", "assistant ", "system"}) {
    ASSERT_TRUE(store.append_message("u", role, "x").ok());
  }
  store.wait_for_background_tasks();
  EXPECT_EQ(model->structured_calls().size(), 0u);
  ASSERT_TRUE(store.append_message("u", "assistant", "x").ok());
  store.wait_for_background_tasks();
  EXPECT_EQ(model->structured_calls().size(), 1u);
}

// A turn's messages land together, in order, and each starts the work a
// single append starts: its embedding, and a summary after the assistant's.
TEST_F(MemoryAppendTest, ATurnsMessagesAreWrittenTogetherAndEachIsEmbedded) {
  auto cfg = bare();
  cfg.embedding_model = model;
  cfg.budget = budget;
  // One fake serves both jobs; its embed and structured calls are recorded apart, so each can be
  // counted on its own.
  cfg.summary_model = model;
  cfg.summary_threshold = 1;
  model->structured = [](const std::string&) -> Result<StructuredGenerationResponse> {
    return StructuredGenerationResponse{{{"summary", "s"}}, std::nullopt};
  };
  auto store = open(cfg);
  ASSERT_TRUE(store.append_messages("u", {{"user", "list my todos"}, {"assistant", "You have none."}}).ok());
  store.wait_for_background_tasks();
  auto lines = store.get_history("u", 0).value();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] user: list my todos"), std::string::npos);
  EXPECT_NE(lines[1].find("] assistant: You have none."), std::string::npos);
  // Both rows carry the same timestamp, so time alone cannot put them in order.
  EXPECT_EQ(scalar(store, "SELECT count(DISTINCT timestamp) FROM messages"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 2);
  EXPECT_EQ(model->embed_calls().size(), 2u);
  EXPECT_EQ(model->structured_calls().size(), 1u);
  std::vector<std::string> embedded;
  for (const auto& e : budget->events()) {
    if (e.what == "reserve_embedding") embedded.push_back(e.metadata.dump());
  }
  // The order in which the two messages reserve is not part of the check. Sorting the dumped text
  // puts assistant before user, and row_id still shows which message each reservation belongs to.
  std::sort(embedded.begin(), embedded.end());
  EXPECT_EQ(embedded, (std::vector<std::string>{R"({"role":"assistant","row_id":2})", R"({"role":"user","row_id":1})"}));

  // A failing write stores neither message.
  ASSERT_TRUE(store.conn().value()->exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
                                         "BEGIN SELECT RAISE(ABORT, 'refused'); END").ok());
  EXPECT_FALSE(store.append_messages("u", {{"user", "second"}, {"assistant", "never"}}).ok());
  store.wait_for_background_tasks();
  EXPECT_EQ(store.get_history("u", 0).value().size(), 2u);
}

TEST_F(MemoryAppendTest, AMessageAppendedRightAfterAClearingStaysVisible) {
  auto store = open(bare());
  ASSERT_TRUE(store.append_message("u", "user", "before").ok());
  ASSERT_TRUE(store.clear_history("u").ok());
  ASSERT_TRUE(store.append_message("u", "user", "after").ok());  // most likely the same second
  auto lines = store.get_history("u", 0).value();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("user: after"), std::string::npos);
  // Strictly later, even within one second: if the clearing is stamped 100, the new message must
  // carry 101 or more, or the time could not tell it from the messages cleared.
  EXPECT_GT(scalar(store, "SELECT timestamp FROM messages"), scalar(store, "SELECT reset_at FROM history_resets"));
}

// A message's usage record is in the file before the next message's call
// returns: a slow (or hostile) embedding service must not keep a call
// already made out of the user's other budget checks, nor lose it to a crash.
TEST_F(MemoryAppendTest, EachMessagesUsageRecordStandsWhileTheNextMessageIsEmbedded) {
  qm::config::Config budget_cfg;
  budget_cfg.llm = qm::config::default_llm_budgeting_config();
  // The manager works on the same database file as the store, which is why the store's own
  // connection can count llm_usage_events at the end.
  auto manager = qm::llm_budgeting::LlmBudgetManager::create(budget_cfg, path());
  ASSERT_TRUE(manager.ok()) << manager.error().display();
  auto held = std::make_shared<HeldCall>();
  // Counts within the texts' own estimates (more would be clamped).
  std::string first = "first";
  // The added words make the estimate large enough for the 100 tokens reported for this text.
  for (int i = 0; i < 100; ++i) first += " kettle";
  model->embed_fn = [held](const std::string& text) -> Result<EmbeddingResponse> {
    // The first text is answered at once with 100 tokens; "second" blocks in hold() until released
    // and then reports 1.
    if (text != "second") return EmbeddingResponse{{{1.0f, 0.0f, 0.0f}}, EmbeddingUsageMetadata{{}, 100, {}}};
    held->hold();
    return EmbeddingResponse{{{0.0f, 1.0f, 0.0f}}, EmbeddingUsageMetadata{{}, 1, {}}};
  };
  auto cfg = bare();
  cfg.embedding_model = model;
  cfg.budget = memory_budget_from(*manager);
  auto store = open(cfg);
  // Reads the user's total for the day through the manager's store, not from a value kept in the
  // test. A failed read is reported and counts as 0.
  const auto user_tokens = [&] {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto t = (*manager)->store().window_totals("day", "user", "u", now);
    EXPECT_TRUE(t.ok()) << t.error().display();
    return t.ok() ? t->embedding_input_tokens : 0;
  };
  // Declared after the store and so destroyed before it: when an ASSERT below returns early, the
  // held call is dealt with while the store still exists.
  ReleaseOnExit release{held};
  ASSERT_TRUE(store.append_messages("u", {{"user", first}, {"assistant", "second"}}).ok());
  // From here on the second embedding is known to be inside the model call, so a record that
  // appears now cannot have waited for it to finish.
  ASSERT_TRUE(held->wait_arrived(std::chrono::seconds(60)));
  // Read from this thread, as the user's next turn would; the record's
  // commit was started on another thread, so it lands soon, not at once.
  std::uint64_t seen = 0;
  // Ends as soon as the total is 100, or after 20 seconds; the check after the loop tells the two
  // apart.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       seen != 100 && std::chrono::steady_clock::now() < deadline;) {
    seen = user_tokens();
    if (seen != 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen, 100u) << "the first message's record is not in the file while the second is embedded";
  held->release();
  store.wait_for_background_tasks();
  // 100 for the first message and 1 for the second, each counted once.
  EXPECT_EQ(user_tokens(), 101u);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM llm_usage_events WHERE request_kind = 'memory_append_embedding'"), 2);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 2);
}

// A message's embedding task still running as the process exits: exit
// waits for it, and its vector row commits, instead of the engine's exit
// handler freeing its keys and heap under it. The embedding answers only
// once exit has begun; a handler made before the engine started keeps the
// process a while after the engine's own handler has run.
[[noreturn]] void exit_while_a_message_is_embedded(const std::string& db_path) {
  // Exit handlers run in reverse order of registration. Registered before the store is created,
  // this one runs after the handlers that come later, and its sleep gives a task still at work
  // time to touch what they have freed.
  std::atexit([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  // Static, because a function passed to atexit cannot capture locals.
  static std::atomic<bool> called{false};
  static std::atomic<bool> exiting{false};
  auto model = std::make_shared<FakeModel>();
  model->embed_fn = [](const std::string&) -> Result<EmbeddingResponse> {
    called = true;
    // Bounded at 10000 waits of a millisecond, so a child that never gets to its exit fails late
    // instead of hanging.
    for (int i = 0; i < 10000 && !exiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Lets the exit handlers get under way before the reply arrives and the vector is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return EmbeddingResponse{{{1.0f, 0.0f, 0.0f}}, std::nullopt};
  };
  SqliteMemoryProviderConfig cfg;
  cfg.db_path = db_path;
  cfg.embedding_model = model;
  auto store = SqliteMemoryProvider::create(cfg);
  // Code 3 marks a failed setup, which the parent sees as a mismatch with the expected 0.
  if (!store || !store->append_message("u", "user", "hello").ok()) std::exit(3);
  // Running, not only queued: exit starts no task.
  for (int i = 0; i < 10000 && !called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atexit([] { exiting = true; });  // the first to run
  // std::exit does not unwind the stack, so the destructor of the local store does not run and
  // cannot be what waits for the task.
  std::exit(0);
}

TEST(MemoryExit, AProcessMayExitWhileAMessageIsEmbedded) {
  // In this style the child starts the test program anew and runs this test from its top to the
  // EXPECT_EXIT, so everything before that line happens in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child inherits the parent's directory, read here once it has ended.
  constexpr const char* kRoot = "QM_TEST_EXIT_ROOT";
  std::optional<TempDir> dir;
  std::optional<ScopedEnv> root_env;
  // The parent finds the variable unset, makes the directory and exports its path. The child finds
  // it set and uses the same path, leaving dir empty so that it does not own the directory. With a
  // directory of its own, the child would write its row where the parent never looks.
  if (std::getenv(kRoot) == nullptr) {
    dir.emplace();
    root_env.emplace(kRoot, dir->path().c_str());
  }
  const std::string root = std::getenv(kRoot);
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.c_str()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  const std::string db_path = root + "/data/memory.db";
  EXPECT_EXIT(exit_while_a_message_is_embedded(db_path), ::testing::ExitedWithCode(0), "");
  // Opened in the parent after the child has ended, so the row counted below was committed to the
  // file and not just held in the child's memory.
  SqliteMemoryProviderConfig cfg;
  cfg.db_path = db_path;
  auto store = SqliteMemoryProvider::create(cfg);
  ASSERT_TRUE(store.ok()) << store.error().display();
  auto c = store->conn().value();
  auto st = c->prepare("SELECT count(*) FROM message_vectors WHERE user_id = 'u'").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_int64(0), 1);
}

}  // namespace
