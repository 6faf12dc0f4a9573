// The language-model interface the agent, the query service, the memory store
// and the brain plugins hold, and the value records that cross it. Providers
// are shared and called from any thread at once, so every operation is const.
// Operations block until the service answers: async callers run them on the
// blocking pool.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::interfaces::providers {

using Bytes = std::vector<std::uint8_t>;

// One tool call the model asks for; it carries no call identifier.
struct ToolCall {
  std::string name;
  nlohmann::json arguments;  // parsed when sent as JSON text, else that text; null when absent
  bool operator==(const ToolCall&) const = default;
};

// Token counts as the service sent them; the budget bounds what it records.
struct LlmUsageMetadata {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<double> cost_usd;  // filled by no provider here; a commit prefers it to the estimate
  bool operator==(const LlmUsageMetadata&) const = default;
};

struct LlmResponse {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<LlmUsageMetadata> usage;
  bool operator==(const LlmResponse&) const = default;
};

struct TextGenerationResponse {
  std::string text;
  std::optional<LlmUsageMetadata> usage;
  bool operator==(const TextGenerationResponse&) const = default;
};

struct StructuredGenerationResponse {
  nlohmann::json value;
  std::optional<LlmUsageMetadata> usage;
  bool operator==(const StructuredGenerationResponse&) const = default;
};

struct EmbeddingUsageMetadata {
  std::optional<std::string> model;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<double> cost_usd;
  bool operator==(const EmbeddingUsageMetadata&) const = default;
};

struct EmbeddingResponse {
  std::vector<std::vector<float>> vectors;
  std::optional<EmbeddingUsageMetadata> usage;
  bool operator==(const EmbeddingResponse&) const = default;
};

// An image for the image-aware operations: an address handed on unchanged,
// or raw bytes sent as a PNG data address whatever their real format.
struct ImageInput {
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Bytes {
    providers::Bytes bytes;
    bool operator==(const Bytes&) const = default;
  };
  std::variant<Url, Bytes> source;

  static ImageInput from_url(std::string url) { return {Url{std::move(url)}}; }
  static ImageInput from_bytes(providers::Bytes bytes) { return {Bytes{std::move(bytes)}}; }
  bool operator==(const ImageInput&) const = default;
};

// One item of a chat stream. A consumer checks `error` first.
struct ChatEvent {
  std::string event_type;  // "content" or "message_end"
  std::optional<std::string> delta;
  std::optional<std::string> finish_reason;
  std::optional<std::string> error;
  bool operator==(const ChatEvent&) const = default;
};

// Declaration order is the contract: Standard, then Priority.
enum class LlmServiceTier : std::uint8_t { Standard, Priority };

// "Standard" / "Priority", as messages write a tier.
inline std::string_view service_tier_name(LlmServiceTier tier) {
  return tier == LlmServiceTier::Standard ? "Standard" : "Priority";
}
// "standard" / "priority", as JSON bodies and rows write it.
inline std::string_view service_tier_text(LlmServiceTier tier) {
  return tier == LlmServiceTier::Standard ? "standard" : "priority";
}

// The stream of chat_stream. Nothing is sent before the first next(); items
// come in order; after the end, next() keeps reporting the end.
class ChatStream {
 public:
  virtual ~ChatStream() = default;
  // The next item, or nullopt at the end. Blocks while the request runs.
  virtual std::optional<Result<ChatEvent>> next() = 0;
};

using ToolDefinitions = std::vector<nlohmann::json>;

// Twelve operations; the declaration order is the dispatch order. Texts are
// borrowed for the call, lists and JSON values are taken over. The image
// operations take the images between the prompt and the system prompt.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  virtual Result<std::string> generate_text(std::string_view prompt, std::string_view system_prompt,
                                            std::optional<ToolDefinitions> tools) const = 0;
  virtual Result<LlmResponse> generate_with_tools(std::string_view prompt, std::string_view system_prompt,
                                                  ToolDefinitions tools) const = 0;
  virtual Result<TextGenerationResponse> generate_text_with_metadata(std::string_view prompt,
                                                                     std::string_view system_prompt,
                                                                     std::optional<ToolDefinitions> tools) const = 0;
  // Returns at once and cannot fail: failures arrive as error items.
  virtual std::unique_ptr<ChatStream> chat_stream(std::vector<nlohmann::json> messages,
                                                  std::optional<ToolDefinitions> tools) const = 0;
  virtual Result<nlohmann::json> parse_structured_output(std::string_view prompt, std::string_view system_prompt,
                                                         nlohmann::json schema,
                                                         std::optional<ToolDefinitions> tools) const = 0;
  virtual Result<StructuredGenerationResponse> parse_structured_output_with_metadata(
      std::string_view prompt, std::string_view system_prompt, nlohmann::json schema,
      std::optional<ToolDefinitions> tools) const = 0;
  virtual Result<Bytes> tts(std::string_view text, std::string_view voice, std::string_view format) const = 0;
  virtual Result<std::string> transcribe_audio(Bytes audio, std::string_view format) const = 0;
  virtual Result<std::string> generate_text_with_images(std::string_view prompt, std::vector<ImageInput> images,
                                                        std::string_view system_prompt, std::string_view detail,
                                                        std::optional<ToolDefinitions> tools) const = 0;
  virtual Result<TextGenerationResponse> generate_text_with_images_with_metadata(
      std::string_view prompt, std::vector<ImageInput> images, std::string_view system_prompt,
      std::string_view detail, std::optional<ToolDefinitions> tools) const = 0;
  virtual Result<std::vector<std::vector<float>>> embed(std::vector<std::string> texts,
                                                        std::optional<std::string> model) const = 0;
  virtual Result<EmbeddingResponse> embed_with_metadata(std::vector<std::string> texts,
                                                        std::optional<std::string> model) const = 0;
};

using LlmProviderHandle = std::shared_ptr<const LlmProvider>;

}  // namespace qm::interfaces::providers
