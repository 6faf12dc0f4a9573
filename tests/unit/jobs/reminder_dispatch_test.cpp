// Reminder dispatch on a private session bus: the Notify call itself, the
// UI events and audit lines of each reminder, marking only after the
// notification was accepted, the retry pause after a failure, and the
// notification client without a service or without a bus.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "jobs/desktop_notification.h"
#include "jobs/reminder_dispatch_job.h"
#include "reminders/reminder_store.h"
#include "scheduler/scheduling_store.h"
#include "support/fake_notification_service.h"
#include "unit/jobs/jobs_fixture.h"

namespace {

using namespace qm;
using namespace qm::jobs;
namespace fs = std::filesystem;

// Holds what the dispatcher reads and writes: store, event capture and audit path. A test seeds
// the store, runs a job built by job(), then compares the events, the log lines and the stored
// status.
class ReminderDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = reminders::ReminderStore::open(test::own_db_path());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store = std::make_shared<reminders::ReminderStore>(std::move(opened).value());
    audit = test::own_file("audit/reminders_audit.log");
  }
  reminders::ReminderItem add(const std::string& user, const std::string& title, std::int64_t due) {
    return store->create_reminder(user, title, due).value();
  }
  // With an empty notify the job sends over D-Bus, which is why tests calling job() without one
  // watch the fake service. The audit path is picked up at this call, so a test that changes the
  // member does so before building the job.
  std::unique_ptr<ReminderDispatchJob> job(ReminderNotifier notify = {}, Clock clock = {}) {
    return std::make_unique<ReminderDispatchJob>(store, events.sender, audit, std::chrono::seconds(10),
                                                 std::move(notify), std::move(clock));
  }
  static std::vector<std::string> statuses(const std::vector<UiEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event_type + "/" + e.status);
    return out;
  }

  std::shared_ptr<reminders::ReminderStore> store;
  test::EventCapture events;
  std::string audit;
};

// A delivered reminder yields four events but three audit lines: reminder/due goes to the UI and
// has no line in the log.
const std::vector<std::string> kDelivered = {"reminder_delivery/queued", "reminder/due",
                                             "reminder_delivery/delivery_attempted", "reminder_delivery/delivered"};
const std::vector<std::string> kFailed = {"reminder_delivery/queued", "reminder/due",
                                          "reminder_delivery/delivery_attempted",
                                          "reminder_delivery/delivery_failed"};

TEST_F(ReminderDispatchTest, DueReminderBecomesOneNotificationAndIsMarkedAfterIt) {
  test::FakeNotificationService service;
  ASSERT_TRUE(service.ok()) << service.error();
  // The icon lookup starts from the current directory, so a private one with its own icon fixes
  // the expected app_icon whatever is installed. Three letters are enough as content because
  // existence decides.
  const fs::path cwd = test::own_file("cwd");
  fs::create_directories(cwd / "assets/icons/hicolor/256x256/apps");
  std::ofstream(cwd / "assets/icons/hicolor/256x256/apps/quillmote-bot.png") << "png";
  test::ScopedCwd in_cwd(cwd);

  const std::int64_t now = scheduler::now_ts();
  // The title has to reach the notification body escaped, while the event payload and the audit
  // lines keep it raw.
  const auto r = add("alice", "Call <Bob> & co", now - 5);
  add("alice", "later", now + 3600);
  auto dispatch = job();
  ASSERT_TRUE(dispatch->run().ok());

  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Quillmote Bot reminder");
  EXPECT_EQ(calls[0].body, "Call &lt;Bob&gt; &amp; co");
  EXPECT_EQ(calls[0].app_icon, fs::canonical(cwd / "assets/icons/hicolor/256x256/apps/quillmote-bot.png").string());
  EXPECT_EQ(calls[0].app_name, "unit_jobs_notify");
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_TRUE(calls[0].actions.empty());
  EXPECT_EQ(calls[0].hint_count, 0u);
  EXPECT_EQ(calls[0].expire_timeout, -1);

  const auto got = events.take();
  ASSERT_EQ(statuses(got), kDelivered);
  // One timestamp covers the whole handling of a reminder: t must recur in the other events, the
  // audit lines, fired_at and completed_at.
  const std::int64_t t = got[0].timestamp;
  // The comparison is on serialized text, so key order and the lack of spaces matter: due_at, id,
  // title, in alphabetical order.
  const std::string payload = R"({"due_at":)" + std::to_string(r.due_at) + R"(,"id":)" + std::to_string(r.id) +
                              R"(,"title":"Call <Bob> & co"})";
  for (const auto& e : got) {
    EXPECT_EQ(e.user_id, "alice");
    EXPECT_EQ(e.tool, "reminders");
    EXPECT_EQ(e.timestamp, t);
    EXPECT_EQ(e.payload.dump(), payload);
  }

  const auto lines = test::file_lines(audit);
  ASSERT_EQ(lines.size(), 3u);
  auto line = [&](const char* status) {
    return R"({"payload":)" + payload + R"(,"reminder_id":)" + std::to_string(r.id) + R"(,"status":")" + status +
           R"(","timestamp":)" + std::to_string(t) + R"(,"user_id":"alice"})";
  };
  EXPECT_EQ(lines[0], line("queued"));
  EXPECT_EQ(lines[1], line("delivery_attempted"));
  EXPECT_EQ(lines[2], line("delivered"));
  struct stat st {};
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(audit).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto done = store->list_reminders("alice", reminders::ReminderStatus::Completed, 0).value();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fired_at, t);
  EXPECT_EQ(done[0].completed_at, t);

  ASSERT_TRUE(dispatch->run().ok());  // not due again
  EXPECT_EQ(service.calls().size(), 1u);
  EXPECT_TRUE(events.take().empty());
}

// The pause doubles with each failure: tries at 0, 60, 180 and 420 seconds lie 60, 120 and 240
// apart. The rows at 59, 170 and 419 fall inside a pause and must leave events and calls
// untouched.
TEST_F(ReminderDispatchTest, RefusedNotificationLeavesItOpenAndRetriesAfterAGrowingPause) {
  test::FakeNotificationService service;
  ASSERT_TRUE(service.ok()) << service.error();
  service.fail_with("org.freedesktop.DBus.Error.Failed");
  test::LogCapture log;
  std::atomic<std::int64_t> clock{scheduler::now_ts()};
  const auto r = add("bob", "water plants", clock.load());  // due exactly now
  auto dispatch = job({}, [&] { return clock.load(); });

  // (seconds after the first run, whether it is tried)
  const std::pair<std::int64_t, bool> runs[] = {{0, true},    {10, false}, {59, false}, {60, true},
                                                {170, false}, {180, true}, {419, false}, {420, true}};
  const std::int64_t start = clock.load();
  std::size_t tries = 0;
  for (const auto& [offset, tried] : runs) {
    clock = start + offset;
    ASSERT_TRUE(dispatch->run().ok());
    // Adds one for true and nothing for false. The fake service keeps its calls, so they are
    // compared with the running total, while take() empties the capture and shows this run alone.
    tries += tried;
    EXPECT_EQ(statuses(events.take()), tried ? kFailed : std::vector<std::string>{}) << offset;
    EXPECT_EQ(service.calls().size(), tries) << offset;
  }
  EXPECT_EQ(test::file_lines(audit).size(), 3 * tries);
  EXPECT_EQ(log.count("warning Desktop notification failed"), 1u);  // the same failure is not logged again
  EXPECT_NE(log.lines()[0].find("org.freedesktop.DBus.Error.Failed"), std::string::npos);
  EXPECT_EQ(store->list_reminders("bob", reminders::ReminderStatus::Open, 0).value().size(), 1u);

  // Snoozing starts afresh; once the service accepts, it is delivered and marked.
  ASSERT_TRUE(store->snooze_reminder("bob", r.id, start + 430).value());
  service.fail_with(std::nullopt);
  // Just 10 seconds after the last failed try, shorter than the pauses seen above, so a delivery
  // here shows that the snooze cleared the back-off.
  clock = start + 430;
  ASSERT_TRUE(dispatch->run().ok());
  EXPECT_EQ(statuses(events.take()), kDelivered);
  EXPECT_TRUE(store->list_reminders("bob", reminders::ReminderStatus::Open, 0).value().empty());
}

TEST_F(ReminderDispatchTest, WithoutServiceOrBusTheCallFails) {
  const test::TempDir empty_runtime;
  struct Case {
    const char* name;
    const char* bus_address;  // nullptr: unset
    const char* runtime_dir;
    const char* expected;
  };
  // The current bus address is read here, before the loop starts overriding the variable, so the
  // first case reaches a running bus on which nobody owns the notification name.
  const Case cases[] = {
      {"no service on the bus", std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr, "org.freedesktop.Notifications"},
      {"no bus at all", nullptr, empty_runtime.path().c_str(), "No session bus"},
      {"bus address without a bus", "unix:path=/nonexistent/qm-test-bus", nullptr, ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus_address);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    // Calling the client directly exposes the error text; the job run further down has to turn the
    // same failure into events while still succeeding itself.
    const auto sent = notify_desktop({"s", "b", std::nullopt});
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_NE(sent.error().display().find(c.expected), std::string::npos) << c.name << ": " << sent.error().display();

    const std::int64_t now = scheduler::now_ts();
    const std::string user = std::string("carol-") + c.name;
    const auto r = add(user, "x", now - 1);
    test::LogCapture log;
    ASSERT_TRUE(job()->run().ok());
    EXPECT_EQ(statuses(events.take()), kFailed) << c.name;
    EXPECT_EQ(log.count("warning Desktop notification failed"), 1u) << c.name;
    EXPECT_TRUE(store->complete_reminder(user, r.id).value());  // still open; out of the next case's way
  }
}

TEST_F(ReminderDispatchTest, AtMost32PerRunMostOverdueFirst) {
  std::vector<std::string> shown;
  const std::int64_t now = scheduler::now_ts();
  // Due times run from 100 to 68 seconds ago, so r0 is the most overdue. With three users holding
  // 11 reminders each, the limit of 32 can be reached only if it counts across users, and the
  // order must hold across them too.
  for (int i = 0; i < 33; ++i) add("u" + std::to_string(i % 3), "r" + std::to_string(i), now - 100 + i);
  auto dispatch = job([&](const std::string& title) -> Result<void> {
    shown.push_back(title);
    return {};
  });
  ASSERT_TRUE(dispatch->run().ok());
  ASSERT_EQ(shown.size(), 32u);
  EXPECT_EQ(shown.front(), "r0");
  EXPECT_EQ(shown.back(), "r31");
  ASSERT_TRUE(dispatch->run().ok());
  EXPECT_EQ(shown.size(), 33u);
  EXPECT_EQ(shown.back(), "r32");
  ASSERT_TRUE(dispatch->run().ok());
  EXPECT_EQ(shown.size(), 33u);
}

TEST_F(ReminderDispatchTest, BackedOffRemindersDoNotCrowdOutTheRest) {
  const std::int64_t now = scheduler::now_ts();
  // These 32 fill a whole run and are more overdue than "good", so the first run cannot reach it.
  // If waiting reminders still counted towards the limit, the second run would pick the same 32
  // and "good" would be left out again.
  for (int i = 0; i < 32; ++i) add("u", "bad" + std::to_string(i), now - 1000 + i);
  add("u", "good", now - 10);
  std::vector<std::string> shown;
  auto dispatch = job([&](const std::string& title) -> Result<void> {
    shown.push_back(title);
    if (title.rfind("bad", 0) == 0) return Error::runtime("refused");
    return {};
  });
  ASSERT_TRUE(dispatch->run().ok());  // the 32 bad ones fail
  EXPECT_EQ(shown.size(), 32u);
  ASSERT_TRUE(dispatch->run().ok());  // they wait; the good one goes out
  ASSERT_EQ(shown.size(), 33u);
  EXPECT_EQ(shown.back(), "good");
}

TEST_F(ReminderDispatchTest, AuditFailureOrNoDueReminderChangesNothingElse) {
  int shown = 0;
  auto notify = [&](const std::string&) -> Result<void> {
    ++shown;
    return {};
  };
  ASSERT_TRUE(job(notify)->run().ok());  // nothing due
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(fs::exists(audit));

  const fs::path file = test::own_file("blocker");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  // Set before the next job() call, which picks the path up. Below a regular file neither a
  // directory nor a log can be created, so writing fails, yet notification and events must go on
  // as usual.
  audit = (file / "audit.log").string();  // its directory is a file
  add("dave", "x", scheduler::now_ts() - 1);
  ASSERT_TRUE(job(notify)->run().ok());
  EXPECT_EQ(statuses(events.take()), kDelivered);
  EXPECT_EQ(shown, 1);
}

TEST(NotificationIcon, FirstExistingCandidateElseNone) {
  const test::TempDir dir;
  test::ScopedCwd in_dir(dir.path());
  const auto candidates = notification_icon_candidates();
  // A lower bound, as the list may hold more locations between the ones checked: the larger local
  // icon first, the smaller next, the system path last.
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], fs::current_path() / "assets/icons/hicolor/256x256/apps/quillmote-bot.png");
  EXPECT_EQ(candidates[1], fs::current_path() / "assets/icons/hicolor/128x128/apps/quillmote-bot.png");
  EXPECT_EQ(candidates.back(), "/usr/share/icons/hicolor/256x256/apps/quillmote-bot.png");
  // That path lies outside the temporary directory, so a machine with the icon installed could
  // find it; the empty result is checked where it is absent.
  if (!fs::exists(candidates.back())) {
    EXPECT_FALSE(find_notification_icon());
  }

  fs::create_directories(dir.path() / "assets/icons/hicolor/128x128/apps");
  std::ofstream(dir.path() / "assets/icons/hicolor/128x128/apps/quillmote-bot.png") << "png";
  // With the 256x256 file missing, the lookup has to move on to the second candidate. canonical()
  // keeps the comparison valid if the temporary directory is reached through a symlink.
  EXPECT_EQ(find_notification_icon(),
            fs::canonical(dir.path() / "assets/icons/hicolor/128x128/apps/quillmote-bot.png").string());
}

// The ampersand of a new entity must not be escaped again: "<" gives "&lt;", not "&amp;lt;".
// Quotes stay as they are.
TEST(NotificationBody, MarkupCharactersAreEscaped) {
  EXPECT_EQ(escape_notification_body("a<b>&c \"d\" 'e'"), "a&lt;b&gt;&amp;c \"d\" 'e'");
  EXPECT_EQ(escape_notification_body(""), "");
}

}  // namespace
