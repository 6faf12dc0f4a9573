// The inbox words and state machine over every status and action, and the
// per-user status rows.
#include "inbox/inbox_state_store.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "inbox/inbox_fsm.h"
#include "unit/scheduler/store_fixture.h"

namespace {
using namespace qm;
using inbox::InboxAction;
using inbox::InboxStatus;
namespace inbox_fsm = inbox::inbox_fsm;

// Walks all 42 pairs of six statuses and seven actions, of which 20 are allowed. A dismissed item
// has no way out, and a done one can only be reopened.
TEST(InboxFsm, EveryTransitionIsAcceptedOrRefusedAsTheTableSays) {
  // The allowed moves as "status action -> status"; every other pair is refused.
  const std::set<std::string> allowed = {
      "new acknowledge acknowledged", "new start in_progress",          "new block blocked",
      "new complete done",            "new dismiss dismissed",          "new snooze new",
      "acknowledged start in_progress", "acknowledged block blocked",   "acknowledged complete done",
      "acknowledged dismiss dismissed", "acknowledged snooze new",      "in_progress block blocked",
      "in_progress complete done",    "in_progress dismiss dismissed",  "in_progress snooze new",
      "blocked start in_progress",    "blocked complete done",          "blocked dismiss dismissed",
      "blocked snooze new",           "done reopen in_progress",
  };
  const char* statuses[] = {"new", "acknowledged", "in_progress", "blocked", "done", "dismissed"};
  const char* actions[] = {"acknowledge", "start", "block", "complete", "reopen", "dismiss", "snooze"};
  std::size_t accepted = 0;
  for (const char* s : statuses) {
    // The words go through the real readers, so this also checks that each status and action word
    // is known. ASSERT is needed because the optional is dereferenced just below.
    const auto from = inbox::parse_inbox_status_state(s);
    ASSERT_TRUE(from) << s;
    // Reading a status and writing it back must give the same word, since the moves below are
    // compared as text.
    EXPECT_EQ(inbox::status_text(*from), s);
    for (const char* a : actions) {
      const auto action = inbox::parse_inbox_action(a);
      ASSERT_TRUE(action) << a;
      const auto to = inbox_fsm::transition(*from, *action);
      // The full move includes the resulting status, so an accepted action that leads to the wrong
      // status is not found in the set.
      const std::string move = std::string(s) + " " + a + " " + (to ? std::string(inbox::status_text(*to)) : "-");
      if (to) {
        ++accepted;
        EXPECT_TRUE(allowed.count(move)) << "accepted: " << move;
      } else {
        // A refused pair has no resulting status to compare, so the search is for an entry that
        // starts with this status and action. The closing space keeps an action from matching a
        // longer word.
        EXPECT_FALSE(std::any_of(allowed.begin(), allowed.end(),
                                 [&](const std::string& m) { return m.rfind(std::string(s) + " " + a + " ", 0) == 0; }))
            << "refused: " << move;
      }
    }
  }
  // Each accepted move was found in the set and each pair is tried once, so equal counts mean that
  // no entry was left out, including one with a misspelled word.
  EXPECT_EQ(accepted, allowed.size());
}

TEST(InboxWords, ReadersTrimFoldAsciiAndMatchWholeWords) {
  using A = InboxAction;
  using S = InboxStatus;
  // Each text goes to both readers, because their vocabularies overlap only in part: "blocked" is
  // an action and a status, "started" only a status, and "snooze" only an action. A space or an
  // underscore may join "in progress", but a hyphen may not. Trimming knows Unicode white space,
  // while case folding covers ASCII letters alone.
  const struct {
    const char* text;
    std::optional<A> action;
    std::optional<S> status;
  } cases[] = {
      {"  DONE\t", A::Complete, S::Done},
      {"Ack", A::Acknowledge, S::Acknowledged},
      {"In Progress", std::nullopt, S::InProgress},
      {"IN_PROGRESS", std::nullopt, S::InProgress},
      {"in-progress", std::nullopt, std::nullopt},
      {"inprogress", std::nullopt, std::nullopt},
      {"completed", std::nullopt, S::Done},
      {"start", A::Start, std::nullopt},
      {"started", std::nullopt, S::InProgress},
      {"blocked", A::Block, S::Blocked},
      {"dismissed", A::Dismiss, S::Dismissed},
      {"archived", std::nullopt, S::Dismissed},
      {"undone", A::Reopen, std::nullopt},
      {"snooze", A::Snooze, std::nullopt},
      {"snoozed", std::nullopt, std::nullopt},
      {"closed", std::nullopt, std::nullopt},
      {"open", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"\u00a0 \u3000", std::nullopt, std::nullopt},                  // no-break and ideographic spaces only
      {"\u00a0new\u2003", std::nullopt, S::New},                      // Unicode white space around
      {"\uff24\uff2f\uff2e\uff25", std::nullopt, std::nullopt},   // full-width DONE is not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbox::parse_inbox_action(c.text), c.action) << c.text;
    EXPECT_EQ(inbox::parse_inbox_status_state(c.text), c.status) << c.text;
  }
}

// Opens a fresh store handle on the fixture's database for each test.
class InboxStateStoreTest : public test::SchedulingStoreTest {
 protected:
  // A failed ASSERT here makes the framework skip the test body, so the tests can use the store
  // without checking that it is present.
  void SetUp() override {
    auto opened = inbox::InboxStateStore::open(db_path());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store.emplace(std::move(opened).value());
  }
  // Optional because the store comes out of open(), which can fail, and so cannot be built
  // together with the fixture.
  std::optional<inbox::InboxStateStore> store;
};

TEST_F(InboxStateStoreTest, SetStatusUpsertsOneRowPerUserAndReference) {
  ASSERT_TRUE(store->set_status("u", "todo:1", "acknowledged").ok());
  // Sets both times far into the past, so the next change shows up in updated_at without the test
  // having to wait for the clock.
  test::exec_sql(*store, "UPDATE inbox_item_states SET created_at = 10, updated_at = 10");
  ASSERT_TRUE(store->set_status("u", "todo:1", "done").ok());
  ASSERT_TRUE(store->set_status("v", "todo:1", "blocked").ok());
  // Three calls leave two rows: the second call for "u" updates its row, and "v" has its own row
  // for the same reference.
  EXPECT_EQ(test::query_int(*store, "SELECT count(*) FROM inbox_item_states"), 2);
  // An update must keep the creation time and move only the time of change.
  EXPECT_EQ(test::query_int(*store, "SELECT created_at FROM inbox_item_states WHERE user_id = 'u'"), 10);
  EXPECT_GT(test::query_int(*store, "SELECT updated_at FROM inbox_item_states WHERE user_id = 'u'"), 10);
  EXPECT_EQ(store->statuses_of("u", {"todo:1"}).value(), (std::unordered_map<std::string, std::string>{{"todo:1", "done"}}));
}

// Statuses are read by reference, however many were changed since: the
// oldest of thousands reads as the newest does, and only the user's own.
TEST_F(InboxStateStoreTest, ReadsTheStatusesOfTheGivenReferencesWhateverTheirAgeAndClearsOnlyTheUser) {
  ASSERT_TRUE(store->set_status("u", "plan_step:4:0", "done").ok());
  ASSERT_TRUE(store->set_status("u", "plan:9", "in_progress").ok());
  ASSERT_TRUE(store->set_status("u", "plan_step:5:2", "dismissed").ok());
  ASSERT_TRUE(store->set_status("u", "reminder:2", "acknowledged").ok());
  ASSERT_TRUE(store->set_status("v", "todo:1", "done").ok());
  ASSERT_TRUE(store->set_status("v", "plan_step:4:0", "blocked").ok());
  // Makes these rows older than the 2600 added next, whose times run from 101 to 2700. A read
  // limited to the newest rows would lose them.
  test::exec_sql(*store, "UPDATE inbox_item_states SET updated_at = 1");
  test::exec_sql(*store,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2600) "
                 "INSERT INTO inbox_item_states (user_id, origin_ref, status, created_at, updated_at) "
                 "SELECT 'u', 'todo:' || (1000 + i), 'new', 100 + i, 100 + i FROM n");
  // Of these five only plan_step:4:0 and reminder:2 belong to "u" in exactly this spelling. With
  // the 2600 added below, 2602 entries are expected; a reference without a row is left out of the
  // result, not reported as an error.
  std::vector<std::string> refs{"plan_step:4:0", "todo:1", "reminder:2", "Plan_step:4:0", "no:such"};
  for (int i = 1; i <= 2600; ++i) refs.push_back("todo:" + std::to_string(1000 + i));
  const auto read = store->statuses_of("u", refs).value();
  EXPECT_EQ(read.size(), 2602u);
  EXPECT_EQ(read.at("plan_step:4:0"), "done");
  EXPECT_EQ(read.at("reminder:2"), "acknowledged");
  EXPECT_EQ(read.at("todo:3600"), "new");
  EXPECT_EQ(read.count("todo:1"), 0u) << "another user's";
  EXPECT_EQ(read.count("Plan_step:4:0"), 0u) << "exact texts only";
  EXPECT_TRUE(store->statuses_of("u", {}).value().empty());
  EXPECT_TRUE(store->statuses_of("nobody", refs).value().empty());

  EXPECT_EQ(store->open_plan_refs("u").value(), std::vector<std::string>{"plan:9"});
  EXPECT_EQ(store->open_plan_refs("v").value(), std::vector<std::string>{"plan_step:4:0"});

  EXPECT_EQ(store->clear_statuses("nobody").value(), 0u);
  // The return value is the number of rows removed: the four set one by one and the 2600 inserted
  // together. The rows of "v" must survive.
  EXPECT_EQ(store->clear_statuses("u").value(), 2604u);
  EXPECT_EQ(store->statuses_of("v", {"todo:1", "plan_step:4:0"}).value().size(), 2u);
}

}  // namespace
