// Construction and the non-streaming chat operations: one request each,
// read back as text, text with tool calls, or JSON.
#include "providers/openai/openai_provider.h"

#include "core/json_text.h"
#include "config/config.h"
#include "providers/openai/provider_settings.h"

namespace qm::providers::openai {

namespace {

using interfaces::providers::LlmUsageMetadata;

// The two views borrow the caller's strings, which must live until the request is built. Callers
// fill this by position, so the order of the fields matters.
struct Prompt {
  std::string_view prompt;
  std::string_view system_prompt;
  std::optional<ToolDefinitions> tools;
  std::optional<nlohmann::json> schema;  // the structured operations'
};

// The system message goes before the user's and is left out when its text is empty. Taking p by
// value lets the tool definitions be moved out of it.
Result<ChatCompletionRequest> assemble(const OpenAiProvider::Settings& settings, Prompt p, ChatMessage user) {
  ChatCompletionRequest request;
  request.model = settings.model;
  if (auto system = QM_TRY(build_system_message(p.system_prompt))) request.messages.push_back(std::move(*system));
  request.messages.push_back(std::move(user));
  if (p.tools) request.tools = convert_tools(std::move(*p.tools));
  if (p.schema) request.response_format = json_schema_format(*p.schema);
  return request;
}

Result<ChatCompletionOutcome> send_text(const OpenAiProvider::Settings& settings, Prompt p) {
  // Built before p is moved into assemble(), since it reads p.prompt.
  auto user = QM_TRY(build_user_text_message(p.prompt));
  auto request = QM_TRY(assemble(settings, std::move(p), std::move(user)));
  return chat_create_with_fallback(settings, std::move(request));
}

// Differs from send_text() only in the user message, which carries the images and their detail
// after the text.
Result<ChatCompletionOutcome> send_images(const OpenAiProvider::Settings& settings, Prompt p,
                                          std::vector<ImageInput> images, std::string_view detail) {
  auto user = QM_TRY(build_user_image_message(p.prompt, std::move(images), detail));
  auto request = QM_TRY(assemble(settings, std::move(p), std::move(user)));
  return chat_create_with_fallback(settings, std::move(request));
}

// The text operations require a text in a raw reply.
Result<std::string> reply_text(const ChatCompletionOutcome& outcome) {
  // Run first so that a raw body with an error message reports that message, not just the bare
  // text below.
  QM_TRY(require_first_choice(outcome));
  if (const auto* raw = outcome.raw()) {
    auto text = extract_text_from_value(*raw);
    // Reached when there is a message but its content is not a string, for example null beside
    // tool calls. A typed reply in the same state gives an empty text instead.
    if (!text) return Error::runtime("Empty chat response");
    return std::move(*text);
  }
  return extract_text_from_response(*outcome.typed());
}

// Missing usage is nullopt and not an error, so it never costs the caller the answer.
std::optional<LlmUsageMetadata> reply_usage(const ChatCompletionOutcome& outcome) {
  if (const auto* raw = outcome.raw()) return extract_usage_from_value(*raw);
  return extract_usage_from_response(*outcome.typed());
}

}  // namespace

Result<void> check_api_key(std::string_view api_key) {
  // The bytes must be unsigned: 0xC3 is 195 here, but as a signed char it would be -61, fall below
  // 0x20 and be refused. A key ending in a newline (0x0A) is refused, while an empty key passes.
  for (unsigned char c : api_key) {
    if (c < 0x20 || c == 0x7F) return Error::config("OpenAI API key contains control characters");
  }
  return {};
}

// A constructor cannot return a Result, so a bad key does not stop construction; its error is
// stored in the settings for the operations to return.
OpenAiProvider::OpenAiProvider(std::string api_key, std::optional<std::string> model,
                               std::optional<std::string> base_url, OpenAiProviderOptions options) {
  std::string base = base_url ? std::move(*base_url) : std::string(config::kOpenAiPublicBaseUrl);
  // Only the two times come from the options; max_body keeps its default, kReplyBodyLimit.
  const HttpLimits limits{options.connect_timeout, options.request_timeout};
  // Must come before the next line, which moves the key's text away.
  auto key_check = check_api_key(api_key);
  SecretText key(std::move(api_key));
  // The order inside the braces matters. Braced initialisers are evaluated left to right, so the
  // client reads base and options.base_url_setting before the later entries move base and options
  // away. Moving either one earlier would hand the client an emptied value.
  settings_ = std::make_shared<const Settings>(Settings{
      OpenAiClient(ClientConfig{key, base, limits, options.base_url_setting}),
      model ? std::move(*model) : std::string(kDefaultChatModel),
      key,
      std::move(base),
      std::move(options),
      key_check.ok() ? std::nullopt : std::optional<Error>(key_check.error()),
  });
}

OpenAiProvider::~OpenAiProvider() = default;

std::shared_ptr<OpenAiProvider> OpenAiProvider::create(std::string api_key, std::optional<std::string> model,
                                                       std::optional<std::string> base_url,
                                                       OpenAiProviderOptions options) {
  return std::make_shared<OpenAiProvider>(std::move(api_key), std::move(model), std::move(base_url),
                                          std::move(options));
}

const std::string& OpenAiProvider::model() const { return settings_->model; }
const std::string& OpenAiProvider::base_url() const { return settings_->base_url; }

Result<std::string> OpenAiProvider::generate_text(std::string_view prompt, std::string_view system_prompt,
                                                  std::optional<ToolDefinitions> tools) const {
  const auto outcome = QM_TRY(send_text(*settings_, {prompt, system_prompt, std::move(tools), std::nullopt}));
  return reply_text(outcome);
}

// The text is required first, so a reply without a usable one is an error even if it reported
// usage.
Result<TextGenerationResponse> OpenAiProvider::generate_text_with_metadata(
    std::string_view prompt, std::string_view system_prompt, std::optional<ToolDefinitions> tools) const {
  const auto outcome = QM_TRY(send_text(*settings_, {prompt, system_prompt, std::move(tools), std::nullopt}));
  auto text = QM_TRY(reply_text(outcome));
  return TextGenerationResponse{std::move(text), reply_usage(outcome)};
}

Result<LlmResponse> OpenAiProvider::generate_with_tools(std::string_view prompt, std::string_view system_prompt,
                                                        ToolDefinitions tools) const {
  const auto outcome = QM_TRY(send_text(*settings_, {prompt, system_prompt, std::move(tools), std::nullopt}));
  // Only a first choice is required, not a text: a reply that calls tools may have null content,
  // which reply_text() would refuse in a raw reply. Such a reply gives an empty text beside its
  // calls.
  QM_TRY(require_first_choice(outcome));
  LlmResponse response;
  if (const auto* raw = outcome.raw()) {
    response.text = extract_text_from_value(*raw).value_or(std::string());
    response.tool_calls = extract_tool_calls_from_value(*raw);
  } else {
    // The choice was checked above, so the fallback is not expected to be used; a message without
    // content already reads as empty.
    response.text = extract_text_from_response(*outcome.typed()).value_or(std::string());
    response.tool_calls = extract_tool_calls_from_response(*outcome.typed());
  }
  response.usage = reply_usage(outcome);
  return response;
}

// Shares the whole path with the metadata form and drops the usage.
Result<nlohmann::json> OpenAiProvider::parse_structured_output(std::string_view prompt,
                                                               std::string_view system_prompt,
                                                               nlohmann::json schema,
                                                               std::optional<ToolDefinitions> tools) const {
  auto response = QM_TRY(parse_structured_output_with_metadata(prompt, system_prompt, std::move(schema),
                                                               std::move(tools)));
  // The value is a member of a local, so it would be copied without the explicit move.
  return std::move(response.value);
}

Result<StructuredGenerationResponse> OpenAiProvider::parse_structured_output_with_metadata(
    std::string_view prompt, std::string_view system_prompt, nlohmann::json schema,
    std::optional<ToolDefinitions> tools) const {
  // Passing a schema is what makes assemble() set the response format; the other operations pass
  // nullopt there.
  const auto outcome = QM_TRY(send_text(*settings_, {prompt, system_prompt, std::move(tools), std::move(schema)}));
  const auto text = QM_TRY(reply_text(outcome));
  // The answer arrives as text even with a schema, so it is parsed here. The text {"a":1} becomes
  // an object, while the same JSON with words before it is a parse error although the request
  // succeeded. The value is not compared with the schema here.
  auto value = QM_TRY(json_text::parse(text));
  return StructuredGenerationResponse{std::move(value), reply_usage(outcome)};
}

// The reply is read as in generate_text(), so images change the request only.
Result<std::string> OpenAiProvider::generate_text_with_images(std::string_view prompt,
                                                              std::vector<ImageInput> images,
                                                              std::string_view system_prompt,
                                                              std::string_view detail,
                                                              std::optional<ToolDefinitions> tools) const {
  const auto outcome = QM_TRY(send_images(*settings_, {prompt, system_prompt, std::move(tools), std::nullopt},
                                          std::move(images), detail));
  return reply_text(outcome);
}

Result<TextGenerationResponse> OpenAiProvider::generate_text_with_images_with_metadata(
    std::string_view prompt, std::vector<ImageInput> images, std::string_view system_prompt,
    std::string_view detail, std::optional<ToolDefinitions> tools) const {
  const auto outcome = QM_TRY(send_images(*settings_, {prompt, system_prompt, std::move(tools), std::nullopt},
                                          std::move(images), detail));
  // As in generate_text_with_metadata(), a missing text ends the call before the usage is read.
  auto text = QM_TRY(reply_text(outcome));
  return TextGenerationResponse{std::move(text), reply_usage(outcome)};
}

}  // namespace qm::providers::openai
