/*
 * Checks the read-only views built on the budget config and its usage store. The health cases
 * start from a fully priced response, break one thing at a time and compare the alerts, status and
 * level that come back. The view cases build a convention config on a private application root and
 * follow it into the config view or the summary JSON. A missing llm section must surface as an
 * error, and loose filter text must come out in one normal form.
 */
#include <gtest/gtest.h>

#include "llm_budgeting/budget_views.h"
#include "support/temp_dir.h"

namespace {

using qm::config::Config;
using qm::llm_budgeting::judge_llm_budget_health;
using qm::llm_budgeting::LlmBudgetConfigResponse;
using qm::llm_budgeting::UsageSummaryFilter;

// The baseline has to raise no alert itself, since each case names its full alert list after one
// change to a fresh copy.
LlmBudgetConfigResponse priced() {
  LlmBudgetConfigResponse v;
  v.provider_tier = "tier_1";
  for (auto* lane : {&v.standard_lane, &v.priority_lane}) {
    lane->input_per_1m_tokens_usd = 0.4;
    lane->output_per_1m_tokens_usd = 1.6;
  }
  v.standard_lane.pricing_version = "2025-01";
  v.provider_rate_limits.gpt_4_1_mini_short_context.rpm = 500;
  return v;
}

TEST(BudgetHealth, AlertsAndVerdicts) {
  struct Case {
    const char* label;
    std::function<void(LlmBudgetConfigResponse&)> change;
    std::vector<std::string> alerts;
    const char* status;
    const char* level;
  };
  const std::vector<Case> cases{
      {"all set", [](auto&) {}, {}, "ok", "none"},
      {"blank version", [](auto& v) { v.standard_lane.pricing_version = "  "; }, {"pricing_version_missing"}, "warning", "warning"},
      {"free tier without a chat figure",
       [](auto& v) {
         v.provider_tier = "free";
         v.provider_rate_limits.gpt_4_1_mini_short_context.rpm.reset();
       },
       {"free_tier_chat_model_not_supported"}, "warning", "warning"},
      {"background over an absent global", [](auto& v) { v.rate_limits.background_concurrent_requests = 2; },
       {"background_concurrency_exceeds_global"}, "degraded", "critical"},
      {"equal limits", [](auto& v) { v.rate_limits.background_concurrent_requests = v.rate_limits.concurrent_requests = 2; },
       {}, "ok", "none"},
      {"unpriced lanes",
       [](auto& v) {
         // One missing price is enough to leave a lane unpriced: standard loses its output price,
         // priority its input price, and both are reported, standard first.
         v.standard_lane.output_per_1m_tokens_usd.reset();
         v.priority_lane.input_per_1m_tokens_usd.reset();
       },
       {"standard_pricing_unconfigured", "priority_pricing_unconfigured"}, "warning", "warning"},
  };
  for (const auto& c : cases) {
    auto view = priced();
    c.change(view);
    const auto health = judge_llm_budget_health(view, true);
    EXPECT_EQ(health.alerts, c.alerts) << c.label;
    EXPECT_EQ(health.status, c.status) << c.label;
    EXPECT_EQ(health.alert_level, c.level) << c.label;
  }
}

class BudgetViews : public ::testing::Test {
 protected:
  // Declared first because the members below read its path while they are being constructed.
  qm::test::TempDir dir;
  qm::test::ScopedEnv root{"QUILLMOTE_BOT_APP_ROOT", dir.path().c_str()};
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  std::string db = (dir.path() / "data" / "budget.db").string();
};

TEST_F(BudgetViews, WithoutAnLlmSectionBothViewsFail) {
  Config c = Config::convention_defaults(db);
  c.llm.reset();
  auto config_view = qm::llm_budgeting::llm_budget_config_from_config(c);
  ASSERT_FALSE(config_view.ok());
  EXPECT_EQ(config_view.error().display(), "configuration error: llm config is not initialized");
  EXPECT_FALSE(qm::llm_budgeting::llm_budget_summary_from_config(c, {}, db).ok());
}

TEST_F(BudgetViews, TheSummaryNormalisesItsQuery) {
  const Config c = Config::convention_defaults(db);
  auto day = qm::llm_budgeting::llm_budget_summary_from_config(c, {}, db);
  ASSERT_TRUE(day.ok()) << day.error().display();
  auto j = day.value().to_json();
  EXPECT_EQ(j["filtered_window_label"], "Today");
  EXPECT_EQ(j["filters"], (nlohmann::ordered_json{{"window", "day"}, {"user", nullptr}, {"model", nullptr}, {"job", nullptr}}));
  // The default window is the day, so the filtered figures must equal today's entry in the
  // summary.
  EXPECT_EQ(j["filtered_window"], j["summary"]["today"]);
  EXPECT_EQ(j["summary"]["today"]["requests_count"], 0);

  // Window text is trimmed and lower-cased, a blank user becomes null, and the model is trimmed
  // but keeps its case.
  UsageSummaryFilter q{" HOUR ", "   ", " MINI ", std::nullopt, 0};
  auto hour = qm::llm_budgeting::llm_budget_summary_from_config(c, q, db);
  ASSERT_TRUE(hour.ok()) << hour.error().display();
  j = hour.value().to_json();
  EXPECT_EQ(j["filtered_window_label"], "This hour");
  EXPECT_EQ(j["filters"]["window"], "hour");
  EXPECT_EQ(j["filters"]["user"], nullptr);
  EXPECT_EQ(j["filters"]["model"], "MINI");
  // This order is not alphabetical, so the check also pins the order in which the members are
  // written out.
  const std::vector<std::string> keys{"config", "summary", "filtered_window", "filtered_window_label", "filters"};
  std::vector<std::string> got;
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
}

}  // namespace
