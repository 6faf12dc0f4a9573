// The budget manager and the chat reservation around one model call:
// refusals and their records, lanes and tiers, per-scope budgets, the job
// guardrail and scope, and the concurrency permits.
#include "llm_budgeting/llm_budget_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime_paths.h"
#include "llm_budgeting/chat_budget.h"
#include "support/log_capture.h"
#include "unit/llm_budgeting/budget_test_support.h"

namespace {

using namespace qm::llm_budgeting;
using qm::config::Config;
using qm::test::BudgetTest;

class BudgetManagerTest : public BudgetTest {
 protected:
  // A failure is reported here and null returned, because ASSERT macros cannot be used in a
  // function that returns a value. Callers that go on to use the manager check the pointer first.
  std::shared_ptr<LlmBudgetManager> manager(const Config& cfg) {
    auto m = LlmBudgetManager::create(cfg, db_path());
    if (!m.ok()) ADD_FAILURE() << m.error().display();
    return m.ok() ? *m : nullptr;
  }
  // The prompt texts are fixed, so cases differ only in lane, job, user and completion allowance.
  // With no job given, the reservation takes the job of the calling thread's scope, which the job
  // ceiling case relies on.
  static qm::Result<BudgetReservation> chat(const LlmBudgetManager& m, bool background = false,
                                            std::optional<std::string_view> job = std::nullopt,
                                            std::string_view user = "alice", std::uint32_t completion = 2048) {
    return m.reserve_chat(user, "tool_loop", job, background, "You are terse.", "Hello there", {"earlier turn"},
                          completion, std::nullopt);
  }
  // Prices that make a chat reservation cost exactly `usd` (output only).
  static Config priced_exactly(double usd) {
    // The third figure is the price per million output tokens, so the cost also depends on the
    // allowance: at 122.0703125, a reservation of 2048 completion tokens costs 0.25. Both price
    // sets get the same figure, so the service tier makes no difference.
    Config cfg = default_config();
    cfg.llm->pricing->standard = qm::config::LlmModePricingConfig{0.0, 0.0, usd};
    cfg.llm->pricing->priority = qm::config::LlmModePricingConfig{0.0, 0.0, usd};
    // Both lanes are present but without limits, so a case can write through b.interactive and the
    // limit it sets is the only one in force. The empty rate limits below serve the same end.
    cfg.llm->budgets =
        qm::config::LlmBudgetsConfig{qm::config::LlmBudgetLaneConfig{}, qm::config::LlmBudgetLaneConfig{}};
    cfg.llm->rate_limits = qm::config::LlmRateLimitsConfig{};
    return cfg;
  }
};

TEST_F(BudgetManagerTest, SecondRequestInsideTheMinuteIsRefusedAndRecorded) {
  Config cfg = default_config();
  cfg.llm->rate_limits->requests_per_minute = 1;
  auto m = manager(cfg);
  ASSERT_TRUE(m);
  // Both requests must land in one minute window; if the minute turned between them, the second
  // would open a new window and pass.
  wait_for_fresh_minute();
  auto first = chat(*m);
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_TRUE(m->commit_chat(*first, qm::interfaces::providers::LlmUsageMetadata{120, 30, std::nullopt},
                             std::nullopt)
                  .ok());

  auto second = chat(*m);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), qm::Error::runtime(
                                  "LLM request-per-minute limit reached (1); raise llm.rate_limits.requests_per_minute "
                                  "to allow more"));
  // A refusal writes an event of its own, so the table holds the committed request and the denied
  // one.
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events"), 2);
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events WHERE denied = 1 AND lane = 'interactive'"), 1);
  // The stored reason is the error's display form, with the kind in front, not the bare message.
  EXPECT_EQ(query_text("SELECT denial_reason FROM llm_usage_events WHERE denied = 1"),
            "runtime error: LLM request-per-minute limit reached (1); raise llm.rate_limits.requests_per_minute to "
            "allow more");
  // The window counts the denied request among its requests as well as in its separate denied
  // count, which is why the minute stays full.
  EXPECT_EQ(query_int("SELECT requests_count FROM llm_budget_windows WHERE window_kind = 'minute' AND "
                      "scope_kind = 'global'"),
            2);
  EXPECT_EQ(query_int("SELECT denied_requests_count FROM llm_budget_windows WHERE window_kind = 'minute' AND "
                      "scope_kind = 'global'"),
            1);
  // The denial itself keeps the window full.
  EXPECT_FALSE(chat(*m).ok());
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events WHERE denied = 1"), 2);
}

TEST_F(BudgetManagerTest, ChatEventsCarryTheLaneAndTierOfTheirScope) {
  auto m = manager(default_config());
  std::shared_ptr<const LlmBudgetManager> shared = m;
  // Outside a job scope the request goes to the interactive lane on the standard tier, and the
  // event has no job id.
  auto outside = reserve_chat_budget(shared, "alice", "chat", "sys", "hi", {}, 2048, std::nullopt);
  ASSERT_TRUE(outside.ok() && outside->has_value()) << (outside.ok() ? "" : outside.error().display());
  ASSERT_TRUE(commit_chat_budget(shared, std::move(*outside),
                                 qm::interfaces::providers::LlmUsageMetadata{10, 5, std::nullopt}, std::nullopt)
                  .ok());

  // The scope alone moves the request to the background lane and the priority tier. The id is
  // trimmed, and the lambda's result comes back through the scope call.
  auto inside = with_budget_job_scope(" job-42 ", [&] {
    return reserve_chat_budget(shared, "alice", "tool_loop", "sys", "hi", {"a", "b"}, 2048,
                               nlohmann::json{{"turn", 3}});
  });
  ASSERT_TRUE(inside.ok() && inside->has_value());
  EXPECT_EQ((*inside)->job_id, "job-42");
  // The scope has ended by now, so the job id and lane of the event come from the reservation and
  // not from the thread.
  ASSERT_TRUE(commit_chat_budget(shared, std::move(*inside), std::nullopt, std::nullopt).ok());

  EXPECT_EQ(query_text("SELECT lane || '/' || service_tier || '/' || COALESCE(job_id, '-') || '/' || request_kind "
                       "FROM llm_usage_events WHERE request_kind = 'chat'"),
            "interactive/standard/-/chat");
  EXPECT_EQ(query_text("SELECT lane || '/' || service_tier || '/' || job_id || '/' || metadata_json "
                       "FROM llm_usage_events WHERE request_kind = 'tool_loop'"),
            R"(background/priority/job-42/{"turn":3})");
  // The total is the sum of the reported counts, 10 + 5.
  EXPECT_EQ(query_int("SELECT actual_total_tokens FROM llm_usage_events WHERE request_kind = 'chat'"), 15);
  // Without reported usage the token counts stay null and the bill falls back to the estimate, so
  // the request still weighs on the budgets.
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events WHERE request_kind = 'tool_loop' AND "
                      "actual_prompt_tokens IS NULL AND billed_total_cost_usd = estimated_total_cost_usd"),
            1);
  // 20 windows for the first event; the second adds its lane, tier and job
  // scopes. Counted by kind and scope: the two may fall either side of a
  // minute's end, which starts a window of each kind it ends.
  EXPECT_EQ(query_int("SELECT count(*) FROM (SELECT DISTINCT window_kind, scope_kind, scope_id FROM "
                      "llm_budget_windows)"),
            20 + 3 * 4);
  // Sums over all windows of a kind rather than testing one row, because the two events may sit in
  // different minute windows with a count of 1 each. Three shared scopes in four kinds of window
  // give 12 groups.
  EXPECT_EQ(query_int("SELECT count(*) FROM (SELECT 1 FROM llm_budget_windows GROUP BY window_kind, scope_kind, "
                      "scope_id HAVING sum(requests_count) = 2)"),
            3 * 4)
      << "the global, user and model scopes count both";
  // These scopes saw one event each, so a count of 1 in each of the four kinds of window holds
  // even if a minute ends between the commits.
  for (const char* scope : {"'lane' AND scope_id = 'interactive'", "'lane' AND scope_id = 'background'",
                            "'service_tier' AND scope_id = 'standard'", "'service_tier' AND scope_id = 'priority'",
                            "'job' AND scope_id = 'job-42'"}) {
    EXPECT_EQ(query_int(std::string("SELECT count(*) FROM llm_budget_windows WHERE requests_count = 1 AND "
                                    "scope_kind = ") +
                        scope),
              4)
        << scope;
  }
  // The sum covers a run across the end of a month, where the two events would fall in two rows.
  EXPECT_EQ(query_int("SELECT sum(requests_count) FROM llm_budget_windows WHERE window_kind = 'month' AND "
                      "scope_kind = 'global'"),
            2);
}

// A null manager means metering is off: reserving succeeds with an empty optional, and committing
// succeeds without writing. An empty reservation given to a real manager is accepted in the same
// way.
TEST_F(BudgetManagerTest, WithoutAManagerNothingIsMetered) {
  auto r = reserve_chat_budget(nullptr, "alice", "chat", "sys", "hi", {}, 2048, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  auto m = manager(default_config());
  auto held = chat(*m);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(commit_chat_budget(nullptr, std::move(*held), std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(commit_chat_budget(m, std::nullopt, std::nullopt, std::nullopt).ok());
  // The held reservation came from a real manager, yet there is no event: a granted reservation is
  // not recorded until it is committed.
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events"), 0);
}

// Each case has 1.0 already spent and asks for 0.25 more as alice on the interactive lane. A limit
// of 1.2 refuses when the spend falls in its scope (1.25 > 1.2) and passes when it belongs to
// another lane or user (0.25). The comparison is strict: a limit of 1.25 passes, 1.2499999 does
// not.
TEST_F(BudgetManagerTest, BudgetLimitsPerScope) {
  using qm::config::LlmBudgetsConfig;
  struct Case {
    const char* name;
    void (*limit)(LlmBudgetsConfig&);
    const char* spent_user;  // the user of an earlier event that cost 1.0
    const char* spent_lane;
    const char* refusal;     // nullptr: passes
  };
  const Case cases[] = {
      {"lane daily", [](LlmBudgetsConfig& b) { b.interactive->daily_usd = 1.2; }, "bob", "interactive",
       "LLM lane daily budget exceeded for interactive"},
      {"other lane's spend", [](LlmBudgetsConfig& b) { b.interactive->daily_usd = 1.2; }, "bob", "background",
       nullptr},
      {"user hourly", [](LlmBudgetsConfig& b) { b.user_hourly_usd = 1.2; }, "alice", "background",
       "LLM user hourly budget exceeded for alice"},
      {"other user's spend", [](LlmBudgetsConfig& b) { b.user_hourly_usd = 1.2; }, "bob", "interactive", nullptr},
      {"user daily", [](LlmBudgetsConfig& b) { b.user_daily_usd = 1.2; }, "alice", "interactive",
       "LLM user daily budget exceeded for alice"},
      {"global daily", [](LlmBudgetsConfig& b) { b.global_daily_usd = 1.2; }, "bob", "background",
       "LLM global daily budget exceeded"},
      {"global monthly", [](LlmBudgetsConfig& b) { b.global_monthly_usd = 1.2; }, "bob", "background",
       "LLM global monthly budget exceeded"},
      {"exactly at the limit", [](LlmBudgetsConfig& b) { b.global_daily_usd = 1.25; }, "bob", "interactive",
       nullptr},
      {"a hair above", [](LlmBudgetsConfig& b) { b.global_daily_usd = 1.2499999; }, "bob", "interactive",
       "LLM global daily budget exceeded"},
      {"per request", [](LlmBudgetsConfig& b) { b.interactive->per_request_usd = 0.2; }, "bob", "interactive",
       "LLM per-request budget exceeded (0.250000 > 0.200000)"},
      {"per request exactly", [](LlmBudgetsConfig& b) { b.interactive->per_request_usd = 0.25; }, "bob",
       "interactive", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A database for each case keeps the spend and denials of earlier cases out of the sums and
    // out of the single-row query below.
    db_file = std::string(c.name) + ".db";
    // The factor 2048 matches the default completion allowance of chat(); changing one without the
    // other would shift every figure in the table.
    Config cfg = priced_exactly(0.25 * 1000000.0 / 2048.0);  // 2048 completion tokens cost 0.25
    c.limit(*cfg.llm->budgets);
    auto m = manager(cfg);
    ASSERT_TRUE(m);
    // The earlier spend goes straight into the store, so it can belong to any user and lane
    // without passing the limit under test.
    ASSERT_TRUE(m->store().record_event(event("spent", c.spent_user, c.spent_lane, 1.0, unix_now())).ok());
    auto r = chat(*m);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), qm::Error::runtime(c.refusal));
    EXPECT_EQ(query_text("SELECT denial_reason FROM llm_usage_events WHERE denied = 1"),
              std::string("runtime error: ") + c.refusal);
  }
}

TEST_F(BudgetManagerTest, WithoutPricesOnlyRateLimitsAndTheJobCeilingApply) {
  Config cfg = default_config();
  cfg.llm->pricing.reset();
  // Zero limits in every scope would stop any priced request. Without prices there is no estimate
  // to compare, so the request passes, and the reservation carries neither a cost nor a pricing
  // version.
  cfg.llm->budgets = qm::config::LlmBudgetsConfig{{{0.0, 0.0}}, {{0.0, 0.0}}, 0.0, 0.0, 0.0, 0.0};
  auto m = manager(cfg);
  auto r = chat(*m);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r->estimated_total_cost_usd);
  EXPECT_FALSE(r->pricing_version);
}

TEST_F(BudgetManagerTest, TokenPerMinuteCountsTheEstimate) {
  Config cfg = default_config();
  cfg.llm->rate_limits->tokens_per_minute = 2048;
  auto m = manager(cfg);
  auto r = chat(*m);  // prompt estimate + 2048 reserved > 2048
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "LLM token-per-minute limit reached (2048); raise llm.rate_limits.tokens_per_minute to allow more");
  // The same prompt fits with an allowance of 100. The refused request must not have added its
  // tokens to the window, or its 2048 would leave no room here.
  EXPECT_TRUE(chat(*m, false, std::nullopt, "alice", 100).ok());
}

// A count the service reports counts at most the request's own estimate and
// allowance (a reply cannot use more than it was allowed): clamped to that
// and logged with the count as sent, so one reply cannot fill the token
// window of every user.
TEST_F(BudgetManagerTest, ReportedUsageIsBoundedByTheRequestsOwnEstimate) {
  using qm::interfaces::providers::EmbeddingUsageMetadata;
  using qm::interfaces::providers::LlmUsageMetadata;
  qm::test::TargetLogCapture log("quillmote_bot::llm_budgeting_manager");
  Config cfg = default_config();
  // Raised so that the run of requests below cannot meet the per-minute limit, which would hide
  // what is being tested.
  cfg.llm->rate_limits->requests_per_minute = 1000;
  auto m = manager(cfg);
  // Counts relative to the bound, or absolute ones past 32 bits.
  struct Case {
    const char* what;
    // For a relative case these are offsets: with a bound of 2060, say, 1 and -5 are sent as 2061
    // and 2055. For the others they are the counts themselves.
    std::optional<std::int64_t> prompt, completion;  // added to the bound when `relative`
    bool relative;
    bool prompt_clamped, completion_clamped;
  };
  const std::int64_t huge = 99999999999;
  const Case cases[] = {
      {"within the bound", 120, 30, false, false, false},
      {"exactly the bound", 0, 0, true, false, false},
      {"one past the bound", 1, -5, true, true, false},
      {"a huge prompt count", huge, 30, false, true, false},
      {"a huge completion count", 120, huge, false, false, true},
      {"both huge", huge, huge, false, true, true},
      {"only a huge prompt count", huge, std::nullopt, false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wait_for_fresh_minute();
    // A new user for each case keeps the per-user windows apart, so only shared windows build up
    // over the loop.
    auto r = chat(*m, false, std::nullopt, "user-" + std::to_string(++n));
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The bound is the prompt estimate plus the completion allowance, and each count is held to it
    // separately. One past the bound therefore clamps the prompt while a completion of bound - 5
    // stays, although the two together exceed it.
    const std::int64_t bound = std::int64_t{r->estimated_prompt_tokens} + r->reserved_completion_tokens;
    const auto sent = [&](std::optional<std::int64_t> v) -> std::optional<std::uint64_t> {
      if (!v) return std::nullopt;
      return static_cast<std::uint64_t>(c.relative ? bound + *v : *v);
    };
    const auto prompt = sent(c.prompt), completion = sent(c.completion);
    // Copied now because the commit below moves the reservation away.
    const std::string id = r->request_id;
    ASSERT_TRUE(m->commit_chat(std::move(*r), LlmUsageMetadata{prompt, completion, std::nullopt}, std::nullopt).ok());
    const std::string of = " FROM llm_usage_events WHERE request_id = '" + id + "'";
    EXPECT_EQ(query_int("SELECT actual_prompt_tokens" + of),
              c.prompt_clamped ? bound : static_cast<std::int64_t>(*prompt));
    if (completion) {
      EXPECT_EQ(query_int("SELECT actual_completion_tokens" + of),
                c.completion_clamped ? bound : static_cast<std::int64_t>(*completion));
    }
    // One warning is logged for each clamped count: none within the bound, two when both are huge.
    EXPECT_EQ(log.count("of request " + id), std::size_t{c.prompt_clamped} + std::size_t{c.completion_clamped});
    if (c.prompt_clamped) {
      EXPECT_TRUE(log.has("warning Reported prompt_tokens " + std::to_string(*prompt) + " of request " + id + " (") &&
                  log.has(") clamped to " + std::to_string(bound)));
    }
  }
  // That is the largest 32-bit value. Its absence shows that a count past 32 bits is logged in
  // full and not cut down first.
  EXPECT_FALSE(log.has("4294967295"));
  // The next request of another user still fits the token window.
  EXPECT_TRUE(chat(*m, false, std::nullopt, "next-user").ok());

  auto e = m->reserve_embedding("alice", "memory_embed", "text-embedding-3-small", {"hello world"}, std::nullopt,
                                std::nullopt);
  ASSERT_TRUE(e.ok()) << e.error().display();
  // An embedding reserves no completion tokens, so its bound is the prompt estimate alone.
  const std::int64_t bound = std::int64_t{e->estimated_prompt_tokens};
  const std::string id = e->request_id;
  ASSERT_TRUE(m->commit_embedding(std::move(*e), EmbeddingUsageMetadata{std::nullopt, huge, std::nullopt}, std::nullopt)
                  .ok());
  EXPECT_EQ(query_int("SELECT embedding_input_tokens FROM llm_usage_events WHERE request_id = '" + id + "'"), bound);
  EXPECT_EQ(log.count("of request " + id), 1u);
  EXPECT_TRUE(log.has("warning Reported prompt_tokens 99999999999 of request " + id));
}

TEST_F(BudgetManagerTest, JobCeilingAndJobBudget) {
  auto m = manager(default_config());
  ASSERT_TRUE(m);
  const auto now = unix_now();
  // Nine finished requests stand one short of the background ceiling of 10 that the default config
  // gives. The tenth still passes and, once committed, makes the eleventh fail.
  for (int i = 0; i < 9; ++i) {
    auto e = event("done-" + std::to_string(i), "alice", "background", 0.0, now);
    e.job_id = "job-1";
    ASSERT_TRUE(m->store().record_event(e).ok());
  }
  // The job reaches the reservations through the thread's scope here, while job-2 below is passed
  // as an argument. A failed ASSERT inside the lambda leaves only the lambda, and the test goes on
  // after it.
  with_budget_job_scope("job-1", [&] {
    auto tenth = chat(*m, true);
    ASSERT_TRUE(tenth.ok()) << tenth.error().display();
    ASSERT_TRUE(m->commit_chat(std::move(*tenth), std::nullopt, std::nullopt).ok());
    auto eleventh = chat(*m, true);
    ASSERT_FALSE(eleventh.ok());
    EXPECT_EQ(eleventh.error().message(), "LLM per-job request ceiling exceeded for job-1");
  });

  // The default job budget is 1.8, so 0.001 is left, less than the estimate of the next chat
  // reservation.
  auto costly = event("costly", "alice", "background", 1.799, now);
  costly.job_id = "job-2";
  ASSERT_TRUE(m->store().record_event(costly).ok());
  auto r = chat(*m, true, "job-2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "LLM per-job budget exceeded for job-2");
  EXPECT_EQ(query_text("SELECT job_id FROM llm_usage_events WHERE denied = 1 AND job_id = 'job-2'"), "job-2");
  // An unused job may take the whole budget, as 1.8 is not above 1.8. For job-2 the sum is 1.799 +
  // 0.02 = 1.819, which is.
  EXPECT_TRUE(m->enforce_job_guardrail("job-3", LlmRequestLane::Background, 1.8, now).ok());
  EXPECT_FALSE(m->enforce_job_guardrail("job-2", LlmRequestLane::Background, 0.02, now).ok());
}

TEST_F(BudgetManagerTest, SmartJobGuardrail) {
  struct Case {
    std::optional<double> per_request, daily;
    LlmRequestLane lane;
    std::uint64_t max_requests;
    double budget;
  };
  const Case cases[] = {
      {1.0, 10.0, LlmRequestLane::Background, 10, 1.8},  // the defaults
      {0.5, 5.0, LlmRequestLane::Interactive, 10, 1.5},
      {1.0, 3.0, LlmRequestLane::Background, 6, 1.05},    // raised to 6
      {100.0, 1.0, LlmRequestLane::Interactive, 12, 0.35},  // n = 0 keeps the start
      {100.0, 1.0, LlmRequestLane::Embedding, 18, 0.35},
      {0.1, 10.0, LlmRequestLane::Background, 18, 0.6},    // capped at the start
      {std::nullopt, std::nullopt, LlmRequestLane::Background, 18, 1.8},
  };
  for (const Case& c : cases) {
    Config cfg = default_config();
    // A reference, so the assignment below changes the config itself. The embedding lane has no
    // budgets of its own here and is judged by those of the background lane.
    auto& lane = c.lane == LlmRequestLane::Interactive ? cfg.llm->budgets->interactive : cfg.llm->budgets->background;
    lane = qm::config::LlmBudgetLaneConfig{c.per_request, c.daily};
    // No events are recorded in this test, so the ceilings come from the config and the lane
    // alone.
    LlmBudgetManager m(std::make_shared<const Config>(cfg), LlmBudgetStore::open(db_path()).value(), nullptr,
                       nullptr);
    auto ceiling = m.smart_job_guardrail(c.lane);
    ASSERT_TRUE(ceiling.ok());
    EXPECT_EQ(ceiling->max_requests, c.max_requests) << c.per_request.value_or(-1) << "/" << c.daily.value_or(-1);
    EXPECT_DOUBLE_EQ(ceiling->budget_usd, c.budget) << c.per_request.value_or(-1) << "/" << c.daily.value_or(-1);
  }
}

TEST_F(BudgetManagerTest, JobScopeIsPerThreadNestedAndNormalised) {
  EXPECT_FALSE(current_budget_job_id());
  with_budget_job_scope(" outer ", [] {
    EXPECT_EQ(current_budget_job_id(), "outer");
    with_budget_job_scope("inner", [] { EXPECT_EQ(current_budget_job_id(), "inner"); });
    // A blank id hides the outer job instead of inheriting it, and the outer one returns when the
    // inner scope ends.
    with_budget_job_scope("   ", [] { EXPECT_FALSE(current_budget_job_id()); });
    EXPECT_EQ(current_budget_job_id(), "outer");
    // Starts with a value so that the check below can tell a thread that saw no job from one that
    // never stored its answer.
    std::optional<std::string> seen = "unset";
    std::thread([&] { seen = current_budget_job_id(); }).join();
    EXPECT_FALSE(seen);
  });
  EXPECT_FALSE(current_budget_job_id());
  EXPECT_EQ(with_budget_job_scope("j", [] { return 7; }), 7);

  auto m = manager(default_config());
  // An id of blanks passed as an argument counts as no job too.
  auto blank = chat(*m, false, "  \t");
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->job_id);
}

TEST_F(BudgetManagerTest, ConcurrencyPermitsAreTakenWithoutWaitingAndReturned) {
  Config cfg = default_config();
  cfg.llm->rate_limits->concurrent_requests = 0;  // behaves as 1
  auto m = manager(cfg);
  {
    auto held = chat(*m);
    ASSERT_TRUE(held.ok());
    // The permit is freed when the last copy of a reservation goes, so dropping one copy is not
    // enough to let another request in.
    auto copy = *held;  // copies share the permit
    auto refused = chat(*m);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "LLM concurrent request limit reached");
    // A refusal for lack of a permit is not recorded, unlike the budget and rate denials, and the
    // held reservation has not been committed.
    EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events"), 0);
    held = qm::Error::runtime("dropped");
    EXPECT_FALSE(chat(*m).ok());  // the copy still holds it
  }
  // Leaving the block destroyed the last copy, which freed the permit.
  auto next = chat(*m);
  ASSERT_TRUE(next.ok());
  // The commit takes over the reservation and ends it, so the permit is free for the next request
  // without waiting for this scope to close.
  ASSERT_TRUE(m->commit_chat(std::move(*next), std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(chat(*m).ok());

  cfg.llm->rate_limits->concurrent_requests = 2;
  cfg.llm->rate_limits->background_concurrent_requests = 1;
  // Two general permits, of which one may be used by background work. The held background request
  // takes one of each.
  auto two = manager(cfg);
  auto background = chat(*two, true);
  ASSERT_TRUE(background.ok());
  // A general permit is still free, so it is the background limit that refuses.
  auto refused = chat(*two, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "LLM background concurrency limit reached");
  // The refused request gave its general permit back.
  EXPECT_TRUE(chat(*two).ok());
  // An embedding outside a job needs no background permit; inside one it does.
  EXPECT_TRUE(two->reserve_embedding("alice", "memory", "text-embedding-3-small", {"x"}, std::nullopt, std::nullopt)
                  .ok());
  // The job id makes this embedding background work, and the background permit is still held by
  // the chat above.
  auto in_job = two->reserve_embedding("alice", "memory", "text-embedding-3-small", {"x"}, "job-9", std::nullopt);
  ASSERT_FALSE(in_job.ok());
  EXPECT_EQ(in_job.error().message(), "LLM background concurrency limit reached");

  cfg.llm->rate_limits->concurrent_requests.reset();
  cfg.llm->rate_limits->background_concurrent_requests.reset();
  auto unlimited = manager(cfg);
  auto free = chat(*unlimited, true);
  ASSERT_TRUE(free.ok());
  // With neither limit configured there is no permit to hold, so the reservation carries none,
  // even for background work.
  EXPECT_FALSE(free->guards);
}

TEST_F(BudgetManagerTest, QueuedWorkWaitsInLineAndNeverMakesAnImmediateRequestFail) {
  using namespace std::chrono_literals;
  // Two permits: queued work leaves one free for immediate requests.
  auto two = ConcurrencyLimit::create(2);
  auto queued = two->acquire_queued(10ms);
  // The queued permit comes first because the rest of the test depends on which kind of holder is
  // in the way: an immediate request waits for queued work but not for another immediate request.
  ASSERT_TRUE(queued);
  EXPECT_FALSE(two->acquire_queued(30ms)) << "the last permit is kept for immediate requests";
  auto immediate = two->try_acquire();
  ASSERT_TRUE(immediate);
  // Both held; immediate requests held one: another waits for the queued one.
  std::thread give_back([&] {
    std::this_thread::sleep_for(100ms);
    queued.reset();
  });
  const auto started = std::chrono::steady_clock::now();
  auto waited = two->try_acquire();
  give_back.join();
  ASSERT_TRUE(waited) << "a permit held by queued work is waited for";
  // The permit comes back 100 ms after the other thread starts its sleep, which may be shortly
  // before the clock is read, so the check allows 10 ms less.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
  // Now immediate requests hold every permit: the next one is refused at once.
  EXPECT_FALSE(two->try_acquire());
  immediate.reset();
  waited.reset();
  EXPECT_EQ(two->available(), 2u);

  // Through the manager with one permit (the Part's refusal stays between
  // immediate requests): a queued embedding holds it, a chat turn waits.
  Config cfg = default_config();
  // With a single permit none can be kept free, so queued work may take the only one; otherwise it
  // could never run.
  cfg.llm->rate_limits->concurrent_requests = 1;
  cfg.llm->rate_limits->requests_per_minute = 1000;
  auto m = manager(cfg);
  // The default wait is the immediate one, so queued work has to ask for its place in line
  // explicitly.
  auto background = m->reserve_embedding("alice", "memory_append_embedding", "text-embedding-3-small", {"x"},
                                         std::nullopt, std::nullopt, PermitWait::Queued);
  ASSERT_TRUE(background.ok()) << background.error().display();
  std::optional<qm::Result<BudgetReservation>> turn;
  std::thread user([&] { turn = chat(*m); });
  // Gives the other thread time to reach its wait, so that the missing result means waiting and
  // not a late start.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(turn.has_value()) << "the turn waits for the background permit";
  // Committing the embedding returns the permit, which lets the waiting turn through. The join
  // comes before its result is read.
  ASSERT_TRUE(m->commit_embedding(std::move(*background), std::nullopt, std::nullopt).ok());
  user.join();
  ASSERT_TRUE(turn && turn->ok()) << (turn ? turn->error().display() : "no result");
  // While the turn holds the permit, queued work waits behind it and then runs.
  std::optional<qm::Result<BudgetReservation>> next;
  std::thread later([&] {
    // Queued work does not fail when an immediate request holds the permit, as an immediate
    // background request would.
    next = m->reserve_chat("alice", "memory_summary", std::nullopt, true, "s", "p", {}, 16, std::nullopt,
                           PermitWait::Queued);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(next.has_value());
  *turn = qm::Error::runtime("done");  // drops the turn's permit
  later.join();
  ASSERT_TRUE(next && next->ok()) << (next ? next->error().display() : "no result");
  // Waiting is not a denial: every request here was granted in the end, so none left a denied
  // event.
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events WHERE denied = 1"), 0);
}

TEST_F(BudgetManagerTest, EmbeddingReservationAndCommit) {
  auto m = manager(default_config());
  // The second text is blank, and the reservation is still accepted.
  auto r = m->reserve_embedding("alice", "memory_embed", "text-embedding-3-small", {"hello world", "  "},
                                std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->lane, LlmRequestLane::Embedding);
  EXPECT_FALSE(r->service_tier);
  EXPECT_EQ(r->reserved_completion_tokens, 0u);
  ASSERT_TRUE(r->estimated_total_cost_usd);
  // The cost comes from the input side alone, at 0.02 per million tokens.
  EXPECT_DOUBLE_EQ(*r->estimated_total_cost_usd, r->estimated_prompt_tokens * 0.02 / 1000000.0);
  // The service's own count, within the estimate, is what is recorded.
  ASSERT_GE(r->estimated_prompt_tokens, 2u);
  ASSERT_TRUE(m->commit_embedding(std::move(*r),
                                  qm::interfaces::providers::EmbeddingUsageMetadata{std::nullopt, 2, std::nullopt},
                                  std::nullopt)
                  .ok());
  EXPECT_EQ(query_text("SELECT lane || '/' || COALESCE(service_tier, 'none') || '/' || embedding_input_tokens || '/' "
                       "|| actual_total_tokens FROM llm_usage_events"),
            "embedding/none/2/2");
  // The event itself has no service tier, but its windows are filed in the tier scope under the
  // name embedding, so its tokens can still be summed by tier.
  EXPECT_EQ(query_int("SELECT embedding_input_tokens FROM llm_budget_windows WHERE window_kind = 'day' AND "
                      "scope_kind = 'service_tier' AND scope_id = 'embedding'"),
            2);

  Config cfg = default_config();
  // Embeddings spend from the background lane's daily budget, so a limit of zero there refuses the
  // smallest priced request, with a message of its own.
  cfg.llm->budgets->background->daily_usd = 0.0;
  // A new file keeps the committed embedding above out of the strict manager's sums.
  db_file = "strict.db";
  auto strict = manager(cfg);
  auto refused = strict->reserve_embedding("alice", "memory_embed", "text-embedding-3-small", {"hello"},
                                           std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Embedding daily budget exceeded");
  // The denied event keeps the estimated input tokens, here 1 for the single word, although
  // nothing was sent.
  EXPECT_EQ(query_int("SELECT embedding_input_tokens FROM llm_usage_events WHERE denied = 1"), 1);
}

// Without an llm section creation fails with a configuration error and gives no manager. The
// database path follows the memory section: a missing section or a blank path falls back to the
// default, and a given path is trimmed.
TEST_F(BudgetManagerTest, ConstructionNeedsTheLlmSectionAndPathFollowsMemory) {
  auto m = LlmBudgetManager::create(Config{}, db_path());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), qm::Error::config("llm config is not initialized"));

  Config cfg = default_config();
  EXPECT_EQ(resolve_budget_db_path(cfg), qm::runtime_paths::default_db_path());
  cfg.memory = qm::config::MemoryConfig{};
  cfg.memory->sqlite_path = " \t ";
  EXPECT_EQ(resolve_budget_db_path(cfg), qm::runtime_paths::default_db_path());
  cfg.memory->sqlite_path = " /var/x.db ";
  EXPECT_EQ(resolve_budget_db_path(cfg), "/var/x.db");
}

TEST(BudgetRequestId, IsAVersion7Uuid) {
  const std::string a = new_request_id();
  const std::string b = new_request_id();
  // Checked with ASSERT because the lines below index into the string.
  ASSERT_EQ(a.size(), 36u);
  // In the 8-4-4-4-12 layout, position 14 is the first digit of the third group, which holds the
  // version.
  EXPECT_EQ(a[14], '7');
  // Position 19 opens the fourth group. The standard variant sets its top two bits to 10, which
  // leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a[8], '-');
  EXPECT_NE(a, b);
  EXPECT_EQ(a, [&] {
    std::string lower = a;
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
}

}  // namespace
