// The in-process store.
#include "providers/memory/in_memory_memory_provider.h"

#include <gtest/gtest.h>

namespace {
using qm::providers::memory::InMemoryMemoryProvider;

// Checks the in-process store: history lines come back per user in append order, and document and
// search operations find nothing. A limit of 0 asks for the whole history, a positive one for the
// newest lines, still oldest first. An unknown user is an empty result or a successful clearing,
// not an error.
TEST(InMemoryMemoryProvider, HistoryKeepsEveryRoleInOrder) {
  InMemoryMemoryProvider store;
  ASSERT_TRUE(store.append_message("u", "user", "one").ok());
  ASSERT_TRUE(store.append_message("u", "context", "two").ok());
  ASSERT_TRUE(store.append_message("u", "assistant", "three").ok());
  auto all = store.get_history("u", 0).value();
  ASSERT_EQ(all.size(), 3u);
  // Compared from the first bracket on, because the text before it is not fixed by this test.
  EXPECT_EQ(all[1].substr(all[1].find(']')), "] context: two");
  EXPECT_EQ(store.get_history("u", 5).value(), all);
  auto last2 = store.get_history("u", 2).value();
  EXPECT_EQ(last2, (std::vector<std::string>{all[1], all[2]}));
  EXPECT_EQ(store.retrieve("u").value(), all[0] + "\n" + all[1] + "\n" + all[2]);
  EXPECT_TRUE(store.get_history("nobody", 0).value().empty());
}

TEST(InMemoryMemoryProvider, ClearingAndTheEmptyOperations) {
  InMemoryMemoryProvider store;
  EXPECT_TRUE(store.clear_history("nobody").ok());
  ASSERT_TRUE(store.append_message("u", "user", "x").ok());
  ASSERT_TRUE(store.clear_history("u").ok());
  EXPECT_TRUE(store.get_history("u", 0).value().empty());
  // The query's shape does not matter: null, an empty object, a filter and a bare number all find
  // nothing without failing.
  for (const auto& q : {nlohmann::json(), nlohmann::json::object(), nlohmann::json{{"a", 1}}, nlohmann::json(3)}) {
    EXPECT_TRUE(store.find("docs", q, std::nullopt).empty());
    EXPECT_EQ(store.count_documents("docs", q), 0u);
  }
  EXPECT_TRUE(store.search("u", "anything at all here", 5).value().empty());
}

}  // namespace
