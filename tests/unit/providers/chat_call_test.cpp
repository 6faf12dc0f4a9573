// The retrying chat call against the fake model service.
#include <mutex>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "core/client_gone.h"
#include "providers/openai/openai_provider.h"
#include "support/fake_model_server.h"

namespace {

using namespace qm::providers::openai;
using nlohmann::json;
using qm::Error;
using qm::test::FakeModelServer;
using qm::test::FakeReply;
using qm::test::ModelEndpoint;
using std::chrono::milliseconds;

constexpr auto kChat = ModelEndpoint::ChatCompletions;

// Records the pauses instead of sleeping them.
struct Pauses {
  // Shared, because the sleep callback is copied into the provider's options and must write to the
  // same list the test reads, even after this struct is gone.
  std::shared_ptr<std::vector<milliseconds>> seen = std::make_shared<std::vector<milliseconds>>();
  OpenAiProviderOptions options(milliseconds timeout = milliseconds(5000)) const {
    OpenAiProviderOptions o;
    o.connect_timeout = milliseconds(2000);
    o.request_timeout = timeout;
    // Captures the pointer by value, not this, so options() can be called on a temporary.
    o.sleep = [seen = seen](milliseconds d) { seen->push_back(d); };
    return o;
  }
};

ChatCompletionRequest hello(const std::string& model = "gpt-test") {
  ChatCompletionRequest r;
  r.model = model;
  r.messages = {build_user_text_message("hello").value()};
  return r;
}

// Complete JSON whose message speaks of truncated JSON. Together with a 5xx status, that wording
// is what makes the call try again.
const std::string kTruncated = R"({"error":{"message":"Unexpected end of JSON input","type":"server_error"}})";

class ChatCall : public ::testing::Test {
 protected:
  FakeModelServer server;
  Pauses pauses;
  // Must stay below server and pauses: members are initialized in declaration order, and this
  // initializer calls both.
  OpenAiProvider provider{"sk-test", std::nullopt, server.base_url(), pauses.options()};
};

TEST(ChatCallSetup, DefaultsAndKeyCheck) {
  OpenAiProvider plain("sk", std::nullopt, std::nullopt);
  EXPECT_EQ(plain.model(), "gpt-4.1-mini");
  EXPECT_EQ(plain.base_url(), qm::config::kOpenAiPublicBaseUrl);
  // An empty model is a given value, not a missing one, so the default does not replace it. The
  // trailing slash stays visible in base_url(); it is dropped when the request address is built.
  OpenAiProvider empty("sk", std::string(), std::string("x/"));
  EXPECT_EQ(empty.model(), "");
  EXPECT_EQ(empty.base_url(), "x/");

  FakeModelServer server;
  for (const char* key : {"sk-a\r\nX-Injected: 1", "sk\tb", "sk\x7f"}) {
    // Construction accepts the key; the calls themselves refuse it. The samples hold a line break,
    // a tab and DEL.
    OpenAiProvider bad(key, std::nullopt, server.base_url());
    EXPECT_EQ(bad.generate_text("hi", "", std::nullopt).error(),
              Error::config("OpenAI API key contains control characters"));
    EXPECT_EQ(bad.embed({"x"}, std::nullopt).error().kind(), Error::Kind::Config);
    EXPECT_EQ(bad.tts("x", "alloy", "mp3").error().kind(), Error::Kind::Config);
    EXPECT_EQ(bad.transcribe_audio({1}, "wav").error().kind(), Error::Kind::Config);
    auto stream = bad.chat_stream({json{{"role", "user"}, {"content", "hi"}}}, std::nullopt);
    // A stream has no result of its own to fail with, so the error arrives as its first item.
    auto item = stream->next();
    ASSERT_TRUE(item && !item->ok());
    EXPECT_EQ(item->error().kind(), Error::Kind::Config);
  }
  // The check comes before any network use: a key with a line break could otherwise add a header
  // to the request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChatCall, PostsJsonWithBearerKeyAndGetsRawReply) {
  server.require_api_key("sk-test");
  server.push(kChat, FakeReply::text("hi there"));
  auto outcome = provider.chat_create_with_fallback(hello());
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  // raw() is set when the first stage succeeded, typed() when the fallback answered.
  ASSERT_NE(outcome->raw(), nullptr);
  EXPECT_EQ((*outcome->raw())["choices"][0]["message"]["content"], "hi there");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Compares the whole body, so an unset option sent as null would fail here.
  EXPECT_EQ(requests[0].json, (json{{"model", "gpt-test"}, {"messages", {{{"role", "user"}, {"content", "hello"}}}}}));
}

TEST_F(ChatCall, TrailingSlashesOfTheBaseAddressAreDropped) {
  // The base address already ends in a path, so slashes left in place would show up in the request
  // target.
  OpenAiProvider slashed("sk-test", std::nullopt, server.base_url() + "///", pauses.options());
  ASSERT_TRUE(slashed.chat_create_with_fallback(hello()).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/chat/completions");
}

TEST_F(ChatCall, TruncatedJsonServerErrorsAreRetriedWithBackOff) {
  server.push(kChat, FakeReply::raw(503, kTruncated));
  server.push(kChat, FakeReply::raw(503, kTruncated));
  server.push(kChat, FakeReply::text("finally"));
  auto outcome = provider.chat_create_with_fallback(hello());
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_NE(outcome->raw(), nullptr);
  EXPECT_EQ(server.request_count(kChat), 3u);
  // The pause doubles from 150 to 300 ms. Both are recorded, not slept, so the test runs without
  // delay.
  EXPECT_EQ(*pauses.seen, (std::vector<milliseconds>{milliseconds(150), milliseconds(300)}));
}

TEST_F(ChatCall, ThirdTruncatedServerErrorFallsBackToTheTypedCall) {
  // Three first-stage attempts use up these replies and the typed call takes the fourth. There are
  // two pauses, since none follows the last attempt.
  for (int i = 0; i < 3; ++i) server.push(kChat, FakeReply::raw(503, kTruncated));
  server.push(kChat, FakeReply::text("typed"));
  auto outcome = provider.chat_create_with_fallback(hello());
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  ASSERT_NE(outcome->typed(), nullptr);
  EXPECT_EQ(outcome->typed()->choices.at(0).content, "typed");
  EXPECT_EQ(server.request_count(kChat), 4u);
  EXPECT_EQ(pauses.seen->size(), 2u);
  // The fallback must send the same request, not a changed one.
  for (const auto& r : server.requests()) EXPECT_EQ(r.json, server.requests()[0].json);
}

TEST_F(ChatCall, PlainErrorStatusesFailAtOnce) {
  struct Case {
    FakeReply reply;
    std::string message;
  };
  // The 500 is not tried again because its body lacks the truncated-JSON wording. A 201 is a
  // failure as well, even with a usable body.
  const Case cases[] = {
      {FakeReply::raw(400, R"({"error":{"message":"bad"}})"),
       R"(Chat completion failed (400 Bad Request): {"error":{"message":"bad"}})"},
      {FakeReply::raw(429, "slow down", "text/plain"), "Chat completion failed (429 Too Many Requests): slow down"},
      {FakeReply::raw(500, "Upstream Exploded"), "Chat completion failed (500 Internal Server Error): Upstream Exploded"},
      {FakeReply::raw(201, R"({"choices":[]})"), R"(Chat completion failed (201 Created): {"choices":[]})"},
  };
  for (const auto& c : cases) {
    // A new server and pause list per case, so that the counts start from zero; the local provider
    // hides the fixture's.
    FakeModelServer fresh;
    Pauses p;
    OpenAiProvider provider("sk-test", std::nullopt, fresh.base_url(), p.options());
    fresh.push(kChat, c.reply);
    auto outcome = provider.chat_create_with_fallback(hello());
    EXPECT_EQ(outcome.error(), Error::http(c.message));
    EXPECT_EQ(fresh.request_count(kChat), 1u) << c.message;
    EXPECT_TRUE(p.seen->empty());
  }
}

TEST_F(ChatCall, FirstStageFailuresOtherThanStatusGoToTheTypedCall) {
  struct Case {
    const char* what;
    FakeReply first;
  };
  // None of these is repeated in the first stage. The 400 has the end-of-input wording but not a
  // 5xx status, and the cut-off 503 has the status but its body does not arrive whole. Each goes
  // straight to the typed call, which makes two requests and no pause.
  const Case cases[] = {
      {"client error reporting eof", FakeReply::raw(400, "Unexpected EOF while reading")},
      {"200 that is not JSON", FakeReply::raw(200, "<html>oops</html>", "text/html")},
      {"body cut short", FakeReply::truncated(200, R"({"choices":[{"message":{"content":"long reply"}}]})")},
      {"server error cut short", FakeReply::truncated(503, kTruncated)},
  };
  for (const auto& c : cases) {
    FakeModelServer fresh;
    Pauses p;
    OpenAiProvider provider("sk-test", std::nullopt, fresh.base_url(), p.options());
    fresh.push(kChat, c.first);
    fresh.push(kChat, FakeReply::text("second"));
    auto outcome = provider.chat_create_with_fallback(hello());
    ASSERT_TRUE(outcome.ok()) << c.what << ": " << outcome.error().display();
    ASSERT_NE(outcome->typed(), nullptr) << c.what;
    EXPECT_EQ(outcome->typed()->choices.at(0).content, "second");
    EXPECT_EQ(fresh.request_count(kChat), 2u) << c.what;
    EXPECT_TRUE(p.seen->empty()) << c.what;
  }
}

TEST_F(ChatCall, TypedCallFailureIsAnHttpErrorWithTheClientText) {
  server.push(kChat, FakeReply::raw(200, "not json"));
  server.push(kChat, FakeReply::error(401, "Incorrect API key provided."));
  auto outcome = provider.chat_create_with_fallback(hello());
  ASSERT_FALSE(outcome.ok());
  // This text comes from the typed call, with path, status and service message; the first reply's
  // failure is not mentioned.
  EXPECT_EQ(outcome.error(), Error::http("/chat/completions answered 401 Unauthorized: Incorrect API key provided."));
  // Error text may be shown or logged, so the key must not appear in it.
  EXPECT_EQ(outcome.error().message().find("sk-test"), std::string::npos);
}

TEST_F(ChatCall, HungServiceFailsAsATransportError) {
  OpenAiProvider impatient("sk-test", std::nullopt, server.base_url(), pauses.options(milliseconds(300)));
  // Set as the default rather than pushed once, so that both stages meet the slow reply.
  server.set_default(kChat, std::move(FakeReply::text("late").after(std::chrono::hours(1))));
  const auto started = std::chrono::steady_clock::now();
  auto outcome = impatient.chat_create_with_fallback(hello());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), Error::Kind::Http);
  EXPECT_TRUE(outcome.error().message().starts_with("request to /chat/completions failed: "))
      << outcome.error().message();
  // Both stages gave up at their limit instead of waiting for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(server.request_count(kChat), 2u);
}

// A request under way for work its owner gave up (a job cancelled, past its
// time or stopped) is dropped without waiting for the reply, and not asked
// again the second way; one for work still wanted waits as before.
TEST_F(ChatCall, ARequestForWorkGivenUpIsDroppedAtOnce) {
  // The 60 s limit is far above the 30 s checked below, so a quick return cannot be an ordinary
  // timeout.
  OpenAiProvider patient("sk-test", std::nullopt, server.base_url(), pauses.options(milliseconds(60000)));
  server.set_default(kChat, std::move(FakeReply::text("late").after(std::chrono::hours(1))));
  std::atomic<bool> given_up{false};
  // Takes the address of given_up, which is declared first and therefore outlives the scope.
  const qm::client_gone::Scope scope([] { return std::string(); }, &given_up);
  // Waits until the server has seen the request, so the flag changes while the call is under way
  // and not before it starts.
  std::thread owner([&] {
    while (server.request_count(kChat) == 0) std::this_thread::sleep_for(milliseconds(5));
    given_up = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto outcome = patient.chat_create_with_fallback(hello());
  // Joined before the first ASSERT: leaving the test with a joinable thread would terminate the
  // program.
  owner.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "Chat completion abandoned: the work it was for was given up");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // far from its 60 s limit
  // One request shows that the typed call was not tried.
  EXPECT_EQ(server.request_count(kChat), 1u);
}

TEST(ChatCallTransport, UnreachableServiceReportsTransportFailureThenTypedError) {
  unsigned short port = 0;
  {
    // The inner block ends the server's life, leaving a port that was valid a moment ago but has
    // no listener now.
    FakeModelServer gone;
    port = gone.port();
  }
  Pauses p;
  OpenAiProvider provider("sk", std::nullopt, "http://127.0.0.1:" + std::to_string(port) + "/v1", p.options());
  auto outcome = provider.chat_create_with_fallback(hello());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), Error::Kind::Http);
  // The wording is that of the typed call, which still runs after the first stage could not
  // connect.
  EXPECT_TRUE(outcome.error().message().starts_with("request to /chat/completions failed: "))
      << outcome.error().message();
}

}  // namespace
