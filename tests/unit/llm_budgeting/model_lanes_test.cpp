// Model lanes, budget and rate-limit snapshots read from the `llm` section.
#include "llm_budgeting/model_lanes.h"

#include <gtest/gtest.h>

namespace {

using namespace qm::llm_budgeting;
using qm::config::Config;

// Checks how model lanes, budgets, rate limits and provider tier limits are derived from a
// `Config`. The tests start from the default `llm` section, then overwrite or reset one optional
// part and look at what the snapshot makes of the gap. The pattern they pin is that a missing
// `llm` section, or a missing model, is a config error, while missing pricing, budgets or rate
// limits only leave the matching fields empty. Empty fields still appear in the JSON, as null.
Config default_config() {
  Config cfg;
  cfg.llm = qm::config::default_llm_budgeting_config();
  return cfg;
}

TEST(ModelLanes, DefaultTiersResolveToTheirModelAndPrices) {
  const Config cfg = default_config();
  struct Case {
    LlmServiceTier tier;
    double input, cached, output;
  };
  for (const Case& c :
       {Case{LlmServiceTier::Standard, 0.4, 0.1, 1.6}, Case{LlmServiceTier::Priority, 0.7, 0.175, 2.8}}) {
    auto lane = resolve_model_lane(cfg, c.tier);
    ASSERT_TRUE(lane.ok()) << lane.error().display();
    EXPECT_EQ(lane->tier, c.tier);
    EXPECT_EQ(lane->model, "gpt-4.1-mini");
    EXPECT_EQ(lane->pricing_version, "openai-model-cards-2026-03-08");
    // Exact comparison of doubles works because the configured prices are passed through without
    // arithmetic.
    EXPECT_EQ(lane->input_per_1m_tokens_usd, c.input);
    EXPECT_EQ(lane->cached_input_per_1m_tokens_usd, c.cached);
    EXPECT_EQ(lane->output_per_1m_tokens_usd, c.output);
  }
}

TEST(ModelLanes, BlankModelFailsForItsOwnTierOnly) {
  Config cfg = default_config();
  // The two values are the standard and the priority model. A name of blanks counts as missing,
  // but only when its own tier is resolved.
  cfg.llm->models = qm::config::LlmModelsConfig{" \t", "gpt-4.1"};
  auto standard = resolve_model_lane(cfg, LlmServiceTier::Standard);
  ASSERT_FALSE(standard.ok());
  EXPECT_EQ(standard.error(), qm::Error::config("missing model for Standard tier"));
  EXPECT_EQ(resolve_model_lane(cfg, LlmServiceTier::Priority)->model, "gpt-4.1");

  cfg.llm->models->priority.reset();
  // An unset model gives the same message as a blank one; a missing `models` section, checked
  // below, has its own.
  EXPECT_EQ(resolve_model_lane(cfg, LlmServiceTier::Priority).error().message(), "missing model for Priority tier");
  cfg.llm->models.reset();
  EXPECT_EQ(resolve_model_lane(cfg, LlmServiceTier::Standard).error().message(),
            "llm.models config is not initialized");
}

TEST(ModelLanes, ModelsWithoutPricingHaveNoPrices) {
  Config cfg = default_config();
  cfg.llm->pricing.reset();
  // Trimming serves only to decide whether a name is blank, so the padding survives into the lane.
  cfg.llm->models->standard = " spaced-model ";
  auto lane = resolve_model_lane(cfg, LlmServiceTier::Standard);
  ASSERT_TRUE(lane.ok());
  EXPECT_EQ(lane->model, " spaced-model ");  // kept as configured
  EXPECT_FALSE(lane->pricing_version || lane->input_per_1m_tokens_usd || lane->cached_input_per_1m_tokens_usd ||
               lane->output_per_1m_tokens_usd);

  cfg = default_config();
  // The pricing version belongs to the whole section and the prices to one tier, so dropping the
  // tier's prices leaves the version in place.
  cfg.llm->pricing->priority.reset();
  lane = resolve_model_lane(cfg, LlmServiceTier::Priority);
  EXPECT_EQ(lane->pricing_version, "openai-model-cards-2026-03-08");
  EXPECT_FALSE(lane->input_per_1m_tokens_usd || lane->output_per_1m_tokens_usd);
}

TEST(ModelLanes, BudgetSnapshotPicksTheLaneAndSharesTheCommonLimits) {
  const Config cfg = default_config();
  // The flag chooses the background or the foreground limits, which supply only the per-request
  // and daily amounts; user and global limits are the same for both.
  auto bg = budget_snapshot(cfg, true).value();
  auto fg = budget_snapshot(cfg, false).value();
  EXPECT_EQ(bg.per_request_usd, 1.0);
  EXPECT_EQ(bg.daily_usd, 10.0);
  EXPECT_EQ(fg.per_request_usd, 0.5);
  EXPECT_EQ(fg.daily_usd, 5.0);
  for (const auto& s : {bg, fg}) {
    EXPECT_EQ(s.user_hourly_usd, 2.0);
    EXPECT_EQ(s.user_daily_usd, 10.0);
    EXPECT_EQ(s.global_daily_usd, 25.0);
    EXPECT_EQ(s.global_monthly_usd, 500.0);
  }

  Config bare = default_config();
  // Without its lane entry the background snapshot loses just the two lane amounts and keeps the
  // shared ones.
  bare.llm->budgets->background.reset();
  bg = budget_snapshot(bare, true).value();
  EXPECT_FALSE(bg.per_request_usd || bg.daily_usd);
  EXPECT_EQ(bg.user_hourly_usd, 2.0);
  bare.llm->budgets.reset();
  bare.llm->rate_limits.reset();
  // A missing budgets section is not an error: the snapshot succeeds with nulls.
  EXPECT_EQ(budget_snapshot(bare, false)->to_json().dump(),
            R"({"per_request_usd":null,"daily_usd":null,"user_hourly_usd":null,"user_daily_usd":null,)"
            R"("global_daily_usd":null,"global_monthly_usd":null})");
  EXPECT_EQ(rate_limit_snapshot(bare)->to_json().dump(),
            R"({"requests_per_minute":null,"tokens_per_minute":null,"concurrent_requests":null,)"
            R"("background_concurrent_requests":null})");
}

TEST(ModelLanes, EveryOperationNeedsTheLlmSection) {
  // A default-constructed `Config` has no `llm` section, which fails these calls with one and the
  // same error.
  const Config cfg;
  const auto expected = qm::Error::config("llm config is not initialized");
  EXPECT_EQ(resolve_model_lane(cfg, LlmServiceTier::Standard).error(), expected);
  EXPECT_EQ(budget_snapshot(cfg, false).error(), expected);
  EXPECT_EQ(rate_limit_snapshot(cfg).error(), expected);
  EXPECT_EQ(provider_tier_rate_limit_snapshot(cfg).error(), expected);
}

TEST(ModelLanes, ProviderTierSpellings) {
  // Case and outer blanks are ignored, and "tier" may be joined to its digit by a space, one
  // underscore or nothing, or be left out. Other spellings fall back to `tier_1`, such as the
  // hyphen in "tier-2", a doubled underscore or the out-of-range "6".
  const std::pair<const char*, const char*> cases[] = {
      {" Tier 3 ", "tier_3"}, {"TIER_5", "tier_5"}, {"FREE", "free"}, {"4", "tier_4"}, {"tier2", "tier_2"},
      {"tier-2", "tier_1"},   {"6", "tier_1"},      {"gold", "tier_1"}, {"", "tier_1"}, {"tier__2", "tier_1"},
  };
  Config cfg = default_config();
  for (const auto& [raw, canonical] : cases) {
    cfg.llm->provider_tier = raw;
    EXPECT_EQ(provider_tier_rate_limit_snapshot(cfg)->provider_tier, canonical) << "'" << raw << "'";
  }
  // An unset tier is treated like an unrecognised one.
  cfg.llm->provider_tier.reset();
  EXPECT_EQ(provider_tier_rate_limit_snapshot(cfg)->provider_tier, "tier_1");
}

TEST(ModelLanes, ProviderTierTableRows) {
  Config cfg = default_config();
  cfg.llm->provider_tier = "free";
  // The free row has figures for the embedding model only; null marks a limit the table does not
  // give, which differs from a limit of 0.
  EXPECT_EQ(provider_tier_rate_limit_snapshot(cfg)->to_json().dump(),
            R"({"provider_tier":"free","gpt_4_1_mini_short_context":{"rpm":null,"rpd":null,"tpm":null},)"
            R"("gpt_4_1_mini_long_context":{"rpm":null,"rpd":null,"tpm":null},)"
            R"("text_embedding_3_small":{"rpm":100,"rpd":2000,"tpm":40000}})");
  cfg.llm->provider_tier = "tier_1";
  auto t1 = provider_tier_rate_limit_snapshot(cfg).value();
  EXPECT_EQ(t1.gpt_4_1_mini_short_context.rpd, 10000u);
  EXPECT_EQ(t1.gpt_4_1_mini_long_context.rpm, 200u);
  // Single limits can be absent within a row that has others: `tier_1` has no daily request figure
  // for embeddings, and `tier_5` none for the short context.
  EXPECT_FALSE(t1.text_embedding_3_small.rpd);
  cfg.llm->provider_tier = "tier_5";
  auto t5 = provider_tier_rate_limit_snapshot(cfg).value();
  EXPECT_EQ(t5.gpt_4_1_mini_short_context.tpm, 150000000u);
  EXPECT_FALSE(t5.gpt_4_1_mini_short_context.rpd);
  EXPECT_EQ(t5.text_embedding_3_small.tpm, 10000000u);
}

TEST(ModelLanes, LaneJsonWritesEveryKeyWithTheTierInLowerCase) {
  Config cfg = default_config();
  // With the version unset its key must still be written, as null, so readers of the JSON find the
  // same keys in the same order.
  cfg.llm->pricing->version.reset();
  EXPECT_EQ(resolve_model_lane(cfg, LlmServiceTier::Priority)->to_json().dump(),
            R"({"tier":"priority","model":"gpt-4.1-mini","pricing_version":null,"input_per_1m_tokens_usd":0.7,)"
            R"("cached_input_per_1m_tokens_usd":0.175,"output_per_1m_tokens_usd":2.8})");
  // A default-constructed snapshot has no values, and it too writes its keys as null.
  EXPECT_EQ(EmbeddingPricingSnapshot{}.to_json().dump(), R"({"model":null,"input_per_1m_tokens_usd":null})");
}

}  // namespace
