/*
 * Sends authenticated POST requests to one base address and turns every outcome into either the
 * reply body or an Http error. The JSON and multipart calls only build a body and its content
 * type, and both then go through post, which adds the bearer header, applies the limits and sorts
 * failures. The typed chat call sits on top of the JSON one and decodes what comes back. Copies of
 * a client share the connection cache, while each holds its own copy of the key, wiped on release.
 */
#include "providers/openai/service_client.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/json_text.h"
#include "net/http_client.h"

namespace qm::providers::openai {

// Wipes the old text before taking the new one, because plain assignment could leave parts of a
// longer old value in the buffer. The self-check matters: wiping first would otherwise destroy the
// very value being copied.
SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

// The bytes are overwritten before clear, which by itself only resets the length and leaves them
// in memory.
void SecretText::wipe() {
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
  value_.clear();
}

namespace {

// Reads error.message from a JSON body. When the body is not JSON, or either level is missing or
// of another type, the whole body becomes the message, so the detail is not lost.
std::string service_message(const std::string& body) {
  const auto parsed = json_text::parse_or_discarded(body);
  if (parsed.is_object()) {
    const auto it = parsed.find("error");
    if (it != parsed.end() && it->is_object()) {
      const auto msg = it->find("message");
      if (msg != it->end() && msg->is_string()) return msg->get<std::string>();
    }
  }
  return body;
}

// Quotes and line breaks in a part's name would end its header early.
std::string form_quoted(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

// Draws a boundary until no part's data contains it, since a match inside the data would split
// that part. Each byte becomes two hex digits, high half first: 0x5a gives "5a".
std::string boundary_for(const std::vector<FormPart>& parts) {
  for (;;) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
      for (auto& b : random) b = 0x5a;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string boundary = "----quillmote-";
    for (unsigned char b : random) {
      boundary += kHex[b >> 4];
      boundary += kHex[b & 15];
    }
    bool clash = false;
    for (const auto& p : parts) clash = clash || p.data.find(boundary) != std::string::npos;
    if (!clash) return boundary;
  }
}

}  // namespace

OpenAiClient::OpenAiClient(ClientConfig config)
    : config_(std::move(config)), connections_(std::make_shared<net::ConnectionCache>()) {}

std::string OpenAiClient::url(std::string_view path) const {
  std::string_view base = config_.api_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Result<std::string> OpenAiClient::post(std::string_view path, std::string_view content_type, std::string_view body,
                                       std::optional<std::size_t> reply_limit) const {
  // A copy, so a reply limit given for one call leaves the shared configuration as it was.
  HttpLimits limits = config_.limits;
  if (reply_limit) limits.max_body = *reply_limit;
  HttpSession session(limits, connections_);
  const std::vector<HttpHeader> headers = {
      {"Authorization", "Bearer " + config_.api_key.expose()},
      {"Content-Type", std::string(content_type)},
  };
  auto outcome = session.post(url(path), headers, body);
  // No usable reply arrived. The text tells a failed send from a failed read, and the hint naming
  // the base URL setting is added only when the service was not reached.
  if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
    const char* what = failure->stage == HttpFailure::Stage::Send ? "request to " : "reading the reply of ";
    return Error::http(std::string(what) + std::string(path) + " failed: " + failure->message +
                       (failure->unreached ? unreached_hint(config_.api_base, config_.base_url_setting) : std::string()));
  }
  auto& response = std::get<HttpResponse>(outcome);
  if (response.status < 200 || response.status > 299) {
    return Error::http(std::string(path) + " answered " + status_line(response.status) + ": " +
                       service_message(response.body));
  }
  return std::move(response.body);
}

Result<std::string> OpenAiClient::post_json(std::string_view path, const nlohmann::json& body,
                                            std::optional<std::size_t> reply_limit) const {
  return post(path, "application/json", body.dump(), reply_limit);
}

Result<std::string> OpenAiClient::post_form(std::string_view path, const std::vector<FormPart>& parts) const {
  const std::string boundary = boundary_for(parts);
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + form_quoted(p.name) + "\"";
    if (p.filename) body += "; filename=\"" + form_quoted(*p.filename) + "\"";
    body += "\r\n\r\n";
    body += p.data;
    body += "\r\n";
  }
  // The closing delimiter carries two extra dashes; without them the receiver would still expect
  // another part.
  body += "--" + boundary + "--\r\n";
  return post(path, "multipart/form-data; boundary=" + boundary, body);
}

Result<ChatCompletionResponse> OpenAiClient::create_chat_completion(const nlohmann::json& request) const {
  const std::string body = QM_TRY(post_json("/chat/completions", request));
  // A 2xx reply that does not decode is also reported as an Http error, while errors from the post
  // pass through unchanged.
  auto decoded = decode_chat_completion(body);
  if (!decoded.ok()) return Error::http("/chat/completions reply could not be decoded: " + decoded.error().message());
  return std::move(decoded).value();
}

}  // namespace qm::providers::openai
