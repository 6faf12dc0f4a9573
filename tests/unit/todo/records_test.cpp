#include "todo/records.h"
#include "db/store_files.h"

#include <gtest/gtest.h>

namespace qm::todo {
namespace {

// Sources are tried in turn: a JSON array or string, then plain text split at commas, semicolons
// and bars, then the notes. The notes count only when the stored column yields no reference, so
// ["keep"] hides "Depends on: other" while " , ;" falls through to q. A JSON string stays one
// reference, comma included, and [1, 2], which holds no strings, is split as plain text into "[1"
// and "2]".
TEST(TodoMapRow, RecoversDependencyReferences) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> notes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"(["B", " a ", "b", ""])", std::nullopt, {"b", "a"}},
      {R"("X, Y")", std::nullopt, {"x, y"}},
      {"X, Y; z | Z", std::nullopt, {"x", "y", "z"}},
      {"[1, 2]", std::nullopt, {"[1", "2]"}},
      {"[]", "Depends on: T-1, t-2", {"t-1", "t-2"}},
      {std::nullopt, std::nullopt, {}},
      {R"(["a"] x)", std::nullopt, {"[\"a\"] x"}},
      {R"(["keep"])", "Depends on: other", {"keep"}},
      {" , ;", "Blocked by: q", {"q"}},
  };
  for (const auto& c : cases) {
    TodoRow row;
    row.dependency_refs = c.stored;
    row.notes = c.notes;
    EXPECT_EQ(map_row(row).dependency_refs, c.want) << c.stored.value_or("<null>");
  }
}

TEST(TodoConfig, ResolvesTheConfiguredPath) {
  const auto resolve_todo_db_path = [](const nlohmann::json& doc) {
    return qm::db::configured_store_file(qm::db::Store::Todo, doc);
  };
  // The path is a json value so that a case can pass 5 as well as text.
  auto doc = [](nlohmann::json path) { return nlohmann::json{{"tools", {{"todo", {{"sqlite_path", path}}}}}}; };
  EXPECT_EQ(resolve_todo_db_path(doc("  /tmp/t.db ")), "/tmp/t.db");
  EXPECT_EQ(resolve_todo_db_path(doc("   ")), std::nullopt);
  EXPECT_EQ(resolve_todo_db_path(doc(5)), std::nullopt);
  EXPECT_EQ(resolve_todo_db_path(nlohmann::json::object()), std::nullopt);
  EXPECT_EQ(resolve_todo_db_path(nlohmann::json{{"tools", {{"todo", "x"}}}}), std::nullopt);
}

// An unknown word widens the selection to All instead of failing, so "done" selects completed and
// open items alike.
TEST(TodoStatusFilter, OnlyExactWordsSelect) {
  EXPECT_EQ(TodoStatus::from_option("open"), TodoStatus::Open);
  EXPECT_EQ(TodoStatus::from_option("completed"), TodoStatus::Completed);
  for (const char* other : {"Open", " open", "done", "all", ""}) {
    EXPECT_EQ(TodoStatus::from_option(other), TodoStatus::All) << other;
  }
  EXPECT_EQ(TodoStatus::from_option(std::nullopt), TodoStatus::All);
}

TEST(TodoJson, WritesEveryKeyInItsOrder) {
  TodoItem item;
  item.id = 7;
  item.user_id = "u";
  item.title = "t";
  item.position = 1;
  item.requires_result = true;
  const nlohmann::ordered_json direct = item;
  std::vector<std::string> keys;
  for (const auto& [k, v] : direct.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "user_id", "title", "notes", "position", "created_at", "updated_at",
                                      "completed_at", "t_shirt_size", "story_points", "estimate_optimistic_minutes",
                                      "estimate_likely_minutes", "estimate_pessimistic_minutes", "due_at",
                                      "dependency_refs", "contact_id", "deal_id", "requires_result", "dod"}));
  EXPECT_TRUE(direct["notes"].is_null());
  EXPECT_EQ(direct["dependency_refs"], nlohmann::ordered_json::array());
  EXPECT_EQ(direct["requires_result"], true);

  const nlohmann::json built = item;  // an in-memory value: keys sorted
  EXPECT_EQ(built.begin().key(), "completed_at");
  EXPECT_EQ(built.size(), 19u);

  // The fields are filled by position, so the distinct numbers make a swapped pair show up in the
  // dumped text.
  TodoResult result{1, 2, "u", "call", "s", std::nullopt, 3, 4, 5};
  const nlohmann::ordered_json r = result;
  EXPECT_EQ(r.dump(), R"({"id":1,"todo_id":2,"user_id":"u","modality":"call","summary":"s","details":null,)"
                      R"("occurred_at":3,"created_at":4,"updated_at":5})");
}

}  // namespace
}  // namespace qm::todo
