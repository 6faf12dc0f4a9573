// The memory interface's default operations and the chat-budget wrapper.
#include <gtest/gtest.h>

#include "interfaces/providers/memory_provider.h"

namespace {

using namespace qm::interfaces::providers;
using nlohmann::json;
using qm::Error;
using qm::Result;

// Keeps only the provided operations; fails the append whose number is fail_at.
class ListMemory final : public MemoryProvider {
 public:
  // Mutable because the overridden operations are const while the fake still has to record calls.
  // The user id is not stored, so appends for different users would land in one list.
  mutable std::vector<std::pair<std::string, std::string>> messages;
  mutable int appends = 0;
  // Appends are numbered from 0, so -1 matches no call and nothing fails unless a test sets it.
  int fail_at = -1;
  mutable std::vector<std::string> cleared;

  Result<void> append_message(std::string_view, std::string_view role, std::string_view content) const override {
    // The counter moves on failed calls too. With fail_at = 1 the first append compares 0 and is
    // stored, the second compares 1 and fails, leaving appends at 2 and one message.
    if (appends++ == fail_at) return Error::runtime("append failed");
    messages.emplace_back(role, content);
    return {};
  }
  Result<std::vector<std::string>> get_history(std::string_view user, std::size_t limit) const override {
    if (user == "broken") return Error::runtime("history failed");
    // Holds retrieve to asking for the history with a limit of 0; the "broken" user returns before
    // this check.
    EXPECT_EQ(limit, 0u);
    std::vector<std::string> lines;
    for (const auto& [role, content] : messages) lines.push_back("[t] " + role + ": " + content);
    return lines;
  }
  Result<void> clear_history(std::string_view user) const override {
    // Recorded before the failure check, so a clear that fails still shows up in the list.
    cleared.emplace_back(user);
    if (user == "broken") return Error::runtime("clear failed");
    messages.clear();
    return {};
  }
  Result<std::vector<std::string>> search(std::string_view, std::string_view, std::size_t) const override {
    return std::vector<std::string>{};
  }
};

TEST(MemoryDefaults, StoreAppendsRoleAndContentInOrder) {
  ListMemory memory;
  ASSERT_TRUE(memory.store("u", {}).ok());
  EXPECT_EQ(memory.appends, 0);

  // A field that is missing or not a string takes its default, "user" for the role and "" for the
  // content. The bare string therefore becomes {"user", ""}, and role 1 becomes "user" while its
  // content "x" stays.
  ASSERT_TRUE(memory.store("u", {json{{"role", "assistant"}, {"content", "hello"}}, json{{"content", 5}}, json("bare"),
                                 json{{"role", 1}, {"content", "x"}, {"extra", true}}})
                  .ok());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"assistant", "hello"}, {"user", ""}, {"user", ""}, {"user", "x"}};
  EXPECT_EQ(memory.messages, expected);
}

TEST(MemoryDefaults, StoreStopsAtFirstFailure) {
  ListMemory memory;
  memory.fail_at = 1;
  const auto result = memory.store("u", {json{{"content", "one"}}, json{{"content", "two"}}, json{{"content", "three"}}});
  EXPECT_EQ(result.error(), Error::runtime("append failed"));
  EXPECT_EQ(memory.appends, 2);
  EXPECT_EQ(memory.messages, (std::vector<std::pair<std::string, std::string>>{{"user", "one"}}));
}

TEST(MemoryDefaults, RetrieveDeleteFindCount) {
  ListMemory memory;
  EXPECT_EQ(memory.retrieve("u").value(), "");
  ASSERT_TRUE(memory.append_message("u", "user", "a").ok());
  ASSERT_TRUE(memory.append_message("u", "assistant", "b").ok());
  // Lines are joined with a newline between them and none at the end.
  EXPECT_EQ(memory.retrieve("u").value(), "[t] user: a\n[t] assistant: b");
  EXPECT_EQ(memory.retrieve("broken").error(), Error::runtime("history failed"));

  EXPECT_TRUE(memory.delete_("u").ok());
  EXPECT_TRUE(memory.messages.empty());
  EXPECT_EQ(memory.delete_("broken").error(), Error::runtime("clear failed"));
  EXPECT_EQ(memory.cleared, (std::vector<std::string>{"u", "broken"}));

  // ListMemory does not override find or count_documents, so both calls reach the interface's own
  // versions.
  EXPECT_TRUE(memory.find("any", json{{"a", 1}}, SortSpec{{"a", -1}}).empty());
  EXPECT_EQ(memory.count_documents("any", json::object()), 0u);
}

}  // namespace
