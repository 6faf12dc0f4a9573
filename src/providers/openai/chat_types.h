// The chat-completion request the provider sends, the typed reply the
// service client decodes, and the pure pieces between them: message
// building, tool conversion and reading text, usage and tool calls back.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "interfaces/providers/llm_provider.h"

namespace qm::providers::openai {

using interfaces::providers::ImageInput;
using interfaces::providers::LlmUsageMetadata;
using interfaces::providers::ToolCall;

// A message in its wire form: {"role": ..., "content": ...}.
using ChatMessage = nlohmann::json;

struct FunctionTool {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json parameters;
  bool operator==(const FunctionTool&) const = default;
};

// A JSON Schema response format.
struct ResponseFormat {
  std::string name;
  nlohmann::json schema;
  bool strict = true;
  bool operator==(const ResponseFormat&) const = default;
};

// Only these fields ever reach the body: no temperature, token limit, tool
// choice, service tier, stream flag, user or seed.
struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<FunctionTool> tools;  // sent only when there is at least one
  std::optional<ResponseFormat> response_format;

  nlohmann::json to_json() const&;
  // The same body, its messages and schemas moved out rather than copied.
  nlohmann::json to_json() &&;
};

// The typed reply.
struct TypedToolCall {
  enum class Kind { Function, Custom };
  Kind kind = Kind::Function;
  std::string name;
  std::string arguments;  // a function's arguments, a custom tool's input
};

struct TypedFunctionCall {
  std::string name;
  std::string arguments;
};

struct TypedMessage {
  std::optional<std::string> content;
  std::optional<std::vector<TypedToolCall>> tool_calls;
  std::optional<TypedFunctionCall> function_call;  // the legacy form
};

struct TypedUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

struct ChatCompletionResponse {
  std::vector<TypedMessage> choices;  // each choice's message
  std::optional<TypedUsage> usage;
};

// Decodes a reply body; the error message says which member was wrong.
Result<ChatCompletionResponse> decode_chat_completion(std::string_view body);

// The reply of the retrying chat call: the raw body the provider's own
// request got, or the service client's typed reply.
struct ChatCompletionOutcome {
  std::variant<nlohmann::json, ChatCompletionResponse> reply;

  const nlohmann::json* raw() const { return std::get_if<nlohmann::json>(&reply); }
  const ChatCompletionResponse* typed() const { return std::get_if<ChatCompletionResponse>(&reply); }
};

// A reply without a first choice is no answer, whatever its status said:
// "Empty chat response" (with the body's `error.message` when it has one)
// for a raw reply, "No choices returned" for a typed one.
Result<void> require_first_choice(const ChatCompletionOutcome& outcome);

// No message for the empty text; blanks still make one.
Result<std::optional<ChatMessage>> build_system_message(std::string_view text);
Result<ChatMessage> build_user_text_message(std::string_view text);
// The text part, then one image part per image, all with one detail
// ("high", "low", else "auto" after lower-casing).
Result<ChatMessage> build_user_image_message(std::string_view text, std::vector<ImageInput> images,
                                             std::string_view detail);
// Function tools from wrapped or bare definitions; unusable ones are left out.
std::vector<FunctionTool> convert_tools(std::vector<nlohmann::json> definitions);

// The first choice's content when it is a text.
std::optional<std::string> extract_text_from_value(const nlohmann::json& reply);
// "No choices returned" without a choice; "" when the message has no content.
Result<std::string> extract_text_from_response(const ChatCompletionResponse& reply);
std::optional<LlmUsageMetadata> extract_usage_from_value(const nlohmann::json& reply);
std::optional<LlmUsageMetadata> extract_usage_from_response(const ChatCompletionResponse& reply);
std::vector<ToolCall> extract_tool_calls_from_value(const nlohmann::json& reply);
std::vector<ToolCall> extract_tool_calls_from_response(const ChatCompletionResponse& reply);

// The structured operations' format: the schema's `title` as name (else
// "structured_output"), strict only when the schema already meets strict
// mode's rules, so the service never refuses it for that.
ResponseFormat json_schema_format(const nlohmann::json& schema);
// Every object schema lists all its properties as required and forbids others.
bool meets_strict_mode(const nlohmann::json& schema);

}  // namespace qm::providers::openai
