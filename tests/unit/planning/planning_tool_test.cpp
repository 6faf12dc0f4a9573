/*
 * Drives PlanningTool through configure, execute and metadata against real stores on disk. A
 * create or update normalises the steps, stores the plan with its dependency edges, and then sees
 * to it that the steps have to-do items; metadata judges beforehand how many items that run will
 * make. The fixture's tests share one database file and are kept apart only by user id, which is
 * the test's name. Configuration has to come before the first call that opens a store, since an
 * opened store is kept.
 */
#include "tools/planning_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "planning_env.h"
#include "support/store_sql.h"
#include "support/tool_refusal.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using test::planning_env;

// Plans and the to-do items their steps become, in one file.
json config(const std::string& path) {
  return {{"tools", {{"planning", {{"sqlite_path", path}}}, {"todo", {{"sqlite_path", path}}}}}};
}

// gtest builds a new fixture for each test, so the tool is fresh, but rows that earlier tests
// wrote to tool.db are still there. Test names must be unique among the tests using that file, and
// raw SQL sees other users' rows too.
class PlanningToolTest : public ::testing::Test {
 protected:
  // The first planning_env() call sets up the root and the environment variables, so it must come
  // before any store opens. A failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(tool.configure(config(planning_env().db_path("tool.db"))).ok()); }

  // Runs a call that should succeed. On failure it records the error and returns null, so the test
  // goes on, and a caller that converts a field with get may then throw. The user_id is filled in
  // only when absent, which lets a test pass another user or a malformed value.
  json call(json args) {
    if (!args.contains("user_id")) args["user_id"] = user;
    auto r = tool.execute(args);
    if (!r.ok()) {
      ADD_FAILURE() << args.dump() << ": " << r.error().display();
      return json();
    }
    EXPECT_EQ((*r)["status"], "ok") << args.dump();
    return *r;
  }

  // Expects a Runtime error and returns its message, without asking whether the error is a
  // refusal. The empty text returned after an unexpected success makes the caller's comparison
  // fail as well.
  std::string fails(json args) {
    if (!args.contains("user_id")) args["user_id"] = user;
    auto r = tool.execute(args);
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
    return qm::test::refusal_text(tool.execute(args));
  }

  // A title the user already has returns the stored plan and ignores the new steps, so a test that
  // wants a new plan needs an unused title.
  json create(const std::string& title, json steps = nullptr) {
    json args = {{"action", "create"}, {"title", title}, {"goal", "G"}};
    if (!steps.is_null()) args["steps"] = std::move(steps);
    return call(args);
  }

  // Includes completed items, up to 1000; a test that adds more rows has to count them with SQL.
  std::vector<todo::TodoItem> todos() {
    return tool.get_todo_store().value()->list_items(user, todo::TodoStatus::All, 1000).value();
  }

  // Reads the edges from the store instead of the plan's steps, so edges left behind by an update
  // or delete would show.
  std::int64_t edge_count(std::int32_t plan_id) {
    auto store = tool.get_store().value();
    auto edges = store->list_step_dependencies_for_plans({plan_id}).value();
    return static_cast<std::int64_t>(edges.size());
  }

  std::string user = test::test_user();
  PlanningTool tool;
};

TEST_F(PlanningToolTest, IdentityAndSchema) {
  EXPECT_EQ(tool.name(), "planning");
  EXPECT_EQ(tool.description(), "Create and manage structured plans with goals and steps.");
  // metadata has to cope with arguments that execute would refuse: none of these calls carries a
  // user_id. A create with one step keeps the default, while two steps make a bulk write.
  EXPECT_EQ(tool.metadata(json::object()), interfaces::ToolMetadata{});
  EXPECT_EQ(tool.metadata({{"action", "create"}}), interfaces::ToolMetadata{});
  EXPECT_EQ(tool.metadata({{"action", "create"}, {"steps", {"one"}}}), interfaces::ToolMetadata{});
  for (const char* action : {"create", "update"}) {
    const auto many = tool.metadata({{"action", action}, {"steps", {"one", "two"}}});
    EXPECT_TRUE(many.bulk_write) << action;
    EXPECT_EQ(many.side_effect, interfaces::SideEffect::Local) << action;
  }
  EXPECT_TRUE(tool.metadata({{"action", "wipe"}}).bulk_operation);
  EXPECT_EQ(tool.metadata({{"action", "update"}}).side_effect, interfaces::SideEffect::Local);
  const json schema = tool.parameters();
  EXPECT_EQ(schema, tool.parameters());
  std::vector<std::string> keys;
  for (auto it = schema.begin(); it != schema.end(); ++it) keys.push_back(it.key());
  // The keys come out in alphabetical order because nlohmann::json sorts them, so the list is
  // compared as a whole.
  EXPECT_EQ(keys, (std::vector<std::string>{"properties", "required", "type"}));
  EXPECT_EQ(schema["required"], json::array({"action", "user_id", "title", "goal"}));
  keys.clear();
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "goal", "id", "limit", "status", "steps", "title", "user_id"}));
  EXPECT_EQ(schema["properties"]["action"]["enum"],
            json::array({"create", "list", "get", "update", "delete", "clear"}));
  const json& alternatives = schema["properties"]["steps"]["items"]["oneOf"];
  // Guards the index accesses below, which nlohmann doesn't check on a const array.
  ASSERT_EQ(alternatives.size(), 2u);
  EXPECT_EQ(alternatives[0], json({{"type", "string"}}));
  const json& step = alternatives[1]["properties"];
  EXPECT_EQ(step.size(), 17u);
  EXPECT_EQ(step.begin().key(), "blocked_by");
  EXPECT_EQ(step["due_at"]["type"], json::array({"integer", "string"}));
  EXPECT_EQ(step["requires"], json({{"type", {"array", "string"}}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(step["t_shirt_size"]["enum"], json::array({"XS", "S", "M", "L", "XL", "XXL"}));
  EXPECT_TRUE(step.contains("time_estimate"));
  EXPECT_FALSE(step.contains("after"));
}

TEST_F(PlanningToolTest, EveryActionAndAliasAnswersAndOtherWordsAreUnsupported) {
  const auto id = create("Plan")["plan"]["id"].get<std::int32_t>();
  EXPECT_EQ(call({{"action", "get"}, {"id", id}})["plan"]["title"], "Plan");
  EXPECT_EQ(call({{"action", "update"}, {"id", id}, {"goal", "G2"}})["plan"]["goal"], "G2");
  EXPECT_EQ(call({{"action", "list"}})["plans"].size(), 1u);
  EXPECT_EQ(call({{"action", "delete"}, {"id", id}})["deleted"], true);
  EXPECT_EQ(fails({{"action", "delete"}, {"id", id}}), "Record not found");
  // Each round must delete exactly 2, which also proves that the plan deleted above and the pairs
  // of earlier rounds are gone. The titles a and b can be reused for the same reason.
  for (const char* word : {"clear", "wipe", "clean", "clear_all", "delete_all", "remove_all"}) {
    create("a");
    create("b");
    EXPECT_EQ(call({{"action", word}}), json({{"status", "ok"}, {"deleted", 2}})) << word;
  }
  // Near misses aren't repaired: an inner space, a zero-width space, a trailing no-break space or
  // an extra letter makes the word unknown.
  for (json word : {json("Lists"), json("Cl\u200bear"), json("li st"), json("list\u00a0"), json(""), json("remove"), json(3)}) {
    EXPECT_EQ(refused({{"action", word}}), "Unsupported action") << word;
  }
  EXPECT_EQ(refused(json::object()), "Unsupported action");
  EXPECT_EQ(refused({{"action", "list"}, {"user_id", 5}}), "Missing user_id");
  // Calls execute directly because the helpers would fill in the user_id.
  EXPECT_EQ(qm::test::refusal_text(tool.execute({{"action", "list"}})), "Missing user_id");
}

TEST_F(PlanningToolTest, CreateChecksAndDefaults) {
  const std::string example =
      ". Example: {\"action\":\"create\",\"user_id\":\"system\",\"title\":\"Weekly Review\",\"goal\":\"Close 3 deals "
      "by Q1 end\",\"steps\":[\"Audit todos\",\"Review deals\"]}";
  EXPECT_EQ(refused({{"action", "create"}, {"goal", "g"}}), "Missing required field 'title'" + example);
  // A title that isn't a string counts as missing, and it is reported before the goal, which is
  // absent here too.
  EXPECT_EQ(refused({{"action", "create"}, {"title", 1}}), "Missing required field 'title'" + example);
  EXPECT_EQ(refused({{"action", "create"}, {"title", "t"}}), "Missing required field 'goal'" + example);
  EXPECT_EQ(refused({{"action", "create"}, {"title", "t"}, {"goal", "g"}, {"steps", 5}}), "steps must be an array");
  EXPECT_EQ(refused({{"action", "create"}, {"title", "t"}, {"goal", "g"}, {"steps", {" "}}}),
            "each step must include title/description/name/text");
  // The refused creates left no plan behind; the user belongs to this test, so other tests can't
  // disturb the list.
  EXPECT_TRUE(call({{"action", "list"}})["plans"].empty());

  // An empty title is accepted, since the check is for a string, not for text in it.
  const json plain = create("");
  EXPECT_EQ(plain["plan"]["title"], "");
  EXPECT_EQ(plain["plan"]["status"], "draft");
  EXPECT_TRUE(plain["plan"]["steps"].is_null());
  EXPECT_EQ(plain["todo_items_created"], 0);
  EXPECT_EQ(call({{"action", "create"}, {"title", "n"}, {"goal", "g"}, {"status", 3}})["plan"]["status"], "draft");
  const json odd = call({{"action", "create"}, {"title", "s"}, {"goal", "g"}, {"status", " Active"}});
  // A text status is stored as it stands, neither trimmed nor matched to known words; a missing or
  // non-string one becomes draft.
  EXPECT_EQ(odd["plan"]["status"], " Active");
  std::vector<std::string> keys;
  for (auto it = odd["plan"].begin(); it != odd["plan"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "goal", "id", "status", "steps", "title", "updated_at",
                                            "user_id"}));
  EXPECT_EQ(odd["plan"]["user_id"], user);
}

TEST_F(PlanningToolTest, IdsAreIntegersAndOtherUsersPlansAreMissing) {
  const auto id = create("Mine")["plan"]["id"].get<std::int32_t>();
  // The id must be a JSON integer: 7.0 is a float and is refused, and so is the text form of an id
  // that exists.
  for (const char* action : {"get", "update", "delete"}) {
    EXPECT_EQ(refused({{"action", action}}), "Missing id") << action;
    EXPECT_EQ(refused({{"action", action}, {"id", 7.0}}), "Missing id") << action;
    EXPECT_EQ(refused({{"action", action}, {"id", std::to_string(id)}}), "Missing id") << action;
  }
  const std::string other = user + "-other";
  // Another user's plan gives the same message as an unknown id, so the answer doesn't reveal that
  // the plan exists.
  EXPECT_EQ(fails({{"action", "get"}, {"id", id}, {"user_id", other}}), "Record not found");
  EXPECT_EQ(fails({{"action", "update"}, {"id", id}, {"user_id", other}, {"title", "x"}}), "Record not found");
  EXPECT_EQ(fails({{"action", "update"}, {"id", id + 100000}, {"status", "x"}}), "Record not found");
  // A delete that removes nothing is refused (a skipped call), never ok with false.
  for (const json& target : {json({{"id", id}, {"user_id", other}}), json({{"id", id + 100000}})}) {
    json args = target;
    args["action"] = "delete";
    if (!args.contains("user_id")) args["user_id"] = user;
    // Runs execute itself because fails() doesn't look at is_refusal().
    auto r = tool.execute(args);
    ASSERT_FALSE(r.ok()) << args.dump() << ": " << r->dump();
    EXPECT_TRUE(r.error().is_refusal());
    EXPECT_EQ(r.error().message(), "Record not found");
  }
  EXPECT_EQ(call({{"action", "get"}, {"id", id}})["plan"]["title"], "Mine");
}

TEST_F(PlanningToolTest, ListLimit) {
  // One plan more than the default limit of 20, so the default shows up as 20 and a large limit as
  // 21.
  for (int i = 0; i < 21; ++i) create("P" + std::to_string(i));
  for (json limit : {json(nullptr), json(-1), json(2.5), json("5")}) {
    json args = {{"action", "list"}};
    // A null in this loop means that limit is left out. Negative, fractional and text limits get
    // the default instead of an error, while 0 below is honoured.
    if (!limit.is_null()) args["limit"] = limit;
    EXPECT_EQ(call(args)["plans"].size(), 20u) << limit;
  }
  EXPECT_TRUE(call({{"action", "list"}, {"limit", 0}})["plans"].empty());
  EXPECT_EQ(call({{"action", "list"}, {"limit", 1000}})["plans"].size(), 21u);
  EXPECT_EQ(call({{"action", "list"}, {"limit", 3}})["plans"].size(), 3u);
}

TEST_F(PlanningToolTest, StepsBecomeLinkedTodoItemsWithTheirDependencies) {
  // Indexes count from 0: the second step depends on step 0, the third on step 1 and on a
  // reference outside the plan. That makes one edge plus two, the 3 expected below.
  const json steps = json::array({
      "Research options",
      {{"title", "Outline the chapter"},
       {"owner", "AI"},
       {"priority", "high"},
       {"size", "m"},
       {"story_points", 3},
       {"estimate_likely_minutes", 90},
       {"depends_on", 0}},
      {{"title", "Write it"}, {"depends_on", json::array({"1", "todo:77"})}},
  });
  const json answer = create("Book", steps);
  const auto id = answer["plan"]["id"].get<std::int32_t>();
  const std::string ref = "plan_step:" + std::to_string(id) + ":";
  EXPECT_EQ(answer["todo_items_created"], 3);
  EXPECT_EQ(answer["plan"]["steps"].size(), 3u);
  EXPECT_EQ(answer["plan"]["steps"][1]["owner"], "agent");
  EXPECT_EQ(edge_count(id), 3);

  const auto items = todos();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "Research options");
  EXPECT_EQ(items[0].notes, "PlanStepRef: " + ref + "0 | Owner: human | Priority: normal");
  EXPECT_TRUE(items[0].dependency_refs.empty());
  EXPECT_EQ(items[1].title, "Outline the chapter");
  EXPECT_EQ(items[1].notes, "PlanStepRef: " + ref + "1 | Depends On: " + ref +
                                "0 | Owner: agent | Priority: high | T-Shirt Size: M | Story Points: 3 | "
                                "Time Estimate: 90 minutes");
  EXPECT_EQ(items[1].dependency_refs, (std::vector<std::string>{ref + "0"}));
  EXPECT_EQ(items[1].t_shirt_size, "M");
  EXPECT_EQ(items[1].story_points, 3);
  EXPECT_EQ(items[1].estimate_likely_minutes, 90);
  EXPECT_EQ(items[2].dependency_refs, (std::vector<std::string>{ref + "1", "todo:77"}));

  // Again under the same title: the same plan, and every step already has its item.
  const json again = create("Book", json::array({"Something else"}));
  EXPECT_EQ(again["plan"], answer["plan"]);
  EXPECT_EQ(again["todo_items_created"], 0);
  EXPECT_EQ(todos().size(), 3u);
}

TEST_F(PlanningToolTest, LaterCallsSkipStepsWithItemsDeletedOnesComeBack) {
  const auto id =
      create("Trip", json::array({"Book flights", "Pack bags", "Buy snacks"}))["plan"]["id"].get<std::int32_t>();
  auto store = tool.get_todo_store().value();
  auto items = todos();
  ASSERT_EQ(items.size(), 3u);
  // A completed item still counts as its step's item, but a deleted one doesn't. So the update
  // below makes one item, for step 1, and the total returns to 3.
  ASSERT_TRUE(store->set_completed(items[0].id, true).ok());
  ASSERT_TRUE(store->delete_item(items[1].id).ok());

  // A status-only update writes one field, keeps the edges and still materialises.
  const json status = call({{"action", "update"}, {"id", id}, {"status", "active"}});
  EXPECT_EQ(status["todo_items_created"], 1);
  EXPECT_EQ(status["plan"]["status"], "active");
  EXPECT_EQ(todos().size(), 3u);

  // A new first step: position 0 is taken, the shifted last step meets its
  // open item of the same title, which counts without a new row.
  const json shifted = call({{"action", "update"},
                             {"id", id},
                             {"steps", json::array({"Renew passport", "Book flights", "Pack bags", "Buy snacks"})}});
  EXPECT_EQ(shifted["todo_items_created"], 1);
  EXPECT_EQ(todos().size(), 3u);

  // A step titled like an open item the user already has gets no second item.
  ASSERT_TRUE(store->create_item(user, "Water plants", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(create("Home", json::array({"Water plants"}))["todo_items_created"], 1);
  EXPECT_EQ(todos().size(), 4u);
}

// A plan's steps are matched against that plan's own to-dos however many
// others the user has: with thousands of to-dos before them, completed
// steps' items are found and nothing is made again, by the run or in the
// count the gate judges.
TEST_F(PlanningToolTest, StepsFindTheirToDosBehindThousandsOfOthers) {
  const auto id = create("Move", json::array({"Pack", "Load", "Drive"}))["plan"]["id"].get<std::int32_t>();
  auto store = tool.get_todo_store().value();
  for (const auto& item : todos()) ASSERT_TRUE(store->set_completed(item.id, true).ok());
  ASSERT_TRUE(store->delete_item(todos().back().id).ok());  // "Drive" comes back
  // Moves the existing items behind positions 1 to 5200, which the insert below uses. Other users'
  // rows in the shared file move too, but by the same amount, so their relative order holds.
  qm::test::exec_sql(*store, "UPDATE todo_items SET position = position + 100000");
  // The recursive query counts from 1 to 5200 and adds a row for each number. The notes carry a
  // reference to plan id + 1, so these rows look like plan items and can be told apart only by the
  // plan id in it.
  qm::test::exec_sql(*store,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5200) "
                     "INSERT INTO todo_items (user_id, title, notes, position, created_at, updated_at) "
                     "SELECT '" + user + "', 'Chore ' || i, 'PlanStepRef: plan_step:" + std::to_string(id + 1) +
                         ":0', i, 1, 1 FROM n");
  // Counts the whole file, other tests' rows included, so only the difference from before has
  // meaning.
  const auto count = [&] { return qm::test::query_int(*store, "SELECT count(*) FROM todo_items"); };
  const std::int64_t before = count();
  const json status = {{"action", "update"}, {"id", id}, {"status", "active"}, {"user_id", user}};
  const json again = {{"action", "create"}, {"title", "Move"}, {"goal", "G"}, {"user_id", user}};
  // Only "Drive" lacks an item, so neither call is bulk. Asking must not make the item, or the
  // update below would report 0.
  EXPECT_FALSE(tool.metadata(status).bulk_write);
  EXPECT_FALSE(tool.metadata(again).bulk_write);
  EXPECT_EQ(call(status)["todo_items_created"], 1);
  EXPECT_EQ(call(again)["todo_items_created"], 0);
  EXPECT_EQ(call({{"action", "update"}, {"id", id}, {"steps", json::array({"Pack", "Load", "Drive", "Unpack"})}})
                ["todo_items_created"],
            1);
  EXPECT_EQ(count(), before + 2) << "Drive and Unpack, nothing else";
}

// A create or update is judged by the to-dos its run makes, the stored
// plan's steps included: a create of a stored title makes that plan's
// missing to-dos (none of its own steps), an update without steps the
// stored steps' missing ones. More than one is a bulk write.
TEST_F(PlanningToolTest, ACreateOrUpdateIsJudgedByTheTodosItWillMake) {
  const auto id = create("Trip", json::array({"Book", "Pack", "Go", "Call", "Pay"}))["plan"]["id"].get<std::int32_t>();
  const auto pair = create("Pair", json::array({"Left", "Right"}))["plan"]["id"].get<std::int32_t>();
  auto store = tool.get_todo_store().value();
  // Leaves Trip with five steps and no items. The pair's items are spared here, and deleting one
  // afterwards leaves exactly one missing.
  for (const auto& item : todos()) {
    if (item.title != "Left" && item.title != "Right") ASSERT_TRUE(store->delete_item(item.id).ok());
  }
  ASSERT_TRUE(store->delete_item(todos().front().id).ok());  // one of the pair's
  const auto bulk = [&](json args) {
    args["user_id"] = user;
    return tool.metadata(args).bulk_write;
  };
  const json one = json::array({"Only"});
  struct Case {
    const char* what;
    json args;
    bool bulk;
  };
  // What counts is the steps the plan will have after the run. A create of "Trip" with one step
  // keeps the stored five, which lack items, and is bulk; an update with one new step replaces
  // them and isn't. Titles match by exact case, so "trip" is a new plan. Steps given as true,
  // which execute refuses, aren't bulk whatever the stored plan lacks.
  const Case cases[] = {
      {"a stored title with five missing", {{"action", "create"}, {"title", "Trip"}, {"goal", "G"}, {"steps", one}}, true},
      {"a stored title without steps", {{"action", "create"}, {"title", "Trip"}, {"goal", "G"}}, true},
      {"a stored title with one missing", {{"action", "create"}, {"title", "Pair"}, {"goal", "G"}}, false},
      {"a title of another letter case", {{"action", "create"}, {"title", "trip"}, {"goal", "G"}, {"steps", one}}, false},
      {"a new plan of one step", {{"action", "create"}, {"title", "New"}, {"goal", "G"}, {"steps", one}}, false},
      {"a new plan of two steps", {{"action", "create"}, {"title", "New"}, {"goal", "G"}, {"steps", {"a", "b"}}}, true},
      {"a status update of the plan", {{"action", "update"}, {"id", id}, {"status", "done"}}, true},
      {"a status update of the pair", {{"action", "update"}, {"id", pair}, {"status", "done"}}, false},
      {"new steps for the plan", {{"action", "update"}, {"id", id}, {"steps", one}}, false},
      {"an update of a plan the user lacks", {{"action", "update"}, {"id", id + 100}, {"status", "done"}}, false},
      {"unreadable steps", {{"action", "create"}, {"title", "Trip"}, {"goal", "G"}, {"steps", true}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bulk(c.args), c.bulk) << c.what;
  // Another user's stored plan of the title is not this user's.
  json other = {{"action", "create"}, {"title", "Trip"}, {"goal", "G"}, {"user_id", "someone-else"}};
  EXPECT_FALSE(tool.metadata(other).bulk_write);

  // What the gate judged is what the run makes.
  EXPECT_EQ(create("Trip", one)["todo_items_created"], 5);
  EXPECT_EQ(create("Pair")["todo_items_created"], 1);
  // The same arguments were a bulk write in the table; now that the items exist, there is nothing
  // left to make.
  EXPECT_FALSE(bulk({{"action", "create"}, {"title", "Trip"}, {"goal", "G"}}));
}

TEST_F(PlanningToolTest, UpdateReplacesStepsAndEdgesAndDeleteRemovesEdges) {
  const auto id = create("Edges", json::array({"A", {{"title", "B"}, {"depends_on", 0}}}))["plan"]["id"].get<int>();
  EXPECT_EQ(edge_count(id), 1);
  const json updated = call({{"action", "update"},
                             {"id", id},
                             {"title", "Edges 2"},
                             {"steps", json::array({{{"title", "C"}, {"requires", "todo:1"}}, "D"})}});
  EXPECT_EQ(updated["plan"]["title"], "Edges 2");
  EXPECT_EQ(updated["plan"]["steps"].size(), 2u);
  // Still one, but a different edge: B's went with the old steps and C brought its own. Had the
  // old edge stayed, the count would be 2.
  EXPECT_EQ(edge_count(id), 1);
  EXPECT_EQ(refused({{"action", "update"}, {"id", id}, {"steps", true}}), "steps must be an array");
  EXPECT_EQ(call({{"action", "delete"}, {"id", id}})["deleted"], true);
  EXPECT_EQ(edge_count(id), 0);
}

TEST(PlanningToolStores, OpenOnTheConfiguredPathAndKeepIt) {
  const std::string first = planning_env().db_path("configured/first.db");
  const std::string second = planning_env().db_path("configured/second.db");
  PlanningTool tool;
  ASSERT_TRUE(tool.configure(config(first)).ok());
  // The test doesn't create the "configured" directory, so opening the store has to.
  auto plans = tool.get_store();
  ASSERT_TRUE(plans.ok()) << plans.error().display();
  EXPECT_EQ((*plans)->path(), first);
  ASSERT_TRUE(tool.configure(config(second)).ok());
  // The same store object comes back: once open, a store isn't reopened when the configuration
  // changes.
  EXPECT_EQ(tool.get_store().value(), *plans);
  // The to-do store opens on the path configured when it is first needed.
  EXPECT_EQ(tool.get_todo_store().value()->path(), second);
  // Must run before the unconfigured tool below, which opens this default file.
  EXPECT_FALSE(std::filesystem::exists(planning_env().db_path("quillmote-bot.db")));

  PlanningTool unconfigured;
  ASSERT_TRUE(unconfigured.configure(json::object()).ok());
  EXPECT_EQ(unconfigured.get_store().value()->path(), planning_env().db_path("quillmote-bot.db"));
}

TEST(PlanningToolStores, AFailedOpeningIsRetriedAndStepsLessCallsOpenNoTodoStore) {
  // A regular file where the database's directory should be: every opening fails.
  const std::string blocker = planning_env().db_path("blocker");
  // ofstream doesn't create directories, so without this the blocker would silently be missing and
  // the openings below could succeed.
  std::filesystem::create_directories(std::filesystem::path(blocker).parent_path());
  { std::ofstream(blocker) << "x"; }
  PlanningTool tool;
  ASSERT_TRUE(tool.configure(config(blocker + "/p.db")).ok());
  const json empty = json::array();
  const json object = json::object();
  // No pointer, an empty array and a value that isn't an array each give 0 on a path that can't be
  // opened, which proves the to-do store wasn't needed. The cast gives the list elements one
  // pointer type.
  for (const json* steps : {static_cast<const json*>(nullptr), &empty, &object}) {
    auto n = tool.materialize_steps_as_todos("u", 1, steps);
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(*n, 0u);
  }
  const json one = json::array({"a"});
  EXPECT_FALSE(tool.materialize_steps_as_todos("u", 1, &one).ok());
  auto r = tool.execute({{"action", "nope"}, {"user_id", "u"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message(), "Unsupported action");  // the store is opened first

  // A failed opening isn't kept, unlike a successful one, so the new path takes effect on the next
  // call.
  ASSERT_TRUE(tool.configure(config(planning_env().db_path("retried.db"))).ok());
  EXPECT_EQ(qm::test::refusal_text(tool.execute({{"action", "nope"}, {"user_id", "u"}})), "Unsupported action");
}

}  // namespace
}  // namespace qm::tools
