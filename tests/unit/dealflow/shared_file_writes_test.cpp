// The record stores write through their file's write group: behind a write
// that holds the file longer than the engine's bounded lock wait (a long log
// restart, a large group) they queue in the process, and none of them is
// refused with "database is locked".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent_jobs/store.h"
#include "contacts/store.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "dealflow_env.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "tasks/task_store.h"
#include "todo/store.h"
#include "wakeup/wakeup_store.h"

namespace qm::dealflow {
namespace {

using namespace std::chrono_literals;
using test::ok;

contacts::NewContact person(const std::string& user, const std::string& name) {
  contacts::NewContact n;
  n.user_id = user;
  n.full_name = name;
  return n;
}

// The write's error, or nothing once it succeeded.
template <class F>
std::future<std::string> start(F write) {
  // The launch policy matters: a deferred call would not run until get(), so nothing would queue
  // behind the held write. The callable is copied into the task, but whatever it captured by
  // reference must outlive the future.
  return std::async(std::launch::async, [write] {
    auto r = write();
    return r ? std::string() : r.error().display();
  });
}

// A write of the file that holds it until release(): everything written
// meanwhile queues behind it.
class HeldFile {
 public:
  // Returns once the callback is running inside the write group, so a write started after
  // construction is certain to find the file held. Without that wait a test write could get in
  // first and finish early.
  explicit HeldFile(const std::string& path) {
    std::promise<void> entered;
    holder_ = std::thread([&, path] {
      (void)db::Pool::for_path(path)->write([&](db::Connection&) -> Result<void> {
        entered.set_value();
        // Blocking inside the callback is what keeps the write open; returning from it lets the
        // group end.
        released_.wait();
        return {};
      });
    });
    entered.get_future().wait();
  }
  ~HeldFile() {
    // After an explicit release() the thread is no longer joinable. Without this check the promise
    // would be set a second time, which throws.
    if (holder_.joinable()) release();
  }
  void release() {
    // The signal has to come before the join, since the holder thread waits for it and would
    // otherwise never end.
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> release_;
  // Members are initialised in declaration order, so the promise must stand before the future
  // taken from it. Both exist before the constructor body starts the thread that waits on them.
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread holder_;
};

// Waits longer than any wait for the file's lock may last, checks that none
// of the writes finished meanwhile, lets the held write go and expects every
// one of them to succeed.
void expect_all_waited_then_succeeded(HeldFile& held, std::vector<std::future<std::string>>& writes) {
  // A write relying on the engine's own lock wait would have given up by now, and its future would
  // be ready with an error. The extra half second leaves room for threads that start late.
  std::this_thread::sleep_for(db::kBusyTimeout + 500ms);
  // A zero wait only polls. It must report timeout, since ready would mean the write had ended,
  // whether with success or with an error, while the file was still held.
  for (auto& w : writes) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout) << "finished before the long write";
  held.release();
  // get() blocks until the queued write is done. An empty string stands for success, so a failure
  // shows the error text in the test output.
  for (auto& w : writes) EXPECT_EQ(w.get(), "");
}

// Two stores opened on one path share the file, so a single held write has to delay both. The
// final reads prove that the queued writes took effect and did not merely return success.
TEST(SharedFileWrites, CrmWritesQueueBehindALongWriteInsteadOfFailing) {
  const std::string path = test::dealflow_env().db_path("long-write.db");
  const auto people = ok(contacts::ContactStore::open(path));
  const auto deals = ok(DealflowStore::open(path));
  const std::string u = "held-up";
  // The rows to be changed are created before the file is held. These creations are writes as
  // well, and on this thread they would wait for a release that comes only later.
  const contacts::Contact kept = ok(people.create_contact(person(u, "Kept")));
  const Deal deal = ok(deals.create_deal(u, "Held", {}));

  HeldFile held(path);
  // The lambdas below refer to these two objects from other threads, so they stay unchanged until
  // the writes have been collected.
  contacts::sql::ContactChange change;
  change.company = "Later";
  DealFields points;
  points.story_points = 5;
  std::vector<std::future<std::string>> writes;
  writes.push_back(start([&] { return people.create_contact(person(u, "Queued")); }));
  writes.push_back(start([&] { return people.update_contact(kept.id, change, contacts::AddressFiler::User); }));
  writes.push_back(start([&] { return people.add_contact_note(u, kept.id, "waited", std::nullopt); }));
  writes.push_back(start([&] { return deals.create_deal(u, "Queued", {}); }));
  writes.push_back(start([&] { return deals.update_deal(deal.id, points); }));
  writes.push_back(start([&] { return deals.add_deal_note(deal.id, u, "waited", std::nullopt); }));
  writes.push_back(start([&] { return deals.attach_contact_to_deal(deal.id, kept.id, "primary"); }));

  expect_all_waited_then_succeeded(held, writes);

  EXPECT_EQ(ok(people.get_contact(kept.id)).company, "Later");
  EXPECT_EQ(ok(deals.get_deal(deal.id)).story_points, 5);
  EXPECT_EQ(ok(deals.list_deal_contacts(deal.id)).size(), 1u);
  // Two contacts: the one created up front and the one that had queued.
  EXPECT_EQ(ok(people.list_contacts(u, 10)).size(), 2u);
}

// The to-do, reminder, plan, task, wake-up and job stores and the contact
// merge and touchpoint, one file for all of them as in the daemon.
TEST(SharedFileWrites, RecordWritesQueueBehindALongWriteInsteadOfFailing) {
  const std::string path = test::dealflow_env().db_path("long-record-write.db");
  const auto todos = ok(todo::TodoStore::open(path));
  const auto reminders = ok(reminders::ReminderStore::open(path));
  const auto plans = ok(planning::PlanStore::open(path));
  const auto tasks = ok(tasks::TaskStore::open(path));
  const auto wakeups = ok(wakeup::WakeupStore::open(path));
  const auto jobs = ok(agent_jobs::AgentJobStore::open(path));
  const auto people = ok(contacts::ContactStore::open(path));
  const std::string u = "held-records";
  // Each later change gets a row of its own where it can, because the queued writes may run in any
  // order. One item is edited and another deleted, so neither outcome depends on which comes
  // first.
  const auto item = ok(todos.create_item(u, "Kept item", std::nullopt, std::nullopt));
  const auto doomed = ok(todos.create_item(u, "Doomed item", std::nullopt, std::nullopt));
  const auto reminder = ok(reminders.create_reminder(u, "Kept reminder", 4102444800));
  // Due at 1000, this reminder is already due when due_reminders is asked with 2000; the other
  // reminder lies far beyond that.
  const auto due = ok(reminders.create_reminder(u, "Due reminder", 1000));
  const auto plan = ok(plans.create_plan(u, "Kept plan", "goal", std::nullopt, "active"));
  const auto task = ok(tasks.create_task(u, "kept task", "prompt", 4102444800, 60));
  const auto wake = ok(wakeups.create_task(u, "kept wake", "prompt", 30));
  const auto job = ok(jobs.create_job(u, "kept job"));
  const auto run_job = ok(jobs.create_job(u, "run job"));
  const auto run = ok(jobs.start_run(run_job.id));
  const auto primary = ok(people.create_contact(person(u, "Primary")));
  const auto duplicate = ok(people.create_contact(person(u, "Duplicate")));
  contacts::NewTouchpoint touch;
  touch.user_id = u;
  touch.contact_id = primary.id;
  touch.kind = "call";
  touch.summary = "waited";
  touch.occurred_at = 5000;
  touch.created_at = 5000;

  HeldFile held(path);
  todo::TodoDetailsChange details;
  details.notes = "waited";
  planning::PlanChange plan_change;
  plan_change.status = "done";
  using Write = std::function<std::string()>;
  // The stores return results of different types. A generic lambda turns each into the same text,
  // empty on success, so that they all fit one table.
  auto as_text = [](auto r) { return r ? std::string() : r.error().display(); };
  // The entries are only stored here and run later, on threads of their own. They capture by
  // reference, so the rows and change objects above must live until the last future is collected.
  const std::vector<Write> table = {
      [&] { return as_text(todos.create_item(u, "Queued item", std::nullopt, std::nullopt)); },
      [&] { return as_text(todos.update_item_details(item.id, u, details)); },
      [&] { return as_text(todos.create_result(item.id, u, "call", "waited", std::nullopt, std::nullopt)); },
      [&] { return as_text(todos.delete_item(doomed.id)); },
      [&] { return as_text(reminders.create_reminder(u, "Queued reminder", 4102444800)); },
      [&] { return as_text(reminders.update_reminder(u, reminder.id, std::string("Renamed"), std::nullopt)); },
      [&] { return as_text(reminders.due_reminders(u, 2000, 10)); },
      [&] { return as_text(plans.create_plan(u, "Queued plan", "goal", nlohmann::json::array({"a", "b"}), "active")); },
      [&] { return as_text(plans.update_plan(u, plan.id, plan_change)); },
      [&] { return as_text(tasks.create_task(u, "queued task", "prompt", 4102444800, std::nullopt)); },
      [&] { return as_text(tasks.set_enabled(task.id, false)); },
      [&] { return as_text(wakeups.create_task(u, "queued wake", "prompt", 15)); },
      [&] { return as_text(wakeups.mark_run(wake.id, 100, 200)); },
      [&] { return as_text(jobs.update_job_status(job.id, "cancelled")); },
      [&] { return as_text(jobs.complete_run(run.id, "succeeded", std::nullopt, std::nullopt)); },
      [&] { return as_text(people.merge_contacts(u, primary.id, duplicate.id)); },
      [&] { return as_text(people.log_touchpoint(touch)); },
  };
  std::vector<std::future<std::string>> writes;
  // Each function is copied into its task, and the async policy starts it at once instead of at
  // get().
  for (const Write& w : table) writes.push_back(std::async(std::launch::async, w));
  expect_all_waited_then_succeeded(held, writes);

  // Three items were created and the doomed one deleted, which leaves two, the kept and the
  // queued.
  EXPECT_EQ(ok(todos.list_items(u, todo::TodoStatus::All, 10)).size(), 2u);
  EXPECT_EQ(ok(todos.get_item(item.id)).notes, "waited");
  EXPECT_TRUE(ok(todos.has_results(item.id, u)));
  // The renamed and the queued reminder are open; the due one has left this list because it fired.
  EXPECT_EQ(ok(reminders.list_reminders(u, reminders::ReminderStatus::Open, 0)).size(), 2u);
  // due_reminders is a write despite its name: it stamps the reminders it returns with the time
  // passed in, here 2000. That is why it belongs among the queued writes.
  EXPECT_EQ(ok(reminders.find_reminder_row(due.id))->fired_at, 2000);
  EXPECT_EQ(ok(plans.list_plans(u, 10)).size(), 2u);
  EXPECT_EQ(ok(plans.get_plan(u, plan.id)).status, "done");
  // Two tasks exist, but the kept one was disabled, so only the queued one is counted.
  EXPECT_EQ(ok(tasks.list_tasks(u, tasks::TaskStatus::Enabled, 10)).size(), 1u);
  EXPECT_EQ(ok(wakeups.get_task(wake.id))->last_run_at, 100);
  EXPECT_EQ(ok(jobs.get_job(job.id)).status, "cancelled");
  // The run was completed with "succeeded" and is stored as "passed", so the check compares with
  // the stored word.
  EXPECT_EQ(ok(jobs.list_runs(run_job.id, 10)).front().status, "passed");
  EXPECT_EQ(ok(people.get_contact(duplicate.id)).merged_into_id, primary.id);
  // The touchpoint's occurred_at is carried over to the contact. The merge touches the same
  // primary contact, and the value must hold whichever of the two ran first.
  EXPECT_EQ(ok(people.get_contact(primary.id)).last_contacted_at, 5000);
  EXPECT_EQ(ok(people.list_touchpoints(u, primary.id, 10)).size(), 1u);
}

}  // namespace
}  // namespace qm::dealflow
