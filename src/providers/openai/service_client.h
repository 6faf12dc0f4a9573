// The client for the OpenAI-compatible API: bearer authentication, the base
// address joined with each endpoint path, JSON and multipart bodies, and the
// typed chat-completion call. One attempt per call: retrying is left to the
// provider's own chat stage. Error texts never carry the key.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "providers/openai/chat_types.h"
#include "providers/openai/http_transport.h"

namespace qm::providers::openai {

// A text wiped from memory when released.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}
  SecretText(const SecretText& other) : value_(other.value_) {}
  SecretText& operator=(const SecretText& other);
  ~SecretText();
  const std::string& expose() const { return value_; }

 private:
  void wipe();
  std::string value_;
};

struct ClientConfig {
  SecretText api_key;
  std::string api_base;
  HttpLimits limits;
  std::string base_url_setting = "openai.base_url";  // named when nothing answers at api_base
};

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // sent as a file part without a media type
  std::string data;
};

// Its calls (and its copies') share one cache of open connections, so a call
// after another reuses the connection instead of connecting and shaking
// hands again.
class OpenAiClient {
 public:
  explicit OpenAiClient(ClientConfig config);

  // The base address without trailing slashes, then the path.
  std::string url(std::string_view path) const;

  // The body of a 2xx reply; Http errors for a failed send or read and for
  // any other status (with the service's own error message when it has one).
  // A reply longer than `reply_limit` (the configured limit when none) fails
  // as a read.
  Result<std::string> post_json(std::string_view path, const nlohmann::json& body,
                                std::optional<std::size_t> reply_limit = std::nullopt) const;
  Result<std::string> post_form(std::string_view path, const std::vector<FormPart>& parts) const;

  Result<ChatCompletionResponse> create_chat_completion(const nlohmann::json& request) const;

 private:
  Result<std::string> post(std::string_view path, std::string_view content_type, std::string_view body,
                           std::optional<std::size_t> reply_limit = std::nullopt) const;
  ClientConfig config_;
  std::shared_ptr<net::ConnectionCache> connections_;
};

}  // namespace qm::providers::openai
