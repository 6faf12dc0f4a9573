#include "tools/todo_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "todo_env.h"
#include "support/tool_refusal.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using test::todo_env;

class TodoToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool = std::make_unique<TodoTool>([this](const std::string& path, const std::string& user, std::int64_t limit) {
      ++deal_reads;
      last_deal_path = path;
      EXPECT_EQ(limit, 5000);
      // this-> is needed here because the parameter of the same name hides the member.
      EXPECT_EQ(user, this->user);
      return Result<std::vector<DealOwnerRecord>>(deals);
    });
    ASSERT_TRUE(tool->configure(config(todo_env().db_path("tool.db"))).ok());
  }

  static json config(const std::string& path) { return {{"tools", {{"todo", {{"sqlite_path", path}}}}}}; }

  // Runs an action that must succeed. A test can act as another user by changing the member or by
  // passing its own user_id, which is left alone.
  json call(json args) {
    if (!args.contains("user_id")) args["user_id"] = user;
    auto r = tool->execute(args);
    if (!r.ok()) {
      ADD_FAILURE() << args.dump() << ": " << r.error().display();
      return json();
    }
    EXPECT_EQ((*r)["status"], "ok") << args.dump();
    return *r;
  }

  // For calls that run and then fail: the error must be of the Runtime kind, and its message is
  // returned for comparison.
  std::string fails(json args) {
    if (!args.contains("user_id")) args["user_id"] = user;
    auto r = tool->execute(args);
    if (r.ok()) {
      ADD_FAILURE() << args.dump() << " succeeded: " << r->dump();
      return "";
    }
    EXPECT_EQ(r.error().kind(), Error::Kind::Runtime);
    return r.error().message();
  }
  // Refused unrun, as a module refuses (invalid_args): the words.
  std::string refused(json args) {
    if (!args.contains("user_id")) args["user_id"] = user;
    return qm::test::refusal_text(tool->execute(args));
  }

  // Titles must differ within a test, because the store answers a repeated open title with the
  // item that already exists.
  std::int32_t create(const std::string& title) {
    return call({{"action", "create"}, {"title", title}})["item"]["id"].get<std::int32_t>();
  }

  // Gives direct access to the tool's own store, for checks and changes that its actions do not
  // offer.
  const qm::todo::TodoStore& store() { return *tool->get_todo_store().value(); }

  std::string user = test::test_user();
  std::unique_ptr<TodoTool> tool;
  std::vector<DealOwnerRecord> deals;
  int deal_reads = 0;
  std::string last_deal_path;
};

TEST_F(TodoToolTest, AnswersEveryActionAndAlias) {
  struct Case {
    const char* word;
    json extra;
    const char* answer_key;  // nullptr: only "status"
  };
  int n = 0;
  // Numbered titles make each call create a new item. The ids are made while the table below is
  // being built, so those items exist before the first case runs.
  auto fresh_id = [&] { return create("for " + std::to_string(++n)); };
  // The clearing words stand last on purpose: run earlier, they would delete the items that
  // complete, reopen, delete and reorder refer to.
  const std::vector<Case> cases = {
      {"create", {{"title", "c1"}}, "item"},
      {"add", {{"title", "c2"}}, "item"},
      {"new", {{"title", "c3"}}, "item"},
      {"create_many", {{"items", {"m1"}}}, "items"},
      {"add_many", {{"items", {"m2"}}}, "items"},
      {"create_list", {{"items", {"m3"}}}, "items"},
      {"bulk_create", {{"items", {"m4"}}}, "items"},
      {"create_items", {{"items", {"m5"}}}, "items"},
      {"list", json::object(), "items"},
      {"complete", {{"id", fresh_id()}}, "item"},
      {"reopen", {{"id", fresh_id()}}, "item"},
      {"delete", {{"id", fresh_id()}}, "deleted"},
      {"reorder", {{"ordered_ids", {fresh_id()}}}, nullptr},
      {"get_execution_capacity", json::object(), "open_count"},
      {"clear", json::object(), "deleted"},
      {"clean", json::object(), "deleted"},
      {"wipe", json::object(), "deleted"},
      {"clear_all", json::object(), "deleted"},
      {"delete_all", json::object(), "deleted"},
      {"remove_all", json::object(), "deleted"},
  };
  for (const auto& c : cases) {
    json args = c.extra;
    args["action"] = c.word;
    const json answer = call(args);
    if (c.answer_key) {
      EXPECT_TRUE(answer.contains(c.answer_key)) << c.word << ": " << answer.dump();
    } else {
      // Comparing the whole answer shows that reorder returns the status and nothing else.
      EXPECT_EQ(answer, json({{"status", "ok"}})) << c.word;
    }
  }
  // Action words are matched exactly, with no trimming or change of case, and a value that is not
  // text is refused in the same way.
  for (json action : {json("List"), json(" list"), json(""), json(7)}) {
    EXPECT_EQ(refused({{"action", action}}), "Unsupported action") << action;
  }
  EXPECT_EQ(refused(json::object()), "Unsupported action");
}

TEST_F(TodoToolTest, MissingUserIdIsRefusedBeforeAnythingOpens) {
  // The directory is missing too, so the file can appear only once the tool really opens its
  // database.
  const std::string path = todo_env().db_path("never-opened/todo.db");
  TodoTool fresh;
  // Configuring only records the path; the first accepted call opens the database, as the two
  // checks on the file show.
  ASSERT_TRUE(fresh.configure(config(path)).ok());
  // These calls go straight to the tool, because the fixture's helpers would add a user to any
  // call without the key.
  for (json user_id : {json(nullptr), json(5)}) {
    EXPECT_EQ(qm::test::refusal_text(fresh.execute({{"action", "list"}, {"user_id", user_id}})), "Missing user_id");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The empty user is a user.
  auto r = fresh.execute({{"action", "list"}, {"user_id", ""}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(TodoToolTest, CreateWritesSizingIntoNotes) {
  json item = call({{"action", "create"},
                    {"title", "Sized"},
                    {"t_shirt_size", "xl "},
                    {"story_points", 0},
                    {"estimate_likely_minutes", 90},
                    {"dependency_refs", {"B", " a ", "b", 7, ""}}})["item"];
  // The sizes are written into the notes in a fixed form: "xl " is tidied to XL, 0 points are left
  // out, and the likely minutes become the time estimate.
  EXPECT_EQ(item["notes"], "T-Shirt Size: XL | Time Estimate: 90 minutes");
  EXPECT_EQ(item["t_shirt_size"], "XL");
  EXPECT_EQ(item["estimate_likely_minutes"], 90);
  // The tool sorts the references, while the store keeps the order in which they first appear. The
  // number 7 is skipped, and "B" and "b" become one entry.
  EXPECT_EQ(item["dependency_refs"], json({"a", "b"}));

  item = call({{"action", "create"}, {"title", "Bare"}, {"dependency_refs", "a, b"}})["item"];
  EXPECT_TRUE(item["notes"].is_null());
  // References must come as a JSON array here; text with commas is not split.
  EXPECT_EQ(item["dependency_refs"], json::array());

  // Sizes beyond the stored range are dropped rather than wrapped.
  item = call({{"action", "create"}, {"title", "Huge"}, {"story_points", 4294967298LL}})["item"];
  // 4294967298 is 2^32 + 2, so cutting it to 32 bits would have left a plausible "Story Points: 2"
  // in the notes.
  EXPECT_TRUE(item["notes"].is_null());

  EXPECT_EQ(refused({{"action", "create"}}), "Missing title");
  EXPECT_EQ(refused({{"action", "create"}, {"title", 3}}), "Missing title");
}

// Parts are joined with bars in a fixed order after the trimmed notes. Blank texts and numbers of
// zero or less are left out, and with no part remaining the result is null and not empty text.
TEST_F(TodoToolTest, NotesWithExplicitSizing) {
  EXPECT_EQ(todo::notes_with_explicit_sizing(std::string("  call first "), std::string(" m"), 3, 10, 20, 40),
            "call first | T-Shirt Size: M | Story Points: 3 | Time Estimate: 20 minutes | "
            "Estimate Optimistic Minutes: 10 | Estimate Pessimistic Minutes: 40");
  EXPECT_EQ(todo::notes_with_explicit_sizing(std::string("  "), std::string(" "), 0, -1, 0, 0), std::nullopt);
}

// Every element is read before the first is stored: a list with one bad
// element is refused whole and writes nothing.
TEST_F(TodoToolTest, CreateManyWithABadElementIsRefusedAndWritesNothing) {
  // json::array says outright that this is a list, since a braced list can otherwise be read as
  // the key and value pairs of an object.
  EXPECT_EQ(refused({{"action", "create_many"}, {"items", json::array({"one", {{"title", "two"}}, 3})}}),
            "Invalid item format");
  EXPECT_EQ(refused({{"action", "create_many"}, {"items", json::array({"one", {{"notes", "no title"}}})}}),
            "Missing item title");
  // Both refused lists began with a valid "one", so an empty list of items proves that nothing was
  // stored before the bad element was found.
  EXPECT_EQ(call({{"action", "list"}})["items"].size(), 0u);
  EXPECT_EQ(refused({{"action", "create_many"}, {"items", json::array({json::object()})}}), "Missing item title");
  EXPECT_EQ(refused({{"action", "create_many"}, {"items", "one"}}), "Missing items");
  EXPECT_EQ(refused({{"action", "create_many"}, {"items", json::array()}}), "items empty");

  const json made = call({{"action", "create_many"},
                          {"items", json::array({"three", {{"title", "four"}, {"story_points", 5}}})}})["items"];
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]["notes"], "Story Points: 5");
  // Only points were given; the size L is derived from the 5 points.
  EXPECT_EQ(made[1]["t_shirt_size"], "L");
}

TEST_F(TodoToolTest, CompleteReopenDeleteCheckTheOwner) {
  const std::int32_t mine = create("mine");
  const std::string me = user;
  // The helpers take the user from this member, so switching it for one call creates an item that
  // belongs to someone else.
  user = me + "-other";
  const std::int32_t theirs = create("theirs");
  user = me;

  for (const char* action : {"complete", "reopen", "delete"}) {
    EXPECT_EQ(fails({{"action", action}, {"id", theirs}}), "Todo does not belong to user") << action;
    EXPECT_EQ(refused({{"action", action}}), "Missing id") << action;
    // 2.0 is a floating-point number in JSON terms and does not count as an id, even though its
    // value is whole.
    EXPECT_EQ(refused({{"action", action}, {"id", 2.0}}), "Missing id") << action;
    // Outside the stored id range: refused, never narrowed onto another item.
    EXPECT_EQ(refused({{"action", action}, {"id", (std::int64_t{1} << 32) + theirs}}), "Missing id") << action;
  }
  // None of the refused calls may have touched the other user's item, so it must still be open.
  EXPECT_FALSE(store().get_item(theirs)->completed_at.has_value());

  EXPECT_FALSE(call({{"action", "complete"}, {"id", mine}})["item"]["completed_at"].is_null());
  EXPECT_TRUE(call({{"action", "reopen"}, {"id", mine}})["item"]["completed_at"].is_null());
  EXPECT_EQ(fails({{"action", "complete"}, {"id", 999999}}), "Record not found");
  // A delete that removes nothing is refused (a skipped call), never ok with false.
  const auto missing = tool->execute({{"action", "delete"}, {"id", 999999}, {"user_id", user}});
  ASSERT_FALSE(missing.ok()) << missing->dump();
  EXPECT_TRUE(missing.error().is_refusal());
  EXPECT_EQ(missing.error().message(), "Record not found");
  EXPECT_EQ(call({{"action", "delete"}, {"id", mine}})["deleted"], true);
}

TEST_F(TodoToolTest, ReorderTakesIntegerIdsInTheStoredRange) {
  const std::int32_t a = create("a"), b = create("b"), c = create("c");
  // Elements that are not integers are dropped first, which leaves nothing to order; a value that
  // is not an array at all gets a different message.
  EXPECT_EQ(refused({{"action", "reorder"}, {"ordered_ids", json::array({"a", 1.5})}}), "ordered_ids empty");
  EXPECT_EQ(refused({{"action", "reorder"}, {"ordered_ids", 3}}), "Missing ordered_ids");

  call({{"action", "reorder"}, {"ordered_ids", {c, a, b}}});
  const json listed = call({{"action", "list"}})["items"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], c);
  EXPECT_EQ(listed[2]["id"], b);

  call({{"action", "reorder"}, {"ordered_ids", {999999, a}}});
  // 999999 is a valid number with no item behind it, so it reaches the store and takes place 1,
  // leaving 2 for a.
  EXPECT_EQ(store().get_item(a)->position, 2);
  call({{"action", "reorder"}, {"ordered_ids", {(std::int64_t{1} << 32) + c, b}}});
  // An id beyond 32 bits is dropped before the places are counted, so b gets 1. Narrowed, it would
  // have moved c and left b at 2.
  EXPECT_EQ(store().get_item(b)->position, 1);
}

TEST_F(TodoToolTest, ListAndClearFilters) {
  const std::int32_t done = create("done");
  create("open");
  call({{"action", "complete"}, {"id", done}});
  EXPECT_EQ(call({{"action", "list"}})["items"].size(), 2u);
  // "Open" is not the exact filter word, so both items are listed.
  EXPECT_EQ(call({{"action", "list"}, {"status", "Open"}})["items"].size(), 2u);
  EXPECT_EQ(call({{"action", "list"}, {"status", "open"}})["items"].size(), 1u);
  EXPECT_EQ(call({{"action", "list"}, {"status", "completed"}})["items"].size(), 1u);

  json many = json::array();
  // 55 new items on top of the two above make 57, enough for the default limit of 50 to show.
  for (int i = 0; i < 55; ++i) many.push_back("bulk " + std::to_string(i));
  call({{"action", "create_many"}, {"items", many}});
  // A negative, fractional or text limit falls back to 50. The store would take -1 as no limit, so
  // the tool must not pass it on.
  for (json limit : {json(-1), json(2.5), json("3")}) {
    EXPECT_EQ(call({{"action", "list"}, {"limit", limit}})["items"].size(), 50u) << limit;
  }
  EXPECT_EQ(call({{"action", "list"}, {"limit", 0}})["items"].size(), 0u);
  EXPECT_EQ(call({{"action", "clear"}, {"status", "completed"}})["deleted"], 1);
  // 57 items less the completed one just removed leaves 56.
  EXPECT_EQ(call({{"action", "clear"}})["deleted"], 56);
  EXPECT_TRUE(call({{"action", "list"}})["items"].empty());
}

TEST_F(TodoToolTest, ExecutionCapacity) {
  const std::int64_t now = qm::todo::now_ts();
  const std::int32_t pointed = call({{"action", "create"}, {"title", "p"}, {"story_points", 3}})["item"]["id"];
  const std::int32_t due_soon = create("due soon security migration");
  const std::int32_t due_late = create("due late");
  const std::int32_t overdue = create("overdue");
  const std::int32_t done = create("done");
  const auto& s = store();
  ASSERT_TRUE(s.get_item(pointed).ok());
  qm::todo::TodoDetailsChange soon;
  soon.due_at = now + 3600;
  ASSERT_TRUE(s.update_item_details(due_soon, user, soon).ok());
  qm::todo::TodoDetailsChange late;
  late.due_at = now + 30 * 86400;
  ASSERT_TRUE(s.update_item_details(due_late, user, late).ok());
  // Removing the points and minutes as well makes this item show the fallback values, 1 point and
  // 75 minutes.
  test::exec_sql(s, "UPDATE todo_items SET due_at = " + std::to_string(now - 60) +
                        ", story_points = NULL, estimate_likely_minutes = NULL WHERE id = " + std::to_string(overdue));
  call({{"action", "complete"}, {"id", done}});
  // p: 3 points, explicit notes give likely 225; due soon: L 5 points, 1.5 x 375 = 563.
  const std::int64_t before = qm::todo::now_ts();
  json cap = call({{"action", "get_execution_capacity"}, {"window_start", now - 120}});
  const std::int64_t after = qm::todo::now_ts();
  // Four items are open, but the one due in 30 days lies outside the window and is left out. Items
  // without a due date are counted, which brings in the first one.
  EXPECT_EQ(cap["open_count"], 3);
  // The window starts 120 seconds ago, so the item that fell due 60 seconds ago is in the window
  // and overdue at the same time.
  EXPECT_EQ(cap["due_in_window_count"], 2);
  EXPECT_EQ(cap["overdue_count"], 1);
  EXPECT_EQ(cap["total_story_points"], 3 + 5 + 1);
  EXPECT_EQ(cap["total_likely_minutes"], 225 + 563 + 75);
  EXPECT_EQ(cap["owner_scope"], "all");
  // 1209600 seconds are 14 days, the default length counted from now and not from window_start.
  EXPECT_GE(cap["window_end"].get<std::int64_t>(), before + 1209600);
  EXPECT_LE(cap["window_end"].get<std::int64_t>(), after + 1209600);

  // The window ends before it starts, so no due date can fall inside it and only the undated item
  // remains.
  cap = call({{"action", "get_execution_capacity"}, {"window_start", now + 10}, {"window_end", now}});
  EXPECT_EQ(cap["open_count"], 1);
  EXPECT_EQ(cap["due_in_window_count"], 0);
  EXPECT_EQ(cap["overdue_count"], 0);

  cap = call({{"action", "get_execution_capacity"}, {"owner_scope", "  ALL "}});
  // The scope is trimmed and compared without regard to case but echoed as typed. Asking for all
  // owners needs no deals, so the reader is not called.
  EXPECT_EQ(cap["owner_scope"], "ALL");
  EXPECT_EQ(deal_reads, 0);

  ASSERT_TRUE(s.set_links(pointed, std::nullopt, 41).ok());
  ASSERT_TRUE(s.set_links(due_soon, std::nullopt, 42).ok());
  // The third deal has no owner, so the lookup also has to cope with a null name.
  deals = {{41, std::string("Ann")}, {42, std::string("Bob")}, {43, std::nullopt}};
  cap = call({{"action", "get_execution_capacity"}, {"owner_scope", " ann "}});
  EXPECT_EQ(cap["owner_scope"], "ann");
  // " ann " matches the owner "Ann", whose deal 41 is linked to the 3-point item; the item linked
  // to Bob's deal is left out.
  EXPECT_EQ(cap["open_count"], 1);
  EXPECT_EQ(cap["total_story_points"], 3);
  EXPECT_EQ(deal_reads, 1);
  EXPECT_EQ(last_deal_path, todo_env().db_path("tool.db"));
  cap = call({{"action", "get_execution_capacity"}, {"owner_scope", "nobody"}});
  EXPECT_EQ(cap["open_count"], 0);
  EXPECT_EQ(cap["total_likely_minutes"], 0);

  // Built without a deal reader, the tool cannot work out whose deals belong to "x"; it must fail
  // rather than report zero work.
  TodoTool no_deals;
  ASSERT_TRUE(no_deals.configure(config(todo_env().db_path("tool.db"))).ok());
  EXPECT_FALSE(no_deals.execute({{"action", "get_execution_capacity"}, {"user_id", user}, {"owner_scope", "x"}}).ok());
}

TEST_F(TodoToolTest, ChangesOfItemsAndBulkCreationAreChanges) {
  // Metadata reads words more loosely than execute does: case, hyphens, joined words and outer
  // spaces are ignored, so a variant spelling of a clearing word is still reported as a bulk
  // erase.
  for (const char* word : {"clear", "clean", "wipe", "clear_all", "delete_all", "remove_all", "Clear", "CLEAR_ALL",
                           "deleteAll", "remove-all", " wipe "}) {
    const auto meta = tool->metadata({{"action", word}});
    EXPECT_TRUE(meta.bulk_operation) << word;
    EXPECT_TRUE(meta.erases_in_bulk) << word;
    EXPECT_EQ(meta.side_effect, interfaces::SideEffect::Local) << word;
  }
  for (const char* word : {"delete", "create_many", "bulk_create", "add_many", "complete", "reopen", "reorder"}) {
    const auto meta = tool->metadata({{"action", word}});
    // Creating many items changes data but is not marked as a bulk operation.
    EXPECT_FALSE(meta.bulk_operation) << word;
    EXPECT_EQ(meta.side_effect, interfaces::SideEffect::Local) << word;
  }
  // "Cl\u200bear" is no word of the tool's (another character inside): it runs nothing.
  for (json word : {json("list"), json("create"), json("Cl\u200bear"), json("clear_everything"), json(nullptr)}) {
    // Words that change nothing, are unknown or are not text get the default metadata, and so does
    // creating a single item.
    EXPECT_EQ(tool->metadata({{"action", word}}), interfaces::ToolMetadata{}) << word;
  }
}

TEST_F(TodoToolTest, DescribesItself) {
  EXPECT_EQ(tool->name(), "todo");
  EXPECT_EQ(tool->description(), "Manage an ordered todo list (create, list, reorder, complete, delete, clear).");
  const json p = tool->parameters();
  EXPECT_EQ(p["required"], json({"action", "user_id"}));
  EXPECT_EQ(p["properties"]["action"]["enum"], json({"create", "list", "complete", "reopen", "delete", "clear",
                                                     "reorder", "create_many", "get_execution_capacity"}));
  // The counts catch a parameter that is added or removed without this test being updated; the
  // second form of a list element, the object one, has its own count below.
  EXPECT_EQ(p["properties"].size(), 18u);
  EXPECT_EQ(p["properties"]["items"]["items"]["oneOf"][1]["properties"].size(), 8u);
  EXPECT_EQ(p["properties"]["ordered_ids"], json({{"type", "array"}, {"items", {{"type", "integer"}}}}));
  EXPECT_TRUE(tool->required_secrets().empty());
}

}  // namespace
}  // namespace qm::tools
