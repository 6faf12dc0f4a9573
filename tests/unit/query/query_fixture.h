// A query service over a scripted in-process model, an in-process memory
// whose search answers what the test sets, real reminder and to-do stores in
// a private application root (keyring off), and tools run directly by the
// registry's handles instead of their sandboxed modules.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/memory/in_memory_memory_provider.h"
#include "reminders/reminder_store.h"
#include "services/query/query_service.h"
#include "support/temp_dir.h"
#include "unit/plugins/fake_tool.h"

namespace qm::services::query::test {

using interfaces::providers::ChatEvent;
using interfaces::providers::ChatStream;
using interfaces::providers::LlmResponse;
using interfaces::providers::StructuredGenerationResponse;
using interfaces::providers::TextGenerationResponse;
using interfaces::providers::ToolDefinitions;

// Stands in for the language model. Text-like calls take their reply from a queue filled by
// push_text, streams replay what set_stream was given, and the methods a turn is not expected to
// use fail with "not scripted". The provider interface is const, so the lock, the queue and the
// call log are mutable.
class ScriptedModel : public interfaces::providers::LlmProvider {
 public:
  // One recorded request. op tells which entry point ran ("text", "tools", "structured", "images",
  // "stream", "tts" or "transcribe"), which is how a test sees the path a turn took.
  struct Call {
    std::string op;
    std::string prompt;
  };

  // Replies are used up in the order pushed, one per text-like call. Pushing an Error makes that
  // one call fail; the call is still recorded.
  void push_text(Result<std::string> reply) {
    std::lock_guard lock(m_);
    texts_.push_back(std::move(reply));
  }
  // Replaces the script. Opening a stream does not use it up, so the same items replay for later
  // streams until this is called again.
  void set_stream(std::vector<Result<ChatEvent>> items) {
    std::lock_guard lock(m_);
    stream_ = std::move(items);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  // Speech calls are in the log too: after a transcription the last prompt is empty, although a
  // call was made.
  std::string last_prompt() const {
    std::lock_guard lock(m_);
    return calls_.empty() ? std::string() : calls_.back().prompt;
  }

  Result<TextGenerationResponse> generate_text_with_metadata(std::string_view prompt, std::string_view,
                                                             std::optional<ToolDefinitions>) const override {
    auto text = QM_TRY(next_text("text", prompt));
    return TextGenerationResponse{std::move(text), std::nullopt};
  }
  Result<LlmResponse> generate_with_tools(std::string_view prompt, std::string_view, ToolDefinitions) const override {
    // The op differs from the plain path's "text", so a test can tell that the turn went through
    // the tool loop.
    auto text = QM_TRY(next_text("tools", prompt));
    return LlmResponse{std::move(text), {}, std::nullopt};
  }
  Result<StructuredGenerationResponse> parse_structured_output_with_metadata(
      std::string_view prompt, std::string_view, nlohmann::json, std::optional<ToolDefinitions>) const override {
    auto text = QM_TRY(next_text("structured", prompt));
    // The schema is ignored. The scripted text is wrapped as a JSON string, so pushing 42 as text
    // gives {"answer":"42"}, with the quotes.
    return StructuredGenerationResponse{nlohmann::json{{"answer", text}}, std::nullopt};
  }
  Result<TextGenerationResponse> generate_text_with_images_with_metadata(
      std::string_view prompt, std::vector<interfaces::providers::ImageInput>, std::string_view, std::string_view,
      std::optional<ToolDefinitions>) const override {
    auto text = QM_TRY(next_text("images", prompt));
    return TextGenerationResponse{std::move(text), std::nullopt};
  }
  std::unique_ptr<ChatStream> chat_stream(std::vector<nlohmann::json> messages,
                                          std::optional<ToolDefinitions>) const override {
    std::lock_guard lock(m_);
    // Records the content of the last message alone, not the whole conversation. No messages or no
    // content key gives an empty prompt; a content that is not a string would throw.
    calls_.push_back({"stream", messages.empty() ? "" : messages.back().value("content", "")});
    // The stream gets its own copy of the items, so a later set_stream does not change one that is
    // already open.
    return std::make_unique<VectorStream>(stream_);
  }
  Result<interfaces::providers::Bytes> tts(std::string_view text, std::string_view, std::string_view) const override {
    std::lock_guard lock(m_);
    calls_.push_back({"tts", std::string(text)});
    return interfaces::providers::Bytes{1, 2, 3};
  }
  Result<std::string> transcribe_audio(interfaces::providers::Bytes, std::string_view) const override {
    std::lock_guard lock(m_);
    calls_.push_back({"transcribe", ""});
    // Unset is the default and means failure. The call was recorded above, so a failed
    // transcription still counts in calls().
    if (transcription) return *transcription;
    return Error::runtime("transcription failed");
  }

  Result<std::string> generate_text(std::string_view, std::string_view, std::optional<ToolDefinitions>) const override {
    return unused();
  }
  Result<nlohmann::json> parse_structured_output(std::string_view, std::string_view, nlohmann::json,
                                                 std::optional<ToolDefinitions>) const override {
    return unused();
  }
  Result<std::string> generate_text_with_images(std::string_view, std::vector<interfaces::providers::ImageInput>,
                                                std::string_view, std::string_view,
                                                std::optional<ToolDefinitions>) const override {
    return unused();
  }
  Result<std::vector<std::vector<float>>> embed(std::vector<std::string>, std::optional<std::string>) const override {
    return unused();
  }
  Result<interfaces::providers::EmbeddingResponse> embed_with_metadata(std::vector<std::string>,
                                                                       std::optional<std::string>) const override {
    return unused();
  }

  // Written by tests without the lock, so set it while no turn is running.
  std::optional<std::string> transcription;

 private:
  // Replays its items in order, errors included. It does not stop at an error by itself; the
  // consumer has to.
  class VectorStream : public ChatStream {
   public:
    explicit VectorStream(std::vector<Result<ChatEvent>> items) : items_(std::move(items)) {}
    std::optional<Result<ChatEvent>> next() override {
      // Past the end the index stays put, so asking again keeps giving nothing.
      if (i_ >= items_.size()) return std::nullopt;
      return items_[i_++];
    }

   private:
    std::vector<Result<ChatEvent>> items_;
    std::size_t i_ = 0;
  };

  // Shared by the four scripted generation methods. It takes the lock itself, and the mutex is not
  // recursive, so callers must not hold it.
  Result<std::string> next_text(const char* op, std::string_view prompt) const {
    std::lock_guard lock(m_);
    // Recorded before the reply is looked up, so a call that fails by script still shows in the
    // log.
    calls_.push_back({op, std::string(prompt)});
    // The default reply, with nothing scripted. Tests look for this exact text to see that the
    // model, not a direct answer, produced the result.
    if (texts_.empty()) return std::string("model reply");
    auto reply = std::move(texts_.front());
    texts_.pop_front();
    return reply;
  }
  static Error unused() { return Error::runtime("not scripted"); }

  mutable std::mutex m_;
  mutable std::deque<Result<std::string>> texts_;
  std::vector<Result<ChatEvent>> stream_;
  mutable std::vector<Call> calls_;
};

inline ChatEvent delta(std::string text) { return ChatEvent{"content", std::move(text), std::nullopt, std::nullopt}; }

// In-process history (with an append failure on demand); the search
// answers `recalled`, or fails when set to.
class TestMemory : public interfaces::providers::MemoryProvider {
 public:
  Result<void> append_message(std::string_view user, std::string_view role,
                              std::string_view content) const override {
    // Returned before the inner store is touched, so a failed append leaves no entry behind.
    // Resetting the field makes appends work again.
    if (append_error) return *append_error;
    return inner_.append_message(user, role, content);
  }
  Result<std::vector<std::string>> get_history(std::string_view user, std::size_t limit) const override {
    if (history_error) return *history_error;
    return inner_.get_history(user, limit);
  }
  Result<void> clear_history(std::string_view user) const override { return inner_.clear_history(user); }
  Result<std::vector<std::string>> search(std::string_view, std::string_view query,
                                          std::size_t limit) const override {
    std::lock_guard lock(m_);
    // Noted before the error check, so a search that failed can be told from one that was skipped.
    searches.push_back(std::string(query));
    if (search_error) return *search_error;
    std::vector<std::string> out = recalled;
    // Keeps the front of the list: seven memories under a limit of 5 lose the last two.
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  std::vector<std::string> recalled;
  std::optional<Error> search_error;
  std::optional<Error> history_error;
  std::optional<Error> append_error;
  mutable std::vector<std::string> searches;

 private:
  providers::memory::InMemoryMemoryProvider inner_;
  mutable std::mutex m_;
};

// One private application root per test binary, keyring switched off.
struct QueryEnv {
  // Declared first because the members below are built from its path. Members go in reverse order,
  // so the directory object outlives the settings that point to it.
  qm::test::TempDir root;
  qm::test::ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  qm::test::RawDbKey db_key{root.path()};
  qm::test::ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
};

// Built on the first call and kept until the program ends, so the tests of one binary share its
// databases and vault.
inline QueryEnv& query_env() {
  static QueryEnv env;
  return env;
}

// Opened once and shared by the whole binary. Its rows outlast a test, so tests that use it name
// their users with test_user().
inline const std::shared_ptr<const reminders::ReminderStore>& shared_reminders() {
  static const std::shared_ptr<const reminders::ReminderStore> store = [] {
    auto opened = reminders::ReminderStore::open(query_env().db_path("reminders.db"));
    EXPECT_TRUE(opened.ok()) << opened.error().display();
    return std::make_shared<const reminders::ReminderStore>(std::move(opened).value());
  }();
  return store;
}

// Valid only while a test is running, as there is no current test otherwise. The suite name is
// left out, so equal test names in two suites would share a user.
inline std::string test_user() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

struct QueryOptions {
  bool memory = true;
  bool reminders = false;
  std::optional<std::string> context_markdown;
};

// One service with its own model, agent, memory and audit log. The application root behind it is
// shared between fixtures.
class QueryFixture {
 public:
  explicit QueryFixture(QueryOptions options = {}) {
    // Called for its side effect: the environment variables must be set before the agent and
    // service are built.
    query_env();
    model = std::make_shared<ScriptedModel>();
    agent = std::make_shared<agent::AgentService>(model, agent::AIAgent{"Quill", "Be helpful.", "assistant"},
                                                  std::nullopt, options.context_markdown, std::nullopt,
                                                  std::nullopt, nullptr, std::nullopt, nullptr);
    nlohmann::json doc;
    doc["tools"]["settings"]["audit_log_path"] = (dir.path() / "audit.log").string();
    (void)agent->tool_registry()->configure_all_tools(doc);
    if (options.memory) memory = std::make_shared<TestMemory>();
    // The tool runner below captures this, so the fixture must stay at its address, neither copied
    // nor moved, while the service can run a tool.
    service = std::make_shared<QueryService>(
        agent, memory, options.reminders ? shared_reminders() : nullptr,
        [this](const std::string& name, nlohmann::json args, std::string_view) -> Result<nlohmann::json> {
          // Noted before the lookup, so a request for an unregistered tool appears in runs as
          // well.
          runs.push_back(name);
          const auto tool = agent->tool_registry()->get_tool(name);
          if (!tool) return Error::runtime("Tool not found: " + name);
          return tool->execute(std::move(args));
        });
  }

  // Registered but not among the agent's tools, so turns take the plain path.
  std::shared_ptr<qm::test::FakeTool> add_tool(const std::string& name) {
    auto tool = std::make_shared<qm::test::FakeTool>(name);
    // The registry and the test hold the same object, so an answer replaced later applies to the
    // next run.
    agent->tool_registry()->register_tool(tool);
    return tool;
  }

  Result<ProcessResult> chat(const std::string& user, std::string text, ProcessOptions options = {}) {
    return service->process(user, ProcessInput::text(std::move(text)), std::move(options));
  }

  std::vector<std::string> history(const std::string& user) const {
    // A limit of 0 asks for the entries without a cut. The result is unwrapped unchecked, so
    // history_error must be unset here.
    return memory ? memory->get_history(user, 0).value() : std::vector<std::string>{};
  }

  // First member, hence destroyed last: the agent's audit log path points into it.
  qm::test::TempDir dir;
  std::shared_ptr<ScriptedModel> model;
  std::shared_ptr<agent::AgentService> agent;
  std::shared_ptr<TestMemory> memory;
  std::shared_ptr<QueryService> service;
  std::vector<std::string> runs;
};

}  // namespace qm::services::query::test
