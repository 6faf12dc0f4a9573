// Fixtures of the memory store tests: a private application root, a scripted
// in-process model, a recording budget and a capture of the store's log.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/sqlcipher.h"
#include "db/sqlite_vec.h"
#include "logging/logging.h"
#include "providers/memory/memory_budget.h"
#include "providers/memory/sqlite_memory_provider.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qm::test {

using namespace qm::interfaces::providers;
using namespace qm::providers::memory;
using qm::Error;
using qm::Result;

// Only the structured-output and embedding operations are scripted.
class FakeModel final : public LlmProvider {
 public:
  using StructuredFn = std::function<Result<StructuredGenerationResponse>(const std::string& prompt)>;
  using EmbedFn = std::function<Result<EmbeddingResponse>(const std::string& text)>;

  // Without a script, structured output fails, which lets a test reach the store's fallback just
  // by leaving this alone. The function is called without the lock, so replace it only while no
  // store work is using the model.
  StructuredFn structured = [](const std::string&) -> Result<StructuredGenerationResponse> {
    return Error::runtime("no structured reply scripted");
  };
  // The default gives one vector of three floats, the same length the search tests' scripts
  // return, and no usage data.
  EmbedFn embed_fn = [](const std::string&) -> Result<EmbeddingResponse> {
    return EmbeddingResponse{{{1.0f, 0.0f, 0.0f}}, std::nullopt};
  };

  // One record serves both scripted operations. A structured call leaves model empty; an embedding
  // call puts its first text in prompt and leaves system_prompt empty and schema null.
  struct Call {
    std::string prompt, system_prompt;
    nlohmann::json schema;
    std::optional<std::string> model;
  };
  // Returns a copy made under the lock, so a test can examine it while the store's background
  // tasks record further calls.
  std::vector<Call> structured_calls() const {
    std::lock_guard l(mu_);
    return structured_calls_;
  }
  std::vector<Call> embed_calls() const {
    std::lock_guard l(mu_);
    return embed_calls_;
  }

  Result<StructuredGenerationResponse> parse_structured_output_with_metadata(
      std::string_view prompt, std::string_view system_prompt, nlohmann::json schema,
      std::optional<ToolDefinitions>) const override {
    {
      // The call is recorded before the script runs, so calls that end in an error are counted
      // too. The inner block releases the lock first: the mutex is not recursive, and a script
      // that read structured_calls() while it was held would deadlock.
      std::lock_guard l(mu_);
      structured_calls_.push_back({std::string(prompt), std::string(system_prompt), schema, std::nullopt});
    }
    return structured(std::string(prompt));
  }
  Result<EmbeddingResponse> embed_with_metadata(std::vector<std::string> texts,
                                                std::optional<std::string> model) const override {
    {
      std::lock_guard l(mu_);
      // Only the first text of a batch is recorded and passed to the script, so the list counts
      // calls, not texts. An empty batch is recorded as an empty string.
      embed_calls_.push_back({texts.empty() ? "" : texts[0], "", nullptr, model});
    }
    return embed_fn(texts.empty() ? "" : texts[0]);
  }

  // This and the other unscripted operations return an error, so a store that came to depend on
  // one would see a failure, not an invented reply. chat_stream has no Result to carry an error
  // and returns null.
  Result<std::string> generate_text(std::string_view, std::string_view, std::optional<ToolDefinitions>) const override {
    return Error::runtime("unused");
  }
  Result<LlmResponse> generate_with_tools(std::string_view, std::string_view, ToolDefinitions) const override {
    return Error::runtime("unused");
  }
  Result<TextGenerationResponse> generate_text_with_metadata(std::string_view, std::string_view,
                                                             std::optional<ToolDefinitions>) const override {
    return Error::runtime("unused");
  }
  std::unique_ptr<ChatStream> chat_stream(std::vector<nlohmann::json>, std::optional<ToolDefinitions>) const override {
    return nullptr;
  }
  Result<nlohmann::json> parse_structured_output(std::string_view, std::string_view, nlohmann::json,
                                                 std::optional<ToolDefinitions>) const override {
    return Error::runtime("unused");
  }
  Result<Bytes> tts(std::string_view, std::string_view, std::string_view) const override {
    return Error::runtime("unused");
  }
  Result<std::string> transcribe_audio(Bytes, std::string_view) const override { return Error::runtime("unused"); }
  Result<std::string> generate_text_with_images(std::string_view, std::vector<ImageInput>, std::string_view,
                                                std::string_view, std::optional<ToolDefinitions>) const override {
    return Error::runtime("unused");
  }
  Result<TextGenerationResponse> generate_text_with_images_with_metadata(
      std::string_view, std::vector<ImageInput>, std::string_view, std::string_view,
      std::optional<ToolDefinitions>) const override {
    return Error::runtime("unused");
  }
  Result<std::vector<std::vector<float>>> embed(std::vector<std::string>, std::optional<std::string>) const override {
    return Error::runtime("unused");
  }

 private:
  // The provider interface declares its operations const, so the lock and the recorded lists must
  // be mutable for a call to be noted.
  mutable std::mutex mu_;
  mutable std::vector<Call> structured_calls_;
  mutable std::vector<Call> embed_calls_;
};

// Records every reservation and commit; refuses or fails on request.
class FakeBudget final : public MemoryBudget {
 public:
  // While set, this refuses chat and embedding reservations alike; resetting it lets later ones
  // through, even for a store that is already open.
  std::optional<std::string> refuse;       // the refusal text of every reserve
  // A commit that fails this way adds no event, so the events show only the reservation before it.
  std::optional<std::string> fail_commit;  // the error of every commit

  struct Event {
    std::string what;  // "reserve_chat", "commit_chat", "reserve_embedding", "commit_embedding"
    std::string request_kind;
    // ordered_json keeps keys in insertion order, so a comparison of dumped metadata depends on
    // the order in which the store adds them.
    nlohmann::ordered_json metadata;
  };
  std::vector<Event> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<MemoryChatBudgetRequest> chat_requests() const {
    std::lock_guard l(mu_);
    return chat_requests_;
  }

  Result<MemoryBudgetReservationHandle> reserve_chat(const MemoryChatBudgetRequest& r) const override {
    std::lock_guard l(mu_);
    // The request is stored before the refusal check. A refused chat reservation therefore appears
    // in chat_requests() but not in events().
    chat_requests_.push_back(r);
    if (refuse) return Error::runtime(*refuse);
    events_.push_back({"reserve_chat", r.request_kind, r.metadata});
    return make(r.request_kind);
  }
  // Usage and the ledger argument are ignored; only the handle's kind and the metadata are
  // recorded. The handle is taken by value, so the reservation is gone once the commit returns,
  // whether it succeeded or failed.
  Result<void> commit_chat(MemoryBudgetReservationHandle h, const std::optional<LlmUsageMetadata>&,
                           const nlohmann::ordered_json& metadata, LedgerCommit) const override {
    return commit("commit_chat", std::move(h), metadata);
  }
  Result<MemoryBudgetReservationHandle> reserve_embedding(const MemoryEmbeddingBudgetRequest& r) const override {
    std::lock_guard l(mu_);
    // A refused embedding leaves no record at all, unlike a refused chat request, so tests count
    // embedding reservations from the events.
    if (refuse) return Error::runtime(*refuse);
    events_.push_back({"reserve_embedding", r.request_kind, r.metadata});
    return make(r.request_kind);
  }
  Result<void> commit_embedding(MemoryBudgetReservationHandle h, const std::optional<EmbeddingUsageMetadata>&,
                                const nlohmann::ordered_json& metadata, LedgerCommit) const override {
    return commit("commit_embedding", std::move(h), metadata);
  }

 private:
  // Carries the request kind from the reservation to the commit, whose own arguments do not
  // include it.
  struct Held : MemoryBudgetReservation {
    std::string kind;
  };
  // Takes no lock, because both reserve methods already hold the mutex when they call it and
  // locking it again would deadlock.
  static MemoryBudgetReservationHandle make(const std::string& kind) {
    auto h = std::make_unique<Held>();
    h->kind = kind;
    return h;
  }
  Result<void> commit(const char* what, MemoryBudgetReservationHandle h, const nlohmann::ordered_json& m) const {
    std::lock_guard l(mu_);
    if (fail_commit) return Error::runtime(*fail_commit);
    // The cast is valid only for handles created by make(), so a handle from another budget must
    // not be passed here. A null handle is accepted and gives an empty kind.
    events_.push_back({what, h ? static_cast<Held&>(*h).kind : "", m});
    return {};
  }
  mutable std::mutex mu_;
  mutable std::vector<Event> events_;
  mutable std::vector<MemoryChatBudgetRequest> chat_requests_;
};

// The store's log lines while it lives.
class LogCapture : public qm::test::TargetLogCapture {
 public:
  LogCapture() : TargetLogCapture(kMemoryLogTarget) {}
};

// GoogleTest builds a new fixture for each test, so files, scripts and recorded calls do not carry
// over. The order of members matters: root comes first because app_root and db_key are built from
// its path, and being destroyed last it outlives them. Stores are locals of the test body, so they
// are gone before any member is destroyed.
class MemoryTest : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  // Shared ownership lets a store's config and the test hold the same fakes, so a script or
  // refusal changed after open() takes effect on the next call.
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  std::shared_ptr<FakeBudget> budget = std::make_shared<FakeBudget>();

  // The vector extension must load before a store is opened, as tests use its SQL functions such
  // as vec_f32. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override { ASSERT_TRUE(db::load_sqlite_vec().ok()); }

  std::string path() const { return (root.path() / "data" / "memory.db").string(); }

  // Sets only the path. Tests switch on summaries, embeddings and budgeting by filling in the
  // model and budget fields before open().
  SqliteMemoryProviderConfig bare() const {
    SqliteMemoryProviderConfig cfg;
    cfg.db_path = path();
    return cfg;
  }

  SqliteMemoryProvider open(SqliteMemoryProviderConfig cfg) {
    auto store = SqliteMemoryProvider::create(std::move(cfg));
    // EXPECT is used because ASSERT macros return without a value and so compile only in functions
    // returning void.
    EXPECT_TRUE(store.ok()) << store.error().display();
    return std::move(store).value();
  }

  // A keyed connection of the store's pool for looking at and seeding rows.
  db::PooledConnection raw(const SqliteMemoryProvider& store) { return store.conn().value(); }

  // Reads the first column of the first row, so the query must yield at least one row, as count(*)
  // does even on an empty table. The connection is declared before the statement so that the
  // statement is destroyed first, before its connection is given up.
  std::int64_t scalar(const SqliteMemoryProvider& store, const std::string& sql) {
    auto c = raw(store);
    auto st = c->prepare(sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().display());
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return st->column_int64(0);
  }

  void exec(const SqliteMemoryProvider& store, const std::string& sql) {
    auto c = raw(store);
    auto ran = c->exec(sql);
    // A failed ASSERT returns from this helper only; the test is marked failed but carries on with
    // its next line. The SQL runs as written with no bound values, so text pasted into it must not
    // contain a single quote.
    ASSERT_TRUE(ran.ok()) << sql << ": " << ran.error().display();
  }

  // A message with a chosen time, through the real insert path's triggers.
  std::int64_t seed_message(const SqliteMemoryProvider& store, const std::string& user, const std::string& role,
                            const std::string& content, std::int64_t ts) {
    auto c = raw(store);
    auto st = c->prepare("INSERT INTO messages (user_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)").value();
    st.bind_all(user, role, content, ts);
    EXPECT_TRUE(st.run().ok());
    // SQLite keeps the last row id per connection, so it must be read from the connection that did
    // the insert.
    return c->last_insert_rowid();
  }
};

}  // namespace qm::test
