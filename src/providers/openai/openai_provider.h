// The language-model provider over an OpenAI-compatible HTTP API: chat
// completions (never streamed by the service), embeddings, speech and
// transcription under one base address with bearer authentication. Built
// once and shared; it meters nothing (callers reserve and commit budget
// around each call).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/providers/llm_provider.h"
#include "providers/openai/chat_types.h"

namespace qm::providers::openai {

using interfaces::providers::Bytes;
using interfaces::providers::ChatStream;
using interfaces::providers::EmbeddingResponse;
using interfaces::providers::LlmResponse;
using interfaces::providers::StructuredGenerationResponse;
using interfaces::providers::TextGenerationResponse;
using interfaces::providers::ToolDefinitions;

inline constexpr std::string_view kDefaultChatModel = "gpt-4.1-mini";

struct OpenAiProviderOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole request, reply included; a hung service fails as a transport error.
  std::chrono::milliseconds request_timeout{300'000};
  // The pause between attempts of the chat call; a real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The setting that gave the base URL, named when nothing answers there.
  std::string base_url_setting = "openai.base_url";
};

class OpenAiProvider final : public interfaces::providers::LlmProvider {
 public:
  // Never fails and sends nothing. A key holding control characters would
  // go into a header: every operation then fails with a Config error.
  OpenAiProvider(std::string api_key, std::optional<std::string> model, std::optional<std::string> base_url,
                 OpenAiProviderOptions options = {});
  ~OpenAiProvider() override;

  static std::shared_ptr<OpenAiProvider> create(std::string api_key, std::optional<std::string> model,
                                                std::optional<std::string> base_url,
                                                OpenAiProviderOptions options = {});

  const std::string& model() const;
  const std::string& base_url() const;

  Result<std::string> generate_text(std::string_view prompt, std::string_view system_prompt,
                                    std::optional<ToolDefinitions> tools) const override;
  Result<LlmResponse> generate_with_tools(std::string_view prompt, std::string_view system_prompt,
                                          ToolDefinitions tools) const override;
  Result<TextGenerationResponse> generate_text_with_metadata(std::string_view prompt, std::string_view system_prompt,
                                                             std::optional<ToolDefinitions> tools) const override;
  std::unique_ptr<ChatStream> chat_stream(std::vector<nlohmann::json> messages,
                                          std::optional<ToolDefinitions> tools) const override;
  Result<nlohmann::json> parse_structured_output(std::string_view prompt, std::string_view system_prompt,
                                                 nlohmann::json schema,
                                                 std::optional<ToolDefinitions> tools) const override;
  Result<StructuredGenerationResponse> parse_structured_output_with_metadata(
      std::string_view prompt, std::string_view system_prompt, nlohmann::json schema,
      std::optional<ToolDefinitions> tools) const override;
  Result<Bytes> tts(std::string_view text, std::string_view voice, std::string_view format) const override;
  Result<std::string> transcribe_audio(Bytes audio, std::string_view format) const override;
  Result<std::string> generate_text_with_images(std::string_view prompt, std::vector<ImageInput> images,
                                                std::string_view system_prompt, std::string_view detail,
                                                std::optional<ToolDefinitions> tools) const override;
  Result<TextGenerationResponse> generate_text_with_images_with_metadata(
      std::string_view prompt, std::vector<ImageInput> images, std::string_view system_prompt,
      std::string_view detail, std::optional<ToolDefinitions> tools) const override;
  Result<std::vector<std::vector<float>>> embed(std::vector<std::string> texts,
                                                std::optional<std::string> model) const override;
  Result<EmbeddingResponse> embed_with_metadata(std::vector<std::string> texts,
                                                std::optional<std::string> model) const override;

  // The retrying chat call every chat operation goes through: the provider's
  // own post (up to three attempts while a 5xx body reports truncated JSON),
  // then the service client's typed call when that failed other than by a
  // plain error status.
  Result<ChatCompletionOutcome> chat_create_with_fallback(ChatCompletionRequest request) const;

  struct Settings;

 private:
  std::shared_ptr<const Settings> settings_;
};

// The key is refused when it holds an ASCII control character.
Result<void> check_api_key(std::string_view api_key);

}  // namespace qm::providers::openai
