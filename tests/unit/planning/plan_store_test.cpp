/*
 * Checks how plans and the dependency edges derived from their steps are stored in SQLite: opening
 * the file, creating, updating, listing, deleting and clearing. The tests write through the
 * store's methods, then compare what those return with raw SQL counts, so a plan row and its edge
 * rows are checked separately. Most tests share one database file that fills up as they run, so
 * they look up rows by user or plan id instead of counting whole tables. The tests about opening
 * use files of their own, because they depend on the state of the entire database.
 */
#include "planning/plan_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/pool.h"
#include "planning/step_refs.h"
#include "planning_env.h"
#include "db/store_files.h"

namespace qm::planning {
namespace {

using nlohmann::json;
using test::planning_env;
using test::test_user;

// The function-local static opens the file on first use and keeps the store for the rest of the
// process. Rows left by one test are therefore still there for the next, and a new test must not
// expect empty tables.
const PlanStore& shared_store() {
  static PlanStore store = PlanStore::open(planning_env().db_path("plans.db")).value();
  return store;
}

// Runs SQL the store offers no method for, such as backdating a row or dropping a table. A failed
// ASSERT returns from this helper only, so the calling test is marked as failed but carries on.
void exec_sql(const PlanStore& store, const std::string& sql) {
  auto conn = store.conn();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  auto r = conn->get().exec(sql);
  ASSERT_TRUE(r.ok()) << r.error().display() << "\n" << sql;
}

// Returns the first column of the first row, which suits COUNT(*) because that yields a row even
// when nothing matches. The checks are EXPECT because ASSERT needs a function returning void.
std::int64_t query_int(const PlanStore& store, const std::string& sql) {
  auto conn = store.conn();
  EXPECT_TRUE(conn.ok());
  auto st = conn->get().prepare(sql);
  EXPECT_TRUE(st.ok()) << st.error().display();
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return st->column_int64(0);
}

// Counts by plan id alone, whatever user the edge rows carry, so edges left behind by a delete or
// a rewrite show up too.
std::int64_t edge_count(const PlanStore& store, std::int32_t plan_id) {
  return query_int(store, "SELECT COUNT(*) FROM plan_step_dependencies WHERE plan_id = " + std::to_string(plan_id));
}

json steps_with_edges() {
  return json::array({{{"title", "Research"}}, {{"title", "Build"}, {"depends_on", json::array({0, "todo:9"})}}});
}

TEST(PlanStoreOpen, CreatesDirectoryAndBothTablesAndReopensUnchanged) {
  const std::string path = planning_env().db_path("fresh/nested/plans.db");
  auto store = PlanStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_TRUE(std::filesystem::exists(path));
  // sqlite_master lists tables and indexes alike, so one query form covers both kinds of name.
  for (const char* name : {"plans", "plans_user_idx", "plan_step_dependencies", "plan_step_dependencies_user_idx"}) {
    EXPECT_EQ(query_int(*store, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'"), 1)
        << name;
  }
  // The row written here shows that a second open of the same path leaves existing data in place
  // instead of building the tables afresh.
  ASSERT_TRUE(store->create_plan("u", "Keep", "g", std::nullopt, "draft").ok());
  auto again = PlanStore::open(path);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again->list_plans("u", 10)->size(), 1u);
}

TEST(PlanStoreOpen, RecreatesADroppedPlansTableAndKeepsTheEdges) {
  const std::string path = planning_env().db_path("dropped.db");
  {
    auto store = PlanStore::open(path);
    ASSERT_TRUE(store.ok());
    auto plan = store->create_plan("u", "P", "g", steps_with_edges(), "draft");
    ASSERT_TRUE(plan.ok()) << plan.error().display();
    // SQLite drops a table's indexes along with it, so plans_user_idx has to come back as well,
    // which is checked below. The edge table is not touched by this statement.
    exec_sql(*store, "DROP TABLE plans");
    db::reset_path_state(path);  // the tables come back at the next start
  }
  auto store = PlanStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM plans"), 0);
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'plans_user_idx'"), 1);
  // The two edges now belong to a plan that is gone. Opening restores the missing table but does
  // not clear rows out of the one that survived.
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM plan_step_dependencies"), 2);
}

TEST(PlanRowMapping, StepsParsedOrAbsent) {
  // Text that does not parse as exactly one JSON value gives absent steps, not an error: "[1] [2]"
  // fails because of what follows the first array. "[]" is different, being present but empty.
  // Surrounding blanks are accepted, and so is a value that is not an array, such as a plain
  // string.
  const std::vector<std::pair<std::optional<std::string>, std::optional<json>>> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},    {"not json", std::nullopt},
      {"[1] [2]", std::nullopt},    {"[]", json::array()}, {" {\"a\":1} ", json{{"a", 1}}},
      {"\"text\"", json("text")},
  };
  for (const auto& [text, steps] : cases) {
    PlanRow row{4, "u", "t", "g", text, "draft", 10, 11};
    const PlanItem item = map_row(row);
    EXPECT_EQ(item.steps, steps) << text.value_or("NULL");
    EXPECT_EQ(item.id, 4);
    EXPECT_EQ(item.updated_at, 11);
  }
}

TEST(PlanPath, ResolvedFromToolsPlanningSqlitePath) {
  // The path is trimmed, and one that is blank or not a string counts as not set. A section or a
  // whole config of the wrong type also gives no path instead of failing, and the path of another
  // tool is not picked up in its place.
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {{{"tools", {{"planning", {{"sqlite_path", "  /tmp/p.db \n"}}}}}}, "/tmp/p.db"},
      {{{"tools", {{"planning", {{"sqlite_path", "   "}}}}}}, std::nullopt},
      {{{"tools", {{"planning", {{"sqlite_path", 5}}}}}}, std::nullopt},
      {{{"tools", {{"planning", "x"}}}}, std::nullopt},
      {{{"tools", {{"todo", {{"sqlite_path", "/tmp/t.db"}}}}}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& [config, expected] : cases) {
    EXPECT_EQ(qm::db::configured_store_file(qm::db::Store::Plans, config), expected) << config.dump();
  }
}

TEST(PlanStoreCreate, ReadsBackItsOwnRowAndWritesEdges) {
  const auto& store = shared_store();
  const std::string user = test_user();
  // A row of the same user with a far higher id must not be taken for the new plan.
  exec_sql(store, "INSERT INTO plans (id, user_id, title, goal, status, created_at, updated_at) VALUES (900000, '" +
                      user + "', 'Other', 'g', 'draft', 1, 1)");
  auto plan = store.create_plan(user, "Mine", "Goal", steps_with_edges(), "active");
  ASSERT_TRUE(plan.ok()) << plan.error().display();
  EXPECT_NE(plan->id, 900000);
  EXPECT_EQ(plan->title, "Mine");
  EXPECT_EQ(plan->goal, "Goal");
  EXPECT_EQ(plan->status, "active");
  EXPECT_EQ(plan->steps, steps_with_edges());
  EXPECT_EQ(plan->created_at, plan->updated_at);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM plans WHERE steps_json = '" + steps_with_edges().dump() +
                                 "' AND id = " + std::to_string(plan->id)),
            1);

  auto edges = store.list_step_dependencies_for_plans({plan->id});
  ASSERT_TRUE(edges.ok());
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0].step_ref, "plan_step:" + std::to_string(plan->id) + ":1");
  EXPECT_EQ((*edges)[0].depends_on_ref, "plan_step:" + std::to_string(plan->id) + ":0");
  EXPECT_EQ((*edges)[1].depends_on_ref, "todo:9");
  EXPECT_EQ((*edges)[0].user_id, user);

  // Same title again: the stored plan unchanged, nothing written.
  auto again = store.create_plan(user, "Mine", "Other goal", std::nullopt, "done");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *plan);
  EXPECT_EQ(edge_count(store, plan->id), 2);
  // Another user gets a plan of their own; no steps stay NULL.
  auto other = store.create_plan(user + "-other", "Mine", "g", std::nullopt, "draft");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->id, plan->id);
  EXPECT_FALSE(other->steps);
  EXPECT_EQ(
      query_int(store, "SELECT COUNT(*) FROM plans WHERE steps_json IS NULL AND id = " + std::to_string(other->id)), 1);
}

TEST(PlanStoreUpdate, WritesGivenFieldsAndRewritesEdgesWithSteps) {
  const auto& store = shared_store();
  const std::string user = test_user();
  const PlanItem plan = store.create_plan(user, "T", "G", steps_with_edges(), "draft").value();
  // Moves both timestamps far into the past, so that the update's new updated_at is certain to be
  // larger even when it happens within the same clock tick as the create.
  exec_sql(store, "UPDATE plans SET created_at = 5, updated_at = 5 WHERE id = " + std::to_string(plan.id));

  PlanChange status_only;
  // The leading blank and the capital must survive: the store writes the status as given and
  // leaves any normalising to its callers.
  status_only.status = " Active";
  auto updated = store.update_plan(user, plan.id, status_only);
  ASSERT_TRUE(updated.ok()) << updated.error().display();
  EXPECT_EQ(updated->status, " Active");
  EXPECT_EQ(updated->title, "T");
  EXPECT_EQ(updated->created_at, 5);
  EXPECT_GT(updated->updated_at, 5);
  // The change carried no steps, so the edges stay as they were.
  EXPECT_EQ(edge_count(store, plan.id), 2);

  PlanChange steps;
  steps.title = "T2";
  // A dependency may also be given under "requires", and as a single string instead of an array.
  // One edge remains afterwards, so the two from the old steps were removed, not added to.
  steps.steps = json::array({{{"title", "Only"}, {"requires", "reminder:2"}}});
  updated = store.update_plan(user, plan.id, steps);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->title, "T2");
  EXPECT_EQ(updated->steps, steps.steps);
  auto edges = store.list_step_dependencies_for_plans({plan.id}).value();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].depends_on_ref, "reminder:2");

  // Nothing to write: only read back.
  EXPECT_EQ(store.update_plan(user, plan.id, {}).value(), *updated);
}

TEST(PlanStoreUpdate, AnotherUsersOrAMissingPlanIsNotFoundAndUnchanged) {
  const auto& store = shared_store();
  const std::string user = test_user();
  const PlanItem plan = store.create_plan(user, "T", "G", steps_with_edges(), "draft").value();
  PlanChange change;
  change.title = "Stolen";
  // An empty step list would wipe the edges if they were rewritten before the owner check, so the
  // count of 2 at the end proves that a refused update leaves them alone.
  change.steps = json::array();
  change.status = "x";
  // Two ways to miss: the right id with the wrong user, and the right user with an id that does
  // not exist. Both give the same message, so a caller cannot tell that another user's plan
  // exists.
  for (auto [who, id] : {std::pair{user + "-other", plan.id}, std::pair{user, plan.id + 100000}}) {
    auto r = store.update_plan(who, id, change);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Record not found");
    auto g = store.get_plan(who, id);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), "Record not found");
  }
  EXPECT_EQ(store.get_plan(user, plan.id).value(), plan);
  EXPECT_EQ(edge_count(store, plan.id), 2);
}

TEST(PlanStoreDelete, RemovesOnlyTheOwnersPlanWithItsEdges) {
  const auto& store = shared_store();
  const std::string user = test_user();
  const PlanItem plan = store.create_plan(user, "T", "G", steps_with_edges(), "draft").value();
  const PlanItem kept = store.create_plan(user, "K", "G", steps_with_edges(), "draft").value();
  // A plan that is not the caller's gives false, not an error, just like the repeated delete at
  // the end.
  EXPECT_FALSE(store.delete_plan(user + "-other", plan.id).value());
  EXPECT_EQ(edge_count(store, plan.id), 2);
  EXPECT_TRUE(store.delete_plan(user, plan.id).value());
  EXPECT_EQ(edge_count(store, plan.id), 0);
  EXPECT_EQ(edge_count(store, kept.id), 2);
  EXPECT_FALSE(store.delete_plan(user, plan.id).value());
}

TEST(PlanStoreClear, RemovesTheUsersPlansAndEdgesOnly) {
  const auto& store = shared_store();
  const std::string user = test_user();
  const std::string other = user + "-other";
  const PlanItem a = store.create_plan(user, "A", "G", steps_with_edges(), "draft").value();
  const PlanItem b = store.create_plan(user, "B", "G", std::nullopt, "draft").value();
  const PlanItem o = store.create_plan(other, "A", "G", steps_with_edges(), "draft").value();
  EXPECT_EQ(store.clear_plans(user).value(), 2u);
  // A limit of -1 means no limit, so an empty result shows that no plan of this user is left.
  EXPECT_TRUE(store.list_plans(user, -1).value().empty());
  EXPECT_EQ(edge_count(store, a.id), 0);
  EXPECT_EQ(edge_count(store, b.id), 0);
  EXPECT_EQ(edge_count(store, o.id), 2);
  EXPECT_EQ(store.list_plans(other, -1).value().size(), 1u);
  EXPECT_EQ(store.clear_plans(user).value(), 0u);
}

TEST(PlanStoreList, NewestFirstWithinTheLimitForTheUserOnly) {
  const auto& store = shared_store();
  const std::string user = test_user();
  for (int i = 0; i < 3; ++i) {
    const PlanItem p = store.create_plan(user, "P" + std::to_string(i), "g", std::nullopt, "draft").value();
    // Plans created in quick succession could share a timestamp, so distinct ones are set by hand:
    // P0 gets 100, P1 101 and P2 102, which makes P2 the newest.
    exec_sql(store, "UPDATE plans SET created_at = " + std::to_string(100 + i) + " WHERE id = " + std::to_string(p.id));
  }
  ASSERT_TRUE(store.create_plan(user + "-other", "X", "g", std::nullopt, "draft").ok());
  auto titles = [&](std::int64_t limit) {
    std::vector<std::string> out;
    const auto plans = store.list_plans(user, limit).value();
    for (const auto& p : plans) out.push_back(p.title);
    return out;
  };
  EXPECT_EQ(titles(10), (std::vector<std::string>{"P2", "P1", "P0"}));
  EXPECT_EQ(titles(2), (std::vector<std::string>{"P2", "P1"}));
  EXPECT_TRUE(titles(0).empty());
  EXPECT_EQ(titles(-1).size(), 3u);

  const auto users = store.list_user_ids(10000).value();
  EXPECT_NE(std::find(users.begin(), users.end(), user), users.end());
  // The user owns three plans yet appears once, so the ids are distinct. The file also holds users
  // from other tests, hence the search instead of a comparison of the whole list.
  EXPECT_EQ(std::count(users.begin(), users.end(), user), 1);
}

// The plans that may still hold an open step: what a done plan needs to be
// among them, the user's alone, newest first and paged.
TEST(PlanStoreList, MaybeOpenPlansAreTheUnfinishedOnesAndDonePlansWithOwnStepStatuses) {
  const auto& store = shared_store();
  const std::string user = test_user();
  struct Case {
    std::string title;
    std::string status;
    std::optional<std::string> steps_json;  // written raw
    bool listed;
  };
  // An unfinished plan is listed whatever its steps say. A done plan needs either a step object
  // whose status is a string, or its id among those passed in. A numeric status does not count,
  // and broken JSON or NULL steps leave the plan out without failing the query.
  const std::vector<Case> cases = {
      {"active", "active", R"(["a"])", true},
      {"done plain", "done", R"(["a", {"title": "b"}])", false},
      {"done with status", "done", R"([{"title": "a", "status": "in_progress"}])", true},
      {"done with number status", "done", R"([{"title": "a", "status": 3}])", false},
      {"done not json", "done", "[not json", false},
      {"done no steps", "done", std::nullopt, false},
      {"done named", "done", R"(["a"])", true},
  };
  std::vector<std::int32_t> named;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const PlanItem p = store.create_plan(user, c.title, "g", std::nullopt, c.status).value();
    // The steps are written by SQL because create_plan takes parsed JSON and could not store text
    // such as "[not json".
    exec_sql(store, "UPDATE plans SET created_at = " + std::to_string(100 + i) +
                        ", steps_json = " + (c.steps_json ? "'" + *c.steps_json + "'" : std::string("NULL")) +
                        " WHERE id = " + std::to_string(p.id));
    if (c.title == "done named") named.push_back(p.id);
    // Later cases get a later created_at, so inserting at the front builds the newest-first order:
    // "done named" (106), "done with status" (102), "active" (100).
    if (c.listed) expected.insert(expected.begin(), c.title);
  }
  ASSERT_TRUE(store.create_plan(user + "-other", "theirs", "g", std::nullopt, "active").ok());
  auto titles = [&](std::int64_t limit, std::int64_t offset) {
    std::vector<std::string> out;
    const auto plans = store.list_plans_maybe_open(user, named, limit, offset).value();
    for (const auto& p : plans) out.push_back(p.title);
    return out;
  };
  EXPECT_EQ(titles(10, 0), expected);
  // The offset counts listed plans only: skipping one gives "done with status", although plans
  // that are left out lie between it and the newest. With three matches, an offset of 3 is already
  // past the end.
  EXPECT_EQ(titles(1, 1), std::vector<std::string>{expected[1]});
  EXPECT_TRUE(titles(10, 3).empty());
  named.clear();
  // The lambda holds named by reference, so the emptied list takes effect here. "done named" has
  // no step status of its own and drops out, leaving two.
  EXPECT_EQ(titles(10, 0).size(), 2u);
}

TEST(PlanStoreEdges, ListedByPlanThenReferencesAndEmptyForNoIds) {
  const auto& store = shared_store();
  const std::string user = test_user();
  const json steps = json::array(
      {{{"title", "First"}, {"depends_on", json::array({"zeta", "alpha"})}}, {{"title", "Second"}, {"depends_on", 0}}});
  const PlanItem p1 = store.create_plan(user, "P1", "g", steps, "draft").value();
  const PlanItem p2 = store.create_plan(user, "P2", "g", steps, "draft").value();
  // The ids are passed in reverse to show that the order comes from the query, not from the
  // argument. Each plan has three edges: step 0 on "alpha" and "zeta", sorted although given the
  // other way round, then step 1 on step 0.
  auto edges = store.list_step_dependencies_for_plans({p2.id, p1.id}).value();
  ASSERT_EQ(edges.size(), 6u);
  EXPECT_EQ(edges[0].plan_id, p1.id);
  EXPECT_EQ(edges[0].depends_on_ref, "alpha");
  EXPECT_EQ(edges[1].depends_on_ref, "zeta");
  EXPECT_EQ(edges[2].step_ref, "plan_step:" + std::to_string(p1.id) + ":1");
  EXPECT_EQ(edges[3].plan_id, p2.id);
  for (const auto& e : edges) EXPECT_EQ(e.created_at, e.updated_at);
  EXPECT_TRUE(store.list_step_dependencies_for_plans({}).value().empty());
}

TEST(PlanStoreEdges, SyncReplacesOnePlansEdgesWhole) {
  const auto& store = shared_store();
  const std::string user = test_user();
  const PlanItem p1 = store.create_plan(user, "P1", "g", steps_with_edges(), "draft").value();
  const PlanItem p2 = store.create_plan(user, "P2", "g", steps_with_edges(), "draft").value();
  auto conn = store.conn().value();
  const json steps = steps_with_edges();
  // A stale edge of the plan goes with the next rewrite.
  ASSERT_TRUE(conn->exec("INSERT INTO plan_step_dependencies (plan_id, user_id, step_ref, depends_on_ref, "
                         "created_at, updated_at) VALUES (" +
                         std::to_string(p1.id) + ", 'u', 'x', 'y', 1, 1)")
                  .ok());
  ASSERT_TRUE(sync_plan_step_dependencies(*conn, user, p1.id, &steps).ok());
  EXPECT_EQ(edge_count(store, p1.id), 2);
  // A default-constructed json is null. Passing it clears the plan's edges without writing new
  // ones, and the other plan keeps its two.
  const json null_steps;
  ASSERT_TRUE(sync_plan_step_dependencies(*conn, user, p1.id, &null_steps).ok());
  EXPECT_EQ(edge_count(store, p1.id), 0);
  EXPECT_EQ(edge_count(store, p2.id), 2);
}

}  // namespace
}  // namespace qm::planning
