// The unified inbox of the real daemon: listing, counting and transitions
// over HTTP, with the records seeded straight into the daemon's database
// (same application root, same key). The reminder dispatch job is slowed to
// a day so that only the routes could touch a due reminder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "inbox/inbox_state_store.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/store_sql.h"
#include "support/temp_dir.h"
#include "tasks/task_store.h"
#include "todo/store.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::call;
using qm::test::Reply;


std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}


template <class T>
T ok(qm::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().display();
  return std::move(r).value();
}

class InboxHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The reminder dispatch and the scheduled-task run tick once, at start,
    // before any test seeds: a later tick would fire due reminders and run
    // (and so disable) due one-shot tasks while a test reads its pages.
    auto slow_dispatch = [](qm::config::Config& config) {
      json tools = config.tools.value_or(json::object());
      tools["reminders"]["poll_seconds"] = 86400;
      tools["tasks"]["poll_seconds"] = 86400;
      config.tools = tools;
    };
    suite_ = new qm::test::SuiteDaemon(slow_dispatch);
    db_ = suite_->db();
    port_ = suite_->port();
  }
  static void TearDownTestSuite() { delete suite_; }
  void SetUp() override { ASSERT_NE(port_, 0) << suite_->log(); }

  static json list(const std::string& user, const std::string& extra = "") {
    const Reply r = call(port_, "GET", "/inbox?user_id=" + user + extra, qm::test::token_headers());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["items"];
  }
  static std::int64_t count(const std::string& user) {
    const Reply r = call(port_, "GET", "/inbox/actionable_count?user_id=" + user + "&limit=1&offset=5", qm::test::token_headers());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["actionable_count"].get<std::int64_t>();
  }
  static Reply transition(const std::string& user, const std::string& ref, const std::string& action) {
    return call(port_, "POST", "/inbox/transition", qm::test::json_token_headers(), false,
                json{{"user_id", user}, {"origin_ref", ref}, {"action", action}}.dump());
  }
  static json item(const json& items, const std::string& ref) {
    for (const auto& i : items) {
      if (i["origin_ref"] == ref) return i;
    }
    return nullptr;
  }
  static std::int64_t stored_rows(const std::string& user, const std::string& ref) {
    auto states = ok(qm::inbox::InboxStateStore::open(db_));
    auto c = ok(states.conn());
    auto st = ok(c->prepare("SELECT count(*) FROM inbox_item_states WHERE user_id = ? AND origin_ref = ?"));
    st.bind_all(user, ref);
    EXPECT_TRUE(ok(st.step()));
    return st.column_int64(0);
  }

  static inline qm::test::SuiteDaemon* suite_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

TEST_F(InboxHttp, ListsEverySourceSortedAndCountsWhatWaitsOnThePerson) {
  const std::string user = "lister";
  const std::int64_t now = now_s();
  auto reminders = ok(qm::reminders::ReminderStore::open(db_));
  auto todos = ok(qm::todo::TodoStore::open(db_));
  auto tasks = ok(qm::tasks::TaskStore::open(db_));
  auto plans = ok(qm::planning::PlanStore::open(db_));
  const auto due = ok(reminders.create_reminder(user, "Pay rent", now - 60));
  const auto todo = ok(todos.create_item(user, "Call Ann", "Before noon", std::nullopt));
  const auto done = ok(todos.create_item(user, "Old chore", std::nullopt, std::nullopt));
  ok(todos.set_completed(done.id, true));
  const auto task = ok(tasks.create_task(user, "Digest", "summarise", now + 3600, std::nullopt));
  const auto plan = ok(plans.create_plan(user, "Launch", "ship it",
                                         json::array({json{{"title", "Write copy"}, {"priority", "urgent"}},
                                                      json{{"title", "Post"}, {"owner", "agent"}}}),
                                         "active"));
  // A to-do that mirrors the first step gives way to it.
  ok(todos.create_item(user, "Write copy", "PlanStepRef: plan_step:" + std::to_string(plan.id) + ":0", std::nullopt));

  const json items = list(user);
  std::vector<std::string> refs;
  for (const auto& i : items) refs.push_back(i["origin_ref"]);
  const std::string step = "plan_step:" + std::to_string(plan.id) + ":";
  // Urgent, then overdue, then by due time; the rest have none and follow.
  ASSERT_EQ(refs.size(), 6u) << items.dump();
  EXPECT_EQ(std::vector<std::string>(refs.begin(), refs.begin() + 3),
            (std::vector<std::string>{step + "0", "reminder:" + std::to_string(due.id), "task:" + std::to_string(task.id)}));
  std::vector<std::string> rest(refs.begin() + 3, refs.end());
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> undated{step + "1", "todo:" + std::to_string(todo.id), "todo:" + std::to_string(done.id)};
  std::sort(undated.begin(), undated.end());
  EXPECT_EQ(rest, undated);
  const Reply raw = call(port_, "GET", "/inbox?user_id=" + user + "&limit=1", qm::test::token_headers());
  std::vector<std::string> keys;
  const auto page = nlohmann::ordered_json::parse(raw.body);
  for (const auto& [key, value] : page["items"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "source_type", "source_id", "title", "details", "owner", "status", "priority", "due_at",
                      "created_at", "updated_at", "requires_human_action", "origin_ref", "contact_id", "deal_id",
                      "dependency_refs", "t_shirt_size", "story_points", "estimate_optimistic_minutes",
                      "estimate_likely_minutes", "estimate_pessimistic_minutes", "dod", "requires_result",
                      "has_result", "last_result_modality"}));
  EXPECT_EQ(item(items, "todo:" + std::to_string(done.id))["status"], "done");
  EXPECT_EQ(item(items, "reminder:" + std::to_string(due.id))["priority"], "high");
  EXPECT_EQ(item(items, step + "1")["owner"], "agent");

  // Listing and counting leave the due reminder due.
  EXPECT_EQ(count(user), 4);  // the reminder, the task, the open to-do and the human step
  EXPECT_EQ(ok(reminders.peek_due_reminders(user, now_s(), 10)).size(), 1u);
  EXPECT_EQ(list(user, "&include_done=false").size(), 5u);
  EXPECT_EQ(list(user, "&limit=2&offset=1").size(), 2u);
  EXPECT_EQ(list(user, "&limit=0").size(), 1u);
  EXPECT_TRUE(list(user, "&offset=1000").empty());
  EXPECT_TRUE(list("nobody").empty());
  EXPECT_EQ(count("nobody"), 0);

  // A plan step changes only through its stored status.
  const Reply r = transition(user, step + "0", "complete");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(item(list(user), step + "0")["status"], "done");
  EXPECT_EQ(stored_rows(user, step + "0"), 1);
  EXPECT_EQ(count(user), 3);
}

// Pages cut from the one merged order: for every page size the pages side
// by side hold each item once, in the same order, sorted as the inbox sorts;
// without done items they are that list less its finished items, and the
// count is of the first 500 of them. The sources' own orders (position, due
// time, newest plan) differ from the inbox's, so a source cut in its own
// order before the merge shows up as repeats and gaps.
TEST_F(InboxHttp, PagesSideBySideHoldEveryItemOnceInTheListsOrder) {
  const std::int64_t now = now_s();
  auto reminders = ok(qm::reminders::ReminderStore::open(db_));
  auto todos = ok(qm::todo::TodoStore::open(db_));
  auto tasks = ok(qm::tasks::TaskStore::open(db_));
  auto plans = ok(qm::planning::PlanStore::open(db_));
  auto states = ok(qm::inbox::InboxStateStore::open(db_));
  const std::string base = std::to_string(now - 100000);
  // n to-dos: newer ones later in position, every third without a due time,
  // every tenth done.
  const auto seed_todos = [&](const std::string& user, int n) {
    qm::test::exec_sql(todos,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
                           ") INSERT INTO todo_items (user_id, title, position, created_at, updated_at, due_at, "
                           "completed_at) SELECT '" + user + "', 'Todo ' || i, i, " + base + " + (i * 7919) % " +
                           std::to_string(n) + ", " + base + ", CASE WHEN i % 3 = 0 THEN NULL ELSE " + base +
                           " + (i * 31) % 97 * 60 END, CASE WHEN i % 10 = 0 THEN " + base + " END FROM n");
  };
  seed_todos("thirty", 30);

  const std::string user = "crowded";
  seed_todos(user, 800);
  // 150 reminders, half overdue, every seventh done. An open reminder's
  // priority rises when it falls due, so none falls due while the pages are
  // read: the overdue ones are an hour past and the others an hour ahead.
  qm::test::exec_sql(reminders,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) INSERT INTO "
                     "reminders (user_id, title, due_at, created_at, completed_at) SELECT '" + user +
                         "', 'Reminder ' || i, CASE WHEN (i * 37) % 150 < 75 THEN " + std::to_string(now - 3600) +
                         " - (i * 37) % 150 * 20 ELSE " + std::to_string(now + 3600) + " + (i * 37) % 150 * 20 END, " +
                         base + " + i, CASE WHEN i % 7 = 0 THEN " + base + " END FROM n");
  // 50 tasks, five of them due now and the rest an hour or more ahead, every
  // ninth disabled.
  std::vector<qm::tasks::ScheduledTask> due_tasks;
  for (int i = 0; i < 50; ++i) {
    const auto t = ok(tasks.create_task(user, "Task " + std::to_string(i), "p", i < 5 ? now - 100 : now + 3600 + (i * 13 % 50) * 60,
                                        std::nullopt));
    if (i % 9 == 0) ok(tasks.set_enabled(t.id, false));
    if (i < 5) due_tasks.push_back(ok(tasks.get_task(t.id)).value());
  }
  // 10 plans of 10 steps: every priority word, some steps done.
  const char* kPriorities[] = {"urgent", "high", "normal", "low"};
  std::int32_t first_plan = 0;
  for (int p = 0; p < 10; ++p) {
    json steps = json::array();
    for (int k = 0; k < 10; ++k) {
      json step{{"title", "Step " + std::to_string(p) + "." + std::to_string(k)}, {"priority", kPriorities[(p + k) % 4]}};
      if (k == 9) step["status"] = "done";
      steps.push_back(step);
    }
    const auto plan = ok(plans.create_plan(user, "Plan " + std::to_string(p), "goal", steps, "active"));
    if (p == 0) first_plan = plan.id;
  }
  // One to-do gives way to the step it mirrors; a few open ones are dismissed.
  ok(todos.create_item(user, "Step 0.0", "PlanStepRef: plan_step:" + std::to_string(first_plan) + ":0", std::nullopt));
  for (int i = 1; i <= 40; i += 13) {
    ok(states.set_status(user, "todo:" + std::to_string(qm::test::query_int(
                                             todos, "SELECT id FROM todo_items WHERE user_id = '" + user +
                                                        "' AND title = 'Todo " + std::to_string(i) + "'")),
                         "dismissed"));
  }

  const auto pages = [&](const std::string& who, int size, const std::string& extra) {
    json all = json::array();
    for (int offset = 0;; offset += size) {
      const json page = list(who, "&limit=" + std::to_string(size) + "&offset=" + std::to_string(offset) + extra);
      EXPECT_LE(page.size(), static_cast<std::size_t>(size));
      for (const auto& i : page) all.push_back(i);
      if (page.size() < static_cast<std::size_t>(size)) return all;
    }
  };
  const auto rank = [](const std::string& p) { return p == "urgent" ? 0 : p == "high" ? 1 : p == "normal" ? 2 : 3; };
  const auto key = [&](const json& i) {
    return std::make_tuple(rank(i["priority"]),
                           i["due_at"].is_null() ? std::numeric_limits<std::int64_t>::max() : i["due_at"].get<std::int64_t>(),
                           -i["created_at"].get<std::int64_t>());
  };
  struct Case {
    std::string user;
    std::size_t items;
  } cases[] = {{"thirty", 30}, {user, 800 + 150 + 50 + 100}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    json everything;
    for (const std::string extra : {"", "&include_done=false"}) {
      json first;
      for (int size : {10, 100, 500}) {
        SCOPED_TRACE(extra + " in pages of " + std::to_string(size));
        const json all = pages(tc.user, size, extra);
        std::set<std::string> refs;
        for (const auto& i : all) EXPECT_TRUE(refs.insert(i["origin_ref"].get<std::string>()).second) << i["origin_ref"];
        for (std::size_t n = 1; n < all.size(); ++n) ASSERT_LE(key(all[n - 1]), key(all[n])) << n;
        if (first.is_null()) {
          first = all;
        } else {
          ASSERT_EQ(all, first);
        }
      }
      if (extra.empty()) {
        EXPECT_EQ(first.size(), tc.items);
        everything = first;
        continue;
      }
      json open = json::array();
      for (const auto& i : everything)
        if (i["status"] != "done" && i["status"] != "dismissed") open.push_back(i);
      ASSERT_EQ(first, open);
      // Every open item counts, however far down the inbox (more than 500 here).
      std::int64_t actionable = 0;
      for (const json& i : open) {
        const std::string status = i["status"];
        actionable += i["owner"] == "human" && i["requires_human_action"] == true &&
                      (status == "new" || status == "acknowledged" || status == "in_progress" || status == "blocked");
      }
      EXPECT_EQ(count(tc.user), actionable);
    }
  }
  // No scheduled run took the due tasks while the pages were read.
  for (const auto& task : due_tasks) EXPECT_TRUE(ok(tasks.get_task(task.id)) == task) << task.name;
}

TEST_F(InboxHttp, TransitionsMoveTheRecordAndTheStoredStatus) {
  const std::string user = "mover";
  auto todos = ok(qm::todo::TodoStore::open(db_));
  auto reminders = ok(qm::reminders::ReminderStore::open(db_));
  const auto todo = ok(todos.create_item(user, "File taxes", std::nullopt, std::nullopt));
  const std::string ref = "todo:" + std::to_string(todo.id);
  const std::int64_t before = count(user);

  Reply r = transition(user, ref, "  DONE ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","origin_ref":")" + ref + R"(","previous_status":"new","next_status":"done"})");
  EXPECT_TRUE(ok(todos.get_item(todo.id)).completed_at.has_value());
  EXPECT_EQ(item(list(user), ref)["status"], "done");
  EXPECT_EQ(count(user), before - 1);

  r = transition(user, ref, "complete");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Invalid inbox transition"})");

  r = transition(user, ref, "reopen");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["next_status"], "in_progress");
  EXPECT_FALSE(ok(todos.get_item(todo.id)).completed_at.has_value());
  EXPECT_EQ(item(list(user), ref)["status"], "in_progress");

  const auto reminder = ok(reminders.create_reminder(user, "Renew passport", now_s() - 30));
  const std::string rref = "reminder:" + std::to_string(reminder.id);
  const std::int64_t snoozed_at = now_s();
  r = transition(user, rref, "snooze");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["next_status"], "new");
  const auto moved = ok(reminders.list_reminders(user, qm::reminders::ReminderStatus::Open, 10));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_GE(moved[0].due_at, snoozed_at + 900);
  EXPECT_LE(moved[0].due_at, now_s() + 900);

  r = transition(user, rref, "complete");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(ok(reminders.list_reminders(user, qm::reminders::ReminderStatus::Open, 10)).empty());
  r = transition(user, rref, "dismiss");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Invalid inbox transition"})");
}

// A done plan: its steps are listed and counted by their own status, and
// a reopened step is in progress in the very next listing.
TEST_F(InboxHttp, StepsOfADonePlanShowTheirOwnStatusAndReopenVisibly) {
  const std::string user = "finisher";
  auto plans = ok(qm::planning::PlanStore::open(db_));
  const auto plan = ok(plans.create_plan(
      user, "Shipped", "done and dusted",
      json::array({json{{"title", "Retro"}}, json{{"title", "Invoice"}, {"status", "in_progress"}}}), "done"));
  const std::string step = "plan_step:" + std::to_string(plan.id) + ":";

  EXPECT_EQ(item(list(user), step + "0")["status"], "done");
  EXPECT_EQ(item(list(user), step + "1")["status"], "in_progress");
  json open = list(user, "&include_done=false");
  ASSERT_EQ(open.size(), 1u) << open.dump();
  EXPECT_EQ(open[0]["origin_ref"], step + "1");
  EXPECT_EQ(count(user), 1);

  Reply r = transition(user, step + "0", "reopen");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["previous_status"], "done");
  EXPECT_EQ(json::parse(r.body)["next_status"], "in_progress");
  EXPECT_EQ(item(list(user), step + "0")["status"], "in_progress");
  EXPECT_EQ(item(list(user, "&include_done=false"), step + "0")["status"], "in_progress");
  EXPECT_EQ(count(user), 2);
  // Reopened once; a second reopen is refused, as for any step in progress.
  r = transition(user, step + "0", "reopen");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Invalid inbox transition"})");

  ASSERT_EQ(transition(user, step + "0", "complete").status, 200);
  EXPECT_EQ(item(list(user), step + "0")["status"], "done");
  EXPECT_TRUE(item(list(user, "&include_done=false"), step + "0").is_null());
  EXPECT_EQ(count(user), 1);
}

// Any item is transitioned by its reference however far down the inbox it
// stands: of 1,100 open to-dos the 999th, 1000th, 1001st and 1099th in the
// inbox's order complete, and so does the step of a plan older than all of
// them, the last item. A to-do behind its plan step and another user's item
// stay out of reach.
TEST_F(InboxHttp, ItemsFarDownTheInboxAreTransitionedByTheirReference) {
  const std::string user = "far-down";
  auto todos = ok(qm::todo::TodoStore::open(db_));
  auto plans = ok(qm::planning::PlanStore::open(db_));
  const auto plan = ok(plans.create_plan(user, "Old plan", "g", json::array({json{{"title", "Last step"}}}), "active"));
  const std::string step = "plan_step:" + std::to_string(plan.id) + ":0";
  {
    // Newer created first: each later to-do stands above the plan's step.
    auto c = ok(todos.conn());
    auto st = ok(c->prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
        "INSERT INTO todo_items (user_id, title, position, created_at, updated_at) "
        "SELECT ?, 'Chore ' || i, i, ? + i, ? + i FROM n"));
    st.bind_all(user, plan.created_at, plan.created_at);
    ASSERT_TRUE(st.run().ok());
  }
  const auto mirror = ok(todos.create_item(user, "Last step", "PlanStepRef: " + step, std::nullopt));
  const auto every_item = [&] {
    json items = json::array();
    for (int offset = 0; offset < 1200; offset += 100) {
      for (const auto& i : list(user, "&limit=100&offset=" + std::to_string(offset))) items.push_back(i);
    }
    return items;
  };
  std::vector<std::string> refs;
  for (const auto& i : every_item()) refs.push_back(i["origin_ref"]);
  ASSERT_EQ(refs.size(), 1101u);
  ASSERT_EQ(refs.back(), step);

  for (const std::size_t position : {999u, 1000u, 1001u, 1099u, 1101u}) {
    const std::string& ref = refs[position - 1];
    SCOPED_TRACE(ref);
    EXPECT_EQ(transition("someone-else", ref, "complete").status, 404);
    const Reply r = transition(user, ref, "complete");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["next_status"], "done");
    if (ref.starts_with("todo:")) {
      EXPECT_TRUE(ok(todos.get_item(std::stoi(ref.substr(5)))).completed_at.has_value());
    }
  }
  const json after = every_item();
  std::size_t done = 0;
  for (const auto& i : after) done += i["status"] == "done";
  EXPECT_EQ(done, 5u);
  for (const std::size_t position : {999u, 1000u, 1001u, 1099u, 1101u}) {
    EXPECT_EQ(item(after, refs[position - 1])["status"], "done") << refs[position - 1];
  }
  EXPECT_EQ(stored_rows(user, step), 1);
  const Reply hidden = transition(user, "todo:" + std::to_string(mirror.id), "complete");
  EXPECT_EQ(hidden.status, 404) << hidden.body;
  EXPECT_FALSE(ok(todos.get_item(mirror.id)).completed_at.has_value());
}

// A status stored long ago counts as one stored a moment ago: after more
// than two thousand later transitions, a completed plan step and a dismissed
// to-do stay out of the open inbox, show their statuses with done items and
// take only the actions their statuses allow; a step reopened in a done
// plan stays open.
TEST_F(InboxHttp, StatusesStoredBeforeThousandsOfLaterTransitionsStillCount) {
  const std::string user = "long-ago";
  auto todos = ok(qm::todo::TodoStore::open(db_));
  auto plans = ok(qm::planning::PlanStore::open(db_));
  const auto plan = ok(plans.create_plan(user, "Launch", "g", json::array({"Write copy", "Ship it"}), "active"));
  const auto done_plan = ok(plans.create_plan(user, "Shipped", "g", json::array({"Retro"}), "done"));
  const auto chore = ok(todos.create_item(user, "Water plants", std::nullopt, std::nullopt));
  const std::string step = "plan_step:" + std::to_string(plan.id) + ":0";
  const std::string open_step = "plan_step:" + std::to_string(plan.id) + ":1";
  const std::string reopened = "plan_step:" + std::to_string(done_plan.id) + ":0";
  const std::string todo = "todo:" + std::to_string(chore.id);
  ASSERT_EQ(transition(user, step, "complete").status, 200);
  ASSERT_EQ(transition(user, todo, "dismiss").status, 200);
  ASSERT_EQ(transition(user, reopened, "reopen").status, 200);
  {
    // 2500 later transitions of the user, on references of no record.
    auto states = ok(qm::inbox::InboxStateStore::open(db_));
    auto c = ok(states.conn());
    auto st = ok(c->prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
        "INSERT INTO inbox_item_states (user_id, origin_ref, status, created_at, updated_at) "
        "SELECT ?, 'todo:' || (900000 + i), 'acknowledged', ? + i, ? + i FROM n"));
    st.bind_all(user, now_s(), now_s());
    ASSERT_TRUE(st.run().ok());
  }
  const json open = list(user, "&include_done=false");
  EXPECT_TRUE(item(open, step).is_null()) << open.dump();
  EXPECT_TRUE(item(open, todo).is_null()) << open.dump();
  EXPECT_EQ(item(open, open_step)["status"], "new") << open.dump();
  EXPECT_EQ(item(open, reopened)["status"], "in_progress") << open.dump();
  EXPECT_EQ(open.size(), 2u) << open.dump();
  EXPECT_EQ(count(user), 2);
  const json all = list(user, "&include_done=true");
  EXPECT_EQ(item(all, step)["status"], "done");
  EXPECT_EQ(item(all, todo)["status"], "dismissed");

  struct Case {
    std::string ref, action;
    long status;
    const char* next;
  };
  const Case cases[] = {
      {step, "complete", 400, nullptr}, {step, "reopen", 200, "in_progress"},
      // Dismissed is final: the list no longer offers what its status refuses.
      {todo, "complete", 400, nullptr}, {todo, "reopen", 400, nullptr},
  };
  for (const auto& c : cases) {
    const Reply r = transition(user, c.ref, c.action);
    EXPECT_EQ(r.status, c.status) << c.ref << " " << c.action << ": " << r.body;
    if (c.next) {
      EXPECT_EQ(json::parse(r.body)["next_status"], c.next) << r.body;
    }
  }
  EXPECT_EQ(item(list(user, "&include_done=false"), step)["status"], "in_progress");
}

// A step's own due date whose year has gone by is moved to that day of this
// year, or of the next once it has passed (a leap day to 28 February); a
// date of a later year and a labelled one in the text keep theirs.
TEST_F(InboxHttp, AStepsDueDateOfAPastYearMovesToItsNextComing) {
  const std::string user = "stale-year";
  const std::int64_t now = now_s();
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm today{};
  localtime_r(&t, &today);
  // Local midnight under the offset in force now, as the inbox reads dates.
  const auto midnight = [&](int year, int month, int day) {
    std::tm d{};
    d.tm_year = year - 1900;
    d.tm_mon = month - 1;
    d.tm_mday = day;
    return static_cast<std::int64_t>(timegm(&d)) - today.tm_gmtoff;
  };
  const auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const auto next_coming = [&](int month, int day) {
    const int year = today.tm_year + 1900;
    const auto on = [&](int y) { return midnight(y, month, month == 2 && day == 29 && !leap(y) ? 28 : day); };
    return on(year) >= now ? on(year) : on(year + 1);
  };
  auto plans = ok(qm::planning::PlanStore::open(db_));
  const auto plan = ok(plans.create_plan(user, "Dated", "g",
                                         json::array({json{{"title", "Summer"}, {"due_date", "2025-08-01"}},
                                                      json{{"title", "Leap"}, {"due_date", "2024-02-29"}},
                                                      json{{"title", "Later"}, {"deadline", "2031-03-01"}},
                                                      json{{"title", "Labelled"}, {"description", "Deadline: 2025-01-15"}}}),
                                         "active"));
  const std::string step = "plan_step:" + std::to_string(plan.id) + ":";
  const json items = list(user);
  EXPECT_EQ(item(items, step + "0")["due_at"], next_coming(8, 1)) << items.dump();
  EXPECT_EQ(item(items, step + "1")["due_at"], next_coming(2, 29)) << items.dump();
  EXPECT_EQ(item(items, step + "2")["due_at"], midnight(2031, 3, 1)) << items.dump();
  EXPECT_EQ(item(items, step + "3")["due_at"], midnight(2025, 1, 15)) << items.dump();
}

// Snoozing pushes a reminder 15 minutes on, saturating at the end of time.
TEST_F(InboxHttp, ASnoozedFarFutureReminderStaysInTheFuture) {
  const std::string user = "far-sighted";
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto reminders = ok(qm::reminders::ReminderStore::open(db_));
  struct Case {
    std::int64_t due;
    std::int64_t snoozed;
  };
  const std::vector<Case> cases = {{kMax, kMax}, {kMax - 100, kMax}, {kMax - 900, kMax}, {kMax - 901, kMax - 1}};
  for (const auto& c : cases) {
    const auto reminder = ok(reminders.create_reminder(user, "Far off " + std::to_string(c.due), c.due));
    const std::string ref = "reminder:" + std::to_string(reminder.id);
    const Reply r = transition(user, ref, "snooze");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(item(list(user), ref)["due_at"], c.snoozed) << c.due;
    bool found = false;
    for (const auto& stored : ok(reminders.list_reminders(user, qm::reminders::ReminderStatus::Open, 100))) {
      if (stored.id != reminder.id) continue;
      found = true;
      EXPECT_EQ(stored.due_at, c.snoozed) << c.due;
    }
    EXPECT_TRUE(found) << c.due;
  }
}

TEST_F(InboxHttp, RefusalsAnswerWithTheirStatusAndRecordNothing) {
  const std::string user = "refused";
  auto todos = ok(qm::todo::TodoStore::open(db_));
  const auto todo = ok(todos.create_item(user, "Close the deal", std::nullopt, std::nullopt));
  const std::string ref = "todo:" + std::to_string(todo.id);
  {
    auto c = ok(todos.conn());
    ASSERT_TRUE(c->exec("UPDATE todo_items SET requires_result = 1 WHERE id = " + std::to_string(todo.id)).ok());
  }
  Reply r = transition(user, ref, "complete");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Todo requires a logged result before marking done"})");
  EXPECT_EQ(stored_rows(user, ref), 0);
  EXPECT_FALSE(ok(todos.get_item(todo.id)).completed_at.has_value());

  ok(todos.create_result(todo.id, user, "call", "agreed", std::nullopt, std::nullopt));
  EXPECT_EQ(transition(user, ref, "complete").status, 200);
  EXPECT_EQ(stored_rows(user, ref), 1);

  r = transition(user, ref, "archive");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Unsupported inbox action"})");
  for (const std::string& missing : {ref + " ", "TODO:" + std::to_string(todo.id), std::string("todo:999999")}) {
    r = transition(user, missing, "start");
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, R"({"error":"Inbox item not found"})");
  }
  EXPECT_EQ(transition("someone-else", ref, "reopen").status, 404);

  const Reply no_user = call(port_, "GET", "/inbox");
  EXPECT_EQ(no_user.status, 400);
  EXPECT_EQ(no_user.body.rfind("Failed to deserialize query string", 0), 0u) << no_user.body;
  const Reply no_token = call(port_, "GET", "/inbox/actionable_count?user_id=" + user);
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, R"({"error":"Unauthorized"})");
  const Reply not_json = call(port_, "POST", "/inbox/transition", qm::test::token_headers(), false, "{}");
  EXPECT_EQ(not_json.status, 415);
}

TEST_F(InboxHttp, TransitionsAreAnnouncedOnTheUiEventStream) {
  const std::string user = "announced";
  auto todos = ok(qm::todo::TodoStore::open(db_));
  const auto todo = ok(todos.create_item(user, "Tidy desk", std::nullopt, std::nullopt));
  const std::string ref = "todo:" + std::to_string(todo.id);
  std::atomic<bool> seen{false};
  Reply ui;
  std::thread reader([&] {
    ui = qm::test::stream(port_, "/ui_events?user_id=" + user,
                          [&](const std::string& body) {
                            if (body.find(R"("todo_state_changed")") == std::string::npos) return false;
                            seen = true;
                            return true;
                          },
                          30s, qm::test::token_headers());
  });
  // Until the stream is subscribed events go nowhere: snooze (new stays new,
  // the to-do is untouched) until one comes through.
  const auto until = std::chrono::steady_clock::now() + 30s;
  long status = 200;
  while (!seen && status == 200 && std::chrono::steady_clock::now() < until) {
    status = transition(user, ref, "Snooze").status;
    std::this_thread::sleep_for(100ms);
  }
  reader.join();
  ASSERT_EQ(status, 200);
  json first, second;
  for (const auto& e : qm::test::events_of(ui.body)) {
    if (e["event_type"] == "inbox_transition") first = e;
    if (e["event_type"] == "todo_state_changed" && second.is_null()) second = e;
  }
  ASSERT_FALSE(second.is_null()) << ui.body;
  ASSERT_FALSE(first.is_null()) << ui.body;
  EXPECT_EQ(first["tool"], "inbox");
  EXPECT_EQ(first["status"], "new");
  EXPECT_EQ(first["payload"], (json{{"action", "Snooze"},
                                   {"actor", "human"},
                                   {"from", "new"},
                                   {"next_status", "new"},
                                   {"origin_ref", ref},
                                   {"previous_status", "new"},
                                   {"reason", "manual_transition"},
                                   {"source_id", todo.id},
                                   {"source_type", "todo"},
                                   {"to", "new"}}));
  EXPECT_EQ(second["tool"], "todo");
  EXPECT_EQ(second["payload"], (json{{"action", "Snooze"}, {"from", "new"}, {"origin_ref", ref},
                                    {"source_id", todo.id}, {"source_type", "todo"}, {"to", "new"}}));
  // The payload keys come in alphabetical order on the wire.
  EXPECT_NE(ui.body.find(R"("payload":{"action":"Snooze","from":"new","origin_ref":)"), std::string::npos) << ui.body;
  EXPECT_FALSE(ok(todos.get_item(todo.id)).completed_at.has_value());
}

}  // namespace
