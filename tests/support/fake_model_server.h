// A stand-in for an OpenAI-compatible model service on 127.0.0.1, answering
// "/chat/completions" (plain JSON, or server-sent events when the request
// sets "stream": true), "/embeddings", "/audio/speech" and
// "/audio/transcriptions" under base_url(). Each endpoint answers from its
// own queue of scripted replies, then from its default. Every request is
// recorded with its parsed body.
//
// Before the script is consulted, a request without a bearer key (or with a
// key other than the one required) gets 401 and one whose JSON body does not
// parse gets 400; neither takes a scripted reply. The defaults answer like the
// real service, refusals of an empty message list or input included.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace qm::test {

enum class ModelEndpoint { ChatCompletions, Embeddings, Speech, Transcriptions };

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct ModelRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  nlohmann::json json;               // the parsed body; discarded when it is not JSON
  std::vector<MultipartPart> parts;  // of a multipart/form-data body
  std::optional<ModelEndpoint> endpoint;
  // From the request read (a new connection's first: from its accept) to its
  // reply ready: the time the service itself took, which benches take out of
  // a turn's round trip.
  std::chrono::steady_clock::time_point received_at{};
  std::chrono::steady_clock::time_point answered_at{};
  std::size_t connection = 0;  // numbered from 1 in the order the server accepted them

  const MultipartPart* part(std::string_view name) const;
  std::string header(const std::string& name) const;  // "" when absent
};

struct FakeToolCall {
  std::string id;         // "call_<n>" when empty
  std::string name;
  std::string arguments;  // JSON text, as the service sends it
};

struct FakeUsage {
  std::uint32_t prompt_tokens = 10;
  std::uint32_t completion_tokens = 5;
};

struct ChatScript {
  std::optional<std::string> content;  // null content when absent
  std::vector<FakeToolCall> tool_calls;
  std::optional<FakeUsage> usage = FakeUsage{};
  std::string finish_reason;  // "tool_calls" with tool calls, else "stop", when empty
  std::string model;          // the request's model when empty
};

struct EmbeddingScript {
  std::vector<std::vector<float>> vectors;
  std::vector<std::uint32_t> indices;  // the items' `index`, in reply order; 0, 1, ... when empty
  std::uint32_t prompt_tokens = 8;
  std::string model;  // the request's model when empty
};

// One scripted reply: rendered against the request it answers.
class FakeReply {
 public:
  using Render = std::function<HttpReply(const ModelRequest&)>;
  explicit FakeReply(Render render) : render_(std::move(render)) {}

  // Chat completions: JSON, or an event stream when the request streams.
  static FakeReply chat(ChatScript script);
  static FakeReply text(std::string content, FakeUsage usage = {});
  static FakeReply tool_calls(std::vector<FakeToolCall> calls, FakeUsage usage = {});
  static FakeReply embeddings(EmbeddingScript script);
  static FakeReply speech(std::string audio, std::string content_type = "audio/mpeg");
  static FakeReply transcription(std::string text);
  // The service's error body: {"error": {"message", "type", "param", "code"}}.
  static FakeReply error(int status, std::string message, std::string type = "invalid_request_error");
  static FakeReply raw(int status, std::string body, std::string content_type = "application/json");
  // Declares the whole body's length, sends only its first half and closes.
  static FakeReply truncated(int status, std::string body);
  // Holds the request this long before answering (a hung service: hours).
  FakeReply& after(std::chrono::milliseconds delay);
  // The reply `choose` picks for the request it answers, with that reply's delay.
  static FakeReply by_request(std::function<FakeReply(const ModelRequest&)> choose);
  const std::function<FakeReply(const ModelRequest&)>& chooser() const { return choose_; }

  HttpReply render(const ModelRequest& request) const { return render_(request); }
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  Render render_;
  std::chrono::milliseconds delay_{0};
  std::function<FakeReply(const ModelRequest&)> choose_;
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // http://127.0.0.1:PORT/v1, the form of the real service's base address.
  std::string base_url() const;
  unsigned short port() const;

  void push(ModelEndpoint endpoint, FakeReply reply);
  // Replaces the built-in answer used once the endpoint's queue is empty.
  void set_default(ModelEndpoint endpoint, FakeReply reply);
  // Only this bearer key is accepted; by default any non-empty key is.
  void require_api_key(std::string key);

  std::vector<ModelRequest> requests() const;
  // The requests recorded from the `first`-th on (0-based), in order.
  std::vector<ModelRequest> requests_from(std::size_t first) const;
  std::size_t request_total() const;
  std::size_t connections() const;  // accepted so far
  // Ends the kept connections waiting for their next request, as the real
  // service does with idle ones (LoopbackHttpServer::close_kept_connections).
  void close_kept_connections(KeptClose how);
  std::vector<ModelRequest> requests_to(ModelEndpoint endpoint) const;
  std::size_t request_count(ModelEndpoint endpoint) const;
  std::size_t pending(ModelEndpoint endpoint) const;  // scripted replies not yet used

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

// Tool calls the model makes on cue: a request whose last message holds
// "<cue> N." gets step N's tool call (the latest step wins, as a prompt also
// holds the user's earlier turns); the follow-up after a tool ran, and every
// other request, gets "Done.". Keyed by the prompt, so background turns
// cannot take a step meant for a test.
class ScriptedToolSteps {
 public:
  explicit ScriptedToolSteps(std::string cue);
  // The chat-completions default that answers the steps.
  FakeReply reply() const;
  // Adds a step; the words a user turn says to have it made.
  std::string add(std::string tool, const nlohmann::json& args);
  // A step of several calls in one reply, made in this order.
  std::string add(std::vector<FakeToolCall> calls);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The tool results a prompt shows the model (its "OBSERVATION:" blocks), in
// order; a block that does not parse is a discarded value.
std::vector<nlohmann::json> observations_in(const std::string& prompt);

// The event-stream chunks of a streamed chat reply ("data: ...\n\n" each,
// ending with "data: [DONE]").
std::vector<std::string> chat_stream_events(const ChatScript& script, const ModelRequest& request);
// The JSON body of a plain chat reply.
nlohmann::json chat_completion_body(const ChatScript& script, const ModelRequest& request);

}  // namespace qm::test
