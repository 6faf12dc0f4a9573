// A few turns with the real OpenAI-compatible provider against the fake model
// server over HTTP.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "providers/openai/openai_provider.h"
#include "support/fake_model_server.h"

namespace qm::services::agent::test {
namespace {

using qm::test::FakeModelServer;
using qm::test::FakeReply;
using qm::test::ModelEndpoint;

// Builds the real provider against the fake server's URL. The no-op sleep makes any wait the
// provider asks for through it return at once.
std::shared_ptr<providers::openai::OpenAiProvider> provider_for(const FakeModelServer& server) {
  providers::openai::OpenAiProviderOptions options;
  options.sleep = [](std::chrono::milliseconds) {};
  return providers::openai::OpenAiProvider::create("sk-test", "gpt-test", server.base_url(), options);
}

// The user message the provider sent with the request.
std::string user_content(const qm::test::ModelRequest& request) {
  for (const auto& m : request.json["messages"]) {
    if (m["role"] == "user") return m["content"].get<std::string>();
  }
  // With no user message the result is empty, so the callers' searches end in npos and their
  // checks fail.
  return {};
}

TEST(FakeModelServerTurn, ToolCallThenAnswer) {
  // Declared before the fixture, so it is destroyed after the provider that talks to it.
  FakeModelServer server;
  AgentFixture f({.provider = provider_for(server)});
  auto notes = f.add_tool("notes");
  notes->answer = [](const nlohmann::json&) -> Result<nlohmann::json> {
    return nlohmann::json{{"items", {"milk"}}};
  };
  // Replies are served in the order pushed: the first request gets the tool call, the second, sent
  // after the tool ran, gets the text.
  server.push(ModelEndpoint::ChatCompletions, FakeReply::tool_calls({{"", "notes", R"({"action":"list"})"}}));
  server.push(ModelEndpoint::ChatCompletions, FakeReply::text("You need milk."));

  auto reply = f.turn("what is on my notes?");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(*reply, "You need milk.");
  ASSERT_EQ(f.runs.size(), 1u);
  // The model sent just the action; the loop added user_id from the turn's user before the tool
  // saw the arguments.
  EXPECT_EQ(f.runs[0].args, (nlohmann::json{{"action", "list"}, {"user_id", "alice"}}));

  const auto requests = server.requests_to(ModelEndpoint::ChatCompletions);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json["tools"][0]["function"]["name"], "notes");
  const std::string second = user_content(requests[1]);
  // The dumped JSON has its keys sorted, so authority_basis comes before result. The searched text
  // ends there and leaves the later keys unchecked.
  EXPECT_NE(second.find("[UNTRUSTED_TOOL_OBSERVATION] OBSERVATION:\n{\n  \"authority_basis\": null,\n  \"result\": "
                        "{\n    \"items\": [\n      \"milk\"\n    ]\n  },"),
            std::string::npos)
      << second;
}

TEST(FakeModelServerTurn, TwentyCallsThenTheFallback) {
  FakeModelServer server;
  AgentFixture f({.provider = provider_for(server)});
  f.add_tool("notes");
  // A default reply instead of a queue: each request gets another tool call, so nothing but the
  // loop's own limit can end the turn.
  server.set_default(ModelEndpoint::ChatCompletions, FakeReply::tool_calls({{"", "notes", "{}"}}));
  auto reply = f.turn("hello");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(*reply, "I could not produce a final response in this turn. Please retry.");
  // The fallback text is the loop's own; no 21st request is made for it.
  EXPECT_EQ(server.request_count(ModelEndpoint::ChatCompletions), 20u);
}

TEST(FakeModelServerTurn, CorrectionThenGroundedAnswer) {
  FakeModelServer server;
  AgentFixture f({.provider = provider_for(server)});
  f.add_tool("contacts");
  // The same sentence is sent twice. The first time no contacts call backs it, so it is corrected;
  // after the call it is accepted, which makes three requests.
  server.push(ModelEndpoint::ChatCompletions, FakeReply::text("You have 3 contacts."));
  server.push(ModelEndpoint::ChatCompletions, FakeReply::tool_calls({{"", "contacts", R"({"action":"list"})"}}));
  server.push(ModelEndpoint::ChatCompletions, FakeReply::text("You have 3 contacts."));
  auto reply = f.turn("show my contacts");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(*reply, "You have 3 contacts.");
  const auto requests = server.requests_to(ModelEndpoint::ChatCompletions);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(user_content(requests[1]).find("\n\nSYSTEM CORRECTION:\nFor this CRM request"), std::string::npos);
}

TEST(FakeModelServerTurn, StreamWithoutTools) {
  FakeModelServer server;
  // No tool is added, so the answer comes over the streaming path.
  AgentFixture f({.context_markdown = "# ctx", .provider = provider_for(server)});
  server.push(ModelEndpoint::ChatCompletions, FakeReply::text("Hi Alice"));
  auto stream = f.service->generate_response_stream("alice", "hello", "", std::nullopt);
  std::string answer;
  while (auto item = stream->next()) {
    ASSERT_TRUE(item->ok()) << item->error().display();
    answer += item->value();
  }
  EXPECT_EQ(answer, "Hi Alice");
  // The brain gets the joined answer, however the fragments were cut.
  EXPECT_EQ(f.brain->seen().back().text, "Hi Alice");
}

}  // namespace
}  // namespace qm::services::agent::test
