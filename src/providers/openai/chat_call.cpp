// The retrying chat call: the provider's own post first, read as plain JSON;
// the service client's typed call only when that failed other than by a
// plain error status.
#include <thread>

#include "core/json_text.h"
#include "providers/openai/provider_settings.h"
#include "providers/openai/text_util.h"

namespace qm::providers::openai {

namespace {

// A request is turned into JSON once, and the same body serves both ways of asking. The raw call
// retries inside one HTTP session and reports failure as an error whose kind and text then decide
// whether the typed call runs. The message constants are therefore part of the control flow: the
// raw call builds its errors from them and the caller compares against them.
constexpr int kAttempts = 3;
// Multiplied by the number of attempts made: 150 ms after the first, 300 ms after the second, and
// none after the third, which is final.
constexpr std::chrono::milliseconds kPauseStep{150};
constexpr std::string_view kFailedPrefix = "Chat completion failed (";
constexpr std::string_view kAbandoned = "Chat completion abandoned: the work it was for was given up";

// Phrases of a service whose JSON reader hit the end of a cut-off body.
bool reports_truncated_json(std::string_view lowered) {
  // The search is case-sensitive and the phrases are lower case, so callers must lower the text
  // first.
  static constexpr std::string_view kPhrases[] = {"unexpected end of json input", "unexpected end of json",
                                                   "unexpected end of input", "unexpected eof"};
  for (auto phrase : kPhrases) {
    if (lowered.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// All trailing slashes go, so a base ending in "/v1//" gives "/v1/chat/completions".
std::string chat_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

Result<nlohmann::json> raw_chat_completion(const OpenAiProvider::Settings& settings, const nlohmann::json& body) {
  const std::string url = chat_url(settings.base_url);
  // Serialized once, outside the loop, so that each retry sends the same bytes.
  const std::string payload = body.dump();
  const std::vector<HttpHeader> headers = {
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + settings.api_key.expose()},
  };
  HttpSession session(settings.limits());
  for (int attempt = 0;; ++attempt) {
    auto outcome = session.post(url, headers, payload);
    if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
      // This exact text is what the caller compares with to stop without a second request; adding
      // detail to it would let the typed call run.
      if (failure->abandoned) return Error::runtime(std::string(kAbandoned));
      const char* prefix = failure->stage == HttpFailure::Stage::Send ? "Chat completion transport failed: "
                                                                      : "Chat completion read failed: ";
      return Error::http(prefix + failure->message +
                         (failure->unreached ? unreached_hint(settings.base_url, settings.options.base_url_setting)
                                             : std::string()));
    }
    auto& response = std::get<HttpResponse>(outcome);
    // Only 200 is read as an answer; another 2xx status ends as a failed status with its body in
    // the message.
    if (response.status == 200) {
      auto reply = json_text::parse(response.body);
      if (!reply.ok()) return Error::serialization("Chat completion decode failed: " + reply.error().message());
      return reply;
    }
    // `attempt` counts from 0, so a retry is possible at 0 and 1 but not at 2. A 503 is retried
    // only if its body has one of the truncation phrases; otherwise it is returned at once.
    const bool retry = response.status >= 500 && response.status <= 599 && attempt < kAttempts - 1 &&
                       reports_truncated_json(ascii_lower(response.body));
    if (!retry) {
      return Error::http(std::string(kFailedPrefix) + status_line(response.status) + "): " + response.body);
    }
    const auto pause = kPauseStep * (attempt + 1);
    // A sleep function in the options replaces the real wait.
    if (settings.options.sleep) {
      settings.options.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

}  // namespace

Result<ChatCompletionOutcome> chat_create_with_fallback(const OpenAiProvider::Settings& settings,
                                                        ChatCompletionRequest request) {
  if (settings.key_error) return *settings.key_error;
  // The move picks the overload of to_json that empties the request, so `request` must not be used
  // below; `body` is kept for the second call.
  const nlohmann::json body = std::move(request).to_json();
  auto raw = raw_chat_completion(settings, body);
  if (raw.ok()) return ChatCompletionOutcome{std::move(raw).value()};

  const Error& error = raw.error();
  // Nobody waits for an abandoned answer: no second way of asking for it.
  if (error.message() == kAbandoned) return std::move(raw).error();
  // The message includes the response body, so a 502 still reporting cut-off JSON after three
  // attempts goes on to the typed call, while a plain 401 is returned as it is. Transport, read
  // and decode errors lack the prefix and go on too.
  const bool plain_status = error.kind() == Error::Kind::Http && error.message().starts_with(kFailedPrefix) &&
                            !reports_truncated_json(ascii_lower(error.message()));
  if (plain_status) return std::move(raw).error();

  auto typed = settings.client.create_chat_completion(body);
  // The typed call's error replaces the raw one and becomes an HTTP error whatever its kind was.
  if (!typed.ok()) return Error::http(typed.error().message());
  return ChatCompletionOutcome{std::move(typed).value()};
}

Result<ChatCompletionOutcome> OpenAiProvider::chat_create_with_fallback(ChatCompletionRequest request) const {
  return openai::chat_create_with_fallback(*settings_, std::move(request));
}

}  // namespace qm::providers::openai
