// The fake model service, driven with libcurl as the provider will drive it.
#include "support/fake_model_server.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

namespace {

using qm::test::FakeModelServer;
using qm::test::FakeReply;
using qm::test::ModelEndpoint;
using nlohmann::json;

// The transfer result and the HTTP status are kept apart because both can carry news at once: a
// body cut short gives CURLE_PARTIAL_FILE together with its 503. With no response at all, status
// stays 0.
struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string content_type;
};

// libcurl may deliver one body in several pieces, none of them null-terminated, so this appends by
// length. Returning anything other than size * n would make libcurl abort the transfer with a
// write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// POSTs a JSON body (or the given multipart form) with a bearer key.
Response post(const std::string& url, const std::string& body, const char* key = "sk-test",
              curl_mime* (*form)(CURL*) = nullptr, long timeout_ms = 5000) {
  CURL* curl = curl_easy_init();
  Response r;
  curl_slist* headers = nullptr;
  // A null key sends no Authorization header at all. curl_slist_append copies the string, so the
  // temporary may die here.
  if (key) headers = curl_slist_append(headers, ("Authorization: Bearer " + std::string(key)).c_str());
  curl_mime* mime = nullptr;
  if (form) {
    mime = form(curl);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  } else {
    // Set only for JSON. For a form, libcurl writes the multipart Content-Type itself, including
    // the boundary the server needs to split the parts.
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // libcurl keeps this pointer without copying, so body has to outlive curl_easy_perform. No
    // size is set, so the length is taken up to the first null byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  r.code = curl_easy_perform(curl);
  // Read even when the transfer failed, since the status may have arrived before the error did.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // The string belongs to the curl handle and must be copied before the cleanup below. It is null
  // when the response had no Content-Type.
  if (type) r.content_type = type;
  // The form and header list are used during the transfer, so they are freed only after it. Both
  // free calls accept null.
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

const json kChat = {{"model", "gpt-4.1-mini"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};

TEST(FakeModelServer, ScriptedChatReplyThenDefaultAndRecordedRequests) {
  FakeModelServer server;
  // The usage pair is prompt tokens, then completion tokens.
  server.push(ModelEndpoint::ChatCompletions, FakeReply::text("Hello there", {21, 3}));
  const std::string url = server.base_url() + "/chat/completions";

  auto first = post(url, kChat.dump());
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 200);
  const auto body = json::parse(first.body);
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "gpt-4.1-mini");
  EXPECT_EQ(body["choices"][0]["message"]["content"], "Hello there");
  EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(body["usage"]["prompt_tokens"], 21);
  EXPECT_EQ(body["usage"]["completion_tokens"], 3);
  EXPECT_EQ(server.pending(ModelEndpoint::ChatCompletions), 0u);

  auto second = post(url, kChat.dump());  // queue empty: the default answer
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(json::parse(second.body)["choices"][0]["message"]["content"], "ok");

  const auto reqs = server.requests_to(ModelEndpoint::ChatCompletions);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test");
  // Sent as "Content-Type" but looked up in lower case, so this also checks that header lookup
  // ignores case.
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].json, kChat);
}

TEST(FakeModelServer, ToolCallsPlainAndStreamed) {
  FakeModelServer server;
  const std::vector<qm::test::FakeToolCall> calls = {{"call_a", "get_weather", R"({"location":"Paris, France"})"}};
  // Replies are served in push order: the first has no text and answers the plain request, the
  // second has text as well and answers the streamed one.
  server.push(ModelEndpoint::ChatCompletions, FakeReply::tool_calls(calls, {30, 9}));
  server.push(ModelEndpoint::ChatCompletions,
              FakeReply::chat({.content = "Checking the weather.", .tool_calls = calls, .usage = {{30, 9}}}));
  const std::string url = server.base_url() + "/chat/completions";

  const auto plain = json::parse(post(url, kChat.dump()).body);
  const auto& message = plain["choices"][0]["message"];
  EXPECT_TRUE(message["content"].is_null());
  EXPECT_EQ(message["tool_calls"][0]["id"], "call_a");
  EXPECT_EQ(message["tool_calls"][0]["function"]["arguments"], calls[0].arguments);
  EXPECT_EQ(plain["choices"][0]["finish_reason"], "tool_calls");

  json streamed = kChat;
  streamed["stream"] = true;
  streamed["stream_options"] = {{"include_usage", true}};
  const auto r = post(url, streamed.dump());
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.content_type.rfind("text/event-stream", 0), 0u);
  std::string content, arguments, finish;
  json usage;
  bool done = false;
  // Walks the server-sent events, each ending in a blank line. For "data: [DONE]" at offset 0, end
  // is 12 and substr(6, 6) yields "[DONE]". Moving at to end keeps a "data: " inside a payload
  // from being taken for a new event.
  for (std::size_t at = 0; (at = r.body.find("data: ", at)) != std::string::npos;) {
    const std::size_t end = r.body.find("\n\n", at);
    const std::string data = r.body.substr(at + 6, end - at - 6);
    at = end;
    ASSERT_FALSE(done) << "event after [DONE]";
    if (data == "[DONE]") {
      done = true;
      continue;
    }
    const auto chunk = json::parse(data);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    // The usage chunk asked for by include_usage has an empty choices array, so it must be handled
    // before choices[0] is read.
    if (chunk["choices"].empty()) {
      usage = chunk["usage"];
      continue;
    }
    const auto& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content")) content += delta["content"].get<std::string>();
    // Arguments arrive as fragments that are valid JSON only once joined. Index 0 is enough
    // because the script holds a single call.
    if (delta.contains("tool_calls")) arguments += delta["tool_calls"][0]["function"].value("arguments", "");
    // finish_reason is null until the closing chunk, so only a string value is kept.
    if (chunk["choices"][0]["finish_reason"].is_string()) finish = chunk["choices"][0]["finish_reason"];
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(content, "Checking the weather.");
  EXPECT_EQ(arguments, calls[0].arguments);
  EXPECT_EQ(finish, "tool_calls");
  // 30 prompt tokens plus 9 completion tokens.
  EXPECT_EQ(usage["total_tokens"], 39);
}

TEST(FakeModelServer, ErrorsAndTruncatedBodies) {
  FakeModelServer server;
  const std::string url = server.base_url() + "/chat/completions";
  server.push(ModelEndpoint::ChatCompletions, FakeReply::error(429, "Rate limit reached", "requests"));
  server.push(ModelEndpoint::ChatCompletions, FakeReply::truncated(503, R"({"error":{"message":"overloaded"}})"));

  auto no_key = post(url, kChat.dump(), nullptr);  // refused before the script is used
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(server.pending(ModelEndpoint::ChatCompletions), 2u);

  auto limited = post(url, kChat.dump());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(json::parse(limited.body)["error"]["message"], "Rate limit reached");

  auto cut = post(url, kChat.dump());
  // The headers arrived whole, so the status is still known although the body ended early.
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.status, 503);

  // Both scripted replies are used up by now, so this 400 comes from the server's own check of the
  // request.
  json empty = kChat;
  empty["messages"] = json::array();
  auto refused = post(url, empty.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"]["message"], "[] is too short - 'messages'");

  EXPECT_EQ(post(url, "{not json").status, 400);
  EXPECT_EQ(post(server.base_url() + "/models/unknown", "{}").status, 404);
  // Counts every post above: no key, 429, 503, empty messages, bad JSON and unknown path. Refused
  // requests are recorded too.
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST(FakeModelServer, HungReplyTimesOutAndDoesNotBlockShutdown) {
  FakeModelServer server;
  server.push(ModelEndpoint::ChatCompletions, FakeReply::text("late").after(std::chrono::hours(1)));
  // The client gives up after 200 ms while the reply is held for an hour. Shutdown has no
  // assertion of its own: if the server's destructor waited for the reply, the test would hang at
  // the end of scope.
  const auto r = post(server.base_url() + "/chat/completions", kChat.dump(), "sk-test", nullptr, 200);
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
}

TEST(FakeModelServer, EmbeddingsSpeechAndTranscription) {
  FakeModelServer server;
  server.push(ModelEndpoint::Embeddings,
              FakeReply::embeddings({.vectors = {{0.5f}, {1.5f}}, .indices = {1, 0}, .prompt_tokens = 7}));
  const json embed = {{"model", "text-embedding-3-small"}, {"input", {"a", "b"}}};
  const auto e = json::parse(post(server.base_url() + "/embeddings", embed.dump()).body);
  EXPECT_EQ(e["data"][0]["index"], 1);
  EXPECT_EQ(e["data"][1]["embedding"][0], 1.5);
  EXPECT_EQ(e["usage"]["prompt_tokens"], 7);
  const auto d = json::parse(post(server.base_url() + "/embeddings", embed.dump()).body);  // default
  // The default answer holds one vector per input.
  EXPECT_EQ(d["data"].size(), 2u);

  const json speech = {{"model", "tts-1"}, {"input", "hi"}, {"voice", "alloy"}, {"response_format", "wav"}};
  const auto s = post(server.base_url() + "/audio/speech", speech.dump());
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.content_type, "audio/wav");
  EXPECT_FALSE(s.body.empty());

  server.push(ModelEndpoint::Transcriptions, FakeReply::transcription("hello world"));
  // Captures nothing, which is what lets it convert to the plain function pointer post() takes.
  auto form = [](CURL* curl) {
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* file = curl_mime_addpart(mime);
    curl_mime_name(file, "file");
    // The length is explicit because the data holds null bytes: 4 letters, 2 nulls and 4 letters
    // make 10. CURL_ZERO_TERMINATED would stop after "RIFF".
    curl_mime_data(file, "RIFF\0\0fake", 10);
    curl_mime_filename(file, "audio.wav");
    curl_mimepart* model = curl_mime_addpart(mime);
    curl_mime_name(model, "model");
    curl_mime_data(model, "gpt-4o-mini-transcribe", CURL_ZERO_TERMINATED);
    return mime;
  };
  const auto t = post(server.base_url() + "/audio/transcriptions", "", "sk-test", form);
  EXPECT_EQ(json::parse(t.body)["text"], "hello world");
  const auto reqs = server.requests_to(ModelEndpoint::Transcriptions);
  ASSERT_EQ(reqs.size(), 1u);
  // part() returns null for a field that was not sent, so this must stop the test before the
  // pointer is used.
  ASSERT_NE(reqs[0].part("file"), nullptr);
  EXPECT_EQ(reqs[0].part("file")->filename, "audio.wav");
  EXPECT_EQ(reqs[0].part("file")->data, std::string("RIFF\0\0fake", 10));
  EXPECT_EQ(reqs[0].part("model")->data, "gpt-4o-mini-transcribe");
  EXPECT_EQ(reqs[0].part("response_format"), nullptr);
}

}  // namespace
