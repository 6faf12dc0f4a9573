/*
 * Covers the llm section alone: its default text, the errors and tolerances of its reader, and
 * what happens when it is absent. Text goes in through the shared read helpers and comes out
 * through to_json(), which writes unset members as null and does not leave them out. Reading fills
 * in no defaults; that is the work of Config::apply_security_defaults, used in the last test.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "document_reading.h"

namespace qm::config {
namespace {
using nlohmann::json;

using reading::read;
using reading::read_error;

TEST(LlmBudgetingConfigTest, DefaultSectionText) {
  // The adjacent literals join into one string, so this compares the entire section, key order
  // included. Amounts are doubles and keep a fraction when whole, as in 5.0, while the limits are
  // integers and print without one.
  EXPECT_EQ(default_llm_budgeting_config().to_json().dump(),
            R"({"provider_tier":"tier_1","models":{"standard":"gpt-4.1-mini","priority":"gpt-4.1-mini"},)"
            R"("pricing":{"version":"openai-model-cards-2026-03-08",)"
            R"("standard":{"input_per_1m_tokens_usd":0.4,"cached_input_per_1m_tokens_usd":0.1,"output_per_1m_tokens_usd":1.6},)"
            R"("priority":{"input_per_1m_tokens_usd":0.7,"cached_input_per_1m_tokens_usd":0.175,"output_per_1m_tokens_usd":2.8},)"
            R"("embeddings":{"model":"text-embedding-3-small","input_per_1m_tokens_usd":0.02}},)"
            R"("budgets":{"interactive":{"per_request_usd":0.5,"daily_usd":5.0},"background":{"per_request_usd":1.0,"daily_usd":10.0},)"
            R"("user_hourly_usd":2.0,"user_daily_usd":10.0,"global_daily_usd":25.0,"global_monthly_usd":500.0},)"
            R"("rate_limits":{"requests_per_minute":20,"tokens_per_minute":1000000,"concurrent_requests":4,)"
            R"("background_concurrent_requests":1}})");
}

TEST(LlmBudgetingConfigTest, ReadingErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The parser turns 1e3 into a floating point value, so it is refused for an integer limit and
  // shown as 1000.0. A negative integer has the right type but a bad value, hence the different
  // wording for -1. In the last case the null model is accepted and the price is what fails.
  const Case cases[] = {
      {R"({"llm":{"rate_limits":{"requests_per_minute":20.0}}})", "invalid type: floating point `20.0`, expected u32"},
      {R"({"llm":{"rate_limits":{"requests_per_minute":-1}}})", "invalid value: integer `-1`, expected u32"},
      {R"({"llm":{"rate_limits":{"tokens_per_minute":1e3}}})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"llm":{"budgets":{"interactive":{"daily_usd":"5"}}}})", "invalid type: string \"5\", expected f64"},
      {R"({"llm":{"budgets":{"interactive":[0.25]}}})",
       "invalid length 1, expected struct LlmBudgetLaneConfig with 2 elements"},
      {R"({"llm":{"budgets":true}})", "invalid type: boolean `true`, expected struct LlmBudgetsConfig"},
      {R"({"llm":{"provider_tier":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"llm":5})", "invalid type: integer `5`, expected struct LlmBudgetingConfig"},
      {R"({"llm":{"pricing":{"embeddings":{"model":null,"input_per_1m_tokens_usd":[]}}}})",
       "invalid type: sequence, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(LlmBudgetingConfigTest, LenientReads) {
  // A lane may be an array in member order, so [0.25,null] sets the request amount and leaves the
  // daily one unset. Whole numbers are accepted for amounts. Of the two user_daily_usd entries the
  // parser keeps the later, 3.
  auto c = read(R"({"llm":{"budgets":{"interactive":[0.25,null],"background":{"daily_usd":5},
                   "user_daily_usd":1,"user_daily_usd":3},"rate_limits":{"requests_per_minute":0,"extra":1}}})");
  ASSERT_TRUE(c.ok()) << c.error().display();
  const auto& b = *c->llm->budgets;
  EXPECT_EQ(b.interactive, (LlmBudgetLaneConfig{0.25, std::nullopt}));
  EXPECT_EQ(b.background->daily_usd, 5.0);
  EXPECT_EQ(b.user_daily_usd, 3.0);
  EXPECT_EQ(c->llm->rate_limits->requests_per_minute, 0u);

  const auto out = c->llm->to_json();
  EXPECT_FALSE(out["rate_limits"].contains("extra"));
  // The 5 read above is now a double and is written as 5.0, so a save can change the text of a
  // number but not its value.
  EXPECT_EQ(out["budgets"]["background"].dump(), R"({"per_request_usd":null,"daily_usd":5.0})");

  LlmBudgetingConfig only_daily;
  only_daily.budgets = LlmBudgetsConfig{};
  only_daily.budgets->user_daily_usd = 10.0;
  EXPECT_EQ(only_daily.to_json()["budgets"].dump(),
            R"({"interactive":null,"background":null,"user_hourly_usd":null,"user_daily_usd":10.0,)"
            R"("global_daily_usd":null,"global_monthly_usd":null})");
}

TEST(LlmBudgetingConfigTest, AbsentSectionNormalisesToDefaults) {
  for (const char* doc : {"{}", R"({"llm":null})"}) {
    auto c = read(doc);
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(c->llm.has_value());
    // An absent section and a null one are the same after reading, and normalisation replaces both
    // with the complete default section.
    EXPECT_EQ(Config::apply_security_defaults(*c).llm, default_llm_budgeting_config()) << doc;
  }
}

}  // namespace
}  // namespace qm::config
