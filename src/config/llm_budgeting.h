// The `llm` section of the configuration: usage tier, the model of each
// service tier, prices (US dollars per 1,000,000 tokens), budgets in dollars,
// and request, token and concurrency limits. Every member is optional;
// normalisation fills the defaults.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::config {

struct LlmModelsConfig {
  std::optional<std::string> standard;
  std::optional<std::string> priority;
  bool operator==(const LlmModelsConfig&) const = default;
};

struct LlmModePricingConfig {
  std::optional<double> input_per_1m_tokens_usd;
  std::optional<double> cached_input_per_1m_tokens_usd;
  std::optional<double> output_per_1m_tokens_usd;
  bool operator==(const LlmModePricingConfig&) const = default;
};

struct LlmEmbeddingPricingConfig {
  std::optional<std::string> model;
  std::optional<double> input_per_1m_tokens_usd;
  bool operator==(const LlmEmbeddingPricingConfig&) const = default;
};

struct LlmPricingConfig {
  std::optional<std::string> version;
  std::optional<LlmModePricingConfig> standard;
  std::optional<LlmModePricingConfig> priority;
  std::optional<LlmEmbeddingPricingConfig> embeddings;
  bool operator==(const LlmPricingConfig&) const = default;
};

struct LlmBudgetLaneConfig {
  std::optional<double> per_request_usd;
  std::optional<double> daily_usd;
  bool operator==(const LlmBudgetLaneConfig&) const = default;
};

struct LlmBudgetsConfig {
  std::optional<LlmBudgetLaneConfig> interactive;
  std::optional<LlmBudgetLaneConfig> background;
  std::optional<double> user_hourly_usd;
  std::optional<double> user_daily_usd;
  std::optional<double> global_daily_usd;
  std::optional<double> global_monthly_usd;
  bool operator==(const LlmBudgetsConfig&) const = default;
};

struct LlmRateLimitsConfig {
  std::optional<std::uint32_t> requests_per_minute;
  std::optional<std::uint32_t> tokens_per_minute;
  std::optional<std::uint32_t> concurrent_requests;
  std::optional<std::uint32_t> background_concurrent_requests;
  bool operator==(const LlmRateLimitsConfig&) const = default;
};

struct LlmBudgetingConfig {
  std::optional<std::string> provider_tier;
  std::optional<LlmModelsConfig> models;
  std::optional<LlmPricingConfig> pricing;
  std::optional<LlmBudgetsConfig> budgets;
  std::optional<LlmRateLimitsConfig> rate_limits;
  bool operator==(const LlmBudgetingConfig&) const = default;

  // Reads the section from an object (or an array of its five members);
  // errors are Config errors with the reader's message. Null is not a section.
  static Result<LlmBudgetingConfig> from_json(const nlohmann::json& v);
  // Every key in declaration order, absent members as null.
  nlohmann::ordered_json to_json() const;
};

// Per-tier defaults, also used when normalising a partly given section.
LlmModePricingConfig default_standard_pricing();
LlmModePricingConfig default_priority_pricing();
LlmEmbeddingPricingConfig default_embedding_pricing();
LlmBudgetLaneConfig default_interactive_lane();
LlmBudgetLaneConfig default_background_lane();
LlmBudgetsConfig default_budgets();
LlmRateLimitsConfig default_rate_limits();

// Every member of every record set to its default.
LlmBudgetingConfig default_llm_budgeting_config();

}  // namespace qm::config
