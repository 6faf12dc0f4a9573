// The three ways a turn reaches the model once the pipeline has its memory
// context: structured output for a JSON schema, an image-aware answer, and
// the ordinary answer (the agent's tool loop, or one plain model call for an
// agent without tools, with the brain plugins' events). Each meters its model
// call through the agent's budget; the audio helpers are unmetered.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/error.h"
#include "interfaces/providers/llm_provider.h"
#include "services/agent/agent_service.h"

namespace qm::services::query {

using agent::AgentService;
using interfaces::providers::Bytes;
using interfaces::providers::ImageInput;

inline constexpr std::uint32_t kStructuredCompletionTokens = 1024;
inline constexpr std::uint32_t kTextCompletionTokens = 2048;

Result<nlohmann::json> generate_structured_response(const AgentService& agent, std::string_view user_id,
                                                    std::string_view message, std::string_view memory_context,
                                                    const std::optional<std::string>& prompt,
                                                    const nlohmann::json& schema);
Result<std::string> generate_response_with_images(const AgentService& agent, std::string_view user_id,
                                                  std::string_view message, std::vector<ImageInput> images,
                                                  std::string_view memory_context,
                                                  const std::optional<std::string>& prompt,
                                                  std::string_view image_detail);
// The brain plugins' start (once) and user-message events of a plain turn,
// given before its generate_response.
void hear_user_message(const AgentService& agent, std::string_view user_id, std::string_view message);
// With tools, the screen reads `screen_text` (the memory context but for the
// user's own past messages) and the prompt; the turn acts with `grant`. The
// brain hears the reply. A failed turn whose tool calls had run puts the
// reply the history keeps into `kept_reply`. `previous_user_message` is
// the user's own message before this one in the history.
Result<std::string> generate_response(const AgentService& agent, std::string_view user_id, std::string_view message,
                                      std::string_view memory_context, std::string_view screen_text,
                                      const std::optional<std::string>& prompt, const AuthorityGrant& grant,
                                      std::string* kept_reply = nullptr, std::string_view previous_user_message = {});

Result<std::string> transcribe_audio(const AgentService& agent, Bytes audio, std::string_view format);
Result<Bytes> synthesize_audio(const AgentService& agent, std::string_view text, std::string_view voice,
                               std::string_view format);

}  // namespace qm::services::query
