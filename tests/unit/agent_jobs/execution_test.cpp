/*
 * Takes background jobs through creation, claiming, running and settling, with a fake processor in
 * place of the model, and checks what is left behind. A test scripts the processor's answer,
 * queues a job in the rig's store and runs it, then reads the run row, the job row, the event log
 * and the statuses sent to the UI, which have to agree with one another. Claiming comes before
 * processing: run_once does both, while tests that need the state in between claim the job
 * themselves. Payload decoding, authority and the budget-error check are also called directly,
 * without a worker.
 */
#include <gtest/gtest.h>
#include <atomic>

#include "core/client_gone.h"
#include "core/work_done.h"
#include "workers_env.h"

namespace qm::agent_jobs {
namespace {

using test::ok;
using test::WorkerRig;

// The plain successful path. The payload's text reaches the processor trimmed, and a prompt that
// is empty counts as no prompt at all rather than as an empty one.
TEST(AgentJobExecution, TextReplyPassesTheJob) {
  WorkerRig rig(test::replies("all done"));
  const auto job = ok(rig.store->create_job("u", "Tidy inbox", std::string_view(R"({"text":"  hi  ","prompt":""})")));
  // Taken before the run, so that the success timestamp checked at the end must come from this run
  // or a later one, not from an earlier test.
  const std::int64_t before = agent_jobs::now_ts();
  ASSERT_TRUE(rig.run_once(job.id).ok());

  const auto requests = rig.processor->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].text, "hi");
  EXPECT_FALSE(requests[0].prompt);
  // Created without a word on its creator: autonomy only.
  EXPECT_EQ(requests[0].grant, AuthorityGrant::autonomy());
  // The request runs under a budget named by the job's id, which is how spending is limited per
  // job.
  EXPECT_EQ(rig.processor->budget_ids(), (std::vector<std::optional<std::string>>{std::to_string(job.id)}));

  const auto runs = ok(rig.store->list_runs(job.id, 10));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "passed");
  EXPECT_EQ(runs[0].result_json, R"({"text":"all done"})");
  EXPECT_EQ(ok(rig.store->get_job(job.id)).status, "passed");
  const auto events = ok(rig.store->list_events(job.id, 10));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "job execution started");
  EXPECT_EQ(events[0].event_json, R"({"attempt":1,"max_attempts":3})");
  EXPECT_EQ(events[0].run_id, runs[0].id);
  EXPECT_EQ(events[1].message, "job completed");
  EXPECT_EQ(rig.ui_statuses(), (std::vector<std::string>{"running", "passed"}));
  // The payload is compared as dumped text. nlohmann::json keeps object keys sorted, so the order
  // in which they are written here does not matter.
  EXPECT_EQ(rig.ui[0].payload.dump(), nlohmann::json({{"attempt", 1}, {"job_id", job.id}, {"title", "Tidy inbox"}}).dump());
  EXPECT_EQ(rig.ui[0].event_type, "agent_job");
  EXPECT_EQ(rig.ui[0].tool, "agent_jobs");
  EXPECT_GE(AGENT_WORKER_LAST_SUCCESS_TS.load(), before);
  EXPECT_TRUE(rig.snapshots.empty());  // not a heartbeat job
}

// A failed attempt ends in one of three ways: queued again with a back-off, stopped early with a
// warning that gives the reason, or failed with only the error line because no attempts are left.
// The run itself reads "failed" in all three; only the job's status tells them apart.
TEST(AgentJobExecution, FailuresRetryOrStop) {
  struct Stop {
    const char* message;
    const char* details;
  };
  // The details are compared byte for byte with the stored event, so their keys must stay in
  // sorted order and without spaces.
  constexpr Stop kGuardrail{"job stopped by llm budget guardrail",
                            R"({"reason":"llm_budget_guardrail","retry_suppressed":true})"};
  constexpr Stop kWorkDone{"job not retried: its tool calls took effect",
                           R"({"reason":"tool_calls_ran","retry_suppressed":true})"};
  struct Case {
    const char* name;
    std::function<Result<ChatAnswer>()> answer;
    std::int32_t max_attempts;
    std::string failure;
    bool retried;
    std::optional<Stop> stop;  // the event that says why it is not retried
  };
  // Shared by two rows that differ only in mark_work_done(). The text names a rate limit, which
  // alone would be retried, and also claims that a tool ran, so a check that went by the wording
  // would fail one of the rows.
  const std::string ran = "LLM token-per-minute limit reached (5). Tool calls that ran before it: reminders create (id 14)";
  const Case cases[] = {
      {"rate limit", [] { return Result<ChatAnswer>(Error::runtime("LLM concurrent request limit reached")); }, 3,
       "runtime error: LLM concurrent request limit reached", true, std::nullopt},
      {"job budget", [] { return Result<ChatAnswer>(Error::runtime("LLM per-job budget exceeded for 7")); }, 3,
       "runtime error: LLM per-job budget exceeded for 7", false, kGuardrail},
      {"ceiling", [] { return Result<ChatAnswer>(Error::runtime("LLM per-job request ceiling exceeded for 7")); }, 3,
       "runtime error: LLM per-job request ceiling exceeded for 7", false, kGuardrail},
      {"structured", [] { return Result<ChatAnswer>(ChatAnswer::other("Structured({})")); }, 3,
       "Unexpected non-text response: Structured({})", true, std::nullopt},
      {"last attempt", [] { return Result<ChatAnswer>(Error::runtime("boom")); }, 1, "runtime error: boom", false,
       std::nullopt},
      // The same text without the mark is retried: the mark, not the words, stops it.
      {"tool calls ran", [&] { return Result<ChatAnswer>(Error::runtime(ran).mark_work_done()); }, 3,
       "runtime error: " + ran, false, kWorkDone},
      {"words alone", [&] { return Result<ChatAnswer>(Error::runtime(ran)); }, 3, "runtime error: " + ran, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig([&](const BackgroundChatRequest&, const std::atomic<bool>&) { return c.answer(); });
    // With a limit of 1 the first failure is already the last attempt; with 3 the same failure
    // leaves room for attempt 2.
    rig.ctx.settings.max_attempts = c.max_attempts;
    const auto job = ok(rig.store->create_job("u", c.name));
    const std::int64_t before = agent_jobs::now_ts();
    ASSERT_TRUE(rig.run_once(job.id).ok());
    const auto run = ok(rig.store->list_runs(job.id, 1)).at(0);
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(run.error_summary, c.failure);
    const auto after = ok(rig.store->get_job(job.id));
    EXPECT_EQ(after.status, c.retried ? "queued" : "failed");
    const auto events = ok(rig.store->list_events(job.id, 10));
    // An assertion rather than an expectation, since the lines below index into the events and
    // would read past the end.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1].level, "error");
    EXPECT_EQ(events[1].message, c.failure);
    if (c.retried) {
      ASSERT_EQ(events.size(), 3u);
      EXPECT_EQ(events[2].message, "job retry queued");
      const auto details = nlohmann::json::parse(*events[2].event_json);
      EXPECT_EQ(details["next_attempt"], 2);
      // The first retry waits ten seconds, counted from when the failure is settled, which the
      // test knows only to lie between two clock readings. If before is 1000 and the check runs at
      // 1001, any time from 1010 to 1011 passes.
      EXPECT_GE(*after.scheduled_at, before + 10);
      EXPECT_LE(*after.scheduled_at, agent_jobs::now_ts() + 10);
      // Not claimable before its back-off has passed.
      EXPECT_FALSE(ok(rig.store->claim_next_runnable_job()));
    } else if (c.stop) {
      ASSERT_EQ(events.size(), 3u);
      EXPECT_EQ(events[2].level, "warn");
      EXPECT_EQ(events[2].message, c.stop->message);
      EXPECT_EQ(events[2].event_json, c.stop->details);
    } else {
      // Running out of attempts adds no explanation: the start line and the error line are the
      // whole log.
      EXPECT_EQ(events.size(), 2u);
    }
    // The UI hears only that the run began. Neither a retry nor a final failure sends it another
    // status here, unlike a pass or a cancel.
    EXPECT_EQ(rig.ui_statuses(), (std::vector<std::string>{"running"}));
  }
}

// However a run ends, once it marked its first call with an effect it is
// failed for good; the same ends without the mark retry as before.
TEST(AgentJobExecution, ARunMarkedBeforeItsFirstEffectIsNeverRetriedBlind) {
  using Then = std::function<Result<ChatAnswer>(const std::atomic<bool>&)>;
  const Then error = [](const std::atomic<bool>&) -> Result<ChatAnswer> { return Error::runtime("boom"); };
  const Then structured = [](const std::atomic<bool>&) -> Result<ChatAnswer> {
    return ChatAnswer::other("Structured({})");
  };
  // Never answers by itself: it returns once the worker has given up on it. The summary expected
  // for these rows is therefore the worker's own time limit message, not whatever the request
  // returns.
  const Then slow = [](const std::atomic<bool>& abandoned) -> Result<ChatAnswer> {
    return test::waits_until_abandoned()(BackgroundChatRequest{}, abandoned);
  };
  struct Case {
    const char* name;
    bool marks;
    Then then;
    std::string failure;
  };
  const Case cases[] = {
      {"error", true, error, "runtime error: boom"},
      {"non-text answer", true, structured, "Unexpected non-text response: Structured({})"},
      {"time limit", true, slow, "Job timed out after 1 seconds"},
      {"error before any effect", false, error, "runtime error: boom"},
      {"time limit before any effect", false, slow, "Job timed out after 1 seconds"},
  };
  const std::string not_retried = ". Not retried: its tool calls may have taken effect (from reminders create on)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig([&](const BackgroundChatRequest&, const std::atomic<bool>& abandoned) -> Result<ChatAnswer> {
      if (c.marks) {
        // The call passes no job or run id: the mark finds the current run from the context in
        // which the processor is called. It must succeed before the tool acts, so that a crash in
        // between still leaves a trace.
        EXPECT_TRUE(work_done::before_effect("reminders", "create").ok());
        EXPECT_TRUE(work_done::before_effect("todo", "create").ok());  // the first mark stands
      }
      return c.then(abandoned);
    });
    rig.ctx.settings.max_runtime_secs = 1;
    rig.ctx.settings.retry_backoff_secs = 3600;  // a retried row stays out of the next row's claim
    const auto job = ok(rig.store->create_job("u", c.name));
    ASSERT_TRUE(rig.run_once(job.id).ok());
    const auto run = ok(rig.store->list_runs(job.id, 1)).at(0);
    EXPECT_EQ(run.status, "failed");
    // For the marked error row this gives "runtime error: boom. Not retried: its tool calls may
    // have taken effect (from reminders create on)"; the unmarked row keeps just "runtime error:
    // boom" and goes back to the queue.
    EXPECT_EQ(run.error_summary, c.failure + (c.marks ? not_retried : ""));
    EXPECT_EQ(ok(rig.store->get_job(job.id)).status, c.marks ? "failed" : "queued");
    const auto events = ok(rig.store->list_events(job.id, 10));
    std::vector<std::string> said;
    for (const auto& e : events) said.push_back(e.message);
    if (!c.marks) {
      EXPECT_EQ(said.back(), "job retry queued");
      continue;
    }
    // The mark gets its own line, placed before the failure, and the second before_effect call
    // adds none. The last line explains the missing retry, since attempts were still left.
    EXPECT_EQ(said, (std::vector<std::string>{"job execution started",
                                              "tool calls with an effect begin: reminders create",
                                              c.failure + not_retried,
                                              "job not retried: its tool calls may have taken effect"}));
    EXPECT_EQ(events.back().event_json,
              R"({"first_effect":"reminders create","reason":"tool_calls_may_have_run","retry_suppressed":true})");
  }
}

// A job found running at the next start is settled by its latest run: an
// open run is failed for good with its mark and queued again without it; a
// run that ended (the job's own row not told before a crash) settles the job
// as it ended, with no retry and no new line. An ended run takes no mark.
TEST(AgentJobExecution, AnInterruptedJobIsSettledByItsLatestRun) {
  struct Case {
    const char* name;
    // A null pointer means that nothing ended the run before recovery; otherwise this is the
    // status the run was given while the job's row still said running.
    const char* run_end;  // none: the run is still open
    bool marked;
    const char* job_after;
    std::optional<std::string> run_summary;
  };
  const Case cases[] = {
      {"open, marked", nullptr, true, "failed",
       "Job interrupted before it finished. Not retried: its tool calls may have taken effect (from email send on)"},
      {"open, unmarked", nullptr, false, "queued", "Job interrupted before it finished"},
      {"passed", "passed", true, "passed", std::nullopt},
      {"failed", "failed", false, "failed", std::nullopt},
      {"cancelled", "cancelled", false, "cancelled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig(test::replies("unused"));
    const auto job = ok(rig.store->create_job("u", c.name));
    // Claims the job and opens its run, but never processes it. That leaves both rows as a crash
    // in the middle of a run would.
    const auto claimed = ok(rig.store->claim_and_start_next_job());
    ASSERT_TRUE(claimed && claimed->job.id == job.id);
    const auto run = claimed->run;
    EXPECT_EQ(run.status, "running");
    if (c.marked) ok(rig.store->mark_run_effects(job.id, run.id, "email", "send"));
    // The second mark's result is expected to equal the row's marked flag. In the "passed" row the
    // run was marked while still open, so asking again succeeds; the "failed" and "cancelled" runs
    // never had a mark and are refused one.
    if (c.run_end) {
      ok(rig.store->complete_run(run.id, c.run_end, std::nullopt, std::nullopt));
      // An ended run takes no mark: the call that asked for one does not run.
      EXPECT_EQ(rig.store->mark_run_effects(job.id, run.id, "reminders", "create").ok(), c.marked);
    }
    // Counted before recovery, to show afterwards that settling a job by a run that had already
    // ended writes nothing to its log.
    const auto lines = rig.event_messages(job.id).size();
    // A job counts as recovered even when its run had ended, because what makes it interrupted is
    // its own row still saying running.
    ASSERT_EQ(ok(agent_jobs::recover_interrupted_jobs(rig.ctx)), 1u);
    const auto runs = ok(rig.store->list_runs(job.id, 10));
    ASSERT_EQ(runs.size(), 1u);
    // An open run is closed as failed even where its job is queued again: the next attempt gets a
    // new run instead of continuing this one.
    EXPECT_EQ(runs[0].status, c.run_end ? c.run_end : "failed");
    if (c.run_summary) {
      EXPECT_EQ(runs[0].error_summary, *c.run_summary);
    }
    EXPECT_EQ(ok(rig.store->get_job(job.id)).status, c.job_after);
    if (c.run_end) {
      EXPECT_EQ(rig.event_messages(job.id).size(), lines);
    }
  }
}

// A run ends in one write with its job: the run, the job's status and the
// lines stand or fall together.
TEST(AgentJobExecution, ARunsEndAndItsJobsStatusAreOneWrite) {
  for (const bool passes : {true, false}) {
    SCOPED_TRACE(passes ? "passed" : "failed");
    WorkerRig rig(passes ? test::replies("done")
                         : test::FakeProcessor::Behaviour([](const BackgroundChatRequest&, const std::atomic<bool>&)
                                                        -> Result<ChatAnswer> { return Error::runtime("boom"); }));
    // Without this the failing case would be queued for a retry, a status the trigger below does
    // not match, and the write would go through.
    rig.ctx.settings.max_attempts = 1;
    const auto job = ok(rig.store->create_job("u", "settled"));
    // The job's row refuses any change while the run is settled: the run's
    // end is undone with it.
    test::exec_sql(*rig.store, "CREATE TRIGGER IF NOT EXISTS hold BEFORE UPDATE OF status ON agent_jobs "
                               "WHEN NEW.status IN ('passed', 'failed') BEGIN SELECT RAISE(ABORT, 'held'); END");
    // The trigger lets the claim's change to "running" pass and aborts only the one to passed or
    // failed. The error has to reach the caller, and the run row, which would otherwise already be
    // closed, must be rolled back.
    EXPECT_FALSE(rig.run_once(job.id).ok());
    EXPECT_EQ(ok(rig.store->list_runs(job.id, 1)).at(0).status, "running");
    EXPECT_EQ(ok(rig.store->get_job(job.id)).status, "running");
    // The completion or error line belongs to the same write, so it disappears as well and only
    // the start line remains.
    EXPECT_EQ(rig.event_messages(job.id), (std::vector<std::string>{"job execution started"}));
  }
}

// The run's request asks at each step whether it is still wanted: a cancel is
// seen at the next step, before the 400 ms watch; a time limit once passed;
// a call not made for it goes on the job's log.
TEST(AgentJobExecution, TheRequestSeesACancelOrItsTimeLimitAtItsNextStep) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    // The behaviour below needs the store and the job's id, but the rig that provides the store is
    // built from that behaviour. Both are captured by reference and must be filled in before
    // run_once.
    std::shared_ptr<const agent_jobs::AgentJobStore> store;
    std::int32_t id = 0;
    std::string before, after;
    std::atomic<bool> finished{false};
    WorkerRig rig([&](const BackgroundChatRequest&, const std::atomic<bool>& abandoned) -> Result<ChatAnswer> {
      before = client_gone::why();
      if (cancel) {
        // Cancels from inside the request, so the very next question must already see it, with no
        // time for a periodic watch to notice.
        ok(store->update_job_status(id, "cancelled"));
      } else {
        (void)test::waits_until_abandoned()(BackgroundChatRequest{}, abandoned);
      }
      after = client_gone::why();
      // The refusal reports the tool, the action and the reason, which end up as "tool call not
      // made: the job was cancelled (reminders create)" in the job's log.
      if (!after.empty()) work_done::refused("reminders", "create", after);
      // Set only after before and after are written. The test thread waits for this flag before it
      // reads those plain strings, so moving it up would make the reads a data race.
      finished = true;
      return Error::runtime("Turn stopped: " + after);
    });
    store = rig.store;
    rig.ctx.settings.max_runtime_secs = 1;
    id = ok(rig.store->create_job("u", "stopped")).id;
    ASSERT_TRUE(rig.run_once(id).ok());
    // A run past its time limit is given up without waiting for its request,
    // which ends on its own thread.
    ASSERT_TRUE(test::eventually([&] { return finished.load(); }));
    EXPECT_EQ(before, "");
    EXPECT_EQ(after, cancel ? "the job was cancelled" : "the job's run passed its time limit");
    const auto run = ok(rig.store->list_runs(id, 1)).at(0);
    EXPECT_EQ(run.status, cancel ? "cancelled" : "failed");
    // The timed-out job is queued again because nothing in its run was marked as having an effect
    // and attempts remain. A cancelled job stays cancelled.
    EXPECT_EQ(ok(rig.store->get_job(id)).status, cancel ? "cancelled" : "queued");
    const std::string refused = "tool call not made: " + after + " (reminders create)";
    // Searched for anywhere in the log, since after a time limit the request's thread and the
    // worker write their lines independently and either may come first.
    EXPECT_TRUE(test::eventually([&] {
      const auto said = rig.event_messages(id);
      return std::find(said.begin(), said.end(), refused) != said.end();
    })) << testing::PrintToString(rig.event_messages(id));
  }
}

// A time limit counts as an ordinary failure that can be retried, and the request learns through
// its abandoned flag that nobody waits for it any more.
TEST(AgentJobExecution, TimeLimitAbandonsTheRequest) {
  std::atomic<bool> saw_abandon{false};
  WorkerRig rig(test::waits_until_abandoned(&saw_abandon));
  rig.ctx.settings.max_runtime_secs = 1;
  // No back-off: the retry is scheduled for the moment of failure, so the job can be claimed again
  // at once.
  rig.ctx.settings.retry_backoff_secs = 0;
  const auto job = ok(rig.store->create_job("u", "slow"));
  ASSERT_TRUE(rig.run_once(job.id).ok());
  EXPECT_EQ(ok(rig.store->list_runs(job.id, 1)).at(0).error_summary, "Job timed out after 1 seconds");
  const auto after = ok(rig.store->get_job(job.id));
  EXPECT_EQ(after.status, "queued");
  EXPECT_LE(*after.scheduled_at, agent_jobs::now_ts());
  // Polled, because run_once may return before the request's thread has noticed the flag.
  EXPECT_TRUE(test::eventually([&] { return saw_abandon.load(); }));
}

// Cancelled during its run, the job's log says so once: the cancel's own
// line stands for the run's end too, and a cancel that wrote none gets the
// run's.
TEST(AgentJobExecution, CancelDuringTheRunEndsIt) {
  for (const bool with_line : {true, false}) {
    SCOPED_TRACE(with_line ? "the cancel wrote its line" : "the cancel wrote none");
    WorkerRig rig(test::waits_until_abandoned());
    const auto job = ok(rig.store->create_job("u", "to cancel"));
    // Cancels from a second thread while run_once blocks this one. The short sleep gives the run
    // time to start, so that the cancel meets a running job and not a queued one.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // One write for both, so that the worker cannot see the cancelled status before the cancel's
      // own line is there and then add a second one.
      ok(rig.store->in_one_write([&]() -> Result<void> {
        QM_TRY(rig.store->update_job_status(job.id, "cancelled"));
        if (with_line) QM_TRY(rig.store->append_event(job.id, std::nullopt, "info", "job cancelled"));
        return {};
      }));
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.run_once(job.id).ok());
    canceller.join();
    // The cancel comes after 150 ms and the watch looks every 400 ms, so about 550 ms is expected;
    // three seconds leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    const auto run = ok(rig.store->list_runs(job.id, 1)).at(0);
    EXPECT_EQ(run.status, "cancelled");
    EXPECT_EQ(run.error_summary, "cancelled by user");
    EXPECT_EQ(ok(rig.store->get_job(job.id)).status, "cancelled");
    // The same log in both cases: exactly one "job cancelled", whether the cancel or the run's end
    // wrote it.
    EXPECT_EQ(rig.event_messages(job.id), (std::vector<std::string>{"job execution started", "job cancelled"}));
    EXPECT_EQ(rig.ui_statuses(), (std::vector<std::string>{"running", "cancelled"}));
  }
}

// At the stop the request is told as at a cancel, a model request under way
// may be dropped at once, and the run is left open for the next start.
TEST(AgentJobExecution, AStopAbandonsTheRequestAndLeavesTheRunOpen) {
  StopSignal stop;
  std::string why;
  std::atomic<bool> dropped{false};
  WorkerRig rig([&](const BackgroundChatRequest&, const std::atomic<bool>& abandoned) -> Result<ChatAnswer> {
    EXPECT_FALSE(client_gone::abandoned());
    // Raised from inside the request, so the stop is certain to arrive while the run is under way.
    stop.set();
    while (!client_gone::abandoned()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Read as soon as client_gone reports the request abandoned: the flag given to the processor
    // must be set by then too, as it is what lets a model request in progress be dropped.
    dropped = abandoned.load();
    why = client_gone::why();
    return Error::runtime("Turn stopped: " + why);
  });
  const auto job = ok(rig.store->create_job("u", "stopped"));
  // Claimed by hand because the stop signal is passed to process_started_agent_job, which expects
  // a run that has already been opened.
  const auto claimed = ok(rig.store->claim_and_start_next_job());
  ASSERT_TRUE(claimed);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(process_started_agent_job(rig.ctx, claimed->job, claimed->run, &stop).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(why, "the daemon is stopping");
  // Both rows still say running, and that is exactly what recover_interrupted_jobs looks for at
  // the next start. Closing the run here would use it up as a failure.
  EXPECT_EQ(ok(rig.store->list_runs(job.id, 1)).at(0).status, "running");
  EXPECT_EQ(ok(rig.store->get_job(job.id)).status, "running");
  EXPECT_EQ(rig.event_messages(job.id), (std::vector<std::string>{"job execution started"}));
}

// A cancel that arrives together with a finished answer does not discard the answer. The run is
// recorded as passed, but settling it must not overwrite the job's cancelled status.
TEST(AgentJobExecution, CancelAfterTheReplyStands) {
  std::shared_ptr<const agent_jobs::AgentJobStore> store;
  std::int32_t id = 0;
  WorkerRig rig([&](const BackgroundChatRequest&, const std::atomic<bool>&) -> Result<ChatAnswer> {
    ok(store->update_job_status(id, "cancelled"));
    return ChatAnswer::from_text("late reply");
  });
  store = rig.store;
  id = ok(rig.store->create_job("u", "raced")).id;
  ASSERT_TRUE(rig.run_once(id).ok());
  EXPECT_EQ(ok(rig.store->list_runs(id, 1)).at(0).status, "passed");
  EXPECT_EQ(ok(rig.store->get_job(id)).status, "cancelled");
  EXPECT_EQ(rig.event_messages(id).back(), "job completed");
}

// A heartbeat that finds other work waiting queues one follow-up job for its user. Other
// heartbeats do not count as work, and the title is compared trimmed, as the padded one below
// shows.
TEST(AgentJobExecution, HeartbeatQueuesOneFollowupPerBucket) {
  WorkerRig rig(test::replies("tick done"));
  const auto other_tick = ok(rig.store->create_job("u", "Autonomy heartbeat tick"));
  // Only another heartbeat waiting: no follow-up.
  const auto lone = ok(rig.store->create_job("u", "  Autonomy heartbeat tick "));
  auto claimed = ok(rig.store->claim_next_runnable_job());  // other_tick, the oldest
  ASSERT_EQ(claimed->id, other_tick.id);
  const auto run = ok(rig.store->start_run(claimed->id));
  ASSERT_TRUE(ok(maybe_enqueue_autonomy_followup_job(*rig.store, *claimed, run.id)) == std::nullopt);
  // Takes the second heartbeat out of the queue, so that the job created next is the only thing
  // waiting.
  ok(rig.store->update_job_status(lone.id, "cancelled"));

  const auto waiting = ok(rig.store->create_job("u", "real work"));
  const auto first = ok(maybe_enqueue_autonomy_followup_job(*rig.store, *claimed, run.id));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Autonomy deferred follow-up");
  EXPECT_EQ(first->priority, 1);
  // The key holds the user and the number of the current five-minute window. At 1700000100 the
  // division by 300 gives 5666667, and so does every second up to 1700000399.
  EXPECT_EQ(*first->idempotency_key, "autonomy_followup:u:" + std::to_string(agent_jobs::now_ts() / 300));
  EXPECT_EQ(agent_job_authority(*first), AuthorityGrant::autonomy());
  // Asking again within the window finds the same key and returns the existing job instead of
  // queuing another.
  const auto second = ok(maybe_enqueue_autonomy_followup_job(*rig.store, *claimed, run.id));
  EXPECT_EQ(second->id, first->id);
  const auto events = ok(rig.store->list_events(other_tick.id, 10));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "autonomy follow-up deferred job queued");
  EXPECT_EQ(events[1].event_json, R"({"followup_job_id":)" + std::to_string(first->id) + R"(,"reason":"backlog_detected"})");

  // The run itself: autonomy authority and the user's heartbeat snapshot.
  ASSERT_TRUE(process_one_agent_job(rig.ctx, *claimed).ok());
  EXPECT_EQ(rig.processor->requests().at(0).grant, AuthorityGrant::autonomy());
  // The snapshot combines the run's status with the reply text, and is taken for heartbeat jobs
  // only.
  EXPECT_EQ(rig.snapshots, (std::vector<std::string>{"passed:tick done"}));
  (void)waiting;
}

TEST(AgentJobExecution, PayloadDecodingAndAuthority) {
  // Builds the job in memory, as decoding and authority depend only on its fields and need no
  // store.
  auto job_with = [](std::optional<std::string> payload) {
    agent_jobs::AgentJob j;
    j.title = "Export";
    j.payload_json = std::move(payload);
    return j;
  };
  struct Case {
    std::optional<std::string> payload;
    std::string text;
    std::optional<std::string> prompt;
  };
  // The text falls back to the title when the payload is absent, unreadable, not an object, or has
  // a text that is blank or no string. The fields are judged separately: a numeric text falls back
  // while its neighbour " be brief " is kept, trimmed. Nesting 200 arrays deep makes the whole
  // payload unreadable, so even its valid "do it" is ignored.
  const Case cases[] = {
      {std::nullopt, "Background task: Export", std::nullopt},
      {"not json", "Background task: Export", std::nullopt},
      {R"(["text"])", "Background task: Export", std::nullopt},
      {R"({"text":5,"prompt":" be brief "})", "Background task: Export", "be brief"},
      {R"({"text":"   ","prompt":"   "})", "Background task: Export", std::nullopt},
      {R"({"text":" do it "})", "do it", std::nullopt},
      {R"({"text":"do it","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "Background task: Export",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = decode_agent_job_payload(job_with(c.payload));
    EXPECT_EQ(d.text, c.text) << c.payload.value_or("none");
    EXPECT_EQ(d.prompt, c.prompt) << c.payload.value_or("none");
  }

  // A recorded creator decides. A row from before creators were recorded
  // acts for the user only when its payload shows the user's own hand-off;
  // any other origin, or a payload that does not read, acts as autonomy.
  const AuthorityGrant carried{GrantBasis::UserTurn, std::vector<std::string>{"crm.update_contact"}, {"X"}};
  struct AuthorityCase {
    std::optional<std::string> payload;
    std::string title;
    std::optional<AuthorityGrant> creator;
    AuthorityGrant expected;
  };
  // Without a recorded creator, only the exact hand-off source gives the user's own authority:
  // different capitals lose it, and so does a heartbeat title. With a creator, payload and title
  // no longer matter, and the grant is returned whole, including its lists.
  const AuthorityCase authority_cases[] = {
      {R"({"source":"agent_jobs_tool","text":"x"})", "Export", std::nullopt, AuthorityGrant::autonomy()},
      {R"({"source":"autonomy_followup"})", "Export", std::nullopt, AuthorityGrant::autonomy()},
      {std::nullopt, " Autonomy heartbeat tick ", std::nullopt, AuthorityGrant::autonomy()},
      {R"({"source":"process_text_background_handoff"})", "Export", std::nullopt, AuthorityGrant::users_own()},
      {R"({"source":"process_text_background_handoff"})", "Autonomy heartbeat tick", std::nullopt,
       AuthorityGrant::autonomy()},
      {std::nullopt, "Export", std::nullopt, AuthorityGrant::autonomy()},
      {"not json", "Export", std::nullopt, AuthorityGrant::autonomy()},
      {R"({"text":"email everyone"})", "Export", std::nullopt, AuthorityGrant::autonomy()},
      {R"({"source":"Process_Text_Background_Handoff"})", "Export", std::nullopt, AuthorityGrant::autonomy()},
      {R"({"source":"process_text_background_handoff"})", "Export", AuthorityGrant::autonomy({"X"}),
       AuthorityGrant::autonomy({"X"})},
      {R"({"source":"agent_jobs_tool"})", "Export", AuthorityGrant::users_own(), AuthorityGrant::users_own()},
      {std::nullopt, "Export", carried, carried},
  };
  for (const auto& c : authority_cases) {
    auto job = job_with(c.payload);
    job.title = c.title;
    job.creator = c.creator;
    EXPECT_EQ(agent_job_authority(job), c.expected) << c.payload.value_or("none") << " " << c.title;
  }

  // This check is what separates the stopped rows from the retried ones in FailuresRetryOrStop. It
  // ignores case and finds the phrase inside a longer message. Spent budgets count as hard; rate
  // and concurrency limits pass with time, so they stay retryable.
  EXPECT_TRUE(is_hard_llm_budget_guardrail_error("runtime error: LLM GLOBAL DAILY BUDGET EXCEEDED"));
  EXPECT_TRUE(is_hard_llm_budget_guardrail_error("Embedding daily budget exceeded"));
  EXPECT_FALSE(is_hard_llm_budget_guardrail_error("LLM token-per-minute limit reached (5)"));
  EXPECT_FALSE(is_hard_llm_budget_guardrail_error("LLM background concurrency limit reached"));
}

// The worker may hold a claimed job whose row has since gone. Processing must fail on the missing
// record before it tells the UI that anything is running.
TEST(AgentJobExecution, DeletedJobStopsBeforeAnyEvent) {
  WorkerRig rig(test::replies("x"));
  const auto job = ok(rig.store->create_job("u", "gone"));
  // The claimed job is a copy in memory, so it can still be handed to the worker after its row is
  // deleted.
  auto claimed = ok(rig.store->claim_next_runnable_job());
  // A running job cannot be deleted through the store; a user-data reset removes its rows directly.
  test::exec_sql(*rig.store, "DELETE FROM agent_jobs WHERE id = " + std::to_string(job.id));
  const auto r = process_one_agent_job(rig.ctx, *claimed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Record not found");
  EXPECT_TRUE(rig.ui_statuses().empty());
}

// The seeding workflow takes only jobs the user's own chat request queued
// and whose text it recognises; a failed run falls back to the agent.
TEST(AgentJobExecution, SeedingWorkflowRunsOnlyForTheUsersOwnRequests) {
  const std::string seed_text = "create 3 contacts with deals and an AR ledger";
  struct Case {
    const char* name;
    std::string source;
    std::string text;
    bool seed_fails;
    bool seeded;       // the workflow ran
    const char* output;
  };
  const Case cases[] = {
      {"chat hand-off", "process_text_background_handoff", seed_text, false, true, "seeded 3"},
      {"queued by the model", "agent_jobs_tool", seed_text, false, false, "agent"},
      {"no source", "", seed_text, false, false, "agent"},
      {"not a seeding text", "process_text_background_handoff", "summarise my week", false, false, "agent"},
      {"seeding fails", "process_text_background_handoff", seed_text, true, true, "agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig(test::replies("agent"));
    std::vector<std::string> runs;
    // The workflow is a pair of functions: the first decides whether a text is a seeding request
    // and for how many, the second does the seeding. The worker must check where the job came from
    // as well, since two rows carry a matching text from the wrong source.
    rig.ctx.bulk_seed = BulkSeedWorkflow{
        [](std::string_view t) -> std::optional<std::uint32_t> {
          if (t.find("contacts") == std::string_view::npos) return std::nullopt;
          return 3u;
        },
        [&](const std::string& user, const std::string& db, std::uint32_t n) -> Result<std::string> {
          // Records the arguments of each call, which shows both that the workflow ran and that it
          // was given the job's user, the worker's database path and the recognised count.
          runs.push_back(user + "|" + db + "|" + std::to_string(n));
          if (c.seed_fails) return Error::runtime("tx_signature_conflict");
          return "seeded " + std::to_string(n);
        }};
    nlohmann::json payload{{"text", c.text}};
    // Leaves the key out altogether, so the "no source" row tests a payload that says nothing of
    // its origin.
    if (!c.source.empty()) payload["source"] = c.source;
    const auto job = ok(rig.store->create_job("seed-user", "Seed", payload.dump()));
    ASSERT_TRUE(rig.run_once(job.id).ok());

    EXPECT_EQ(runs.size(), c.seeded ? 1u : 0u);
    if (c.seeded) {
      EXPECT_EQ(runs[0], "seed-user|" + rig.ctx.db_path + "|3");
    }
    // In the "seeding fails" row both are expected to run: the workflow is tried once, then the
    // agent answers the same job.
    const bool agent_ran = std::string(c.output) == "agent";
    EXPECT_EQ(rig.processor->requests().size(), agent_ran ? 1u : 0u);
    // Passed in every row, because a seeding error is not a failure of the job: the agent's reply
    // becomes the result.
    EXPECT_EQ(ok(rig.store->get_job(job.id)).status, "passed");
    EXPECT_EQ(ok(rig.store->list_runs(job.id, 10))[0].result_json, nlohmann::json({{"text", c.output}}).dump());
    const auto messages = rig.event_messages(job.id);
    const bool via_workflow =
        std::find(messages.begin(), messages.end(), "job completed via structured crm/finance workflow") != messages.end();
    // The workflow's own completion line appears only if its result was used, so a fallback to the
    // agent cannot be mistaken for a successful seeding.
    EXPECT_EQ(via_workflow, c.seeded && !c.seed_fails);
  }
}

}  // namespace
}  // namespace qm::agent_jobs
