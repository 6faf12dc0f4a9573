/*
 * Runs one MCP request over HTTP as a short-lived session: a handshake, the request itself, and a
 * closing DELETE if the server issued a session id. Each message is a POST whose body is streamed
 * piece by piece into a reader, which tells plain JSON from server-sent events and picks out the
 * response with the matching id. The session id and protocol version learned from earlier replies
 * go into the headers of later requests, so the handshake must come first. Failures come back as
 * error results whose text names the step that failed.
 */
#include "tools/mcp_client.h"

#include <functional>
#include <optional>

#include "core/json_text.h"

namespace qm::tools::mcp {
namespace {

using nlohmann::json;

// Folds ASCII letters only and ignores the locale; other bytes compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Server-sent events, fed piece by piece; each complete "message" event's
// data goes to the sink, which answers false once it has what it needs.
class SseParser {
 public:
  explicit SseParser(std::function<bool(const json&)> sink) : sink_(std::move(sink)) {}

  // Pieces may break anywhere, even inside a line: only lines ended by a newline are taken, and
  // the remainder waits in pending_ for the next piece. False means the sink wants no more; lines
  // after that point stay unread in pending_.
  bool feed(std::string_view piece) {
    pending_ += piece;
    std::size_t start = 0;
    while (true) {
      const auto end = pending_.find('\n', start);
      if (end == std::string::npos) break;
      // This view points into pending_, so nothing may change pending_ until take_line has
      // returned.
      std::string_view line(pending_.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
      if (!take_line(line)) {
        pending_.erase(0, start);
        return false;
      }
    }
    pending_.erase(0, start);
    return true;
  }

  // Whether an event's data was JSON nested past the bound (and so dropped).
  bool saw_too_deep() const { return saw_too_deep_; }

  // The stream ended: an event without its closing blank line still counts.
  void finish() {
    if (!pending_.empty()) {
      std::string rest;
      rest.swap(pending_);
      if (!take_line(rest)) return;
    }
    dispatch();
  }

 private:
  // Handles one line without its line ending. A blank line ends the event, a leading colon marks a
  // comment, and fields other than data and event are ignored. A line without a colon is a field
  // name with an empty value.
  bool take_line(std::string_view line) {
    if (line.empty()) return dispatch();
    if (line.front() == ':') return true;
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Exactly one space after the colon belongs to the syntax; further spaces are part of the
    // value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // Several data lines form one text joined by newlines: "data: [1," followed by "data: 2]" is
      // parsed as "[1,\n2]".
      if (has_data_) data_ += '\n';
      data_ += value;
      has_data_ = true;
    } else if (field == "event") {
      event_ = std::string(value);
    }
    return true;
  }

  // Resets the event's state before anything else, so a skipped or unparsable event leaves nothing
  // behind for the next one. Data that isn't JSON is dropped and reading goes on.
  bool dispatch() {
    const bool message = event_.empty() || event_ == "message";
    std::string data;
    data.swap(data_);
    const bool had = has_data_;
    has_data_ = false;
    event_.clear();
    if (!had || !message) return true;
    json parsed = json_text::parse_or_discarded(data);
    if (parsed.is_discarded()) {
      saw_too_deep_ = saw_too_deep_ || json_text::nests_deeper_than(data);
      return true;
    }
    return sink_(parsed);
  }

  std::function<bool(const json&)> sink_;
  std::string pending_;
  std::string data_;
  // Kept apart from data_ because a first data line may be empty and still needs the joining
  // newline after it.
  bool has_data_ = false;
  std::string event_;
  bool saw_too_deep_ = false;
};

// A JSON-RPC response (result or error) to the request with `id`.
bool answers(const json& message, const json& id) {
  if (!message.is_object()) return false;
  const auto it = message.find("id");
  if (it == message.end() || *it != id) return false;
  return message.contains("result") || message.contains("error");
}

// Reads one POST's body until the response to `id` has come.
class ReplyReader {
 public:
  // The sink captures this, so a reader must stay where it was built; a copied or moved one would
  // report to the old object.
  explicit ReplyReader(json id) : id_(std::move(id)), sse_([this](const json& m) { return offer(m); }) {}

  bool feed(std::string_view piece) {
    if (mode_ == Mode::Unknown) {
      buffered_ += piece;
      const auto first = buffered_.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) return true;
      // The first non-blank character decides the format for the whole body, whatever the
      // Content-Type says. JSON is collected and parsed in finish; event text gathered so far goes
      // to the parser at once.
      mode_ = (buffered_[first] == '{' || buffered_[first] == '[') ? Mode::Json : Mode::Sse;
      if (mode_ == Mode::Json) return true;
      std::string start;
      start.swap(buffered_);
      return sse_.feed(start);
    }
    if (mode_ == Mode::Json) {
      buffered_ += piece;
      return true;
    }
    return sse_.feed(piece);
  }

  std::optional<json> finish() {
    // Once a reply is held, leftover event text is not read, since another match would overwrite
    // it.
    if (mode_ == Mode::Sse && !reply_) sse_.finish();
    if (mode_ == Mode::Json) {
      json parsed = json_text::parse_or_discarded(buffered_);
      too_deep_ = parsed.is_discarded() && json_text::nests_deeper_than(buffered_);
      if (parsed.is_array()) {
        for (const auto& m : parsed) {
          if (!offer(m)) break;
        }
      } else if (!parsed.is_discarded()) {
        offer(parsed);
      }
    }
    return reply_;
  }

  // A reply too deeply nested to be read; no value of it was built.
  bool too_deep() const { return too_deep_ || sse_.saw_too_deep(); }

 private:
  enum class Mode { Unknown, Json, Sse };

  // False stops the reading: the reply is found. A batch is searched in order, and its first match
  // wins.
  bool offer(const json& message) {
    if (message.is_array()) {
      for (const auto& m : message) {
        if (!offer(m)) return false;
      }
      return true;
    }
    if (!answers(message, id_)) return true;  // notifications and server requests are not ours
    reply_ = message;
    return false;
  }

  json id_;
  Mode mode_ = Mode::Unknown;
  std::string buffered_;
  SseParser sse_;
  std::optional<json> reply_;
  bool too_deep_ = false;
};

class Session {
 public:
  // Only a reference is kept, so the endpoint must outlive the session, including the DELETE sent
  // by the destructor.
  explicit Session(const Endpoint& endpoint) : endpoint_(endpoint) {}

  ~Session() { close(); }

  Result<json> initialize() {
    const json params = {{"protocolVersion", kProtocolVersion},
                         {"capabilities", json::object()},
                         {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
    auto result = call("initialize", params, "MCP initialize failed: ");
    if (!result.ok()) return result;
    if (const auto it = result->find("protocolVersion"); it != result->end() && it->is_string()) {
      // Set before the notification is posted, so that message and all later ones carry the
      // version the server chose.
      protocol_ = it->get<std::string>();
    }
    // The server learns that the handshake is complete; its answer carries nothing.
    auto sent = post(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, std::nullopt);
    if (!sent.ok()) return Error::runtime("MCP initialize failed: " + sent.error().message());
    return result;
  }

  Result<json> request(const std::string& method, const json& params) {
    return call(method, params, "MCP request " + method + " failed: ");
  }

 private:
  std::vector<net::Header> headers() const {
    std::vector<net::Header> out;
    // Replaces a header of the same name in any letter case. As the protocol's own headers are put
    // after the configured ones, a configured "accept" gives way to the value set here.
    const auto put = [&](std::string name, std::string value) {
      for (auto& h : out) {
        if (same_name(h.name, name)) {
          h = {std::move(name), std::move(value)};
          return;
        }
      }
      out.push_back({std::move(name), std::move(value)});
    };
    for (const auto& h : endpoint_.headers) put(h.name, h.value);
    put("Accept", "application/json, text/event-stream");
    put("Content-Type", "application/json");
    if (!session_id_.empty()) put("Mcp-Session-Id", session_id_);
    if (!protocol_.empty()) put("MCP-Protocol-Version", protocol_);
    return out;
  }

  Result<json> call(const std::string& method, const json& params, const std::string& prefix) {
    const json id = next_id_++;
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    auto reply = post(message, id);
    if (!reply.ok()) return Error::runtime(prefix + reply.error().message());
    const json& r = *reply;
    // An error wins even when a result is also present. Code -32601 with message "Method not
    // found" for tools/list reads "MCP request tools/list failed: JSON-RPC error -32601: Method
    // not found".
    if (const auto error = r.find("error"); error != r.end()) {
      std::string text = "JSON-RPC error";
      if (error->is_object()) {
        if (const auto code = error->find("code"); code != error->end() && code->is_number()) {
          text += " " + code->dump();
        }
        if (const auto m = error->find("message"); m != error->end() && m->is_string()) {
          text += ": " + m->get<std::string>();
        }
      }
      return Error::runtime(prefix + text);
    }
    // The key must exist here: answers accepts only messages with a result or an error, and errors
    // have returned above.
    const json& result = r.at("result");
    if (!result.is_object()) return Error::runtime(prefix + "the result is not an object");
    return result;
  }

  std::string failure_text(const net::Failure& failure) const {
    if (!failure.body_too_large) return failure.message;
    return "the reply exceeds the limit of " + std::to_string(endpoint_.max_response_bytes) +
           " bytes (tools.mcp.max_response_bytes)";
  }

  // Sends one message; with an id, answers the response to it.
  Result<json> post(const json& message, const std::optional<json>& id) {
    net::Request request;
    request.method = "POST";
    request.url = endpoint_.url;
    request.headers = headers();
    request.body = message.dump();
    request.total = endpoint_.request_limit;
    request.max_body = endpoint_.max_response_bytes;
    // For a notification the id is null, so an error reply with a null id still matches and can
    // explain a failed status.
    ReplyReader reader(id.value_or(json()));
    request.on_body = [&](std::string_view piece) { return reader.feed(piece); };
    auto outcome = net::perform(request);
    if (auto* failure = std::get_if<net::Failure>(&outcome)) return Error::runtime(failure_text(*failure));
    const auto& response = std::get<net::Response>(outcome);
    // Taken before the status check, so a session opened by a reply that is then refused is still
    // closed. The first id received is kept.
    if (session_id_.empty()) {
      if (const std::string* sid = response.header("mcp-session-id")) session_id_ = *sid;
    }
    // Finished before the status is judged, because an error status may carry a JSON-RPC error
    // whose message belongs in the text.
    auto reply = reader.finish();
    if (response.status < 200 || response.status > 299) {
      std::string text = "HTTP " + net::status_line(response.status);
      if (reply) {
        if (const auto e = reply->find("error"); e != reply->end() && e->is_object() && e->contains("message") &&
                                                 (*e)["message"].is_string()) {
          text += ": " + (*e)["message"].get<std::string>();
        }
      }
      return Error::runtime(text);
    }
    if (!id) return json();
    // Depth matters only when no reply was found; an over-nested event that came before the
    // matching one does no harm.
    if (!reply && reader.too_deep()) return Error::runtime("the reply is " + json_text::too_deep_message());
    if (!reply) return Error::runtime("the server sent no response to request " + id->dump());
    return *reply;
  }

  // Ends the session on the server; a server that keeps no sessions may refuse.
  void close() {
    if (session_id_.empty()) return;
    net::Request request;
    request.method = "DELETE";
    request.url = endpoint_.url;
    request.headers = headers();
    request.total = endpoint_.request_limit;
    request.max_body = endpoint_.max_response_bytes;
    (void)net::perform(request);
    session_id_.clear();
  }

  const Endpoint& endpoint_;
  std::string session_id_;
  std::string protocol_;
  std::int64_t next_id_ = 1;
};

}  // namespace

Result<json> run_session(const Endpoint& endpoint, const std::string& method, const json& params) {
  Session session(endpoint);
  // Returning here still runs the destructor, which ends any session the failed handshake had
  // opened.
  if (auto init = session.initialize(); !init.ok()) return std::move(init).error();
  return session.request(method, params);
}

// The sink always asks for more, so the whole stream is read, and finish adds a last event that
// lacks its blank line.
std::vector<json> sse_messages(std::string_view stream) {
  std::vector<json> out;
  SseParser parser([&](const json& m) {
    out.push_back(m);
    return true;
  });
  parser.feed(stream);
  parser.finish();
  return out;
}

}  // namespace qm::tools::mcp
