// The inbox built from real stores on a private database: what each source
// gives, how stored statuses, plan steps and the done filter shape the list,
// and that reading it changes nothing.
#include "inbox/assembly.h"

#include <algorithm>
#include <chrono>

#include "inbox/inbox_state_store.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "tasks/task_store.h"
#include "todo/store.h"
#include "unit/scheduler/store_fixture.h"

namespace {

using namespace qm;
using inbox::InboxItemResponse;
using nlohmann::json;

// Wall-clock time in whole seconds. Tests that need due times read it once and derive the offsets
// from that value, so the gaps between rows stay exact however long the test takes.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Unwraps a Result by moving its value out. The check is EXPECT rather than ASSERT because ASSERT
// can only be used in functions returning void, so value() is still called after a failure.
// error() is read only when the check fails, since the message is built only then.
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().display();
  return std::move(r).value();
}

// Rows are written through the five stores and read back by build(), which is given only the
// database path. The stores and the inbox therefore share nothing but what is in that database.
class Assembly : public test::SchedulingStoreTest {
 protected:
  void SetUp() override {
    reminders.emplace(ok(reminders::ReminderStore::open(db_path())));
    todos.emplace(ok(todo::TodoStore::open(db_path())));
    tasks.emplace(ok(tasks::TaskStore::open(db_path())));
    plans.emplace(ok(planning::PlanStore::open(db_path())));
    states.emplace(ok(inbox::InboxStateStore::open(db_path())));
  }
  // include_done comes first here but last in build_inbox_items, so a test can write build(false)
  // and keep the other defaults. The default limit of 100 exceeds the number of rows any test here
  // creates.
  std::vector<InboxItemResponse> build(bool include_done = true, std::uint64_t limit = 100, std::uint64_t offset = 0,
                                       const std::string& user = "u") {
    return ok(inbox::build_inbox_items(db_path(), user, limit, offset, include_done));
  }
  // Returns null when no item has the ref. The pointer points into the caller's vector, so keep
  // that vector in a named variable for as long as the result is used; a temporary from build()
  // would leave it dangling.
  static const InboxItemResponse* find(const std::vector<InboxItemResponse>& items, const std::string& ref) {
    for (const auto& i : items) {
      if (i.origin_ref == ref) return &i;
    }
    return nullptr;
  }
  // Keeps the list order, which the ordering and paging checks rely on. The strings are copied, so
  // passing a temporary build() result is fine.
  static std::vector<std::string> refs(const std::vector<InboxItemResponse>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.origin_ref);
    return out;
  }
  // steps is any JSON value, not just an array, so tests can also store plans whose steps cannot
  // be read. The fixed goal text reappears as the details of a review item.
  planning::PlanItem plan(const std::string& title, json steps, const std::string& status = "active") {
    return ok(plans->create_plan("u", title, "the goal", steps, status));
  }

  // Optional so that the fixture can be constructed with no store open; SetUp then fills each one
  // from the database path.
  std::optional<reminders::ReminderStore> reminders;
  std::optional<todo::TodoStore> todos;
  std::optional<tasks::TaskStore> tasks;
  std::optional<planning::PlanStore> plans;
  std::optional<inbox::InboxStateStore> states;
};

TEST_F(Assembly, EachSourceFillsTheRecordAndReadingChangesNothing) {
  const std::int64_t now = now_s();
  const auto due = ok(reminders->create_reminder("u", "Pay rent", now - 60));
  const auto later = ok(reminders->create_reminder("u", "Dentist", now + 3600));
  const auto todo = ok(todos->create_item("u", "Call Ann", std::nullopt, std::nullopt));
  const auto task = ok(tasks->create_task("u", "Digest", "summarise mail", now + 7200, std::nullopt));
  const auto off = ok(tasks->create_task("u", "Old digest", "p", now + 7200, std::nullopt));
  // A disabled task stays in the full list but counts as done and asks nothing of the user.
  ok(tasks->set_enabled(off.id, false));
  ok(reminders->create_reminder("someone-else", "Not mine", now - 60));

  const auto items = build();
  // Two reminders, one to-do and two tasks. The other user's reminder must not make it six.
  ASSERT_EQ(items.size(), 5u);
  for (const auto& i : items) EXPECT_EQ(i.id, i.origin_ref);

  const auto* r = find(items, "reminder:" + std::to_string(due.id));
  ASSERT_NE(r, nullptr);
  // Due but untouched: listed open and overdue, and still due for delivery afterwards.
  EXPECT_EQ(r->status, "new");
  EXPECT_EQ(r->priority, "high");
  EXPECT_EQ(r->details, "Reminder");
  EXPECT_EQ(r->updated_at, due.created_at);
  // Building the list must not mark the reminder as delivered. Only the one due 60 seconds ago
  // counts: the later one is still an hour away and the third belongs to someone else.
  EXPECT_EQ(ok(reminders->peek_due_reminders("u", now, 10)).size(), 1u);
  EXPECT_EQ(find(items, "reminder:" + std::to_string(later.id))->priority, "normal");

  const auto* t = find(items, "todo:" + std::to_string(todo.id));
  const json j = inbox::to_json(*t);
  // Optional fields without a value are written as null instead of being left out, so a to-do with
  // no due date or contact still has all 25 keys.
  EXPECT_EQ(j.size(), 25u);
  EXPECT_TRUE(j["details"].is_null() && j["due_at"].is_null() && j["contact_id"].is_null());
  EXPECT_EQ(j["dependency_refs"], json::array());
  // Key order needs a fresh to_json call because j is a plain json, which sorts its keys. Sorted,
  // contact_id would come before id and this check would fail.
  EXPECT_EQ(nlohmann::ordered_json(inbox::to_json(*t)).begin().key(), "id");

  const auto* k = find(items, "task:" + std::to_string(task.id));
  EXPECT_EQ(k->details, "summarise mail");
  EXPECT_EQ(k->due_at, task.next_run_at);
  const auto* d = find(items, "task:" + std::to_string(off.id));
  EXPECT_EQ(d->status, "done");
  EXPECT_FALSE(d->requires_human_action);

  // The overdue reminder leads; the rest follow by due time, none last.
  EXPECT_EQ(items.front().origin_ref, r->origin_ref);
  EXPECT_EQ(items.back().origin_ref, t->origin_ref);
  // Only the disabled task drops out, 5 - 1 = 4. The overdue reminder is still open.
  EXPECT_EQ(refs(build(false)).size(), 4u);
}

TEST_F(Assembly, OpenItemsAreReadPastOldCompletedOnesAndPagesCut) {
  // Thirty completed to-dos are created before the single open one. A limit applied before the
  // done filter could use up its one slot on a completed row and return nothing.
  for (int i = 0; i < 30; ++i) {
    const auto t = ok(todos->create_item("u", "done " + std::to_string(i), std::nullopt, std::nullopt));
    ok(todos->set_completed(t.id, true));
  }
  const auto open = ok(todos->create_item("u", "still open", std::nullopt, std::nullopt));
  EXPECT_EQ(refs(build(false, 1)), std::vector<std::string>{"todo:" + std::to_string(open.id)});
  // There are 31 items in all, so offset 5 with limit 3 gives a full page. An offset past the end
  // and a limit of zero both succeed with an empty list.
  EXPECT_EQ(build(true, 3, 5).size(), 3u);
  EXPECT_TRUE(build(true, 10, 1000).empty());
  EXPECT_EQ(build(true, 0).size(), 0u);
}

TEST_F(Assembly, StoredStatusesGiveWayToTheRecordsOwnState) {
  const std::int64_t now = now_s();
  const auto finished = ok(todos->create_item("u", "finished", std::nullopt, std::nullopt));
  ok(todos->set_completed(finished.id, true));
  const auto reopened = ok(todos->create_item("u", "reopened", std::nullopt, std::nullopt));
  const auto working = ok(todos->create_item("u", "working", std::nullopt, std::nullopt));
  const auto dismissed = ok(reminders->create_reminder("u", "dismissed", now + 999));
  const auto step_plan = plan("Launch", json::array({"Write copy"}));
  const std::string step = "plan_step:" + std::to_string(step_plan.id) + ":0";
  // The stored statuses for the first two to-dos contradict the records. A completed to-do stays
  // done despite a stored in_progress, and an uncompleted one reads as new despite a stored done.
  // A stored in_progress or dismissed that does not conflict is kept.
  ASSERT_TRUE(states->set_status("u", "todo:" + std::to_string(finished.id), "in_progress").ok());
  ASSERT_TRUE(states->set_status("u", "todo:" + std::to_string(reopened.id), "done").ok());
  ASSERT_TRUE(states->set_status("u", "todo:" + std::to_string(working.id), "in_progress").ok());
  ASSERT_TRUE(states->set_status("u", "reminder:" + std::to_string(dismissed.id), "dismissed").ok());
  // A step given as a bare string carries no status of its own, so here the stored done is what
  // counts.
  ASSERT_TRUE(states->set_status("u", step, "done").ok());

  const auto all = build();
  EXPECT_EQ(find(all, "todo:" + std::to_string(finished.id))->status, "done");
  EXPECT_EQ(find(all, "todo:" + std::to_string(reopened.id))->status, "new");
  EXPECT_EQ(find(all, "todo:" + std::to_string(working.id))->status, "in_progress");
  EXPECT_EQ(find(all, "reminder:" + std::to_string(dismissed.id))->status, "dismissed");
  EXPECT_EQ(find(all, step)->status, "done");
  // Dismissed items are left out along with done ones. Refs are sorted as text, so the expected
  // list relies on the reopened to-do's ref sorting before the working one's.
  auto open = refs(build(false));
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<std::string>{"todo:" + std::to_string(reopened.id), "todo:" + std::to_string(working.id)}));
}

TEST_F(Assembly, PlansGiveStepItemsOrOneReviewItem) {
  // An object where an array of steps is expected yields no steps, so the plan is represented by
  // one review item under the ref plan:<id>.
  const auto odd = plan("Odd", json{{"not", "an array"}});
  // Step 0 has no title and gives no item, but the later steps keep their array positions 1, 2 and
  // 3 in their refs. Stored statuses are tied to those refs, so renumbering after a skip would
  // attach them to the wrong step.
  const auto mixed = plan("Mixed", json::array({json{{"owner", "robot"}},
                                                json{{"title", "Draft"},
                                                     {"owner", "Agent"},
                                                     {"estimate_likely_minutes", 60},
                                                     {"priority", "low"}},
                                                json{{"title", "Edit\npriority: CRITICAL"},
                                                     {"owner", "robot"},
                                                     {"estimate_likely_minutes", 90.0},
                                                     {"description", "Time estimate: 2 hours"}},
                                                json{{"title", "Publish. Time estimate: 5 minutes"}, {"status", "done"}}}));
  const auto done = plan("Shipped", json::array({"Celebrate"}), "done");
  const std::string m = "plan_step:" + std::to_string(mixed.id) + ":";

  const auto items = build();
  const auto* review = find(items, "plan:" + std::to_string(odd.id));
  ASSERT_NE(review, nullptr);
  // The review item shares the source type of step items even though its ref starts with "plan:",
  // so the two can be told apart by ref but not by type.
  EXPECT_EQ(review->source_type, "plan_step");
  EXPECT_EQ(review->title, "Review plan: Odd");
  EXPECT_EQ(review->details, "the goal");
  EXPECT_EQ(find(items, m + "0"), nullptr);
  EXPECT_EQ(find(items, "plan:" + std::to_string(mixed.id)), nullptr);

  const auto* draft = find(items, m + "1");
  ASSERT_NE(draft, nullptr);
  EXPECT_EQ(draft->owner, "agent");
  EXPECT_FALSE(draft->requires_human_action);
  EXPECT_EQ(draft->priority, "low");
  EXPECT_EQ(draft->details, "Plan: Mixed");
  // The bounds match 0.7 and 1.45 times the likely minutes, rounded: 60 gives 42 and 87. For the
  // 5-minute step below, 3.5 becomes 4 and 7.25 becomes 7.
  EXPECT_EQ(draft->estimate_optimistic_minutes, 42);
  EXPECT_EQ(draft->estimate_pessimistic_minutes, 87);

  const auto* edit = find(items, m + "2");
  EXPECT_EQ(edit->owner, "robot");
  // An unfamiliar owner is kept as written and still needs a human; the agent-owned step above
  // does not.
  EXPECT_TRUE(edit->requires_human_action);
  // This step has no priority field. The value comes from the "priority: CRITICAL" line inside its
  // title, and critical is reported as urgent.
  EXPECT_EQ(edit->priority, "urgent");
  // The description does say "Time estimate: 2 hours", but that text is not used to fill the gap
  // either.
  EXPECT_EQ(edit->estimate_likely_minutes, std::nullopt);  // a float field; the title has no estimate

  const auto* publish = find(items, m + "3");
  EXPECT_EQ(publish->status, "done");
  // With no estimate field, the minutes are read from the title text.
  EXPECT_EQ(publish->estimate_likely_minutes, 5);
  EXPECT_EQ(publish->estimate_optimistic_minutes, 4);
  EXPECT_EQ(publish->estimate_pessimistic_minutes, 7);
  // A bare string step in a done plan takes the plan's status.
  EXPECT_EQ(find(items, "plan_step:" + std::to_string(done.id) + ":0")->status, "done");

  // Priorities first: urgent, then normal, then low.
  EXPECT_EQ(items.front().origin_ref, m + "2");
  EXPECT_EQ(items.back().origin_ref, m + "1");

  const auto open_only = build(false);
  EXPECT_EQ(find(open_only, m + "3"), nullptr);
  EXPECT_EQ(find(open_only, "plan_step:" + std::to_string(done.id) + ":0"), nullptr);
  // Filtering out every step of a done plan must not make it look like a plan without steps, which
  // would bring up a review item.
  EXPECT_EQ(find(open_only, "plan:" + std::to_string(done.id)), nullptr);
}

TEST_F(Assembly, StepsShadowTheirToDosAndResultsAreSummarised) {
  const auto p = plan("Launch", json::array({"Write copy", "Print"}));
  const std::string step0 = "plan_step:" + std::to_string(p.id) + ":0";
  // The PlanStepRef line hides a to-do only when it names a step that gives an item. Here it is
  // the second line of the details. The next to-do names plan 999, which has no step here, so it
  // stays listed.
  const auto mirror = ok(todos->create_item("u", "Write copy", "Owner: human\nPlanStepRef: " + step0, std::nullopt));
  const auto elsewhere = ok(todos->create_item("u", "Other", "PlanStepRef: plan_step:999:0", std::nullopt));
  ok(todos->create_result(elsewhere.id, "u", "email", "sent", std::nullopt, 100));
  ok(todos->create_result(elsewhere.id, "u", "call", "rang", std::nullopt, 200));
  // Another user's newer result (written past the owner check) is not this user's.
  test::exec_sql(*todos, "INSERT INTO todo_results (todo_id, user_id, modality, summary, occurred_at, created_at, "
                         "updated_at) VALUES (" + std::to_string(elsewhere.id) + ", 'other-user', 'text', 'x', 300, 1, 1)");

  const auto items = build();
  EXPECT_EQ(find(items, "todo:" + std::to_string(mirror.id)), nullptr);
  const auto* kept = find(items, "todo:" + std::to_string(elsewhere.id));
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->has_result);
  // The result with the latest occurred_at wins for this user: 200 beats 100. If the other user's
  // row at 300 were counted, this would read "text".
  EXPECT_EQ(kept->last_result_modality, "call");
  EXPECT_EQ(find(items, step0)->title, "Write copy");
}

// Small pages cut from the one merged list: rows that drop out of a source
// (dismissed, a to-do behind its step) are made up for by reading on, so the
// pages side by side are the whole list, with and without done items.
TEST_F(Assembly, SmallPagesReadPastDroppedRowsAndJoinUpToTheWholeList) {
  const std::int64_t now = now_s();
  const auto p = plan("Launch", json::array({json{{"title", "Write copy"}, {"priority", "low"}}, "Print"}));
  ok(todos->create_item("u", "Write copy", "PlanStepRef: plan_step:" + std::to_string(p.id) + ":0", std::nullopt));
  for (int i = 0; i < 8; ++i) {
    const auto t = ok(todos->create_item("u", "todo " + std::to_string(i), std::nullopt, std::nullopt));
    // Later positions come first: due sooner.
    test::exec_sql(*todos, "UPDATE todo_items SET due_at = " + std::to_string(now + 1000 - i) +
                               " WHERE id = " + std::to_string(t.id));
    if (i >= 4) ASSERT_TRUE(states->set_status("u", "todo:" + std::to_string(t.id), "dismissed").ok());
    if (i == 0) ok(todos->set_completed(t.id, true));
  }
  for (int i = 0; i < 4; ++i) {
    const auto r = ok(reminders->create_reminder("u", "reminder " + std::to_string(i), now + 500 + i));
    if (i < 2) ASSERT_TRUE(states->set_status("u", "reminder:" + std::to_string(r.id), "dismissed").ok());
  }
  ok(tasks->create_task("u", "task", "p", now + 700, std::nullopt));

  for (bool include_done : {true, false}) {
    const auto whole = refs(build(include_done, 1000));
    // Two steps, eight to-dos, four reminders and one task make 15, with the mirrored to-do
    // hidden. Taking away one completed to-do, four dismissed to-dos and two dismissed reminders
    // leaves 8.
    ASSERT_EQ(whole.size(), include_done ? 15u : 8u);
    for (std::uint64_t limit : {1u, 2u, 3u}) {
      std::vector<std::string> joined;
      // The bound is inclusive, so when the limit divides the size evenly a page starting exactly
      // at the end is also requested; it must add nothing.
      for (std::uint64_t offset = 0; offset <= whole.size(); offset += limit) {
        for (auto& ref : refs(build(include_done, limit, offset))) joined.push_back(std::move(ref));
      }
      // Comparing in order catches a row that is repeated, skipped or moved between pages, not
      // just a wrong total.
      EXPECT_EQ(joined, whole) << "limit " << limit << (include_done ? " with done items" : "");
    }
  }
}

}  // namespace

namespace {

// A done plan's steps: each one open or finished by its own status, or by the
// status the inbox stored for it, with or without done items and past newer
// plans that are all done.
TEST_F(Assembly, StepsOfADonePlanAreJudgedByTheirOwnStatus) {
  // Step 0 has its own in_progress, which outranks the plan's done. Steps 1 and 2 have no status
  // and inherit done, until a stored status reopens step 2.
  const auto shipped = plan("Shipped", json::array({json{{"title", "Retro"}, {"status", "in_progress"}},
                                                    json{{"title", "Party"}}, json{{"title", "Invoice"}}}),
                            "done");
  const auto closed = plan("Closed", json{{"not", "an array"}}, "done");
  const std::string s = "plan_step:" + std::to_string(shipped.id) + ":";
  const std::string review = "plan:" + std::to_string(closed.id);
  // Reopened through the inbox, as POST /inbox/transition stores it.
  ASSERT_TRUE(states->set_status("u", s + "2", "in_progress").ok());
  ASSERT_TRUE(states->set_status("u", review, "in_progress").ok());
  // Newer plans that give nothing open: one done through and through, and
  // open ones whose every step is done, more than one page's worth.
  plan("Old", json::array({"Done thing"}), "done");
  for (int i = 0; i < 3; ++i) {
    plan("Finished " + std::to_string(i), json::array({json{{"title", "Done thing"}, {"status", "done"}}}));
  }

  struct Case {
    std::string ref;
    std::string status;  // "" when it must be absent without done items
  };
  const std::vector<Case> cases = {
      {s + "0", "in_progress"}, {s + "1", ""}, {s + "2", "in_progress"}, {review, "in_progress"}};
  const auto all = build(true);
  for (const auto& c : cases) {
    const auto* item = find(all, c.ref);
    ASSERT_NE(item, nullptr) << c.ref;
    // An empty status in a case means the item is done: present in the full list, absent from the
    // open one.
    EXPECT_EQ(item->status, c.status.empty() ? "done" : c.status) << c.ref;
  }
  for (std::uint64_t limit : {1u, 100u}) {
    // With a page of one, each of the three open items is still found in turn.
    std::vector<std::string> open;
    // With limit 1 this reads offsets 0, 1 and 2; with limit 100 it runs once. Both sides are then
    // sorted, because only membership matters here.
    for (std::uint64_t offset = 0; offset < 3; offset += limit) {
      for (const auto& i : build(false, limit, offset)) open.push_back(i.origin_ref);
    }
    std::sort(open.begin(), open.end());
    std::vector<std::string> expected{s + "0", s + "2", review};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(open, expected) << "limit " << limit;
  }

  // Finished again by its stored status: gone without done items, and a
  // stored done on an open plan's step still hides the to-do that mirrors it.
  ASSERT_TRUE(states->set_status("u", s + "2", "done").ok());
  const auto live = plan("Live", json::array({"Write copy"}));
  const std::string live_step = "plan_step:" + std::to_string(live.id) + ":0";
  const auto mirror = ok(todos->create_item("u", "Write copy", "PlanStepRef: " + live_step, std::nullopt));
  ASSERT_TRUE(states->set_status("u", live_step, "done").ok());
  const auto open = build(false);
  EXPECT_EQ(find(open, s + "2"), nullptr);
  EXPECT_EQ(find(open, live_step), nullptr);
  // The to-do stays hidden even though its step has been filtered out as done. Hiding must
  // consider finished steps too, or completing a step would make its to-do reappear as open work.
  EXPECT_EQ(find(open, "todo:" + std::to_string(mirror.id)), nullptr);
  // Guards against the absences above passing merely because the whole list came back empty.
  EXPECT_NE(find(open, s + "0"), nullptr);
}

}  // namespace
