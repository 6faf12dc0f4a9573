// The chat pipeline of one agent: one user's message becomes one turn. A
// turn imports the agent's context document into memory, tries the direct
// answers (tasks, reminders, to-do items, plans, then news-like questions
// through the search tool), and otherwise gathers the due reminders, recent
// history and recalled memories into the prompt, generates, optionally
// speaks, and stores the exchange. A streamed variant yields the reply in
// pieces. Also the chat processor of background agent jobs.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/error.h"
#include "agent_jobs/job_runtime.h"
#include "interfaces/providers/llm_provider.h"
#include "interfaces/providers/memory_provider.h"
#include "reminders/reminder_store.h"
#include "services/agent/agent_service.h"
#include "services/query/direct_answers.h"

namespace qm::services::query {

using interfaces::providers::Bytes;
using interfaces::providers::ImageInput;
using interfaces::providers::MemoryProviderHandle;

inline constexpr std::string_view kLogTarget = "quillmote_bot::services::query";
// The memory role of the text of a turn the user did not write (a job, task
// or wake-up written by the model).
inline constexpr std::string_view kAutomationRole = "automation";

// A turn's input: text, or audio that is transcribed first.
struct ProcessInput {
  struct Text {
    std::string text;
  };
  struct Audio {
    Bytes data;
    std::string format;
  };
  std::variant<Text, Audio> value;

  static ProcessInput text(std::string t) { return {Text{std::move(t)}}; }
  static ProcessInput audio(Bytes data, std::string format) { return {Audio{std::move(data), std::move(format)}}; }
};

// The form of a text reply.
struct OutputFormat {
  struct Text {};
  struct Audio {
    std::string voice;
    std::string format;
  };
  std::variant<Text, Audio> value;

  static OutputFormat text() { return {Text{}}; }
  static OutputFormat audio(std::string voice, std::string format) {
    return {Audio{std::move(voice), std::move(format)}};
  }
};

struct ProcessOptions {
  std::optional<std::string> prompt;
  std::vector<ImageInput> images;
  std::string image_detail = "auto";
  OutputFormat output_format = OutputFormat::text();
  std::optional<nlohmann::json> json_schema;
  // Agent jobs, scheduled tasks and wake-ups pass Background.
  TurnOrigin origin = TurnOrigin::Chat;
  // Whose authority the turn acts with: a chat turn's text is the user's own
  // message; work the model or the heartbeat created passes its creator's grant.
  AuthorityGrant grant = AuthorityGrant::users_own();
};

struct ProcessResult {
  enum class Kind { Text, Audio, Structured };
  Kind kind = Kind::Text;
  std::string text;
  Bytes audio;
  nlohmann::json structured;

  static ProcessResult from_text(std::string t) { return {Kind::Text, std::move(t), {}, {}}; }
  static ProcessResult from_audio(Bytes b) { return {Kind::Audio, {}, std::move(b), {}}; }
  static ProcessResult from_structured(nlohmann::json v) { return {Kind::Structured, {}, {}, std::move(v)}; }
  // `Text("...")`, `Audio([1, 2])`, `Structured({...})`.
  std::string debug() const;
};

class QueryService final : public agent_jobs::ChatRequestProcessor,
                           public std::enable_shared_from_this<QueryService> {
 public:
  // Without a runner, direct answers run their tools through the agent's
  // sandboxed executor.
  QueryService(std::shared_ptr<const agent::AgentService> agent, MemoryProviderHandle memory,
               std::shared_ptr<const reminders::ReminderStore> reminder_store, ToolRun tool_runner = {});

  // One turn; blocking. The turn's error is the failing operation's, unchanged.
  Result<ProcessResult> process(const std::string& user_id, ProcessInput input, ProcessOptions options) const;
  // A background agent job's request: a plain text turn without bulk clears.
  Result<agent_jobs::ChatAnswer> process(const agent_jobs::BackgroundChatRequest& request,
                                     const std::atomic<bool>& abandoned) const override;

  // Does nothing until its first next(); dropping it abandons the rest of
  // the turn. Keeps the service alive while it lives.
  std::unique_ptr<agent::ResponseStream> process_text_stream(std::string user_id, std::string text,
                                                             std::optional<std::string> prompt) const;

  // Appends the agent's context document to the user's memory once per
  // change of the document (its MD5 kept in the keyring as "context_md5").
  Result<void> ensure_context_in_memory(const std::string& user_id) const;

  Result<std::vector<std::string>> get_user_history(const std::string& user_id, std::size_t limit) const;
  Result<std::vector<std::string>> search_memory(const std::string& user_id, std::string_view query,
                                                 std::size_t limit) const;
  Result<void> delete_user_history(const std::string& user_id) const;

  // The direct answers, in the order the pipeline asks them.
  DirectAnswer try_handle_tasks_command(const std::string& user_id, std::string_view text,
                                        TurnOrigin origin = TurnOrigin::Chat) const;
  DirectAnswer try_handle_reminders_command(const std::string& user_id, std::string_view text,
                                            TurnOrigin origin = TurnOrigin::Chat) const;
  DirectAnswer try_handle_todo_command(const std::string& user_id, std::string_view text,
                                       TurnOrigin origin = TurnOrigin::Chat) const;
  DirectAnswer try_handle_plans_command(const std::string& user_id, std::string_view text,
                                        TurnOrigin origin = TurnOrigin::Chat) const;
  Result<DirectAnswer> try_handle_search_command(const std::string& user_id, std::string_view text) const;
  // What the text asks of a store, read beside the user's message before it.
  StoreRequest store_request(StoreKind store, const std::string& user_id, std::string_view text,
                             TurnOrigin origin) const;
  // The first that answers (or sends the text to the model) ends the chain.
  // Without `may_search` a news-like text goes to the model, whose tool gate
  // judges the search.
  Result<DirectAnswer> try_direct_answers(const std::string& user_id, std::string_view text, TurnOrigin origin,
                                          bool may_search = true) const;

  // The context-document block of a turn of the user "system" or of an
  // autonomy heartbeat text; none otherwise or without a usable document.
  std::optional<std::string> context_for_autonomy(const std::string& user_id, std::string_view text) const;

  // What a turn that reaches the model is given, the text of it the
  // injection screen reads, and the due reminders in it.
  struct TurnContext {
    std::string memory_context;
    std::string screen_text;
    std::vector<reminders::ReminderItem> due;
    // The user's own message before this one, whole, as the history keeps it.
    std::string previous_user_message;
  };
  TurnContext gather_context(const std::string& user_id, std::string_view text) const;
  // Marks the due reminders a successful turn has shown as fired.
  void mark_reminders_shown(const std::string& user_id, const std::vector<reminders::ReminderItem>& due) const;
  // Appends the turn's text and, when given, the reply; failures are logged.
  // The text is stored as the user's message only when it is their own words:
  // work the model wrote is stored under kAutomationRole, which later turns
  // screen like any other stored text.
  void store_exchange(const std::string& user_id, std::string_view text, const std::string* reply,
                      const AuthorityGrant& grant = AuthorityGrant::users_own()) const;

  const std::shared_ptr<const agent::AgentService>& agent() const { return agent_; }
  const MemoryProviderHandle& memory() const { return memory_; }

 private:
  Result<ProcessResult> run_turn(const std::string& user_id, ProcessInput input, ProcessOptions options,
                                 const std::atomic<bool>* abandoned) const;
  Result<ProcessResult> run_turn_steps(const std::string& user_id, ProcessInput input, ProcessOptions options,
                                       const std::atomic<bool>* abandoned) const;
  std::vector<reminders::ReminderItem> peek_due_reminders(const std::string& user_id) const;

  std::shared_ptr<const agent::AgentService> agent_;
  MemoryProviderHandle memory_;
  std::shared_ptr<const reminders::ReminderStore> reminder_store_;
  ToolAccess tools_;

  // The import marker; held across the import's append and keyring write.
  mutable std::mutex import_mutex_;
  mutable std::optional<std::uint64_t> imported_context_hash_;
  // The digest last read from or written to the keyring by this service.
  mutable std::optional<std::string> confirmed_context_digest_;
};

}  // namespace qm::services::query
