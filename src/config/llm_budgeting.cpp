/*
 * Converts the budgeting section between JSON and nested structs of optionals, and supplies its
 * default numbers. On reading, each record function starts from an empty struct, binds keys to its
 * members with field or record_field, and lets read_record fill them, so from_json descends
 * through the nested readers until the first error. Writing mirrors this with opt and opt_record.
 * Neither direction applies defaults, so what was absent stays absent.
 */
#include "config/llm_budgeting.h"

#include "config/json_read.h"

namespace qm::config {
namespace {
using namespace detail;

// The field specs hold references to members of the local struct, which works because read_record
// is done with them before the function returns. A spec list kept for later would dangle.
Result<LlmModelsConfig> read_models(const Json& v) {
  LlmModelsConfig c;
  QM_TRY(read_record(v, "LlmModelsConfig",
                     {field("standard", c.standard, read_text), field("priority", c.priority, read_text)}));
  return c;
}

Result<LlmModePricingConfig> read_mode_pricing(const Json& v) {
  LlmModePricingConfig c;
  // Zero and negative prices pass at this stage; rejecting them is left to Config::validate.
  QM_TRY(read_record(v, "LlmModePricingConfig",
                     {field("input_per_1m_tokens_usd", c.input_per_1m_tokens_usd, read_f64),
                      field("cached_input_per_1m_tokens_usd", c.cached_input_per_1m_tokens_usd, read_f64),
                      field("output_per_1m_tokens_usd", c.output_per_1m_tokens_usd, read_f64)}));
  return c;
}

Result<LlmEmbeddingPricingConfig> read_embedding_pricing(const Json& v) {
  LlmEmbeddingPricingConfig c;
  QM_TRY(read_record(v, "LlmEmbeddingPricingConfig",
                     {field("model", c.model, read_text),
                      field("input_per_1m_tokens_usd", c.input_per_1m_tokens_usd, read_f64)}));
  return c;
}

Result<LlmPricingConfig> read_pricing(const Json& v) {
  LlmPricingConfig c;
  // record_field deals with null before the nested reader runs, so `"standard": null` leaves that
  // member absent, while `"standard": {}` gives a present record without prices.
  QM_TRY(read_record(v, "LlmPricingConfig",
                     {field("version", c.version, read_text), record_field("standard", c.standard, read_mode_pricing),
                      record_field("priority", c.priority, read_mode_pricing),
                      record_field("embeddings", c.embeddings, read_embedding_pricing)}));
  return c;
}

Result<LlmBudgetLaneConfig> read_lane(const Json& v) {
  LlmBudgetLaneConfig c;
  QM_TRY(read_record(v, "LlmBudgetLaneConfig",
                     {field("per_request_usd", c.per_request_usd, read_f64), field("daily_usd", c.daily_usd, read_f64)}));
  return c;
}

Result<LlmBudgetsConfig> read_budgets(const Json& v) {
  LlmBudgetsConfig c;
  QM_TRY(read_record(v, "LlmBudgetsConfig",
                     {record_field("interactive", c.interactive, read_lane),
                      record_field("background", c.background, read_lane),
                      field("user_hourly_usd", c.user_hourly_usd, read_f64),
                      field("user_daily_usd", c.user_daily_usd, read_f64),
                      field("global_daily_usd", c.global_daily_usd, read_f64),
                      field("global_monthly_usd", c.global_monthly_usd, read_f64)}));
  return c;
}

Result<LlmRateLimitsConfig> read_rate_limits(const Json& v) {
  LlmRateLimitsConfig c;
  // read_u32 refuses fractions, negatives and anything above 4294967295, but lets 0 through.
  QM_TRY(read_record(v, "LlmRateLimitsConfig",
                     {field("requests_per_minute", c.requests_per_minute, read_u32),
                      field("tokens_per_minute", c.tokens_per_minute, read_u32),
                      field("concurrent_requests", c.concurrent_requests, read_u32),
                      field("background_concurrent_requests", c.background_concurrent_requests, read_u32)}));
  return c;
}

// ordered_json keeps insertion order, so the sequence of assignments in each writer fixes the
// order of keys in the output.
OJson write_models(const LlmModelsConfig& c) {
  OJson o = OJson::object();
  o["standard"] = opt(c.standard);
  o["priority"] = opt(c.priority);
  return o;
}

OJson write_mode_pricing(const LlmModePricingConfig& c) {
  OJson o = OJson::object();
  o["input_per_1m_tokens_usd"] = opt(c.input_per_1m_tokens_usd);
  o["cached_input_per_1m_tokens_usd"] = opt(c.cached_input_per_1m_tokens_usd);
  o["output_per_1m_tokens_usd"] = opt(c.output_per_1m_tokens_usd);
  return o;
}

OJson write_embedding_pricing(const LlmEmbeddingPricingConfig& c) {
  OJson o = OJson::object();
  o["model"] = opt(c.model);
  o["input_per_1m_tokens_usd"] = opt(c.input_per_1m_tokens_usd);
  return o;
}

OJson write_pricing(const LlmPricingConfig& c) {
  OJson o = OJson::object();
  o["version"] = opt(c.version);
  o["standard"] = opt_record(c.standard, write_mode_pricing);
  o["priority"] = opt_record(c.priority, write_mode_pricing);
  o["embeddings"] = opt_record(c.embeddings, write_embedding_pricing);
  return o;
}

OJson write_lane(const LlmBudgetLaneConfig& c) {
  OJson o = OJson::object();
  o["per_request_usd"] = opt(c.per_request_usd);
  o["daily_usd"] = opt(c.daily_usd);
  return o;
}

OJson write_budgets(const LlmBudgetsConfig& c) {
  OJson o = OJson::object();
  o["interactive"] = opt_record(c.interactive, write_lane);
  o["background"] = opt_record(c.background, write_lane);
  o["user_hourly_usd"] = opt(c.user_hourly_usd);
  o["user_daily_usd"] = opt(c.user_daily_usd);
  o["global_daily_usd"] = opt(c.global_daily_usd);
  o["global_monthly_usd"] = opt(c.global_monthly_usd);
  return o;
}

OJson write_rate_limits(const LlmRateLimitsConfig& c) {
  OJson o = OJson::object();
  o["requests_per_minute"] = opt(c.requests_per_minute);
  o["tokens_per_minute"] = opt(c.tokens_per_minute);
  o["concurrent_requests"] = opt(c.concurrent_requests);
  o["background_concurrent_requests"] = opt(c.background_concurrent_requests);
  return o;
}

}  // namespace

Result<LlmBudgetingConfig> LlmBudgetingConfig::from_json(const nlohmann::json& v) {
  LlmBudgetingConfig c;
  // Messages carry no key path: the number 5 under `models.standard` is reported only as an
  // integer where a string was expected.
  QM_TRY(read_record(v, "LlmBudgetingConfig",
                     {field("provider_tier", c.provider_tier, read_text),
                      record_field("models", c.models, read_models),
                      record_field("pricing", c.pricing, read_pricing),
                      record_field("budgets", c.budgets, read_budgets),
                      record_field("rate_limits", c.rate_limits, read_rate_limits)}));
  return c;
}

// Here and in the nested writers the keys follow the same order as the reader's spec list, so the
// values taken in sequence also match the array form. Keep both lists in step when adding a
// member.
nlohmann::ordered_json LlmBudgetingConfig::to_json() const {
  OJson o = OJson::object();
  o["provider_tier"] = opt(provider_tier);
  o["models"] = opt_record(models, write_models);
  o["pricing"] = opt_record(pricing, write_pricing);
  o["budgets"] = opt_record(budgets, write_budgets);
  o["rate_limits"] = opt_record(rate_limits, write_rate_limits);
  return o;
}

// The normalising code dereferences default members without checking, so no default record may
// leave one empty. At these prices 1,000,000 uncached input tokens and 500,000 output tokens cost
// 0.4 + 0.8 = 1.2 dollars.
LlmModePricingConfig default_standard_pricing() { return {0.4, 0.1, 1.6}; }
// Each figure is 1.75 times the standard one, for example 0.4 * 1.75 = 0.7. Nothing computes this,
// so a change to one set does not carry over to the other.
LlmModePricingConfig default_priority_pricing() { return {0.7, 0.175, 2.8}; }
LlmEmbeddingPricingConfig default_embedding_pricing() { return {"text-embedding-3-small", 0.02}; }
LlmBudgetLaneConfig default_interactive_lane() { return {0.5, 5.0}; }
LlmBudgetLaneConfig default_background_lane() { return {1.0, 10.0}; }

LlmBudgetsConfig default_budgets() {
  // Values are positional, in member order: user hourly 2, user daily 10, global daily 25, global
  // monthly 500. All four are doubles, so swapping two would still compile.
  return {default_interactive_lane(), default_background_lane(), 2.0, 10.0, 25.0, 500.0};
}

LlmRateLimitsConfig default_rate_limits() { return {20, 1000000, 4, 1}; }

// The tier, model names and price version repeat literals in normalize.cpp. Config::validate
// accepts only that file's model name, so changing a name here alone would make these defaults
// fail validation.
LlmBudgetingConfig default_llm_budgeting_config() {
  return {
      .provider_tier = "tier_1",
      .models = LlmModelsConfig{"gpt-4.1-mini", "gpt-4.1-mini"},
      .pricing = LlmPricingConfig{"openai-model-cards-2026-03-08", default_standard_pricing(),
                                  default_priority_pricing(), default_embedding_pricing()},
      .budgets = default_budgets(),
      .rate_limits = default_rate_limits(),
  };
}

}  // namespace qm::config
