// The provider's operations against the fake model service: what each sends
// and how each reads the reply.
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "providers/openai/http_transport.h"
#include "providers/openai/openai_provider.h"
#include "support/fake_model_server.h"

namespace {

using namespace qm::providers::openai;
using nlohmann::json;
using qm::Error;
using qm::interfaces::providers::ChatEvent;
using qm::interfaces::providers::LlmUsageMetadata;
using qm::test::FakeModelServer;
using qm::test::FakeReply;
using qm::test::FakeToolCall;
using qm::test::FakeUsage;
using qm::test::ModelEndpoint;

constexpr auto kChatEndpoint = ModelEndpoint::ChatCompletions;

// Options for a local server: a hung call gives up after seconds, and the sleep hook returns at
// once, so waits made through it cost the tests no time.
OpenAiProviderOptions quick() {
  OpenAiProviderOptions o;
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.request_timeout = std::chrono::milliseconds(5000);
  o.sleep = [](std::chrono::milliseconds) {};
  return o;
}

// The only members a chat body may carry.
void expect_only_allowed_fields(const json& body) {
  // Looks for extra members and does not notice missing ones; callers compare the members they
  // need themselves.
  for (const auto& [key, value] : body.items()) {
    EXPECT_TRUE(key == "model" || key == "messages" || key == "tools" || key == "response_format") << key;
  }
}

// Expected messages are written out by hand instead of through build_user_text_message, so a
// change in that builder shows up as a difference.
json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
json system(const std::string& text) { return {{"role", "system"}, {"content", text}}; }

// Polls until the stream reports its end. An error is collected as an item and does not stop the
// loop, so a test can see whether something follows it.
std::vector<qm::Result<ChatEvent>> drain(ChatStream& stream) {
  std::vector<qm::Result<ChatEvent>> items;
  while (auto item = stream.next()) items.push_back(std::move(*item));
  return items;
}

// GoogleTest makes a new fixture for each test, so reply queues, request counts and connection
// counts do not carry over. The server is declared first because the provider's constructor needs
// its address; destruction runs the other way, provider first.
class Operations : public ::testing::Test {
 protected:
  FakeModelServer server;
  OpenAiProvider provider{"sk-test", std::string("gpt-test"), server.base_url(), quick()};

  json last_chat_body() const {
    // Yields null JSON if no chat request has arrived. When an operation sent two requests, this
    // is the second one.
    const auto requests = server.requests_to(kChatEndpoint);
    return requests.empty() ? json() : requests.back().json;
  }
};

TEST_F(Operations, GenerateTextMessagesAndTools) {
  const json search_tool = {{"type", "function"},
                            {"function", {{"name", "search"}, {"parameters", {{"type", "object"}}}}}};
  struct Case {
    const char* what;
    std::string system_prompt;
    std::optional<ToolDefinitions> tools;
    json messages;
    // No value means that the request must not have a "tools" key at all.
    std::optional<json> tools_sent;
  };
  // An empty system prompt adds no message but a blank one does. A tool list that is empty, or
  // empty once "bad name" is rejected for its blank, is left out of the body instead of being sent
  // as [].
  const Case cases[] = {
      {"no system prompt", "", std::nullopt, {user("hi")}, std::nullopt},
      {"blank system prompt", "  ", std::nullopt, {system("  "), user("hi")}, std::nullopt},
      {"empty tool list", "sys", ToolDefinitions{}, {system("sys"), user("hi")}, std::nullopt},
      {"only rejected tools", "", ToolDefinitions{{{"function", {{"name", "bad name"}}}}}, {user("hi")}, std::nullopt},
      {"a tool", "", ToolDefinitions{search_tool}, {user("hi")},
       json::array({{{"type", "function"}, {"function", {{"name", "search"}, {"parameters", {{"type", "object"}}}}}}})},
  };
  for (const auto& c : cases) {
    // One queued reply per call; the row's request is then the newest one the server has recorded.
    server.push(kChatEndpoint, FakeReply::text("answer"));
    EXPECT_EQ(provider.generate_text("hi", c.system_prompt, c.tools).value(), "answer") << c.what;
    const json body = last_chat_body();
    expect_only_allowed_fields(body);
    EXPECT_EQ(body["model"], "gpt-test");
    EXPECT_EQ(body["messages"], c.messages) << c.what;
    EXPECT_EQ(body.contains("tools"), c.tools_sent.has_value()) << c.what;
    if (c.tools_sent) {
      EXPECT_EQ(body["tools"], *c.tools_sent) << c.what;
    }
  }
  server.push(kChatEndpoint, FakeReply::text("x"));
  ASSERT_TRUE(provider.generate_text("", "", std::nullopt).ok());
  // An empty prompt is still sent as a user message, so the list is not empty.
  EXPECT_EQ(last_chat_body()["messages"], json::array({user("")}));
}

TEST_F(Operations, TextOperationsNeedAReplyText) {
  // The reply is valid JSON with a first choice, just without text. That is an error straight
  // away, with no second request.
  server.push(kChatEndpoint, FakeReply::chat({.content = std::nullopt}));
  EXPECT_EQ(provider.generate_text("hi", "", std::nullopt).error(), Error::runtime("Empty chat response"));

  server.push(kChatEndpoint, FakeReply::chat({.content = std::nullopt}));
  EXPECT_EQ(provider.generate_text_with_metadata("hi", "", std::nullopt).error(),
            Error::runtime("Empty chat response"));

  // A typed reply without content reads as the empty text; one without choices fails.
  server.push(kChatEndpoint, FakeReply::raw(200, "garbage"));
  // The first reply is not JSON, so the provider asks again through its typed call, which takes
  // this second reply. The order of the pushes therefore matters.
  server.push(kChatEndpoint, FakeReply::chat({.content = std::nullopt}));
  EXPECT_EQ(provider.generate_text("hi", "", std::nullopt).value(), "");
  server.push(kChatEndpoint, FakeReply::raw(200, "garbage"));
  server.push(kChatEndpoint, FakeReply::raw(200, R"({"choices":[]})"));
  // The wording tells the stages apart: "No choices returned" comes from the typed call, "Empty
  // chat response" from the raw one.
  EXPECT_EQ(provider.generate_text("hi", "", std::nullopt).error(), Error::runtime("No choices returned"));
}

TEST_F(Operations, MetadataVariantsReportUsage) {
  server.push(kChatEndpoint, FakeReply::text("a", FakeUsage{11, 4}));
  EXPECT_EQ(provider.generate_text_with_metadata("hi", "", std::nullopt).value(),
            (TextGenerationResponse{"a", LlmUsageMetadata{11u, 4u, std::nullopt}}));
  server.push(kChatEndpoint, FakeReply::chat({.content = "b", .usage = std::nullopt}));
  // No usage in the reply means no metadata, whereas the null usage in the next case means
  // metadata with empty fields.
  EXPECT_EQ(provider.generate_text_with_metadata("hi", "", std::nullopt).value().usage, std::nullopt);
  server.push(kChatEndpoint, FakeReply::raw(200, R"({"choices":[{"message":{"content":"c"}}],"usage":null})"));
  EXPECT_EQ(provider.generate_text_with_metadata("hi", "", std::nullopt).value().usage, LlmUsageMetadata{});
}

TEST_F(Operations, GenerateWithToolsReadsCallsAndNeverFailsOnContent) {
  // The first arguments are JSON and arrive parsed; the second are not and arrive as the text
  // itself.
  server.push(kChatEndpoint, FakeReply::tool_calls({FakeToolCall{"", "lookup", R"({"q":"x"})"},
                                            FakeToolCall{"", "note", "not json"}},
                                           FakeUsage{9, 2}));
  auto response = provider.generate_with_tools("hi", "", {});
  ASSERT_TRUE(response.ok()) << response.error().display();
  // This operation takes a plain list rather than an optional one, and an empty list likewise
  // leaves the key out.
  EXPECT_FALSE(last_chat_body().contains("tools"));
  EXPECT_EQ(response->text, "");
  EXPECT_EQ(response->tool_calls, (std::vector<ToolCall>{{"lookup", {{"q", "x"}}}, {"note", "not json"}}));
  EXPECT_EQ(response->usage, (LlmUsageMetadata{9u, 2u, std::nullopt}));

  // A first choice without content or calls is an empty answer.
  server.push(kChatEndpoint, FakeReply::chat({.content = std::nullopt, .usage = FakeUsage{3, 0}}));
  // The same kind of reply makes generate_text fail. Here text is optional, because an answer may
  // consist of tool calls alone, and the usage is still reported.
  auto empty = provider.generate_with_tools("hi", "", {});
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  EXPECT_EQ(empty.value(), (LlmResponse{"", {}, LlmUsageMetadata{3u, 0u, std::nullopt}}));
}

// A reply without a first choice, whatever its status said, is no answer
// for any operation: the service's own error message is quoted when the
// body has one; a typed reply without choices fails too.
TEST_F(Operations, AReplyWithoutAFirstChoiceFailsEveryOperation) {
  using Run = std::function<qm::Result<void>(OpenAiProvider&)>;
  // Drops the value and keeps the error, so that operations with different result types fit the
  // one Run signature.
  const auto done = [](const auto& r) -> qm::Result<void> {
    if (!r.ok()) return r.error();
    return {};
  };
  const std::pair<const char*, Run> operations[] = {
      {"generate_text", [&](OpenAiProvider& p) { return done(p.generate_text("hi", "", std::nullopt)); }},
      {"generate_text_with_metadata",
       [&](OpenAiProvider& p) { return done(p.generate_text_with_metadata("hi", "", std::nullopt)); }},
      {"generate_with_tools", [&](OpenAiProvider& p) { return done(p.generate_with_tools("hi", "", {})); }},
      {"parse_structured_output",
       [&](OpenAiProvider& p) { return done(p.parse_structured_output("hi", "", json::object(), std::nullopt)); }},
      {"generate_text_with_images",
       [&](OpenAiProvider& p) { return done(p.generate_text_with_images("hi", {}, "", "", std::nullopt)); }},
      {"chat_stream",
       [&](OpenAiProvider& p) -> qm::Result<void> {
         // The stream reports failure as an item, not as a return value, so it is drained first. A
         // wrong number of items is turned into an error naming the count, which then shows up in
         // the comparison of errors.
         auto stream = p.chat_stream({user("hi")}, std::nullopt);
         const auto items = drain(*stream);
         if (items.size() != 1u) return Error::runtime("items: " + std::to_string(items.size()));
         return done(items.front());
       }},
  };
  struct Shape {
    std::vector<FakeReply> replies;  // the raw path's reply first; a typed one after it when the first fails
    Error error;
  };
  // The service's message is quoted only from an error object; a bare string under "error" is not.
  // The array [1,2,3] is useless but valid JSON, so it fails at the first stage, while "garbage"
  // leads on to the typed call and uses up a second reply.
  const std::pair<const char*, Shape> shapes[] = {
      {"an error body with status 200",
       {{FakeReply::raw(200, R"({"error":{"message":"quota exceeded","type":"insufficient_quota"}})")},
        Error::runtime("Empty chat response: quota exceeded")}},
      {"no choices", {{FakeReply::raw(200, R"({"choices":[],"usage":{"prompt_tokens":3}})")},
                      Error::runtime("Empty chat response")}},
      {"an array", {{FakeReply::raw(200, "[1,2,3]")}, Error::runtime("Empty chat response")}},
      {"a choice without a message", {{FakeReply::raw(200, R"({"choices":[{"finish_reason":"stop"}]})")},
                                      Error::runtime("Empty chat response")}},
      {"an error that is no object", {{FakeReply::raw(200, R"({"error":"quota exceeded"})")},
                                      Error::runtime("Empty chat response")}},
      {"a typed reply without choices",
       {{FakeReply::raw(200, "garbage"), FakeReply::raw(200, R"({"choices":[]})")},
        Error::runtime("No choices returned")}},
  };
  // Six operations by six shapes give 36 runs against one server, told apart in a failure by the
  // trace.
  for (const auto& [operation, run] : operations) {
    for (const auto& [shape, s] : shapes) {
      SCOPED_TRACE(std::string(operation) + ", " + shape);
      for (const auto& reply : s.replies) server.push(kChatEndpoint, reply);
      const auto outcome = run(provider);
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), s.error);
      // A reply left in the queue would mean that an expected request was not made, and it would
      // also answer the next run in place of that run's own reply.
      EXPECT_EQ(server.pending(kChatEndpoint), 0u);
    }
  }
}

TEST_F(Operations, StructuredOutputFormatAndParsing) {
  // Lists its one property as required and forbids others, so it qualifies for strict mode. Its
  // title becomes the format's name.
  const json schema = {{"title", "Answer"},
                       {"type", "object"},
                       {"properties", {{"n", {{"type", "integer"}}}}},
                       {"required", {"n"}},
                       {"additionalProperties", false}};
  server.push(kChatEndpoint, FakeReply::text(R"({"n": 3})", FakeUsage{5, 1}));
  auto value = provider.parse_structured_output_with_metadata("count", "be exact", schema, std::nullopt);
  ASSERT_TRUE(value.ok()) << value.error().display();
  EXPECT_EQ(value->value, (json{{"n", 3}}));
  EXPECT_EQ(value->usage, (LlmUsageMetadata{5u, 1u, std::nullopt}));
  const json body = last_chat_body();
  expect_only_allowed_fields(body);
  EXPECT_EQ(body["response_format"],
            (json{{"type", "json_schema"}, {"json_schema", {{"name", "Answer"}, {"schema", schema}, {"strict", true}}}}));

  // A schema strict mode would refuse goes without `strict`.
  const json loose = {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}};
  server.push(kChatEndpoint, FakeReply::text("[1]"));
  // The schema asks for an object, yet the array [1] is returned as it is: the reply is parsed as
  // JSON but not checked against the schema.
  EXPECT_EQ(provider.parse_structured_output("count", "", loose, std::nullopt).value(), json::array({1}));
  EXPECT_EQ(last_chat_body()["response_format"]["json_schema"],
            (json{{"name", "structured_output"}, {"schema", loose}}));

  // A Markdown fence around the JSON is not stripped, so parsing fails.
  server.push(kChatEndpoint, FakeReply::text("```json\n{\"n\": 3}\n```"));
  auto fenced = provider.parse_structured_output("count", "", schema, std::nullopt);
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().kind(), Error::Kind::Serialization);
  // Three operations made three requests: text that is not JSON inside a well-formed reply does
  // not lead to a second, typed call.
  EXPECT_EQ(server.request_count(kChatEndpoint), 3u);
}

TEST_F(Operations, ImageOperationsSendOneImagePartPerImage) {
  server.push(kChatEndpoint, FakeReply::text("a cat", FakeUsage{100, 3}));
  auto response = provider.generate_text_with_images_with_metadata(
      "what is it?", {ImageInput::from_url("https://img.test/cat.jpg"), ImageInput::from_bytes({1, 2, 3})}, "",
      "HIGH", std::nullopt);
  ASSERT_TRUE(response.ok()) << response.error().display();
  EXPECT_EQ(response.value(), (TextGenerationResponse{"a cat", LlmUsageMetadata{100u, 3u, std::nullopt}}));
  // With an empty system prompt the user message is the first one. Its three parts are the text
  // and the two images.
  const json content = last_chat_body()["messages"][0]["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[1]["image_url"], (json{{"url", "https://img.test/cat.jpg"}, {"detail", "high"}}));
  // The bytes 1, 2, 3 fill one base64 group exactly, so "AQID" has no padding.
  EXPECT_EQ(content[2]["image_url"], (json{{"url", "data:image/png;base64,AQID"}, {"detail", "high"}}));

  server.push(kChatEndpoint, FakeReply::text("nothing"));
  EXPECT_EQ(provider.generate_text_with_images("look", {}, "sys", "", std::nullopt).value(), "nothing");
  // With no images the user content remains a one-part array, after a system message in plain
  // string form.
  EXPECT_EQ(last_chat_body()["messages"],
            (json::array({system("sys"), {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "look"}}}}}})));
}

TEST_F(Operations, ChatStreamSendsNothingUntilPolledThenTwoEvents) {
  server.push(kChatEndpoint, FakeReply::chat({.content = "streamed", .finish_reason = "length"}));
  // Eight messages go in and four are sent. The exact role "system" is kept; "System", "assistant"
  // and a missing role become user. Messages whose content is empty or not a string are dropped.
  auto stream = provider.chat_stream(
      {system("rules"), json{{"role", "System"}, {"content", "capital"}}, json{{"role", "assistant"}, {"content", "a"}},
       json{{"content", "no role"}}, json{{"role", "user"}, {"content", ""}}, json{{"role", "user"}, {"content", 5}},
       json{{"role", "user"}, {"content", nullptr}}, json{{"role", "user"}, {"content", json::array({"x"})}}},
      ToolDefinitions{{{"name", "ignored"}}});
  // Creating the stream sends nothing; the request goes out when drain first calls next().
  EXPECT_TRUE(server.requests().empty());
  const auto items = drain(*stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value(), (ChatEvent{"content", "streamed", std::nullopt, std::nullopt}));
  // The closing event says "stop" although the service gave "length" as its reason, so callers
  // cannot tell a cut-off answer from this field.
  EXPECT_EQ(items[1].value(), (ChatEvent{"message_end", std::nullopt, "stop", std::nullopt}));
  // Polling past the end stays at the end and, as the count below shows, sends no further request.
  EXPECT_FALSE(stream->next().has_value());

  const json body = last_chat_body();
  // Comparing the whole body also shows that the tools passed to chat_stream are not sent.
  EXPECT_EQ(body, (json{{"model", "gpt-test"},
                        {"messages", {system("rules"), user("capital"), user("a"), user("no role")}}}));
  EXPECT_EQ(server.request_count(kChatEndpoint), 1u);
}

TEST_F(Operations, ChatStreamEndsAloneOrWithOneError) {
  // Empty content produces no content event, so the end event stands alone.
  server.push(kChatEndpoint, FakeReply::chat({.content = ""}));
  auto empty_reply = provider.chat_stream({user("hi")}, std::nullopt);
  auto items = drain(*empty_reply);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value().event_type, "message_end");

  // The service refuses an empty message list: that refusal is the one item.
  auto nothing = provider.chat_stream({json{{"role", "user"}, {"content", ""}}}, std::nullopt);
  items = drain(*nothing);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].ok());
  // Only the start is compared; what follows is the service's own wording.
  EXPECT_TRUE(items[0].error().message().starts_with("Chat completion failed (400 Bad Request): "));
  EXPECT_EQ(last_chat_body()["messages"], json::array());
}

TEST_F(Operations, ChatStreamOutlivesItsProvider) {
  auto shared = OpenAiProvider::create("sk-test", std::string("gpt-x"), server.base_url(), quick());
  auto stream = shared->chat_stream({user("hi")}, std::nullopt);
  // The request has not been sent yet at this point, so the stream must itself hold what it needs,
  // such as the model name and the address, after the caller's handle is gone.
  shared.reset();
  const auto items = drain(*stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(last_chat_body()["model"], "gpt-x");
}

TEST_F(Operations, EmbeddingsInIndexOrderWithTheModelSent) {
  // The vectors carry their own index as value: 2, 0, 1 in the reply must come out as 0, 1, 2.
  server.push(ModelEndpoint::Embeddings,
              FakeReply::embeddings({.vectors = {{2.0f}, {0.0f}, {1.0f}}, .indices = {2, 0, 1}, .prompt_tokens = 6,
                                     .model = "other-model"}));
  auto response = provider.embed_with_metadata({"a", "b", "c"}, std::nullopt);
  ASSERT_TRUE(response.ok()) << response.error().display();
  EXPECT_EQ(response->vectors, (std::vector<std::vector<float>>{{0.0f}, {1.0f}, {2.0f}}));
  // Usage names the model that was asked for, not the "other-model" the reply claims.
  EXPECT_EQ(response->usage->model, "gpt-test");
  EXPECT_EQ(response->usage->prompt_tokens, 6u);
  EXPECT_EQ(response->usage->cost_usd, std::nullopt);
  const auto sent = server.requests_to(ModelEndpoint::Embeddings).back();
  EXPECT_EQ(sent.path, "/v1/embeddings");
  EXPECT_EQ(sent.json, (json{{"model", "gpt-test"}, {"input", {"a", "b", "c"}}}));

  server.push(ModelEndpoint::Embeddings, FakeReply::embeddings({.vectors = {{0.5f}}}));
  // Two inputs and one vector still succeed: the counts are not compared. An empty model name is
  // sent as it is; only a missing one selects the provider's default.
  EXPECT_EQ(provider.embed({"a", "b"}, std::string()).value(), (std::vector<std::vector<float>>{{0.5f}}));
  EXPECT_EQ(server.requests_to(ModelEndpoint::Embeddings).back().json["model"], "");

  // A value past the float range arrives as an infinity of its sign.
  server.push(ModelEndpoint::Embeddings,
              FakeReply::raw(200, R"({"data":[{"index":0,"embedding":[1e39,-1e300,0.5]}],"usage":{"prompt_tokens":1}})"));
  const auto wide = provider.embed({"a"}, std::nullopt).value();
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0], (std::vector<float>{std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(), 0.5f}));

  // The provider does not stop an empty input list itself: the request is sent, as the last line
  // confirms, and the refusal is the service's. It is reported with the Runtime kind, unlike the
  // Http kind of a refused speech call.
  auto refused = provider.embed({}, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), Error::Kind::Runtime);
  EXPECT_EQ(server.requests_to(ModelEndpoint::Embeddings).back().json["input"], json::array());
}

TEST_F(Operations, SpeechRequestVoiceAndFormat) {
  struct Case {
    std::string voice, format, voice_sent, format_sent;
  };
  // Voices are lowered but not checked against a list, so "Narrator" goes through as "narrator".
  // Formats are matched without regard to case, "PCM16" is sent as "pcm", and an unknown or empty
  // format becomes "mp3".
  const Case cases[] = {{"Alloy", "PCM16", "alloy", "pcm"}, {"Narrator", "ogg", "narrator", "mp3"},
                        {"", "", "", "mp3"},                  {"nova", "Opus", "nova", "opus"},
                        {"echo", "wav", "echo", "wav"},       {"sage", "FLAC", "sage", "flac"}};
  for (const auto& c : cases) {
    // The explicit length is needed because the data begins with a zero byte, which would
    // otherwise end the string at once. It also shows that audio is passed on as bytes, not text.
    server.push(ModelEndpoint::Speech, FakeReply::speech(std::string("\x00\xFFRIFF", 6), "audio/wav"));
    auto audio = provider.tts("say this", c.voice, c.format);
    ASSERT_TRUE(audio.ok()) << audio.error().display();
    EXPECT_EQ(audio.value(), (Bytes{0x00, 0xFF, 'R', 'I', 'F', 'F'}));
    const auto sent = server.requests_to(ModelEndpoint::Speech).back();
    EXPECT_EQ(sent.path, "/v1/audio/speech");
    // The model is "tts-1", not the provider's own "gpt-test".
    EXPECT_EQ(sent.json, (json{{"input", "say this"}, {"model", "tts-1"}, {"voice", c.voice_sent},
                               {"response_format", c.format_sent}}));
  }
  server.push(ModelEndpoint::Speech, FakeReply::error(400, "Invalid voice"));
  EXPECT_EQ(provider.tts("x", "x", "mp3").error(), Error::http("/audio/speech answered 400 Bad Request: Invalid voice"));
}

// A reply body of the service as long as its limit is read; one byte more
// fails as a read failure, on the chat call's second stage too (its first
// stage failing so sends it there), for embeddings and transcriptions alike.
// Speech audio has a limit of its own, eight times as long.
TEST_F(Operations, ReplyBodiesPastTheirLimitFailAsReads) {
  // A chat reply whose whole body is `bytes` long.
  const std::string frame = json{{"choices", json::array({{{"message", {{"content", ""}}}}})}}.dump();
  const auto chat_body = [&](std::size_t bytes) {
    json body = json::parse(frame);
    // The size must be at least that of the frame, or the unsigned subtraction would wrap around.
    body["choices"][0]["message"]["content"] = std::string(bytes - frame.size(), 'x');
    return body.dump();
  };
  const std::string limit = std::to_string(kReplyBodyLimit);
  const std::string past_limit = "response body exceeds the limit of " + limit + " bytes";

  server.push(kChatEndpoint, FakeReply::raw(200, chat_body(kReplyBodyLimit)));
  auto whole = provider.generate_text("hi", "", std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  EXPECT_EQ(whole->size(), kReplyBodyLimit - frame.size());

  // Taken before the failing call so that its requests can be counted as a difference.
  const std::size_t chats = server.request_count(kChatEndpoint);
  // Set as the default, not queued, because both stages must receive the overlong reply. The error
  // that comes back is then the typed call's.
  server.set_default(kChatEndpoint, FakeReply::raw(200, chat_body(kReplyBodyLimit + 1)));
  auto over = provider.generate_text("hi", "", std::nullopt);
  EXPECT_EQ(over.error(), Error::http("reading the reply of /chat/completions failed: " + past_limit));
  EXPECT_EQ(server.request_count(kChatEndpoint), chats + 2) << "the provider's own request, then the typed call";

  // Blanks are not a valid reply either, but the error names the limit, so the size is checked
  // before the body is parsed.
  server.push(ModelEndpoint::Embeddings, FakeReply::raw(200, std::string(kReplyBodyLimit + 1, ' ')));
  EXPECT_EQ(provider.embed({"a"}, std::nullopt).error().message(),
            "reading the reply of /embeddings failed: " + past_limit);
  server.push(ModelEndpoint::Transcriptions, FakeReply::raw(200, std::string(kReplyBodyLimit + 1, ' ')));
  EXPECT_EQ(provider.transcribe_audio({1}, "wav").error(),
            Error::http("reading the reply of /audio/transcriptions failed: " + past_limit));

  const std::size_t speech_limit = 8 * kReplyBodyLimit;
  // A body this long would fail in the other operations; the pair of calls checks both sides of
  // the larger limit, as was done for chat.
  server.push(ModelEndpoint::Speech, FakeReply::speech(std::string(speech_limit, 'a')));
  auto audio = provider.tts("say this", "alloy", "wav");
  ASSERT_TRUE(audio.ok()) << audio.error().display();
  EXPECT_EQ(audio->size(), speech_limit);
  server.push(ModelEndpoint::Speech, FakeReply::speech(std::string(speech_limit + 1, 'a')));
  EXPECT_EQ(provider.tts("say this", "alloy", "wav").error(),
            Error::http("reading the reply of /audio/speech failed: response body exceeds the limit of " +
                        std::to_string(speech_limit) + " bytes"));
}

TEST_F(Operations, TranscriptionFormAndReply) {
  server.push(ModelEndpoint::Transcriptions, FakeReply::transcription("hello world"));
  // The format goes into the file name unchanged, so "WAV" gives "audio.WAV". The zero byte at the
  // end of the data checks that the upload is not cut there.
  EXPECT_EQ(provider.transcribe_audio({'R', 'I', 'F', 'F', 0}, "WAV").value(), "hello world");
  const auto sent = server.requests_to(ModelEndpoint::Transcriptions).back();
  EXPECT_EQ(sent.path, "/v1/audio/transcriptions");
  ASSERT_EQ(sent.parts.size(), 3u);
  // An assertion rather than an expectation, because the lines below use the pointer.
  ASSERT_NE(sent.part("file"), nullptr);
  EXPECT_EQ(sent.part("file")->filename, "audio.WAV");
  EXPECT_EQ(sent.part("file")->data, std::string("RIFF\0", 5));
  EXPECT_EQ(sent.part("file")->content_type, std::nullopt);
  EXPECT_EQ(sent.part("model")->data, "gpt-4o-mini-transcribe");
  EXPECT_EQ(sent.part("response_format")->data, "json");

  // Valid JSON with status 200, but without a transcript. This counts as an Http error, not as an
  // empty text.
  server.push(ModelEndpoint::Transcriptions, FakeReply::raw(200, R"({"duration": 1.5})"));
  auto missing = provider.transcribe_audio({1}, "m4a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Http);
  EXPECT_EQ(server.requests_to(ModelEndpoint::Transcriptions).back().part("file")->filename, "audio.m4a");
}

// Chat calls each connect afresh; every other operation goes through the
// provider's service client, whose calls reuse one kept connection.
TEST_F(Operations, ServiceCallsReuseAConnectionChatCallsDoNot) {
  // No replies are queued in this test; the server's default answers serve. Three calls in a row
  // open one connection.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(provider.embed({"x"}, std::nullopt).ok());
  EXPECT_EQ(server.connections(), 1u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(provider.generate_text("hi", "", std::nullopt).ok());
  // The one kept connection plus one for each of the two chat calls.
  EXPECT_EQ(server.connections(), 3u);
  ASSERT_TRUE(provider.embed({"y"}, std::nullopt).ok());
  // The service connection has survived the chat calls in between, so the total does not move.
  EXPECT_EQ(server.connections(), 3u);
  // A second provider keeps connections of its own.
  OpenAiProvider other{"sk-test", std::string("gpt-test"), server.base_url(), quick()};
  ASSERT_TRUE(other.embed({"z"}, std::nullopt).ok());
  EXPECT_EQ(server.connections(), 4u);
}

// The threads share one provider without a lock of their own, mixing chat calls with calls through
// the kept service client.
TEST_F(Operations, OneProviderServesManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference, which holds because the threads are joined before those
    // objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto text = provider.generate_text("n" + std::to_string(t), "", std::nullopt);
        auto vectors = provider.embed({"x"}, std::nullopt);
        // Results are counted in an atomic and checked after the join, so one failing call shows
        // up as a total below 32.
        if (text.ok() && text.value() == "ok" && vectors.ok() && vectors.value().size() == 1) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 32);
  // Eight threads with four rounds make 32 chat calls, and exactly 32 requests means that none of
  // them needed a second stage.
  EXPECT_EQ(server.request_count(kChatEndpoint), 32u);
}

}  // namespace
