/*
 * Plays the model service over loopback HTTP, so tests can script its answers and inspect what was
 * asked. Each raw request is parsed and recorded, then checked for its key, route and JSON, and
 * answered from the front of the endpoint's queue, else from the default a test set, else by a
 * built-in reply. A FakeReply wraps a function from request to HTTP reply, so a script is rendered
 * only once the request is known. The server's state sits behind one mutex and is shared with the
 * request handler. ScriptedToolSteps builds on the same replies and picks a step's tool calls by
 * words in the last message.
 */
#include "support/fake_model_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qm::test {
namespace {

using nlohmann::json;

struct EndpointPath {
  ModelEndpoint endpoint;
  std::string_view suffix;
};
// Only the end of a path is compared, so the table works under whatever prefix the base URL has.
constexpr EndpointPath kEndpoints[] = {
    {ModelEndpoint::ChatCompletions, "/chat/completions"},
    {ModelEndpoint::Embeddings, "/embeddings"},
    {ModelEndpoint::Speech, "/audio/speech"},
    {ModelEndpoint::Transcriptions, "/audio/transcriptions"},
};

// Expects a path without its query: `/v1/embeddings` matches, `/v1/embeddings?x=1` would not. No
// match becomes a 404 later on.
std::optional<ModelEndpoint> endpoint_of(std::string_view path) {
  for (const auto& e : kEndpoints) {
    if (path.ends_with(e.suffix)) return e.endpoint;
  }
  return std::nullopt;
}

// The enum value is the slot in the four-element `queues` and `defaults` arrays, so a new endpoint
// needs both widened.
std::size_t index_of(ModelEndpoint e) { return static_cast<std::size_t>(e); }

std::string lower(std::string s) {
  // The cast to unsigned char matters, since std::tolower is undefined for negative values and
  // bytes above 127 may be negative as char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `param` and `code` stay in the body as null when they are not given.
json error_body(const std::string& message, const std::string& type, json param = nullptr, json code = nullptr) {
  return {{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}};
}

HttpReply json_reply(int status, const json& body) {
  HttpReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

std::string param_of(std::string_view header, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  for (std::size_t at = header.find(needle); at != std::string_view::npos; at = header.find(needle, at + 1)) {
    // Skips a match inside a longer key. In `form-data; filename="a.wav"; name="file"` the first
    // `name=` follows an `e` and is passed over, so the key `name` yields `file`.
    if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') continue;
    std::string_view v = header.substr(at + needle.size());
    if (!v.empty() && v.front() == '"') {
      v.remove_prefix(1);
      return std::string(v.substr(0, v.find('"')));
    }
    // An unquoted value runs to the next semicolon, or to the end when there is none.
    return std::string(v.substr(0, v.find(';')));
  }
  return {};
}

// With boundary `b` and a part holding `hi`, the delimiter is `--b`; the data is what lies between
// the blank line after the part's headers and the line break before the next `--b`. A part with no
// delimiter after it is dropped, and an empty boundary gives no parts.
std::vector<MultipartPart> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<MultipartPart> parts;
  if (boundary.empty()) return parts;
  const std::string delim = "--" + boundary;
  std::size_t at = body.find(delim);
  while (at != std::string::npos) {
    at += delim.size();
    // A delimiter followed by two dashes closes the whole body.
    if (body.compare(at, 2, "--") == 0) break;
    if (body.compare(at, 2, "\r\n") == 0) at += 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the data. Line breaks inside binary data are kept.
    const std::size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    MultipartPart part;
    std::string_view head(body.data() + at, head_end - at);
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      const std::size_t colon = line.find(':');
      // A line without a colon is ignored rather than ending the part.
      if (colon == std::string_view::npos) continue;
      const std::string name = lower(std::string(line.substr(0, colon)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-disposition") {
        part.name = param_of(value, "name");
        if (value.find("filename=") != std::string_view::npos) part.filename = param_of(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Steps over the line break only, so `at` points at the delimiter again, as the top of the
    // loop expects.
    at = next + 2;
  }
  return parts;
}

ModelRequest to_model_request(const HttpRequestRecord& rec) {
  ModelRequest req;
  req.method = rec.method;
  req.target = rec.target;
  // Cuts the query before the endpoint is looked up. Without a question mark the whole target is
  // kept.
  req.path = rec.target.substr(0, rec.target.find('?'));
  req.headers = rec.headers;
  req.body = rec.body;
  req.endpoint = endpoint_of(req.path);
  const std::string type = lower(req.header("content-type"));
  if (type.starts_with("multipart/form-data")) {
    // The boundary is read from the header as sent and not from the lowered copy, because
    // boundaries are case-sensitive.
    req.parts = parse_multipart(rec.body, param_of(req.header("content-type"), "boundary"));
  } else if (!rec.body.empty()) {
    // Parsing without exceptions turns a malformed body into a discarded value, which answer()
    // turns into a 400.
    req.json = json::parse(rec.body, nullptr, false);
  }
  return req;
}

// A scripted model name wins, then the one the request asked for, then the fallback.
std::string model_of(const std::string& scripted, const ModelRequest& req, const char* fallback) {
  if (!scripted.empty()) return scripted;
  if (req.json.is_object() && req.json.contains("model") && req.json["model"].is_string()) {
    return req.json["model"].get<std::string>();
  }
  return fallback;
}

json usage_body(const FakeUsage& u) {
  return {{"prompt_tokens", u.prompt_tokens},
          {"completion_tokens", u.completion_tokens},
          {"total_tokens", u.prompt_tokens + u.completion_tokens},
          {"prompt_tokens_details", {{"cached_tokens", 0}, {"audio_tokens", 0}}},
          {"completion_tokens_details",
           {{"reasoning_tokens", 0},
            {"audio_tokens", 0},
            {"accepted_prediction_tokens", 0},
            {"rejected_prediction_tokens", 0}}}};
}

// An empty reason is derived from the script: `tool_calls` when it has calls, otherwise `stop`.
std::string finish_reason_of(const ChatScript& s) {
  if (!s.finish_reason.empty()) return s.finish_reason;
  return s.tool_calls.empty() ? "stop" : "tool_calls";
}

// The first call without an id becomes `call_1`. Plain and streamed replies both use this, so they
// agree, but the generated ids repeat from one reply to the next.
std::string call_id(const FakeToolCall& call, std::size_t i) {
  return call.id.empty() ? "call_" + std::to_string(i + 1) : call.id;
}

// Splits at UTF-8 character boundaries into pieces of about `size` bytes.
std::vector<std::string> pieces_of(const std::string& s, std::size_t size) {
  // `size` must be above zero, or the loop would not advance. With size 4, `abcé` has five bytes
  // and the cut would fall inside the last character, so the piece grows to all five.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t end = std::min(s.size(), at + size);
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    out.push_back(s.substr(at, end - at));
    at = end;
  }
  return out;
}

// A fixed time keeps rendered replies the same from run to run.
constexpr std::int64_t kCreated = 1767225600;

bool stream_requested(const ModelRequest& req) {
  // The object check has to come first, because value() throws on any other kind of JSON.
  return req.json.is_object() && req.json.value("stream", false) == true;
}

// A streamed reply fills `chunks` and leaves `body` empty; a plain one does the opposite.
HttpReply render_chat(const ChatScript& script, const ModelRequest& req) {
  if (!stream_requested(req)) return json_reply(200, chat_completion_body(script, req));
  HttpReply r;
  r.content_type = "text/event-stream; charset=utf-8";
  r.headers["Cache-Control"] = "no-cache";
  r.chunks = chat_stream_events(script, req);
  return r;
}

// An unknown format falls back to the MP3 type.
std::string speech_type(const std::string& format) {
  static const std::map<std::string, std::string> kTypes = {
      {"mp3", "audio/mpeg"}, {"opus", "audio/opus"}, {"aac", "audio/aac"},
      {"flac", "audio/flac"}, {"wav", "audio/wav"},  {"pcm", "audio/pcm"}};
  const auto it = kTypes.find(format);
  return it == kTypes.end() ? "audio/mpeg" : it->second;
}

bool non_empty_array_or_string(const json& v) {
  return (v.is_string() && !v.get_ref<const std::string&>().empty()) || (v.is_array() && !v.empty());
}

// The built-in answers, with the checks the real service makes first.
HttpReply default_reply(ModelEndpoint endpoint, const ModelRequest& req) {
  // A missing or non-object body fails the first check of the JSON endpoints below, so later
  // lookups can rely on an object.
  const json& body = req.json;
  switch (endpoint) {
    case ModelEndpoint::ChatCompletions: {
      if (!body.is_object() || !body.contains("model")) {
        return json_reply(400, error_body("you must provide a model parameter", "invalid_request_error"));
      }
      if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
        return json_reply(400, error_body("[] is too short - 'messages'", "invalid_request_error", "messages",
                                          "empty_array"));
      }
      return render_chat(ChatScript{.content = "ok"}, req);
    }
    case ModelEndpoint::Embeddings: {
      if (!body.is_object() || !body.contains("model")) {
        return json_reply(400, error_body("you must provide a model parameter", "invalid_request_error"));
      }
      if (!body.contains("input") || !non_empty_array_or_string(body["input"])) {
        return json_reply(400, error_body("'$.input' is invalid. Please check the API reference: "
                                          "https://platform.openai.com/docs/api-reference.",
                                          "invalid_request_error"));
      }
      // A string counts as one input, an array as one per element.
      const std::size_t n = body["input"].is_array() ? body["input"].size() : 1;
      EmbeddingScript script;
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> v(8);
        // Vectors depend on the input's position and not on its text. The second input's third
        // value is 2 * 0.125 + 2 * 0.01 = 0.27.
        for (std::size_t d = 0; d < v.size(); ++d) v[d] = static_cast<float>((i + 1) * 0.125 + d * 0.01);
        script.vectors.push_back(std::move(v));
      }
      script.prompt_tokens = static_cast<std::uint32_t>(2 * n);
      return FakeReply::embeddings(std::move(script)).render(req);
    }
    case ModelEndpoint::Speech: {
      if (!body.is_object() || !body.contains("input") || !body.contains("voice") || !body.contains("model")) {
        return json_reply(400, error_body("Missing required parameter: 'input', 'model' or 'voice'.",
                                          "invalid_request_error"));
      }
      const std::string format = body.value("response_format", std::string("mp3"));
      HttpReply r;
      r.content_type = speech_type(format);
      r.body = "fake-audio:" + format;
      return r;
    }
    case ModelEndpoint::Transcriptions: {
      if (!req.part("file") || !req.part("model")) {
        return json_reply(400, error_body("Missing required parameter: 'file' or 'model'.", "invalid_request_error"));
      }
      const auto* format = req.part("response_format");
      // The text format is answered as plain text ending in a line break; any other format, or
      // none, gets JSON.
      if (format && format->data == "text") {
        HttpReply r;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "fake transcription\n";
        return r;
      }
      return FakeReply::transcription("fake transcription").render(req);
    }
  }
  // Reached only for a value outside the enum; the cases above all return.
  return json_reply(500, error_body("unreachable", "server_error"));
}

}  // namespace

// Returns the first part of that name. The pointer leads into `parts`, so it is valid only while
// the request lives unchanged.
const MultipartPart* ModelRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string ModelRequest::header(const std::string& name) const {
  // Only the asked name is lowered, so the stored names are expected in lower case. A missing
  // header reads the same as an empty one.
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

json chat_completion_body(const ChatScript& script, const ModelRequest& req) {
  json message = {{"role", "assistant"},
                  {"content", script.content ? json(*script.content) : json(nullptr)},
                  {"refusal", nullptr},
                  {"annotations", json::array()}};
  // The key is left out entirely when there are no calls, rather than sent as an empty array.
  if (!script.tool_calls.empty()) {
    json calls = json::array();
    for (std::size_t i = 0; i < script.tool_calls.size(); ++i) {
      const auto& c = script.tool_calls[i];
      calls.push_back({{"id", call_id(c, i)},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  json body = {{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"created", kCreated},
               {"model", model_of(script.model, req, "gpt-4.1-mini")},
               {"choices", json::array({{{"index", 0},
                                         {"message", std::move(message)},
                                         {"logprobs", nullptr},
                                         {"finish_reason", finish_reason_of(script)}}})},
               {"service_tier", "default"},
               {"system_fingerprint", "fp_fake"}};
  if (script.usage) body["usage"] = usage_body(*script.usage);
  return body;
}

std::vector<std::string> chat_stream_events(const ChatScript& script, const ModelRequest& req) {
  // Usage is streamed only if the client asked for it in `stream_options`, whatever the script
  // holds.
  const bool include_usage = req.json.is_object() && req.json.contains("stream_options") &&
                             req.json["stream_options"].is_object() &&
                             req.json["stream_options"].value("include_usage", false) == true;
  const std::string model = model_of(script.model, req, "gpt-4.1-mini");
  std::vector<std::string> events;
  // Builds one chunk and appends it as an event. An array in `choices_override`, even an empty
  // one, replaces the usual single choice, and `delta` and `finish` are then ignored.
  auto emit = [&](json delta, json finish, std::optional<json> usage, json choices_override = nullptr) {
    json chunk = {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion.chunk"},
                  {"created", kCreated},
                  {"model", model},
                  {"service_tier", "default"},
                  {"system_fingerprint", "fp_fake"}};
    if (choices_override.is_array()) {
      chunk["choices"] = std::move(choices_override);
    } else {
      chunk["choices"] = json::array(
          {{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish)}}});
    }
    // Once usage was asked for, each chunk carries the key, null until the last one.
    if (include_usage) chunk["usage"] = usage ? *usage : json(nullptr);
    events.push_back("data: " + chunk.dump() + "\n\n");
  };
  emit({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr, std::nullopt);
  if (script.content) {
    // Small pieces make the client join the text itself: `Hello!` arrives as `Hell` and `o!`.
    for (auto& piece : pieces_of(*script.content, 4)) emit({{"content", piece}}, nullptr, std::nullopt);
  }
  for (std::size_t i = 0; i < script.tool_calls.size(); ++i) {
    const auto& c = script.tool_calls[i];
    // The first fragment of a call carries its id and name with empty arguments. The fragments
    // after it carry only the index, by which the client has to match them up.
    emit({{"tool_calls", json::array({{{"index", i},
                                       {"id", call_id(c, i)},
                                       {"type", "function"},
                                       {"function", {{"name", c.name}, {"arguments", ""}}}}})}},
         nullptr, std::nullopt);
    // Arguments are cut without regard to JSON, so `{"a":12345}` arrives as `{"a":123` and `45}`
    // and parses only when joined.
    for (auto& piece : pieces_of(c.arguments, 8)) {
      emit({{"tool_calls", json::array({{{"index", i}, {"function", {{"arguments", piece}}}}})}}, nullptr,
           std::nullopt);
    }
  }
  emit(json::object(), finish_reason_of(script), std::nullopt);
  // Usage comes after the finish reason, in a chunk of its own with an empty choices array, so
  // clients must not expect a first choice in each chunk.
  if (include_usage && script.usage) emit(nullptr, nullptr, usage_body(*script.usage), json::array());
  events.push_back("data: [DONE]\n\n");
  return events;
}

FakeReply FakeReply::chat(ChatScript script) {
  // The closure owns the script and only reads it, so one reply can be rendered for many requests.
  return FakeReply([script = std::move(script)](const ModelRequest& req) { return render_chat(script, req); });
}

FakeReply FakeReply::text(std::string content, FakeUsage usage) {
  return chat(ChatScript{.content = std::move(content), .usage = usage});
}

FakeReply FakeReply::tool_calls(std::vector<FakeToolCall> calls, FakeUsage usage) {
  return chat(ChatScript{.tool_calls = std::move(calls), .usage = usage});
}

FakeReply FakeReply::embeddings(EmbeddingScript script) {
  return FakeReply([script = std::move(script)](const ModelRequest& req) {
    json data = json::array();
    for (std::size_t i = 0; i < script.vectors.size(); ++i) {
      // Lets a test return vectors out of order. Indices {1, 0} with three vectors give 1, 0 and
      // 2, as positions fill in where the list is too short.
      const std::uint32_t index = i < script.indices.size() ? script.indices[i] : static_cast<std::uint32_t>(i);
      data.push_back({{"object", "embedding"}, {"index", index}, {"embedding", script.vectors[i]}});
    }
    return json_reply(200, {{"object", "list"},
                            {"data", std::move(data)},
                            {"model", model_of(script.model, req, "text-embedding-3-small")},
                            {"usage", {{"prompt_tokens", script.prompt_tokens}, {"total_tokens", script.prompt_tokens}}}});
  });
}

FakeReply FakeReply::speech(std::string audio, std::string content_type) {
  return FakeReply([audio = std::move(audio), content_type = std::move(content_type)](const ModelRequest&) {
    HttpReply r;
    r.content_type = content_type;
    r.body = audio;
    return r;
  });
}

FakeReply FakeReply::transcription(std::string text) {
  return FakeReply([text = std::move(text)](const ModelRequest&) {
    return json_reply(200, {{"text", text},
                            {"usage", {{"type", "tokens"}, {"input_tokens", 12}, {"output_tokens", 4}, {"total_tokens", 16}}}});
  });
}

FakeReply FakeReply::error(int status, std::string message, std::string type) {
  const json body = error_body(message, type);
  return FakeReply([body, status](const ModelRequest&) { return json_reply(status, body); });
}

FakeReply FakeReply::raw(int status, std::string body, std::string content_type) {
  return FakeReply([=](const ModelRequest&) {
    HttpReply r;
    r.status = status;
    r.body = body;
    r.content_type = content_type;
    return r;
  });
}

FakeReply FakeReply::truncated(int status, std::string body) {
  return FakeReply([=](const ModelRequest&) {
    HttpReply r;
    r.status = status;
    r.body = body;
    r.close_early = true;
    return r;
  });
}

FakeReply FakeReply::by_request(std::function<FakeReply(const ModelRequest&)> choose) {
  // `choose` is copied into the closure before it is moved into `choose_`, so both hold a working
  // function. The closure serves direct rendering, while the stored chooser lets the server
  // resolve the choice first and honour the chosen reply's own delay.
  FakeReply reply([choose](const ModelRequest& request) { return choose(request).render(request); });
  reply.choose_ = std::move(choose);
  return reply;
}

FakeReply& FakeReply::after(std::chrono::milliseconds delay) {
  // On a reply made by by_request() the server does not use this delay, because the chosen reply
  // takes that reply's place before the delay is read.
  delay_ = delay;
  return *this;
}

// `mu` guards the stop flag, queues, defaults, key and records. The id counter is atomic because
// it is advanced outside the lock.
struct FakeModelServer::State {
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::deque<FakeReply> queues[4];
  std::optional<FakeReply> defaults[4];
  std::optional<std::string> api_key;
  std::vector<ModelRequest> records;
  std::atomic<std::uint64_t> next_id{1};

  HttpReply handle(const HttpRequestRecord& rec) {
    ModelRequest req = to_model_request(rec);
    req.received_at = rec.read_at;
    req.connection = rec.connection;
    std::optional<std::string> key;
    std::size_t index = 0;
    {
      ModelRequest kept = req;  // copied outside the lock every request takes
      std::lock_guard lock(mu);
      // Remembers the record's position, since other requests may be appended before this one is
      // answered. Records are not removed, so the position stays good.
      index = records.size();
      records.push_back(std::move(kept));
      // The key is copied under the lock because answer() compares it without holding it.
      key = api_key;
    }
    // Must run unlocked: answer() takes the same non-recursive mutex itself and may sleep through
    // a delay.
    HttpReply reply = answer(req, key);
    reply.headers["x-request-id"] = "req_fake_" + std::to_string(next_id++);
    std::lock_guard lock(mu);
    if (index < records.size()) records[index].answered_at = std::chrono::steady_clock::now();
    return reply;
  }

  // Checks run in the order key, route, JSON. A refused request has already been recorded but
  // takes nothing from the queue.
  HttpReply answer(const ModelRequest& req, const std::optional<std::string>& key) {
    const std::string auth = req.header("authorization");
    const std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
    if (bearer.empty()) {
      return json_reply(401, error_body("You didn't provide an API key. You need to provide your API key in an "
                                        "Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).",
                                        "invalid_request_error"));
    }
    // Without a required key, any non-empty bearer token is accepted.
    if (key && bearer != *key) {
      return json_reply(401, error_body("Incorrect API key provided.", "invalid_request_error", nullptr,
                                        "invalid_api_key"));
    }
    if (!req.endpoint || req.method != "POST") {
      return json_reply(404, error_body("Invalid URL (" + req.method + " " + req.path + ")", "invalid_request_error"));
    }
    // Transcription requests are exempt here because they are expected as multipart forms; their
    // parts are checked when the built-in reply is made.
    if (*req.endpoint != ModelEndpoint::Transcriptions && req.json.is_discarded()) {
      return json_reply(400, error_body("We could not parse the JSON body of your request.", "invalid_request_error"));
    }
    std::optional<FakeReply> reply;
    {
      std::lock_guard lock(mu);
      auto& queue = queues[index_of(*req.endpoint)];
      if (!queue.empty()) {
        // A queued reply is moved out and so answers one request, and doing this under the lock
        // keeps two requests from getting the same one. A default is copied and stays.
        reply.emplace(std::move(queue.front()));
        queue.pop_front();
      } else if (defaults[index_of(*req.endpoint)]) {
        reply = defaults[index_of(*req.endpoint)];
      }
    }
    if (!reply) return default_reply(*req.endpoint, req);
    while (reply->chooser()) reply.emplace(reply->chooser()(req));
    // The wait releases the mutex, so other requests go on during the delay. Shutdown ends it
    // early with a 503.
    if (reply->delay().count() > 0) {
      std::unique_lock lock(mu);
      if (stop_cv.wait_for(lock, reply->delay(), [this] { return stopping; })) return json_reply(503, nullptr);
    }
    return reply->render(req);
  }
};

FakeModelServer::FakeModelServer() : state_(std::make_shared<State>()) {
  // The handler captures its own share of the state and not `this`, so the state lives as long as
  // the handler does.
  server_ = std::make_unique<LoopbackHttpServer>(
      [state = state_](const HttpRequestRecord& rec) { return state->handle(rec); });
}

FakeModelServer::~FakeModelServer() {
  {
    // Setting the flag under the mutex means a delayed reply cannot miss the wake-up between
    // testing the flag and going to sleep. It is done before the server is reset, so delayed
    // replies are released first.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  server_.reset();
}

std::string FakeModelServer::base_url() const { return server_->base_url() + "/v1"; }

unsigned short FakeModelServer::port() const { return server_->port(); }

// Pushed replies are used in order, one per request, ahead of any default.
void FakeModelServer::push(ModelEndpoint endpoint, FakeReply reply) {
  std::lock_guard lock(state_->mu);
  state_->queues[index_of(endpoint)].push_back(std::move(reply));
}

void FakeModelServer::set_default(ModelEndpoint endpoint, FakeReply reply) {
  std::lock_guard lock(state_->mu);
  state_->defaults[index_of(endpoint)] = std::move(reply);
}

void FakeModelServer::require_api_key(std::string key) {
  // Applies to requests recorded from now on; one already past that point keeps the key it read.
  std::lock_guard lock(state_->mu);
  state_->api_key = std::move(key);
}

std::vector<ModelRequest> FakeModelServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<ModelRequest> FakeModelServer::requests_from(std::size_t first) const {
  std::lock_guard lock(state_->mu);
  // Guards the iterator arithmetic below. With three records, `first` 1 gives the last two and 3
  // gives none, so an earlier request_total() works as the starting point.
  if (first >= state_->records.size()) return {};
  return {state_->records.begin() + static_cast<std::ptrdiff_t>(first), state_->records.end()};
}

std::size_t FakeModelServer::connections() const { return server_->connections(); }

void FakeModelServer::close_kept_connections(KeptClose how) { server_->close_kept_connections(how); }

std::size_t FakeModelServer::request_total() const {
  std::lock_guard lock(state_->mu);
  return state_->records.size();
}

std::vector<ModelRequest> FakeModelServer::requests_to(ModelEndpoint endpoint) const {
  std::lock_guard lock(state_->mu);
  std::vector<ModelRequest> out;
  for (const auto& r : state_->records) {
    // A request to an unknown path has no endpoint and matches none of them. Refused requests to a
    // known one are included.
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::size_t FakeModelServer::request_count(ModelEndpoint endpoint) const { return requests_to(endpoint).size(); }

std::size_t FakeModelServer::pending(ModelEndpoint endpoint) const {
  std::lock_guard lock(state_->mu);
  return state_->queues[index_of(endpoint)].size();
}

// The cue is set in the constructor and only read afterwards, so the mutex is needed for `steps`
// alone.
struct ScriptedToolSteps::State {
  std::string cue;
  std::mutex mu;
  std::vector<std::vector<FakeToolCall>> steps;
};

ScriptedToolSteps::ScriptedToolSteps(std::string cue) : state_(std::make_shared<State>()) {
  state_->cue = std::move(cue);
}

FakeReply ScriptedToolSteps::reply() const {
  // The reply shares the state, so steps added after it was handed to a server are still found.
  return FakeReply([state = state_](const ModelRequest& request) {
    // The request must be an object with a `messages` key, since operator[] on a constant object
    // requires the key to exist.
    const auto& messages = request.json["messages"];
    const nlohmann::json last = messages.empty() ? nlohmann::json::object() : messages.back();
    // Content that is missing, null or an array counts as empty text and leads to the closing
    // answer.
    const std::string text = last.value("content", nlohmann::json("")).is_string() ? last.value("content", "") : "";
    // A message with this phrase gets the closing answer even if it repeats a cue, so a step's
    // calls are not played again.
    if (text.find("Continue the ReAct loop") == std::string::npos) {
      const std::lock_guard lock(state->mu);
      // Counts down to 0 without wrapping the unsigned index, and the newest step wins if the text
      // names several.
      for (std::size_t n = state->steps.size(); n-- > 0;) {
        // The full stop ends the number: with the cue `step`, `step 12.` does not match step 1.
        if (text.find(state->cue + " " + std::to_string(n) + ".") != std::string::npos) {
          return FakeReply::tool_calls(state->steps[n]).render(request);
        }
      }
    }
    return FakeReply::text("Done.").render(request);
  });
}

std::vector<nlohmann::json> observations_in(const std::string& prompt) {
  static constexpr std::string_view kMark = "OBSERVATION:\n";
  std::vector<nlohmann::json> out;
  for (auto at = prompt.find(kMark); at != std::string::npos; at = prompt.find(kMark, at)) {
    at += kMark.size();
    // Each value runs to the next blank line, or to the end of the prompt when there is none, as
    // substr() clamps the length. Text that does not parse is kept as a discarded value.
    out.push_back(nlohmann::json::parse(prompt.substr(at, prompt.find("\n\n", at) - at), nullptr, false));
  }
  return out;
}

std::string ScriptedToolSteps::add(std::string tool, const nlohmann::json& args) {
  // The empty id is filled in when the reply is rendered.
  return add(std::vector<FakeToolCall>{{"", std::move(tool), args.dump()}});
}

std::string ScriptedToolSteps::add(std::vector<FakeToolCall> calls) {
  const std::lock_guard lock(state_->mu);
  // The number is the index the step is about to get, read under the same lock as the push, so the
  // words and the step match. With the cue `step` the first call returns `Please do step 0.`,
  // which the test sends as its message.
  std::string words = "Please do " + state_->cue + " " + std::to_string(state_->steps.size()) + ".";
  // A record is removed only on the user's word: the step's words ask for it.
  const bool removes = std::any_of(calls.begin(), calls.end(), [](const FakeToolCall& c) {
    // Arguments that are malformed or not an object count as having no action.
    const auto args = nlohmann::json::parse(c.arguments, nullptr, false);
    const std::string action = args.is_object() && args.contains("action") && args["action"].is_string()
                                   ? args["action"].get<std::string>()
                                   : std::string();
    return action == "delete" || action == "remove" || action == "erase" || action == "cancel";
  });
  if (removes) words += " Delete it.";
  state_->steps.push_back(std::move(calls));
  return words;
}

}  // namespace qm::test
