// Reminders: the duplicate window on create, the status filters, consuming
// due reminders once, peeking for every user, and the by-id operations'
// user matching.
#include "reminders/reminder_store.h"

#include <functional>
#include <thread>

#include "unit/scheduler/store_fixture.h"

namespace {
using namespace qm;
using reminders::ReminderItem;
using reminders::ReminderStatus;
using reminders::ReminderStore;

// Gives each test a store opened on the base fixture's db_path(), plus two wrappers that let a
// test state its expectations in ids and items instead of unwrapping results each time.
class ReminderStoreTest : public test::SchedulingStoreTest {
 protected:
  // The fatal assertion returns before emplace when opening fails, and googletest then skips the
  // test body, so no test dereferences an empty store.
  void SetUp() override {
    auto opened = ReminderStore::open(db_path());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store.emplace(std::move(opened).value());
  }
  // A function that returns a value cannot use ASSERT_TRUE, so a failed create is recorded without
  // stopping the test and yields a default item. Since the store may hand back an existing
  // reminder, two calls can return the same id.
  ReminderItem create(const std::string& user, const std::string& title, std::int64_t due) {
    auto r = store->create_reminder(user, title, due);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : ReminderItem{};
  }
  // Keeps the order in which the store lists the rows, so callers can check ordering as well as
  // membership. The limit 0 asks for every row, and the list is held in a named variable so that
  // it outlives the loop over it.
  std::vector<std::int32_t> ids(ReminderStatus status, const std::string& user = "u") {
    std::vector<std::int32_t> out;
    const auto listed = store->list_reminders(user, status, 0).value();
    for (const auto& r : listed) out.push_back(r.id);
    return out;
  }
  std::optional<ReminderStore> store;
};

// The window is inclusive and reaches both ways from the stored due time: t + 2 and t - 2 both
// return the first reminder with its due time unchanged, while t + 3 gets a row of its own.
TEST_F(ReminderStoreTest, EqualOpenReminderWithinTwoSecondsIsReturnedInsteadOfInserted) {
  const std::int64_t t = 2000000000;
  const auto first = create("u", "Call Bob", t);
  EXPECT_EQ(first.title, "Call Bob");
  EXPECT_EQ(first.due_at, t);
  EXPECT_FALSE(first.completed_at);
  EXPECT_EQ(create("u", "Call Bob", t), first);
  EXPECT_EQ(create("u", "Call Bob", t + 2), first);
  EXPECT_EQ(create("u", "Call Bob", t - 2), first);
  EXPECT_NE(create("u", "Call Bob", t + 3).id, first.id);
  EXPECT_NE(create("u", "call bob", t).id, first.id);  // exact comparison
  EXPECT_NE(create("other", "Call Bob", t).id, first.id);
  ASSERT_TRUE(store->complete_reminder("u", first.id).value());
  // The open row at t + 3 lies outside the window around t, so it cannot absorb this create
  // either.
  EXPECT_NE(create("u", "Call Bob", t).id, first.id);  // the completed one does not count
  // User u now has the first, the one at t + 3, the lower-case one and the one made after
  // completion; the other user's row is not listed.
  EXPECT_EQ(ids(ReminderStatus::All).size(), 4u);
}

// Six threads race through one store object, so the look-up for an equal reminder and the insert
// must act as one step; otherwise two threads could both find nothing and insert.
TEST_F(ReminderStoreTest, ConcurrentEqualCreationsLeaveOneRow) {
  std::vector<std::thread> threads;
  std::vector<std::int32_t> got(6);
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector that is already full size, so the results need no lock.
    threads.emplace_back([&, i] { got[i] = store->create_reminder("u", "same", 1000).value().id; });
  }
  for (auto& t : threads) t.join();
  for (auto id : got) EXPECT_EQ(id, got[0]);
  EXPECT_EQ(ids(ReminderStatus::All).size(), 1u);
}

// Rows are created out of due order, so a listing by id would fail. The other user's reminder, due
// at 50, would come first if users were mixed.
TEST_F(ReminderStoreTest, ListsByStatusInDueOrderWithLimitZeroMeaningAll) {
  const auto late = create("u", "late", 300);
  const auto early = create("u", "early", 100);
  const auto done = create("u", "done", 200);
  create("v", "someone else", 50);
  ASSERT_TRUE(store->complete_reminder("u", done.id).value());

  EXPECT_EQ(ids(ReminderStatus::Open), (std::vector{early.id, late.id}));
  EXPECT_EQ(ids(ReminderStatus::Completed), (std::vector{done.id}));
  EXPECT_EQ(ids(ReminderStatus::All), (std::vector{early.id, done.id, late.id}));
  EXPECT_EQ(store->list_reminders("u", ReminderStatus::All, 2).value().size(), 2u);

  // Only the exact lower-case words select another status. Different case, a leading space, an
  // empty string or no option at all falls back to Open.
  for (const char* text : {"open", "Completed", "ALL", " all", ""}) {
    EXPECT_EQ(reminders::reminder_status_from_option(std::string(text)), ReminderStatus::Open) << text;
  }
  EXPECT_EQ(reminders::reminder_status_from_option(std::nullopt), ReminderStatus::Open);
  EXPECT_EQ(reminders::reminder_status_from_option(std::string("completed")), ReminderStatus::Completed);
  EXPECT_EQ(reminders::reminder_status_from_option(std::string("all")), ReminderStatus::All);
}

// The twelve due times run from 4988 to 4999. They are only a second apart, but the distinct
// titles keep the duplicate window from merging them. Calls with a limit of 10 then hand out ten,
// two and none, while the one due at 5001 stays open.
TEST_F(ReminderStoreTest, DueRemindersAreHandedOutOnceAndMarkedFiredAndCompleted) {
  const std::int64_t now = 5000;
  std::vector<std::int32_t> due;
  for (int i = 0; i < 12; ++i) due.push_back(create("u", "r" + std::to_string(i), now - 12 + i).id);
  create("u", "future", now + 1);
  const auto exact = create("v", "exactly now", now);

  const auto first = store->due_reminders("u", now, 10).value();
  ASSERT_EQ(first.size(), 10u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].id, due[i]);  // the earliest first
    EXPECT_FALSE(first[i].completed_at);  // as read before marking
    EXPECT_FALSE(first[i].fired_at);
  }
  EXPECT_EQ(store->due_reminders("u", now, 10).value().size(), 2u);
  EXPECT_TRUE(store->due_reminders("u", now, 10).value().empty());

  const auto completed = store->list_reminders("u", ReminderStatus::Completed, 0).value();
  ASSERT_EQ(completed.size(), 12u);
  // Both stamps take the time passed to due_reminders, not the clock's.
  EXPECT_EQ(completed[0].completed_at, now);
  EXPECT_EQ(completed[0].fired_at, now);
  EXPECT_EQ(store->due_reminders("v", now, 0).value().at(0).id, exact.id);  // <= now
}

// Peeking leaves the rows as they are, so both rounds see the same two reminders, ordered by due
// time across users: b's at 5 before a's at 10.
TEST_F(ReminderStoreTest, PeekSeesEveryUserUntilMarked) {
  const auto a = create("a", "one", 10);
  const auto b = create("b", "two", 5);
  create("b", "later", 1000);
  for (int round = 0; round < 2; ++round) {
    const auto due = store->peek_due_reminders_all(100, 32).value();
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].item.id, b.id);
    EXPECT_EQ(due[0].user_id, "b");
    EXPECT_EQ(due[1].item.id, a.id);
  }
  // The result counts the rows changed. A repeat at 200 changes none, which is why fired_at still
  // reads 100 at the end.
  EXPECT_EQ(store->mark_reminder_fired("a", a.id, 100).value(), 1u);
  EXPECT_EQ(store->mark_reminder_fired("a", a.id, 200).value(), 0u);  // already marked
  EXPECT_EQ(store->mark_reminder_fired("a", b.id, 100).value(), 0u);  // not a's
  ASSERT_EQ(store->due_reminders("b", 100, 10).value().size(), 1u);
  EXPECT_EQ(store->mark_reminder_fired("b", b.id, 100).value(), 0u);  // picked up meanwhile
  EXPECT_TRUE(store->peek_due_reminders_all(100, 32).value().empty());
  EXPECT_EQ(store->list_reminders("a", ReminderStatus::All, 0).value()[0].fired_at, 100);
}

// A release must undo one particular pick-up, identified by user, id and time, and must not reopen
// a reminder that has been changed or picked up again since.
TEST_F(ReminderStoreTest, ReleaseOpensOnlyWhatThatPickUpLeftUnchanged) {
  // Each case picks up one reminder at 100, touches it, then releases the pick-up at 100.
  struct Case {
    const char* name;
    std::function<void(ReminderStore&, std::int32_t)> meanwhile;
    std::int64_t released_at;
    std::string releasing_user;
    bool opened;
  } cases[] = {
      {"untouched", [](ReminderStore&, std::int32_t) {}, 100, "u", true},
      {"picked up at another time", [](ReminderStore&, std::int32_t) {}, 101, "u", false},
      {"another user's id", [](ReminderStore&, std::int32_t) {}, 100, "v", false},
      {"snoozed since", [](ReminderStore& s, std::int32_t id) { ASSERT_TRUE(s.snooze_reminder("u", id, 500).value()); },
       100, "u", false},
      {"edited since",
       [](ReminderStore& s, std::int32_t id) { ASSERT_TRUE(s.update_reminder("u", id, std::string("new"), 90).ok()); },
       100, "u", false},
      {"reopened and picked up again",
       [](ReminderStore& s, std::int32_t id) {
         // After this the row carries the stamp 150, so a release for the pick-up at 100 no longer
         // matches it.
         ASSERT_TRUE(s.reopen_reminder("u", id).value());
         ASSERT_TRUE(s.snooze_reminder("u", id, 50).value());
         ASSERT_EQ(s.due_reminders("u", 150, 0).value().size(), 2u);  // with the other one
       },
       100, "u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftover rows would be due too, and an open "pay" from the case before would be returned
    // instead of a new one.
    ASSERT_TRUE(store->delete_all("u", ReminderStatus::All).ok());
    const auto r = create("u", "pay", 10);
    const auto other = create("u", "call", 20);
    // With limit 1 only "pay", due at 10, is taken. "call" stays open, so naming it in the release
    // below adds nothing to the count.
    ASSERT_EQ(store->due_reminders("u", 100, 1).value().size(), 1u);  // the earlier only
    c.meanwhile(*store, r.id);
    // Read after the case's own change, so any difference from the later list comes from the
    // release alone.
    const auto before = store->list_reminders("u", ReminderStatus::All, 0).value();
    EXPECT_EQ(store->release_reminders(c.releasing_user, {r.id, other.id}, c.released_at).value(), c.opened ? 1u : 0u);
    const auto after = store->list_reminders("u", ReminderStatus::All, 0).value();
    if (c.opened) {
      // Peeking first shows that both are open without consuming them, which leaves them for the
      // pick-up on the next line.
      ASSERT_EQ(store->peek_due_reminders("u", 100, 0).value().size(), 2u);
      EXPECT_EQ(store->due_reminders("u", 100, 0).value().at(0).id, r.id);  // due again, first as before
    } else {
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_EQ(store->release_reminders("u", {}, 100).value(), 0u);
}

// Completing, snoozing and deleting answer false for another user's id, just as completing does
// for an unknown one, and leave the row alone. Updating returns an error instead, with different
// messages for a foreign and a missing reminder.
TEST_F(ReminderStoreTest, ByIdOperationsMatchTheUser) {
  const auto r = create("u", "mine", 100);
  EXPECT_FALSE(store->complete_reminder("v", r.id).value());
  EXPECT_FALSE(store->snooze_reminder("v", r.id, 500).value());
  EXPECT_FALSE(store->delete_reminder("v", r.id).value());
  EXPECT_FALSE(store->complete_reminder("u", r.id + 100).value());
  EXPECT_EQ(ids(ReminderStatus::Open), (std::vector{r.id}));
  EXPECT_EQ(store->list_reminders("u", ReminderStatus::All, 0).value()[0].due_at, 100);

  auto foreign = store->update_reminder("v", r.id, std::string("x"), std::nullopt);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().display(), "runtime error: Reminder does not belong to user");
  EXPECT_EQ(store->update_reminder("u", 99999, std::nullopt, std::nullopt).error().message(), "Record not found");
  EXPECT_TRUE(store->delete_reminder("u", r.id).value());
  EXPECT_FALSE(store->delete_reminder("u", r.id).value());
}

// Completion, not the due time, keeps a reminder from being handed out: "picked" is snoozed to 50
// and the store is asked at 100, yet only "open", due at 60, comes back.
TEST_F(ReminderStoreTest, SnoozeAndUpdateClearFiredButKeepCompleted) {
  const auto picked = create("u", "picked", 10);
  const auto open = create("u", "open", 20);
  ASSERT_EQ(store->due_reminders("u", 15, 0).value().size(), 1u);

  EXPECT_TRUE(store->snooze_reminder("u", picked.id, 50).value());
  EXPECT_TRUE(store->snooze_reminder("u", open.id, 60).value());
  // The picked-up one stays completed and never comes due again.
  const auto due = store->due_reminders("u", 100, 0).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, open.id);
  EXPECT_EQ(due[0].due_at, 60);

  // The new title is trimmed, and the absent due time keeps the snoozed value of 50.
  const auto updated = store->update_reminder("u", picked.id, std::string("  renamed  "), std::nullopt).value();
  EXPECT_EQ(updated.title, "renamed");
  EXPECT_EQ(updated.due_at, 50);
  EXPECT_FALSE(updated.fired_at);
  EXPECT_TRUE(updated.completed_at);
  // A title of nothing but whitespace counts as no new title, while the due time in the same call
  // still applies.
  const auto kept = store->update_reminder("u", picked.id, std::string(" \t"), 70).value();
  EXPECT_EQ(kept.title, "renamed");
  EXPECT_EQ(kept.due_at, 70);
}

TEST_F(ReminderStoreTest, DeleteAllByStatusLeavesOtherUsersAlone) {
  create("u", "open1", 1);
  create("u", "open2", 2);
  const auto done = create("u", "done", 3);
  create("v", "theirs", 1);
  ASSERT_TRUE(store->complete_reminder("u", done.id).value());

  EXPECT_EQ(store->delete_all("u", ReminderStatus::Completed).value(), 1u);
  EXPECT_EQ(ids(ReminderStatus::All).size(), 2u);
  EXPECT_EQ(store->delete_all("u", ReminderStatus::Open).value(), 2u);
  create("u", "again", 1);
  // Both earlier deletions have emptied u's list, so index 0 is the row just created. Completing
  // it gives the last deletion one completed and one open row to remove.
  ASSERT_TRUE(store->complete_reminder("u", ids(ReminderStatus::All)[0]).value());
  create("u", "open", 1);
  EXPECT_EQ(store->delete_all("u", ReminderStatus::All).value(), 2u);
  EXPECT_EQ(ids(ReminderStatus::All, "v").size(), 1u);
  // A user is listed only while they have reminders, so u is gone.
  EXPECT_EQ(store->list_user_ids(10).value(), (std::vector<std::string>{"v"}));
}

// ordered_json keeps insertion order where plain json would sort the keys. An unset time is
// written as null and its key stays.
TEST_F(ReminderStoreTest, ItemsSerializeInFieldOrder) {
  const ReminderItem item{7, "t", 100, 50, std::nullopt, 60};
  EXPECT_EQ(nlohmann::ordered_json(item).dump(),
            R"({"id":7,"title":"t","due_at":100,"created_at":50,"completed_at":null,"fired_at":60})");
}

}  // namespace
