// The state of one assembled agent and its working core: the model provider,
// identity, tool registry, context document, heartbeat and custom prompt,
// tool and autonomy policies, UI event sender, brain and budget handles; the
// system prompt, the context reload, the bounded tool loop of a chat turn and
// the streamed response. Shared by every task that reaches the agent: each
// changeable value has its own lock, never held across a model call or a tool
// run. Where several are held together the order is context document,
// heartbeat, custom prompt, then the registry's own locks.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/authority_grant.h"
#include "core/error.h"
#include "core/ui_event.h"
#include "guardrails/prompt_injection.h"
#include "guardrails/tool_authority.h"
#include "interfaces/providers/llm_provider.h"
#include "interfaces/tool.h"
#include "llm_budgeting/llm_budget_manager.h"
#include "plugins/tool_registry.h"
#include "sandbox/capability_dispatcher.h"
#include "sandbox/tool_execution.h"
#include "services/agent/brain_hook.h"
#include "services/agent/tool_calls.h"

namespace qm::services::agent {

using interfaces::ToolHandle;
using interfaces::providers::LlmProviderHandle;
using interfaces::providers::LlmUsageMetadata;
using interfaces::providers::ToolCall;
using llm_budgeting::BudgetReservation;

// The agent identity: its name, instruction text and role word.
struct AIAgent {
  std::string name;
  std::string instructions;
  std::string role;
};

inline constexpr std::string_view kRuntimeIdentityContext = "\n\nRUNTIME IDENTITY:\n- Agent actor: agent\n";
inline constexpr int kMaxToolLoopIterations = 20;
inline constexpr std::uint32_t kCompletionAllowance = 2048;
inline constexpr std::chrono::seconds kContextRefreshInterval{30};

inline constexpr std::string_view kToolLoopExhausted =
    "I could not produce a final response in this turn. Please retry.";
inline constexpr std::string_view kRepeatedDenialsStop =
    "I blocked repeated prompt-injection-driven tool attempts in this request, so I stopped the tool loop.";

// One item of a streamed response: a text, or an error that ends the stream.
using StreamItem = Result<std::string>;

// Pulled by its consumer; work happens only inside next(). Dropping it stops
// the work where it stands (an open budget reservation is released unused).
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The next item, or nullopt at the end.
  virtual std::optional<StreamItem> next() = 0;
  // After an error item: the reply the history keeps for a turn the error
  // ended after some of its tool calls ran; empty otherwise.
  virtual std::string kept_reply() const { return {}; }
};

class AgentService : public std::enable_shared_from_this<AgentService> {
 public:
  // Takes `tool_registry` (none: a new, empty one; the assembly fills it
  // afterwards) and builds the executor that runs its tools with the given
  // host services. Stores every text unchanged; cannot fail. Whatever the
  // provider is sent goes to the model as it is: the assembly's masks what
  // the daemon holds (factories/model_providers.h).
  AgentService(LlmProviderHandle llm_provider, AIAgent agent, std::optional<std::string> context_source,
               std::optional<std::string> context_markdown, std::optional<std::string> heartbeat_markdown,
               std::optional<std::string> prompt_markdown, BrainManagerHandle brain_manager,
               std::optional<UiEventSender> ui_event_tx,
               std::shared_ptr<const llm_budgeting::LlmBudgetManager> budget_manager,
               sandbox::HostServices host_services = {},
               std::shared_ptr<plugins::ToolRegistry> tool_registry = nullptr);
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  static config::ToolPolicyConfig default_tool_policy();
  static config::AutonomyPolicyConfig default_autonomy_policy();

  // None restores the default.
  void set_tool_policy(std::optional<config::ToolPolicyConfig> policy) const;
  void set_autonomy_policy(std::optional<config::AutonomyPolicyConfig> policy) const;
  void set_prompt_markdown(std::optional<std::string> markdown) const;
  void set_heartbeat_markdown(std::optional<std::string> markdown) const;

  config::ToolPolicyConfig tool_policy() const;
  config::AutonomyPolicyConfig autonomy_policy() const;
  std::optional<std::string> heartbeat_markdown() const;
  std::optional<std::string> prompt_markdown() const;

  // The brain plugins get their start event once per service, naming the
  // user of the first call.
  void ensure_brain_started(std::string_view user_id) const;
  // One tick to every loaded brain plugin, with no user; the brain-tick job's call.
  void dispatch_brain_tick() const;
  static void append_runtime_identity_context(std::string& text);

  // One UI event of type "tool"; dropped without a sender or a receiver.
  void emit_tool_event(std::string_view user_id, std::string_view tool, std::string_view status,
                       nlohmann::json payload) const;

  // Metering around one model request; without a budget manager nothing is
  // reserved and the commit of none succeeds.
  Result<std::optional<BudgetReservation>> reserve_chat_budget(std::string_view user_id, std::string_view request_kind,
                                                               std::string_view system_prompt,
                                                               std::string_view prompt,
                                                               std::vector<std::string> messages,
                                                               std::uint32_t completion_tokens,
                                                               std::optional<nlohmann::json> metadata = {}) const;
  // `with_request` for a turn's final answer: its record then commits with
  // the turn's message append (llm_budgeting::commit_chat_budget).
  Result<void> commit_chat_budget(std::optional<BudgetReservation> reservation,
                                  std::optional<LlmUsageMetadata> usage,
                                  std::optional<nlohmann::json> metadata = {}, bool with_request = false) const;

  // Built afresh on every call; a clock before 1970 is a Runtime error.
  Result<std::string> get_agent_system_prompt() const;
  std::optional<std::string> get_context_markdown() const;

  // Refetches the context document from its URL at most once every 30
  // seconds while fetches succeed; a failed fetch keeps the previous one.
  // True when a usable document is in memory.
  Result<bool> refresh_context(std::string_view user_id) const;
  // The context check before a plain generation: a reload error ends it, no
  // document is only a warning.
  Result<void> check_context_for_generation(std::string_view user_id) const;

  // The authority of a turn whose current message is user_turn_text, acting
  // with `grant`: the actions the user's own words ask for, the actions a
  // user-turn grant carries (whatever the text says), or none on autonomy;
  // beside them always what the context heartbeat is delegated. A run of
  // work the model created holds no action that creates work.
  guardrails::RuntimeAuthority compile_runtime_authority(
      std::string_view user_turn_text, const AuthorityGrant& grant = AuthorityGrant::users_own()) const;

  // The bounded reason-and-act loop of one turn. The current user message is
  // user_message when given, else found in the prompt after its last
  // "[TRUSTED_USER_TURN] CURRENT USER MESSAGE:" heading. The turn acts with
  // `grant` (a chat turn's: the message is the user's own), whose injection
  // findings join the assessment; work its tools create inherits the turn's.
  // An error that ends the turn after some of its tool calls ran names them
  // (tool, action, ids) after its own text; that text is then also put into
  // `kept_reply`, for the history to keep as the turn's reply. The user's
  // own message before this one (`previous_user_message`, from the history)
  // binds sends of a turn of the user's own words to its addresses too.
  Result<std::string> run_tool_loop(std::string_view user_id, std::string_view system_prompt, std::string_view prompt,
                                    const std::vector<ToolHandle>& tools,
                                    guardrails::PromptInjectionAssessment assessment,
                                    std::optional<std::string_view> user_message = std::nullopt,
                                    const AuthorityGrant& grant = AuthorityGrant::users_own(),
                                    std::string* kept_reply = nullptr,
                                    std::string_view previous_user_message = {}) const;

  // One model reply's tool calls, one after another under the turn's
  // authority: one result object per call. `readings` is what the turn has
  // read so far, and learns what this batch wrote and read; those past the
  // first `runnable` are answered as skipped, unrun. The calls that ran and
  // succeeded are added to `ran`.
  Result<std::vector<nlohmann::json>> execute_tool_calls(
      const std::vector<ToolCall>& tool_calls, const std::vector<ToolHandle>& turn_tools, std::string_view user_id,
      const guardrails::RuntimeAuthority& runtime_authority, const guardrails::PromptInjectionAssessment& assessment,
      guardrails::TurnReadings* readings = nullptr, std::size_t runnable = std::numeric_limits<std::size_t>::max(),
      std::vector<RanCall>* ran = nullptr) const;
  // Runs tools through `runner` instead of their sandboxed modules (before
  // the service is shared).
  void set_tool_runner(ToolRunner runner);
  // The secrets the daemon holds, which no tool call carries out and no
  // record shows (before the service is shared).
  void set_held_secrets(std::shared_ptr<const guardrails::HeldSecrets> secrets);

  // The answer to one user message as a stream of texts: through the tool
  // loop (one item) when the agent has tools, else the provider's fragments.
  // With tools the screen reads `history_screen` (the history but for the
  // user's own past messages), or the whole history when none is given.
  std::unique_ptr<ResponseStream> generate_response_stream(std::string user_id, std::string message,
                                                           std::string history,
                                                           std::optional<std::string> additional_prompt,
                                                           std::optional<std::string> history_screen = std::nullopt,
                                                           std::string previous_user_message = {}) const;

  const LlmProviderHandle& llm_provider() const { return llm_provider_; }
  const std::shared_ptr<plugins::ToolRegistry>& tool_registry() const { return tool_registry_; }
  const sandbox::ToolExecutor& tool_executor() const { return tool_executor_; }
  const AIAgent& agent() const { return agent_; }
  const std::optional<std::string>& context_source() const { return context_source_; }
  const BrainManagerHandle& brain_manager() const { return brain_manager_; }
  const std::optional<UiEventSender>& ui_event_tx() const { return ui_event_tx_; }
  const std::shared_ptr<const llm_budgeting::LlmBudgetManager>& budget_manager() const { return budget_manager_; }

 private:
  void dispatch_brain(const BrainEvent& event, std::string_view user_id) const;

  LlmProviderHandle llm_provider_;
  std::shared_ptr<plugins::ToolRegistry> tool_registry_;
  sandbox::ToolExecutor tool_executor_;
  AIAgent agent_;
  std::optional<std::string> context_source_;

  mutable std::shared_mutex context_mutex_;
  mutable std::optional<std::string> context_markdown_;
  mutable std::shared_mutex heartbeat_mutex_;
  mutable std::optional<std::string> heartbeat_markdown_;
  mutable std::shared_mutex prompt_mutex_;
  mutable std::optional<std::string> prompt_markdown_;
  mutable std::shared_mutex refresh_time_mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> last_context_refresh_;
  mutable std::mutex context_refresh_lock_;

  BrainManagerHandle brain_manager_;
  mutable std::shared_mutex brain_mutex_;
  mutable bool brain_started_ = false;

  std::optional<UiEventSender> ui_event_tx_;
  std::shared_ptr<const llm_budgeting::LlmBudgetManager> budget_manager_;

  // What the model is offered for a tool (its definition, and that as text
  // for the token estimate), built once per tool object: a tool's name,
  // description and schema stay as they are while it lives, and building
  // them is most of a model turn's preparation.
  struct OfferedTool {
    nlohmann::json definition;
    std::string text;
  };
  std::shared_ptr<const OfferedTool> offered_tool(const interfaces::ToolHandle& tool) const;
  mutable std::mutex offered_mutex_;
  mutable std::unordered_map<const interfaces::Tool*,
                             std::pair<std::weak_ptr<const interfaces::Tool>, std::shared_ptr<const OfferedTool>>>
      offered_;

  mutable std::shared_mutex autonomy_mutex_;
  mutable config::AutonomyPolicyConfig autonomy_policy_;
  mutable std::shared_mutex tool_policy_mutex_;
  mutable config::ToolPolicyConfig tool_policy_;

  ToolCallExecutor tool_calls_;
  std::shared_ptr<const guardrails::HeldSecrets> held_secrets_;
};

}  // namespace qm::services::agent
