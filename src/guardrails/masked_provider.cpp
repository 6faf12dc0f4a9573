#include "guardrails/masked_provider.h"

namespace qm::guardrails {
namespace {

using interfaces::providers::Bytes;
using interfaces::providers::ChatStream;
using interfaces::providers::EmbeddingResponse;
using interfaces::providers::ImageInput;
using interfaces::providers::LlmProvider;
using interfaces::providers::LlmProviderHandle;
using interfaces::providers::LlmResponse;
using interfaces::providers::StructuredGenerationResponse;
using interfaces::providers::TextGenerationResponse;
using interfaces::providers::ToolDefinitions;

class MaskedProvider final : public LlmProvider {
 public:
  MaskedProvider(LlmProviderHandle inner, std::shared_ptr<const HeldSecrets> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}

  const HeldSecrets* secrets() const { return secrets_.get(); }

  Result<std::string> generate_text(std::string_view prompt, std::string_view system_prompt,
                                    std::optional<ToolDefinitions> tools) const override {
    return inner_->generate_text(text(prompt), text(system_prompt), defs(std::move(tools)));
  }
  Result<LlmResponse> generate_with_tools(std::string_view prompt, std::string_view system_prompt,
                                          ToolDefinitions tools) const override {
    return inner_->generate_with_tools(text(prompt), text(system_prompt), json_list(std::move(tools)));
  }
  Result<TextGenerationResponse> generate_text_with_metadata(std::string_view prompt, std::string_view system_prompt,
                                                             std::optional<ToolDefinitions> tools) const override {
    return inner_->generate_text_with_metadata(text(prompt), text(system_prompt), defs(std::move(tools)));
  }
  std::unique_ptr<ChatStream> chat_stream(std::vector<nlohmann::json> messages,
                                          std::optional<ToolDefinitions> tools) const override {
    return inner_->chat_stream(json_list(std::move(messages)), defs(std::move(tools)));
  }
  Result<nlohmann::json> parse_structured_output(std::string_view prompt, std::string_view system_prompt,
                                                 nlohmann::json schema,
                                                 std::optional<ToolDefinitions> tools) const override {
    return inner_->parse_structured_output(text(prompt), text(system_prompt), secrets_->mask(schema),
                                           defs(std::move(tools)));
  }
  Result<StructuredGenerationResponse> parse_structured_output_with_metadata(
      std::string_view prompt, std::string_view system_prompt, nlohmann::json schema,
      std::optional<ToolDefinitions> tools) const override {
    return inner_->parse_structured_output_with_metadata(text(prompt), text(system_prompt), secrets_->mask(schema),
                                                         defs(std::move(tools)));
  }
  Result<Bytes> tts(std::string_view words, std::string_view voice, std::string_view format) const override {
    return inner_->tts(text(words), voice, format);
  }
  Result<std::string> transcribe_audio(Bytes audio, std::string_view format) const override {
    return inner_->transcribe_audio(std::move(audio), format);
  }
  Result<std::string> generate_text_with_images(std::string_view prompt, std::vector<ImageInput> images,
                                                std::string_view system_prompt, std::string_view detail,
                                                std::optional<ToolDefinitions> tools) const override {
    return inner_->generate_text_with_images(text(prompt), std::move(images), text(system_prompt), detail,
                                             defs(std::move(tools)));
  }
  Result<TextGenerationResponse> generate_text_with_images_with_metadata(
      std::string_view prompt, std::vector<ImageInput> images, std::string_view system_prompt,
      std::string_view detail, std::optional<ToolDefinitions> tools) const override {
    return inner_->generate_text_with_images_with_metadata(text(prompt), std::move(images), text(system_prompt),
                                                           detail, defs(std::move(tools)));
  }
  Result<std::vector<std::vector<float>>> embed(std::vector<std::string> texts,
                                                std::optional<std::string> model) const override {
    return inner_->embed(texts_of(std::move(texts)), std::move(model));
  }
  Result<EmbeddingResponse> embed_with_metadata(std::vector<std::string> texts,
                                                std::optional<std::string> model) const override {
    return inner_->embed_with_metadata(texts_of(std::move(texts)), std::move(model));
  }

 private:
  std::string text(std::string_view t) const { return secrets_->mask_text(t); }
  std::vector<nlohmann::json> json_list(std::vector<nlohmann::json> values) const {
    for (auto& v : values) v = secrets_->mask(v);
    return values;
  }
  std::optional<ToolDefinitions> defs(std::optional<ToolDefinitions> tools) const {
    if (!tools) return tools;
    return json_list(std::move(*tools));
  }
  std::vector<std::string> texts_of(std::vector<std::string> texts) const {
    for (auto& t : texts) t = text(t);
    return texts;
  }

  LlmProviderHandle inner_;
  std::shared_ptr<const HeldSecrets> secrets_;
};

}  // namespace

LlmProviderHandle mask_held_secrets(LlmProviderHandle inner, std::shared_ptr<const HeldSecrets> secrets) {
  if (!secrets || !inner) return inner;
  // Masked once is enough: a text masked again would only cost the time.
  if (const auto* masked = dynamic_cast<const MaskedProvider*>(inner.get()); masked && masked->secrets() == secrets.get()) {
    return inner;
  }
  return std::make_shared<const MaskedProvider>(std::move(inner), std::move(secrets));
}

}  // namespace qm::guardrails
