/*
 * Builds the agent's shared state and gives locked access to the parts that can change while it is
 * in use. Setters replace a whole value under its exclusive lock and getters copy it out under a
 * shared one, so a caller works on a snapshot that later updates do not touch. Budget, UI event
 * and tool calls are passed on to the budgeting functions and the tool executor together with the
 * handles held here. The tool runner and the held secrets are replaced without a lock.
 */
#include "services/agent/agent_service.h"

#include "llm_budgeting/chat_budget.h"

namespace qm::services::agent {

// Members are initialised in the order the class declares them, not the order of this list.
// tool_registry_ has to precede tool_executor_ and tool_calls_, and tool_calls_ also needs
// tool_executor_ and ui_event_tx_, so moving those declarations could hand over unbuilt members.
AgentService::AgentService(LlmProviderHandle llm_provider, AIAgent agent, std::optional<std::string> context_source,
                           std::optional<std::string> context_markdown,
                           std::optional<std::string> heartbeat_markdown,
                           std::optional<std::string> prompt_markdown, BrainManagerHandle brain_manager,
                           std::optional<UiEventSender> ui_event_tx,
                           std::shared_ptr<const llm_budgeting::LlmBudgetManager> budget_manager,
                           sandbox::HostServices host_services,
                           std::shared_ptr<plugins::ToolRegistry> tool_registry)
    : llm_provider_(std::move(llm_provider)),
      tool_registry_(tool_registry ? std::move(tool_registry) : std::make_shared<plugins::ToolRegistry>()),
      tool_executor_(tool_registry_, std::move(host_services)),
      agent_(std::move(agent)),
      context_source_(std::move(context_source)),
      context_markdown_(std::move(context_markdown)),
      heartbeat_markdown_(std::move(heartbeat_markdown)),
      prompt_markdown_(std::move(prompt_markdown)),
      brain_manager_(std::move(brain_manager)),
      ui_event_tx_(std::move(ui_event_tx)),
      budget_manager_(std::move(budget_manager)),
      autonomy_policy_(default_autonomy_policy()),
      tool_policy_(default_tool_policy()),
      tool_calls_(tool_registry_, sandbox_tool_runner(tool_executor_), ui_event_tx_) {}

// The values are positional and must follow the order of the config type. The constructor and a
// reset through set_tool_policy both take them from here.
config::ToolPolicyConfig AgentService::default_tool_policy() {
  return config::ToolPolicyConfig{"block_sensitive", true, 12u, 2u};
}

config::AutonomyPolicyConfig AgentService::default_autonomy_policy() {
  return config::AutonomyPolicyConfig{
      true, true,
      std::vector<std::string>{"email.read_metadata", "email.read_body", "email.read_attachment", "email.reply",
                               "email.send_followup", "email.send_summary", "crm.update_contact", "tasks.schedule",
                               "agent_jobs.create"}};
}

// Const because the policies are mutable members behind their own locks, so a holder of a const
// service can still change them.
void AgentService::set_tool_policy(std::optional<config::ToolPolicyConfig> policy) const {
  std::unique_lock lock(tool_policy_mutex_);
  tool_policy_ = policy ? std::move(*policy) : default_tool_policy();
}

void AgentService::set_autonomy_policy(std::optional<config::AutonomyPolicyConfig> policy) const {
  std::unique_lock lock(autonomy_mutex_);
  autonomy_policy_ = policy ? std::move(*policy) : default_autonomy_policy();
}

// Unlike with the policies, passing no value clears the text instead of restoring a default.
void AgentService::set_prompt_markdown(std::optional<std::string> markdown) const {
  std::unique_lock lock(prompt_mutex_);
  prompt_markdown_ = std::move(markdown);
}

void AgentService::set_heartbeat_markdown(std::optional<std::string> markdown) const {
  std::unique_lock lock(heartbeat_mutex_);
  heartbeat_markdown_ = std::move(markdown);
}

config::ToolPolicyConfig AgentService::tool_policy() const {
  // The copy is made before the lock is released; returning a reference would let a reader race
  // with a setter.
  std::shared_lock lock(tool_policy_mutex_);
  return tool_policy_;
}

config::AutonomyPolicyConfig AgentService::autonomy_policy() const {
  std::shared_lock lock(autonomy_mutex_);
  return autonomy_policy_;
}

std::optional<std::string> AgentService::heartbeat_markdown() const {
  std::shared_lock lock(heartbeat_mutex_);
  return heartbeat_markdown_;
}

std::optional<std::string> AgentService::prompt_markdown() const {
  std::shared_lock lock(prompt_mutex_);
  return prompt_markdown_;
}

std::optional<std::string> AgentService::get_context_markdown() const {
  std::shared_lock lock(context_mutex_);
  return context_markdown_;
}

void AgentService::ensure_brain_started(std::string_view user_id) const {
  // The check, the event and its delivery all happen under the write lock:
  // concurrent first callers produce one start event.
  std::unique_lock lock(brain_mutex_);
  if (brain_started_) return;
  // Set even when there is no brain manager, in which case the event is dropped for good. The
  // mutex is not recursive, so nothing run by the dispatch may call this method again on the same
  // thread.
  brain_started_ = true;
  dispatch_brain(BrainEvent::start(), user_id);
}

void AgentService::dispatch_brain_tick() const { dispatch_brain(BrainEvent::tick(), {}); }

// The context gets its own copy of the user id, as the view may not outlive the call; a tick
// passes an empty one.
void AgentService::dispatch_brain(const BrainEvent& event, std::string_view user_id) const {
  if (!brain_manager_) return;
  brain_manager_->dispatch(event, BrainContext{agent_.name, std::string(user_id)});
}

// Appends on each call without looking for an earlier copy, so a prompt should pass through here
// once.
void AgentService::append_runtime_identity_context(std::string& text) { text += kRuntimeIdentityContext; }

void AgentService::emit_tool_event(std::string_view user_id, std::string_view tool, std::string_view status,
                                   nlohmann::json payload) const {
  // The qualifier picks the free function; the bare name would find this member first.
  agent::emit_tool_event(ui_event_tx_, user_id, tool, status, std::move(payload));
}

Result<std::optional<BudgetReservation>> AgentService::reserve_chat_budget(
    std::string_view user_id, std::string_view request_kind, std::string_view system_prompt, std::string_view prompt,
    std::vector<std::string> messages, std::uint32_t completion_tokens, std::optional<nlohmann::json> metadata) const {
  return llm_budgeting::reserve_chat_budget(budget_manager_, user_id, request_kind, system_prompt, prompt,
                                            std::move(messages), completion_tokens, std::move(metadata));
}

Result<void> AgentService::commit_chat_budget(std::optional<BudgetReservation> reservation,
                                              std::optional<LlmUsageMetadata> usage,
                                              std::optional<nlohmann::json> metadata, bool with_request) const {
  return llm_budgeting::commit_chat_budget(budget_manager_, std::move(reservation), std::move(usage),
                                           std::move(metadata), with_request);
}

void AgentService::set_tool_runner(ToolRunner runner) {
  // The new executor's constructor is not given the secrets, so they are handed over again below;
  // this lets the two setters be called in either order.
  tool_calls_ = ToolCallExecutor(tool_registry_, std::move(runner), ui_event_tx_);
  tool_calls_.set_held_secrets(held_secrets_);
}

void AgentService::set_held_secrets(std::shared_ptr<const guardrails::HeldSecrets> secrets) {
  held_secrets_ = std::move(secrets);
  tool_calls_.set_held_secrets(held_secrets_);
}

Result<std::vector<nlohmann::json>> AgentService::execute_tool_calls(
    const std::vector<ToolCall>& tool_calls, const std::vector<ToolHandle>& turn_tools, std::string_view user_id,
    const guardrails::RuntimeAuthority& runtime_authority,
    const guardrails::PromptInjectionAssessment& assessment, guardrails::TurnReadings* readings,
    std::size_t runnable, std::vector<RanCall>* ran) const {
  return tool_calls_.execute_tool_calls(user_id, tool_calls, turn_tools, runtime_authority, assessment, readings,
                                        runnable, ran);
}

}  // namespace qm::services::agent
