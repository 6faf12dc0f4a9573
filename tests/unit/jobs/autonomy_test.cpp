// The cooldown gate, the cooldown setting, the per-user snapshots, and the
// heartbeat tick against a real agent-job store.
#include <gtest/gtest.h>

#include <thread>

#include "agent_jobs/store.h"
#include "jobs/autonomy.h"
#include "jobs/autonomy_tick.h"
#include "scheduler/scheduling_store.h"
#include "unit/jobs/jobs_fixture.h"

namespace {

using namespace qm;
using namespace qm::jobs;

// The gate's state is process-wide: each test sets what it relies on.
void arrange_gate(std::int64_t last, std::int64_t cooldown) {
  // Zero stands for no tick admitted so far, which opens the gate whatever the cooldown.
  autonomy_last_run_ts().store(last);
  // Stored directly, not through set_autonomy_cooldown_seconds, which would raise values below 1
  // and keep the gate from ever seeing them.
  autonomy_cooldown_secs().store(cooldown);
}

TEST(AutonomyGate, AdmitsOncePerCooldown) {
  struct Case {
    std::int64_t last, cooldown, now;
    bool admitted;
    std::int64_t remaining;
  };
  // A refused call is told last + cooldown - now: 1000 + 60 - 1059 leaves 1 second, and a clock
  // that went back to 900 leaves 160. The last row would overflow in plain 64-bit arithmetic.
  const Case cases[] = {
      {0, 60, 5, true, 0},              // nothing admitted yet, whatever now is
      {0, 60, 0, true, 0},
      {1000, 60, 1059, false, 1},
      {1000, 60, 1060, true, 0},        // exactly one cooldown later
      {1000, 60, 1000, false, 60},
      {1000, 0, 1000, false, 1},        // below 1 counts as 1
      {1000, -5, 1001, true, 0},
      {1000, 60, 900, false, 160},      // the clock went back
      {INT64_MAX, INT64_MAX, INT64_MIN, false, INT64_MAX},  // saturates
  };
  for (const auto& c : cases) {
    arrange_gate(c.last, c.cooldown);
    const auto got = try_begin_autonomy_tick(c.now);
    EXPECT_EQ(got.admitted, c.admitted) << c.last << " " << c.cooldown << " " << c.now;
    EXPECT_EQ(got.remaining_seconds, c.remaining) << c.last << " " << c.cooldown << " " << c.now;
    // Admission records now as the new last run, while a refusal must leave the old value alone,
    // or repeated calls would keep pushing the next tick away.
    EXPECT_EQ(autonomy_last_run_ts().load(), c.admitted ? c.now : c.last);
  }
}

TEST(AutonomyGate, OfRacingCallersExactlyOneIsAdmitted) {
  // The next tick has been due since 1060, so at 5000 each thread would be admitted if it came
  // alone.
  arrange_gate(1000, 60);
  std::atomic<int> admitted{0};
  std::vector<std::int64_t> remaining;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The threads use the locals by reference, which holds only because they are all joined before
    // those locals are read or go out of scope.
    threads.emplace_back([&] {
      const auto r = try_begin_autonomy_tick(5000);
      if (r.admitted) {
        ++admitted;
      } else {
        // The counter is atomic, but the vector is not and needs the lock.
        std::lock_guard lock(mu);
        remaining.push_back(r.remaining_seconds);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  // The seven losers must measure against the winner's time: 5000 + 60 - 5000 = 60. A caller still
  // working from the old 1000 would report something else.
  EXPECT_EQ(remaining, std::vector<std::int64_t>(7, 60));
}

TEST(AutonomyCooldown, FromConfigAndClamped) {
  struct Case {
    const char* tools;  // nullptr: no tools entry
    std::uint64_t expected;
  };
  // The settings entry wins over the wakeup one, but only if it holds a usable number: the string
  // "300" and negative values are passed over, and with nothing left the answer is 60. A zero is
  // usable and is raised to 1.
  const Case cases[] = {
      {nullptr, 60},
      {R"({})", 60},
      {R"({"settings":{"autonomy_cooldown_seconds":"300"},"wakeup":{"autonomy_cooldown_seconds":120}})", 120},
      {R"({"settings":{"autonomy_cooldown_seconds":30},"wakeup":{"autonomy_cooldown_seconds":120}})", 30},
      {R"({"settings":{"autonomy_cooldown_seconds":60.0}})", 60},
      {R"({"settings":{"autonomy_cooldown_seconds":-4},"wakeup":{"autonomy_cooldown_seconds":-1}})", 60},
      {R"({"settings":{"autonomy_cooldown_seconds":0}})", 1},
      {R"({"settings":{"autonomy_cooldown_seconds":18446744073709551615}})", UINT64_MAX},
  };
  for (const auto& c : cases) {
    config::Config config;
    if (c.tools) config.tools = nlohmann::json::parse(c.tools);
    EXPECT_EQ(autonomy_cooldown_seconds_from_config(config), c.expected) << (c.tools ? c.tools : "none");
  }
  // The setter takes an unsigned value and the gate keeps a signed one, so both ends are clamped.
  set_autonomy_cooldown_seconds(0);
  EXPECT_EQ(autonomy_cooldown_secs().load(), 1);
  set_autonomy_cooldown_seconds(UINT64_MAX);  // held at the signed maximum, not wrapped negative
  EXPECT_EQ(autonomy_cooldown_secs().load(), INT64_MAX);
  set_autonomy_cooldown_seconds(90);
  EXPECT_EQ(autonomy_cooldown_secs().load(), 90);
}

// Snapshots are reached by user id alone, without a store handle, and outlast a single test, so
// each test here uses ids of its own.
TEST(AutonomySnapshots, PerUserAndReplacedWhole) {
  set_autonomy_last_snapshot_for_user("snap-a", "passed", "did things", 4);
  set_autonomy_last_snapshot_for_user("snap-b", "queued", std::nullopt, 5);
  // The second snapshot for this user has no text, and the "did things" of the first must not
  // shine through.
  set_autonomy_last_snapshot_for_user("snap-a", "queued", std::nullopt, 9);
  EXPECT_EQ(autonomy_last_snapshot_for_user("snap-a"), (AutonomyLastSnapshot{"queued", std::nullopt, 9}));
  EXPECT_EQ(autonomy_last_snapshot_for_user("snap-b"), (AutonomyLastSnapshot{"queued", std::nullopt, 5}));
  EXPECT_FALSE(autonomy_last_snapshot_for_user("snap-none"));
}

TEST(AutonomyPrompt, SamplesCarryTheUserIdAsValidJson) {
  // The second id contains a quote and a backslash, which would break the samples if it were
  // pasted in without JSON escaping.
  for (const std::string user : {"user", R"(ev"il\ user)"}) {
    const std::string prompt = autonomy_prompt(user);
    EXPECT_EQ(prompt.rfind("AUTONOMY MODE: Heartbeat tick.\n", 0), 0u);
    EXPECT_NE(prompt.find("STEP 1 \u2014 Audit all stores:"), std::string::npos);
    EXPECT_NE(prompt.back(), '\n');
    int samples = 0;
    std::istringstream lines(prompt);
    for (std::string line; std::getline(lines, line);) {
      // A sample runs from the first brace to the end of its line, so any words after the object
      // would make the parse fail.
      const auto brace = line.find('{');
      if (brace == std::string::npos) continue;
      // With exceptions turned off, bad JSON gives a discarded value, which the ASSERT reports
      // together with the line before at() is called on it.
      const auto sample = nlohmann::json::parse(line.substr(brace), nullptr, false);
      ASSERT_FALSE(sample.is_discarded()) << line;
      EXPECT_EQ(sample.at("user_id"), user);
      EXPECT_EQ(sample.at("action"), "create");
      ++samples;
    }
    // Guards against the loop passing because it found no samples at all.
    EXPECT_EQ(samples, 6);
  }
  // Compared as exact text because the order of the keys matters here: action, then user_id, then
  // title, which is not the sorted order that nlohmann::json would write.
  EXPECT_NE(autonomy_prompt("u").find(R"(todo create REQUIRES: {"action":"create","user_id":"u","title":"Draft outreach email"})"),
            std::string::npos);
}

TEST(AutonomyJob, KeyAndPayload) {
  autonomy_cooldown_secs().store(60);
  // The key numbers the cooldown window that holds the time: 1000 / 60 is 16 in whole numbers, so
  // ticks from 960 to 1019 share a key.
  EXPECT_EQ(autonomy_idempotency_key(1000), "autonomy:16");
  autonomy_cooldown_secs().store(1);
  EXPECT_EQ(autonomy_idempotency_key(1000), "autonomy:1000");
  // A zero stored directly counts as 1, as it does in the gate, and so never becomes a divisor.
  autonomy_cooldown_secs().store(0);
  EXPECT_EQ(autonomy_idempotency_key(1000), "autonomy:1000");

  const std::string payload = autonomy_job_payload(R"(a"b)", "wakeup");
  EXPECT_EQ(payload.rfind(R"({"prompt":"AUTONOMY MODE: Heartbeat tick.\n)", 0), 0u);
  const auto j = nlohmann::json::parse(payload);
  EXPECT_EQ(j.at("text"), "Autonomous heartbeat tick");
  EXPECT_EQ(j.at("source"), "wakeup");
  EXPECT_EQ(j.at("prompt"), autonomy_prompt(R"(a"b)"));
  // The keys are written in sorted order, and the text starts with the quote that closes the
  // prompt, so nothing can stand between the prompt and the source.
  EXPECT_NE(payload.find(R"(","source":"wakeup","text":"Autonomous heartbeat tick"})"), std::string::npos);
}

// The statuses repeat those of the events in the same order, so a test can compare the whole
// sequence at once.
struct TickEvents {
  std::vector<std::string> statuses;
  std::vector<UiEvent> events;
};
// Runs one tick and collects what it sent. The events are taken after the tick returns, so the
// list holds those sent during the call.
TickEvents tick(const std::string& db, const std::string& user, const std::string& source) {
  test::EventCapture capture;
  run_autonomy_tick(db, user, capture.sender, source);
  TickEvents out;
  out.events = capture.take();
  for (const auto& e : out.events) out.statuses.push_back(e.status);
  return out;
}

TEST(AutonomyTick, TwoTicksInsideTheCooldownQueueOneJob) {
  const std::string db = test::own_db_path();
  // The tick reads the real clock, and a last run of zero lets the first one through whatever the
  // time is.
  arrange_gate(0, 600);
  const auto first = tick(db, "user", "startup");
  ASSERT_EQ(first.statuses, (std::vector<std::string>{"started", "queued"}));
  for (const auto& e : first.events) {
    EXPECT_EQ(e.event_type, "autonomy");
    EXPECT_EQ(e.user_id, "user");
    EXPECT_EQ(e.tool, "heartbeat");
  }
  // Comparing the dumped text also rules out extra keys, which lookups by name would miss.
  EXPECT_EQ(first.events[0].payload.dump(), R"({"source":"startup"})");
  const auto job_id = first.events[1].payload.at("job_id").get<std::int32_t>();
  EXPECT_EQ(first.events[1].payload.dump(), R"({"job_id":)" + std::to_string(job_id) +
                                                R"(,"source":"startup","status":"queued"})");

  const auto second = tick(db, "user", "wakeup");
  // A refused tick sends this one event and no "started" before it.
  ASSERT_EQ(second.statuses, (std::vector<std::string>{"skipped"}));
  const auto& p = second.events[0].payload;
  EXPECT_EQ(p.at("reason"), "cooldown");
  EXPECT_EQ(p.at("source"), "wakeup");
  const auto remaining = p.at("cooldown_remaining_seconds").get<std::int64_t>();
  // Real time passes between the two ticks, so the wait may have dropped a little below the full
  // 600 seconds.
  EXPECT_GT(remaining, 590);
  EXPECT_LE(remaining, 600);
  EXPECT_EQ(p.begin().key(), "cooldown_remaining_seconds");

  // A handle of its own on the same file shows what the tick really stored, not just what it
  // announced.
  auto store = agent_jobs::AgentJobStore::open(db).value();
  const auto jobs = store.list_jobs("user", agent_jobs::AgentJobStatusFilter::All, 10).value();
  // ASSERT, because the checks below index the first job. The skipped tick has added neither a job
  // nor, as checked further down, a job event.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, job_id);
  EXPECT_EQ(jobs[0].title, "Autonomy heartbeat tick");
  EXPECT_EQ(jobs[0].status, "queued");
  EXPECT_EQ(jobs[0].priority, 0);
  EXPECT_EQ(jobs[0].payload_json, autonomy_job_payload("user", "startup"));
  EXPECT_FALSE(jobs[0].scheduled_at);
  const auto events = store.list_events(job_id, 10).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].message, "autonomy tick queued");
  EXPECT_EQ(events[0].event_json, R"({"source":"startup"})");
  EXPECT_EQ(autonomy_last_snapshot_for_user("user"), (AutonomyLastSnapshot{"queued", std::nullopt, job_id}));
}

TEST(AutonomyTick, SameBucketHandsBackTheJobAndAddsAnEvent) {
  const std::string db = test::own_db_path();
  // A window this wide comes from the key being now / cooldown. The gate plays no part, since the
  // enqueue function is called directly.
  autonomy_cooldown_secs().store(1000000);
  // Read once and passed to both calls, so they fall into the same window even if the clock moves
  // on between them.
  const std::int64_t now = scheduler::now_ts();
  const auto a = enqueue_autonomy_tick_job(db, "bucket-user", "manual", now);
  const auto b = enqueue_autonomy_tick_job(db, "bucket-user", "manual", now);
  ASSERT_TRUE(a.ok() && b.ok());
  // The second call succeeds and returns the existing job, yet still writes its own event, which
  // makes two events on one job.
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->idempotency_key, "autonomy:" + std::to_string(now / 1000000));
  auto store = agent_jobs::AgentJobStore::open(db).value();
  EXPECT_EQ(store.list_events(a->id, 10).value().size(), 2u);
}

TEST(AutonomyTick, StoreThatCannotOpenReportsErrorAndKeepsTheCooldown) {
  const std::string blocker = test::own_file("not-a-dir");
  // The folder must exist before the blocking file can be written into it.
  std::filesystem::create_directories(std::filesystem::path(blocker).parent_path());
  std::ofstream(blocker) << "x";
  // A regular file cannot have anything beneath it, so the database can neither be opened nor
  // created at this path.
  const std::string db = blocker + "/sub/q.db";  // its parent is a file
  arrange_gate(0, 600);
  // Put in place beforehand to show that a failed tick leaves the last snapshot as it was.
  set_autonomy_last_snapshot_for_user("err-user", "passed", "before", 1);
  const auto first = tick(db, "err-user", "startup");
  ASSERT_EQ(first.statuses, (std::vector<std::string>{"started", "error"}));
  EXPECT_EQ(first.events[1].payload.at("source"), "startup");
  EXPECT_FALSE(first.events[1].payload.at("error").get<std::string>().empty());
  EXPECT_EQ(autonomy_last_snapshot_for_user("err-user"), (AutonomyLastSnapshot{"passed", "before", 1}));
  // The gate records the run on admission, before the store is opened, so a failed tick uses up
  // the cooldown too and the next one is skipped.
  EXPECT_EQ(tick(db, "err-user", "wakeup").statuses, (std::vector<std::string>{"skipped"}));
}

TEST(AutonomyTick, NoReceiverChangesNothing) {
  const std::string db = test::own_db_path();
  arrange_gate(0, 600);
  // An empty sender stands for nobody listening: the events go nowhere, but the job must still be
  // queued and the snapshot written.
  run_autonomy_tick(db, "quiet-user", UiEventSender{}, "startup");
  const auto snap = autonomy_last_snapshot_for_user("quiet-user");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, "queued");
  ASSERT_TRUE(snap->job_id);
}

}  // namespace
