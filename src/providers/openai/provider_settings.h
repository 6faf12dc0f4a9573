// What a provider fixes at construction, shared with the chat streams it
// hands out so they outlive it. Internal to the provider.
#pragma once
#include <optional>
#include <string>

#include "providers/openai/openai_provider.h"
#include "providers/openai/service_client.h"

namespace qm::providers::openai {

struct OpenAiProvider::Settings {
  OpenAiClient client;
  std::string model;
  SecretText api_key;
  std::string base_url;
  OpenAiProviderOptions options;
  std::optional<Error> key_error;  // set when the key cannot go into a header

  HttpLimits limits() const { return {options.connect_timeout, options.request_timeout}; }
};

Result<ChatCompletionOutcome> chat_create_with_fallback(const OpenAiProvider::Settings& settings,
                                                        ChatCompletionRequest request);

}  // namespace qm::providers::openai
