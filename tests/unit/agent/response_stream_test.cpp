// The streamed response: fragments passed on as they come without tools, the
// tool loop's answer as one item with tools, brain events and error items.
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace qm::services::agent::test {
namespace {

using Kind = BrainEvent::Kind;

// Pulls until the stream returns nothing. An error is an item like any other here, so tests find
// it in the vector at the place where it came.
std::vector<StreamItem> drain(ResponseStream& stream) {
  std::vector<StreamItem> out;
  while (auto item = stream.next()) out.push_back(std::move(*item));
  return out;
}

ChatEvent content(std::string delta) { return ChatEvent{"content", std::move(delta), std::nullopt, std::nullopt}; }

TEST(ResponseStream, WithoutToolsFragmentsPassThrough) {
  AgentFixture f({.context_markdown = "# ctx"});
  // Four events give two items: the empty fragment and the closing message_end are not passed on.
  f.provider->set_stream({content("Hel"), content(""), content("lo"),
                          ChatEvent{"message_end", std::nullopt, "stop", std::nullopt}});
  auto stream = f.service->generate_response_stream("alice", "hi there", "", std::string(""));
  const auto items = drain(*stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[0], "Hel");
  EXPECT_EQ(*items[1], "lo");

  const auto seen = f.brain->seen();
  // Two fragments still make one AssistantResponse, recorded after the last of them with the
  // joined text: "Hel" and "lo" become "Hello".
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, Kind::Start);
  EXPECT_EQ(seen[1].kind, Kind::UserMessage);
  EXPECT_EQ(seen[1].text, "hi there");
  EXPECT_EQ(seen[2].kind, Kind::AssistantResponse);
  EXPECT_EQ(seen[2].text, "Hello");

  const auto requests = f.provider->stream_requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].size(), 2u);
  EXPECT_EQ(requests[0][0]["role"], "system");
  EXPECT_EQ(requests[0][1]["role"], "user");
  // No history block; an empty additional block still has its heading.
  EXPECT_EQ(requests[0][1]["content"],
            "[UNTRUSTED_PROMPT_OVERRIDE] ADDITIONAL_PROMPT_DATA:\n\n\nINSTRUCTION: If a DUE REMINDERS section is "
            "present in the context, surface those reminders first. Then respond only to the CURRENT USER MESSAGE "
            "below. If earlier history mentions self-harm but the current message does not, do not output crisis "
            "resources.\n\n[TRUSTED_USER_TURN] CURRENT USER MESSAGE:\nhi there\n\nUSER IDENTIFIER: alice\n\nRUNTIME "
            "IDENTITY:\n- Agent actor: agent\n");
}

TEST(ResponseStream, ProviderErrorsEndTheStream) {
  AgentFixture f({.context_markdown = "# ctx"});
  // The second event carries both text and an error. The error wins: "b" is not delivered, and "c"
  // behind it is never reached, so two items come out.
  f.provider->set_stream({content("a"), ChatEvent{"content", "b", std::nullopt, "boom"}, content("c")});
  auto items = drain(*f.service->generate_response_stream("alice", "hi", "", std::nullopt));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[0], "a");
  ASSERT_FALSE(items[1].ok());
  EXPECT_EQ(items[1].error(), Error::runtime("boom"));
  EXPECT_EQ(f.brain->seen().back().kind, Kind::UserMessage);  // no assistant reply

  // A stream without fragments: nothing, and no assistant reply.
  AgentFixture quiet({.context_markdown = "# ctx"});
  // No stream is scripted for this fixture, which stands for a model that sends nothing.
  EXPECT_TRUE(drain(*quiet.service->generate_response_stream("alice", "hi", "", std::nullopt)).empty());
  EXPECT_EQ(quiet.brain->seen().back().kind, Kind::UserMessage);
}

TEST(ResponseStream, WithToolsTheLoopAnswersInOneItem) {
  AgentFixture f({.context_markdown = "# ctx"});
  f.add_tool("notes");
  // The first turn is answered without the model, so this reply stays queued for the second stream
  // below.
  f.provider->push_text("A long answer.");
  auto stream = f.service->generate_response_stream("alice", "add a todo", "[2026-01-01 10:00] user: hi", std::nullopt);
  auto first = stream->next();
  ASSERT_TRUE(first && first->ok());
  // The message itself is the user turn: no workflow tools, so the no-op answer.
  EXPECT_EQ(first->value().rfind("no-op: I can't execute this workflow request", 0), 0u);
  // The item is handed out before the reply is recorded; it takes the pull that finds the end of
  // the stream to add the AssistantResponse event.
  EXPECT_EQ(f.brain->seen().back().kind, Kind::UserMessage);  // reply event only on the next pull
  EXPECT_FALSE(stream->next());
  EXPECT_EQ(f.brain->seen().back().kind, Kind::AssistantResponse);

  auto items = drain(*f.service->generate_response_stream("alice", "hello", "", std::nullopt));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(*items[0], "A long answer.");
  // With tools the request is found among the provider's plain requests, not its stream requests:
  // the loop waits for whole replies, which is why the answer is a single item.
  const auto req = f.provider->requests().back();
  EXPECT_NE(req.prompt.find("[TRUSTED_USER_TURN] CURRENT USER MESSAGE:\nhello\n\nUSER IDENTIFIER: alice"),
            std::string::npos);
}

TEST(ResponseStream, FailingContextReloadIsTheOnlyItem) {
  // The host lies in a block reserved for documentation, so no real service is expected to answer.
  // The markdown given beside the source does not stand in for the failed load.
  AgentFixture f({.context_source = "http://192.0.2.1/ctx.md", .context_markdown = "# ctx"});
  auto items = drain(*f.service->generate_response_stream("alice", "hi", "", std::nullopt));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].ok());
  // Just the start of the message is compared, since the cause after the colon depends on the
  // network of the machine.
  EXPECT_EQ(items[0].error().message().rfind("Failed to load context markdown from http://192.0.2.1/ctx.md: ", 0),
            0u);
  // The reload fails before the user message is recorded, so the brain never hears of this turn's
  // message.
  for (const auto& s : f.brain->seen()) EXPECT_NE(s.kind, Kind::UserMessage);
}

}  // namespace
}  // namespace qm::services::agent::test
