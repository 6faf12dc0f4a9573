/*
 * Carries a prepared turn to the model provider and brings the reply back. The budgeted calls here
 * share one order: system prompt, prompt text, budget reservation, model call, then a commit of
 * the usage the provider reported; each step passes through QM_TRY, so the first failure ends the
 * function with its error. A plain turn goes through generate_response, which either hands over to
 * the agent's tool loop or makes a single call, and afterwards tells the brain plugins the reply.
 * No state is kept here: budget, tools and brain are all reached through the AgentService passed
 * in.
 */
#include "services/query/generation.h"

#include "guardrails/prompt_injection.h"
#include "services/query/prompt_text.h"

namespace qm::services::query {
namespace {

using agent::BrainContext;
using agent::BrainEvent;

// An agent without a brain manager is normal: the event is then dropped, and callers need no test
// of their own.
void dispatch(const AgentService& agent, const BrainEvent& event, std::string_view user_id) {
  if (const auto& brain = agent.brain_manager())
    brain->dispatch(event, BrainContext{agent.agent().name, std::string(user_id)});
}

Result<std::string> generate_response_inner(const AgentService& agent, std::string_view user_id,
                                            std::string_view message, std::string_view memory_context,
                                            std::string_view screen_text, const std::optional<std::string>& prompt,
                                            const AuthorityGrant& grant, std::string* kept_reply,
                                            std::string_view previous_user_message) {
  // Comes before the prompt is built and before a reservation is made, so a user who fails the
  // check causes no model call.
  QM_TRY(agent.check_context_for_generation(user_id));
  const std::string system_prompt = QM_TRY(agent.get_agent_system_prompt());
  // The grant decides how the message is labelled: a user's own words go under the user's heading,
  // while the text of a scheduled task, for example, is shown as queued work.
  const std::string text = build_prompt_text(memory_context, prompt, kFullInstruction, message, user_id,
                                             grant.users_own_text() ? MessageSource::User : MessageSource::QueuedWork);
  const auto tools = agent.tool_registry()->get_agent_tools(agent.agent().name);
  if (!tools.empty()) {
    // The memory context and the extra prompt are screened; the user's own
    // message is not, but the text of work the model wrote is.
    guardrails::PromptInjectionAssessment assessment = guardrails::assess_prompt_injection(screen_text);
    // Findings are merged, not replaced, so one raised by the memory context still counts when the
    // prompt raises none.
    if (prompt) assessment.merge(guardrails::assess_prompt_injection(*prompt));
    if (!grant.users_own_text()) assessment.merge(guardrails::assess_prompt_injection(message));
    // The loop gets the message twice: inside `text`, wrapped in its blocks, and bare. This branch
    // returns here, so the single-call reservation below is not made for it.
    return agent.run_tool_loop(user_id, system_prompt, text, tools, std::move(assessment), message, grant,
                               kept_reply, previous_user_message);
  }
  // Reserves for exactly the system prompt and text the call below sends, plus room for
  // kTextCompletionTokens of reply. If that call fails, the function leaves before the commit.
  auto reservation = QM_TRY(agent.reserve_chat_budget(user_id, "chat", system_prompt, text, {}, kTextCompletionTokens));
  auto reply = QM_TRY(agent.llm_provider()->generate_text_with_metadata(text, system_prompt, std::nullopt));
  QM_TRY(agent.commit_chat_budget(std::move(reservation), std::move(reply.usage), {}, /*with_request=*/true));
  // A member of a local is not moved implicitly on return, so without std::move the text would be
  // copied.
  return std::move(reply.text);
}

}  // namespace

Result<nlohmann::json> generate_structured_response(const AgentService& agent, std::string_view user_id,
                                                    std::string_view message, std::string_view memory_context,
                                                    const std::optional<std::string>& prompt,
                                                    const nlohmann::json& schema) {
  const std::string system_prompt = QM_TRY(agent.get_agent_system_prompt());
  const std::string text = build_prompt_text(memory_context, prompt, kShortInstruction, message, user_id);
  // The schema travels with the request, so its serialized form is counted in the reservation
  // beside the two prompts.
  auto reservation = QM_TRY(agent.reserve_chat_budget(user_id, "structured", system_prompt, text, {schema.dump()},
                                                      kStructuredCompletionTokens));
  auto reply =
      QM_TRY(agent.llm_provider()->parse_structured_output_with_metadata(text, system_prompt, schema, std::nullopt));
  QM_TRY(agent.commit_chat_budget(std::move(reservation), std::move(reply.usage), {}, /*with_request=*/true));
  return std::move(reply.value);
}

Result<std::string> generate_response_with_images(const AgentService& agent, std::string_view user_id,
                                                  std::string_view message, std::vector<ImageInput> images,
                                                  std::string_view memory_context,
                                                  const std::optional<std::string>& prompt,
                                                  std::string_view image_detail) {
  const std::string system_prompt = QM_TRY(agent.get_agent_system_prompt());
  const std::string text = build_prompt_text(memory_context, prompt, kShortInstruction, message, user_id);
  // Two images at high detail give "image_count:2 detail:high". The count has to be taken here,
  // before the vector is moved into the provider call.
  std::string note = "image_count:" + std::to_string(images.size()) + " detail:" + std::string(image_detail);
  auto reservation = QM_TRY(
      agent.reserve_chat_budget(user_id, "vision", system_prompt, text, {std::move(note)}, kTextCompletionTokens));
  auto reply = QM_TRY(agent.llm_provider()->generate_text_with_images_with_metadata(
      text, std::move(images), system_prompt, image_detail, std::nullopt));
  QM_TRY(agent.commit_chat_budget(std::move(reservation), std::move(reply.usage), {}, /*with_request=*/true));
  return std::move(reply.text);
}

// The start comes first so that the plugins are running when the message event reaches them. The
// event owns copies of both strings, but the views must stay valid until this returns, which
// matters when it runs beside other work.
void hear_user_message(const AgentService& agent, std::string_view user_id, std::string_view message) {
  agent.ensure_brain_started(user_id);
  dispatch(agent, BrainEvent::user_message(std::string(user_id), std::string(message)), user_id);
}

Result<std::string> generate_response(const AgentService& agent, std::string_view user_id, std::string_view message,
                                      std::string_view memory_context, std::string_view screen_text,
                                      const std::optional<std::string>& prompt, const AuthorityGrant& grant,
                                      std::string* kept_reply, std::string_view previous_user_message) {
  auto reply = QM_TRY(generate_response_inner(agent, user_id, message, memory_context, screen_text, prompt, grant,
                                              kept_reply, previous_user_message));
  // Reached only with a reply in hand: a failed generation sends the plugins no reply event. The
  // event is given the reply before it is returned, so it must not be moved from here.
  dispatch(agent, BrainEvent::assistant_reply(std::string(user_id), reply), user_id);
  return reply;
}

Result<std::string> transcribe_audio(const AgentService& agent, Bytes audio, std::string_view format) {
  return agent.llm_provider()->transcribe_audio(std::move(audio), format);
}

Result<Bytes> synthesize_audio(const AgentService& agent, std::string_view text, std::string_view voice,
                               std::string_view format) {
  return agent.llm_provider()->tts(text, voice, format);
}

}  // namespace qm::services::query
