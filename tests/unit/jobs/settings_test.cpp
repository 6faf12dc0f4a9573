// Reading the job settings and audit paths, the job set's names, periods and
// registration order, and the brain tick.
#include <gtest/gtest.h>

#include "jobs/autonomy.h"
#include "jobs/job_settings.h"
#include "jobs/periodic_jobs.h"
#include "unit/jobs/jobs_fixture.h"

namespace {

using namespace qm;
using namespace qm::jobs;

// Sets just the tools section; the rest keeps its defaults. parse() throws on malformed text, so a
// typo in a test's JSON fails that test.
config::Config with_tools(const char* tools_json) {
  config::Config c;
  c.tools = nlohmann::json::parse(tools_json);
  return c;
}

TEST(JobSettings, DefaultsWithoutToolsEntry) {
  const config::Config c;
  EXPECT_EQ(tasks_poll_seconds(c), 60u);
  EXPECT_EQ(reminders_poll_seconds(c), 10u);
  EXPECT_EQ(crm_poll_seconds(c), 60u);
  EXPECT_EQ(crm_settings(c), (CrmSettings{14, 48, 100}));
  // The three numbers are stale_after_days, sla_hours and limit; an array in place of the crm
  // object counts as a missing entry.
  EXPECT_EQ(crm_settings(with_tools(R"({"crm":[1,2]})")), (CrmSettings{14, 48, 100}));
}

// Zero is raised to 1 and limit is capped at 500, but a negative limit or poll period yields the
// default instead: limit -5 gives 100, while stale_after_days -3 gives 1. Strings and
// floating-point numbers, even 60.0, count as invalid. A day count of 2^63 does not fit a signed
// 64-bit value and falls back to 14, whereas the unsigned poll period takes the full range.
TEST(JobSettings, ValuesAreAcceptedAdjustedOrReplacedByTheDefault) {
  struct Case {
    const char* tools;
    std::uint64_t reminders_poll;
    CrmSettings crm;
  };
  const Case cases[] = {
      {R"({"reminders":{"poll_seconds":0},"crm":{"limit":0}})", 1, {14, 48, 1}},
      {R"({"reminders":{"poll_seconds":-1},"crm":{"limit":1000}})", 10, {14, 48, 500}},
      {R"({"reminders":{"poll_seconds":60.0},"crm":{"limit":-5}})", 10, {14, 48, 100}},
      {R"({"reminders":{"poll_seconds":"30"},"crm":{"stale_after_days":-3,"sla_hours":0}})", 10, {1, 1, 100}},
      {R"({"reminders":{"poll_seconds":25},"crm":{"stale_after_days":2.5,"sla_hours":"5"}})", 25, {14, 48, 100}},
      {R"({"reminders":{"poll_seconds":18446744073709551615},"crm":{"stale_after_days":9223372036854775808}})",
       18446744073709551615u, {14, 48, 100}},
      {R"({"crm":{"stale_after_days":3,"sla_hours":9223372036854775807,"limit":7}})", 10,
       {3, 9223372036854775807, 7}},
  };
  for (const auto& c : cases) {
    const auto config = with_tools(c.tools);
    EXPECT_EQ(reminders_poll_seconds(config), c.reminders_poll) << c.tools;
    EXPECT_EQ(crm_settings(config), c.crm) << c.tools;
  }
}

TEST(JobSettings, AuditPathsAreTrimmedOrDefault) {
  EXPECT_EQ(reminders_audit_log_path(std::nullopt), "./data/reminders_audit.log");
  EXPECT_EQ(tasks_audit_log_path(std::nullopt), "./data/tasks_audit.log");
  EXPECT_EQ(wakeup_audit_log_path(std::nullopt), "./data/wakeup_audit.log");
  // Blank text, a number, a missing key and a tasks entry that is no object must lead to the same
  // default.
  for (const char* tools : {R"({"tasks":{"audit_log_path":"  "}})", R"({"tasks":{"audit_log_path":5}})",
                            R"({"tasks":{}})", R"({"tasks":"x"})"}) {
    EXPECT_EQ(tasks_audit_log_path(with_tools(tools)), "./data/tasks_audit.log") << tools;
  }
  const auto c = with_tools(
      R"({"tasks":{"audit_log_path":" /tmp/t.log "},"wakeup":{"audit_log_path":"w.log"},)"
      R"("reminders":{"audit_log_path":"\tr.log\n"}})");
  EXPECT_EQ(tasks_audit_log_path(c), "/tmp/t.log");
  EXPECT_EQ(wakeup_audit_log_path(c), "w.log");
  EXPECT_EQ(reminders_audit_log_path(c), "r.log");
}

TEST(JobSettings, HugePeriodsSaturateInsteadOfWrapping) {
  EXPECT_EQ(interval_from_seconds(std::uint64_t{0}), std::chrono::seconds(1));
  EXPECT_EQ(interval_from_seconds(std::uint64_t{7}), std::chrono::seconds(7));
  // As nanoseconds this many seconds would overflow a signed 64-bit count, so a plain conversion
  // could wrap to a short or negative period and the job would run at the wrong time.
  EXPECT_EQ(interval_from_seconds(UINT64_MAX), std::chrono::nanoseconds::max());
  EXPECT_EQ(interval_from_seconds(whole_seconds(UINT64_MAX)), std::chrono::nanoseconds::max());
}

TEST(PeriodicJobs, NamesPeriodsAndRegistrationOrder) {
  auto agent = std::make_shared<test::FakeAgent>();
  std::atomic<std::uint64_t> brain{0}, wake{1800};
  PeriodicJobInputs in;
  in.config = with_tools(R"({"tasks":{"poll_seconds":5},"reminders":{"poll_seconds":0},)"
                         R"("settings":{"autonomy_cooldown_seconds":321}})");
  in.agent = test::source_of(agent);
  // Both lambdas refer to local atomics, which therefore have to outlive the jobs; later stores
  // then show up in interval() without rebuilding.
  in.brain_tick_seconds = [&] { return brain.load(); };
  in.wakeup_seconds = [&] { return wake.load(); };
  const auto jobs = build_periodic_jobs(std::move(in));

  // The cooldown is shared state outside the jobs, so it starts from a known value that differs
  // from the configured 321. The value recorded with each name then tells when registration
  // applied the setting: after brain_tick, which still sees 60, and before wakeup, which sees 321.
  set_autonomy_cooldown_seconds(60);
  std::vector<std::pair<std::string, std::int64_t>> registered;  // name, cooldown when registered
  register_periodic_jobs(
      [&](interfaces::ScheduledJobHandle job) {
        registered.emplace_back(std::string(job->name()), autonomy_cooldown_secs().load());
      },
      jobs, with_tools(R"({"settings":{"autonomy_cooldown_seconds":321}})"));
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"brain_tick", 60}, {"wakeup", 321}, {"scheduled_tasks", 321}, {"reminder_dispatch", 321},
      {"crm_maintenance", 321}};
  EXPECT_EQ(registered, expected);

  EXPECT_EQ(jobs.brain_tick->interval(), std::chrono::seconds(1));  // 0 counts as 1
  EXPECT_EQ(jobs.wakeup->interval(), std::chrono::seconds(1800));
  EXPECT_EQ(jobs.scheduled_tasks->interval(), std::chrono::seconds(5));
  // The configured poll_seconds of 0 is raised to 1; crm_maintenance has no entry in this config
  // and gets its default of 60.
  EXPECT_EQ(jobs.reminder_dispatch->interval(), std::chrono::seconds(1));
  EXPECT_EQ(jobs.crm_maintenance->interval(), std::chrono::seconds(60));
  // The shared settings are read at every call: a reload's new value counts.
  brain = 42;
  wake = 0;
  EXPECT_EQ(jobs.brain_tick->interval(), std::chrono::seconds(42));
  EXPECT_EQ(jobs.wakeup->interval(), std::chrono::seconds(1));

  ASSERT_TRUE(jobs.brain_tick->run().ok());
  EXPECT_EQ(agent->brain_ticks.load(), 1);
  // Without an agent there is nothing to tick, and the run still succeeds.
  EXPECT_TRUE(BrainTickJob([] { return nullptr; }, {}).run().ok());
  // CRM maintenance without its stores does nothing.
  EXPECT_TRUE(jobs.crm_maintenance->run().ok());
}

}  // namespace
