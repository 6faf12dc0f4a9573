// Wake-ups: first run one interval after creation, each next run one interval
// after its pick-up, enabling never moving the schedule.
#include "wakeup/wakeup_store.h"

#include "scheduler/scheduling_store.h"
#include "unit/scheduler/store_fixture.h"

namespace {
using namespace qm;
using wakeup::WakeupStatus;
using wakeup::WakeupStore;
using wakeup::WakeupTask;

// Every test works on a store freshly opened on the fixture's database path. The optional lets
// opening wait until SetUp, where a failed open ends the test before anything dereferences it.
class WakeupStoreTest : public test::SchedulingStoreTest {
 protected:
  void SetUp() override {
    auto opened = WakeupStore::open(db_path());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store.emplace(std::move(opened).value());
  }
  WakeupTask create(std::int64_t interval, const std::string& user = "u") {
    return store->create_task(user, "n", "p", interval).value();
  }
  // The ids keep the order list_due gave them, so comparing with a vector checks the order as well
  // as the membership.
  std::vector<std::int32_t> due_ids(std::int64_t now, std::int64_t limit = 32) {
    std::vector<std::int32_t> out;
    const auto due = store->list_due(now, limit).value();
    for (const auto& t : due) out.push_back(t.id);
    return out;
  }
  std::optional<WakeupStore> store;
};

TEST_F(WakeupStoreTest, FirstRunComesOneIntervalAfterCreation) {
  const auto w = create(15);
  EXPECT_EQ(w.interval_minutes, 15);
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.created_at, w.updated_at);
  EXPECT_FALSE(w.last_run_at);
  EXPECT_EQ(w.next_run_at, w.created_at + 900);
  // The due bound is inclusive: nothing is due 899 seconds after creation, and at exactly 900
  // seconds, 15 minutes, the wake-up is listed.
  EXPECT_TRUE(due_ids(w.created_at + 899).empty());
  EXPECT_EQ(due_ids(w.created_at + 900), (std::vector{w.id}));
  // Intervals below one minute are raised rather than refused: 0 and -5 are both stored as 1 and
  // run 60 seconds after creation.
  for (std::int64_t interval : {0, -5}) {
    const auto one = create(interval);
    EXPECT_EQ(one.interval_minutes, 1);
    EXPECT_EQ(one.next_run_at, one.created_at + 60);
  }
}

TEST_F(WakeupStoreTest, WakeupsKeepTheirIntervalFromEachPickUp) {
  const auto w = create(10);
  // Here t is the moment the wake-up falls due. A pick-up 7 seconds late moves the next run to 607
  // seconds after that moment, so a delay shifts the schedule instead of being caught up.
  std::int64_t t = w.next_run_at;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(due_ids(t), (std::vector{w.id}));
    t += 7;  // picked up a little late
    ASSERT_TRUE(store->mark_run(w.id, t, scheduler::next_interval_run(t, w.interval_minutes)).ok());
    EXPECT_TRUE(due_ids(t + 599).empty());
    t += 600;
  }
  const auto after = store->get_task(w.id).value().value();
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.last_run_at, t - 600);
  EXPECT_EQ(after.next_run_at, t);

  // Writing by SQL gets round the minimum that create_task applies. The run computed from the row
  // must still lie 60 seconds ahead, or a negative interval would leave the wake-up permanently
  // due.
  test::exec_sql(*store, "UPDATE wakeup_tasks SET interval_minutes = -2");
  const auto odd = store->list_due(t, 1).value().at(0);
  EXPECT_EQ(scheduler::next_interval_run(t, odd.interval_minutes), t + 60);
}

TEST_F(WakeupStoreTest, DueAcrossUsersByNextRunWithinTheLimitAndNeverDisabled) {
  const auto a = create(30, "a");
  const auto b = create(10, "b");
  const auto c = create(20, "c");
  const auto off = create(5, "a");
  ASSERT_TRUE(store->set_enabled(off.id, false).ok());
  // This lies well past the latest first run, 1800 seconds after creation, so only the order, the
  // limit and the enabled flag decide. The disabled wake-up would otherwise come first, with its 5
  // minutes.
  const auto far = a.created_at + 100000;
  EXPECT_EQ(due_ids(far), (std::vector{b.id, c.id, a.id}));
  EXPECT_EQ(due_ids(far, 2), (std::vector{b.id, c.id}));
}

TEST_F(WakeupStoreTest, EnablingKeepsTheScheduleAndMissingIdsAreReported) {
  const auto w = create(10);
  // Both times are small fixed numbers, so an enable that recomputed the schedule from the clock
  // would show at once in next_run_at.
  ASSERT_TRUE(store->mark_run(w.id, 500, 1100).ok());
  const auto off = store->set_enabled(w.id, false).value();
  const auto on = store->set_enabled(w.id, true).value();
  EXPECT_FALSE(off.enabled);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.next_run_at, 1100);
  EXPECT_EQ(on.last_run_at, 500);
  // A missing id is an error for set_enabled, but a successful empty result for get_task and a
  // successful false for delete_task.
  EXPECT_EQ(store->set_enabled(w.id + 1, true).error().display(), "runtime error: Record not found");
  EXPECT_FALSE(store->get_task(w.id + 1).value());
  EXPECT_TRUE(store->delete_task(w.id).value());
  EXPECT_FALSE(store->delete_task(w.id).value());
}

TEST_F(WakeupStoreTest, ListFiltersByUserAndStatus) {
  const auto x = create(30);
  const auto y = create(10);
  create(10, "v");
  ASSERT_TRUE(store->set_enabled(x.id, false).ok());
  EXPECT_EQ(store->list_tasks("u", WakeupStatus::Disabled, 10).value().size(), 1u);
  const auto all = store->list_tasks("u", WakeupStatus::All, 10).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, y.id);
  EXPECT_TRUE(store->list_tasks("u", WakeupStatus::All, 0).value().empty());
  // Status words match exactly, and an unknown one widens the list to All instead of failing.
  for (const char* text : {"Disabled", "all", ""}) {
    EXPECT_EQ(wakeup::wakeup_status_from_option(std::string(text)), WakeupStatus::All) << text;
  }
  EXPECT_EQ(wakeup::wakeup_status_from_option(std::nullopt), WakeupStatus::All);
  EXPECT_EQ(nlohmann::ordered_json(all[0]).begin().key(), "id");
}

}  // namespace
