// Running the tool calls of one model reply, one after another: the effective
// name, the tool among the turn's tools, the authority gate (injection screen,
// then the turn's authority), the run through the sandbox (contacts and deals
// also in bulk), the audit records, log lines and one UI event per call, and
// one result object per call for the model.
#pragma once
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ui_event.h"
#include "guardrails/prompt_injection.h"
#include "guardrails/redaction.h"
#include "guardrails/tool_authority.h"
#include "guardrails/turn_readings.h"
#include "interfaces/providers/llm_provider.h"
#include "interfaces/tool.h"
#include "plugins/tool_registry.h"

namespace qm::sandbox {
class ToolExecutor;
}

namespace qm::services::agent {

using guardrails::PromptInjectionAssessment;
using guardrails::RuntimeAuthority;
using interfaces::ToolHandle;
using interfaces::providers::ToolCall;

// Runs one tool by name for the turn's user (blocking).
// The skip reason of a call past the turn's limit on tool calls.
inline constexpr std::string_view kCallLimitReached = "tool call limit reached for this turn";
// What a turn whose client has gone ends with, before the reason.
inline constexpr std::string_view kTurnStopped = "Turn stopped: ";

using ToolRunner =
    std::function<Result<nlohmann::json>(const std::string& name, nlohmann::json arguments, std::string_view user)>;

// The most of a tool's answer, as compact JSON, that is kept: the records,
// logs and the model see no more of any tool's answer.
inline constexpr std::size_t kMaxToolAnswerBytes = 262144;

// The answer itself when its compact JSON text is at most `limit` bytes;
// else an object that says so ("Tool answer too large: <n> bytes (max
// <limit>); ...") with the start of that text (cut between characters) and
// the answer's own "status" when it is a short text.
nlohmann::json bounded_tool_answer(nlohmann::json answer, std::size_t limit = kMaxToolAnswerBytes);

// The runner of the daemon: every call through the tool's sandboxed module.
// The executor must outlive the runner.
ToolRunner sandbox_tool_runner(const sandbox::ToolExecutor& executor);

// The "tool" UI event of one call (event_type "tool", timestamp now); dropped
// when there is no sender or nobody listens. Never waits, never fails.
void emit_tool_event(const std::optional<UiEventSender>& sender, std::string_view user_id, std::string_view tool,
                     std::string_view status, nlohmann::json payload);

// A call that ran and succeeded: what a turn's answer names when an error
// ends the turn after it.
struct RanCall {
  std::string tool;
  std::string action;            // the canonical word; empty when the call has none
  std::vector<std::string> ids;  // of the records its result names
};

// "todo create (id 7), contacts create_many (ids 3, 4), http_call".
std::string describe_ran_calls(const std::vector<RanCall>& calls);

class ToolCallExecutor {
 public:
  ToolCallExecutor(std::shared_ptr<const plugins::ToolRegistry> registry, ToolRunner run,
                   std::optional<UiEventSender> ui_events);

  // One result object per call, in call order, or the error of the first call
  // whose run failed in a way that is not skippable (earlier results are then
  // dropped; their records stay). The turn's user is bound to every call: a
  // `user_id` in the arguments (or a bulk item) is replaced by it.
  // `readings` (the turn's, when given) learns what the model wrote into the
  // calls and what their e-mail reads brought back. Calls past the first
  // `runnable` are not looked at: each is answered as skipped with
  // `kCallLimitReached`. Each call that ran and succeeded is added to `ran`
  // as it ends, also when a later call ends the batch. Once the work's
  // client has gone (core/client_gone.h: a closed connection, a cancelled or
  // timed-out job) no further call runs: each is recorded as "stopped" and
  // the batch ends with kTurnStopped. Before the first call with an effect
  // runs, the work's owner is told (core/work_done.h).
  Result<std::vector<nlohmann::json>> execute_tool_calls(
      std::string_view user_id, const std::vector<ToolCall>& calls, const std::vector<ToolHandle>& turn_tools,
      const RuntimeAuthority& authority, const PromptInjectionAssessment& assessment,
      guardrails::TurnReadings* readings = nullptr, std::size_t runnable = std::numeric_limits<std::size_t>::max(),
      std::vector<RanCall>* ran = nullptr) const;

  // The secrets the daemon holds: no call carries them out, no record shows them.
  void set_held_secrets(std::shared_ptr<const guardrails::HeldSecrets> secrets) { held_secrets_ = std::move(secrets); }

  void emit_tool_event(std::string_view user_id, std::string_view tool, std::string_view status,
                       nlohmann::json payload) const;

 private:
  struct Call;
  // Empty when the call may run; else its denial result object, every record
  // of the denial written.
  std::optional<nlohmann::json> gate(const Call& call, const RuntimeAuthority& authority,
                                     const PromptInjectionAssessment& assessment,
                                     const guardrails::TurnReadings* readings, nlohmann::json& basis) const;
  // The records of a call not run because its client has gone.
  void record_stopped(const Call& call, const std::string& why) const;
  // The skipped result object of a call, its records written.
  nlohmann::json skip(const Call& call, const std::string& reason, const nlohmann::json& basis) const;
  // Result object of a run, or the error that ends the batch.
  Result<nlohmann::json> run_single(const Call& call, nlohmann::json arguments, const nlohmann::json& basis) const;
  // Every item runs as the create it becomes; an item that becomes anything
  // else is refused unrun. Each files its address and number as the user's
  // only when the turn's user wrote them.
  nlohmann::json run_bulk(const Call& call, const interfaces::Tool& tool, const nlohmann::json& arguments,
                          const guardrails::TurnReadings* readings) const;
  // What records, logs and events may show of a value or a text: redacted,
  // and every held secret masked.
  nlohmann::json shown(const nlohmann::json& value) const;
  std::string shown_text(std::string_view text) const;

  std::shared_ptr<const plugins::ToolRegistry> registry_;
  ToolRunner run_;
  std::optional<UiEventSender> ui_events_;
  std::shared_ptr<const guardrails::HeldSecrets> held_secrets_;
};

// A tool's answer that refuses the call as malformed: status "error" with
// code "invalid_args" or an "unsupported action" error (ASCII case ignored).
bool is_rejected_result(const nlohmann::json& result);
// The reason a rejected result gives: its "error" text, else "invalid args".
std::string rejection_reason(const nlohmann::json& result);
// Whether a run error only skips the call (a missing connector, module or
// input limit, a malformed URL) instead of ending the batch. A store's
// refusal (Error::is_refusal) skips it too, with the refusal's own words.
bool is_skippable_error(const Error& error);

}  // namespace qm::services::agent
