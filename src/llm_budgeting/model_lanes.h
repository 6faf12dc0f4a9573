// Read-only views of the `llm` configuration section that metering needs: the
// model and prices of a service tier, the dollar limits of a lane, the
// configured rate limits, and the service's published per-tier rate limits.
// Pure reads; every failure is a Config error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/error.h"
#include "core/record_fields.h"
#include "interfaces/providers/llm_provider.h"

namespace qm::llm_budgeting {

// The error text when the configuration has no llm section.
inline constexpr const char* kNoLlmSection = "llm config is not initialized";

using interfaces::providers::LlmServiceTier;

struct ResolvedModelLane {
  LlmServiceTier tier = LlmServiceTier::Standard;
  std::string model;
  std::optional<std::string> pricing_version;
  std::optional<double> input_per_1m_tokens_usd;
  std::optional<double> cached_input_per_1m_tokens_usd;
  std::optional<double> output_per_1m_tokens_usd;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const ResolvedModelLane& r, F&& f) {
  f("tier", std::string(interfaces::providers::service_tier_text(r.tier)));
  f("model", r.model);
  f("pricing_version", r.pricing_version);
  f("input_per_1m_tokens_usd", r.input_per_1m_tokens_usd);
  f("cached_input_per_1m_tokens_usd", r.cached_input_per_1m_tokens_usd);
  f("output_per_1m_tokens_usd", r.output_per_1m_tokens_usd);
}

struct BudgetSnapshot {
  std::optional<double> per_request_usd;
  std::optional<double> daily_usd;
  std::optional<double> user_hourly_usd;
  std::optional<double> user_daily_usd;
  std::optional<double> global_daily_usd;
  std::optional<double> global_monthly_usd;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const BudgetSnapshot& r, F&& f) {
  f("per_request_usd", r.per_request_usd);
  f("daily_usd", r.daily_usd);
  f("user_hourly_usd", r.user_hourly_usd);
  f("user_daily_usd", r.user_daily_usd);
  f("global_daily_usd", r.global_daily_usd);
  f("global_monthly_usd", r.global_monthly_usd);
}

struct RateLimitSnapshot {
  std::optional<std::uint32_t> requests_per_minute;
  std::optional<std::uint32_t> tokens_per_minute;
  std::optional<std::uint32_t> concurrent_requests;
  std::optional<std::uint32_t> background_concurrent_requests;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const RateLimitSnapshot& r, F&& f) {
  f("requests_per_minute", r.requests_per_minute);
  f("tokens_per_minute", r.tokens_per_minute);
  f("concurrent_requests", r.concurrent_requests);
  f("background_concurrent_requests", r.background_concurrent_requests);
}

// Filled by the budget configuration route from the pricing's `embeddings` entry.
struct EmbeddingPricingSnapshot {
  std::optional<std::string> model;
  std::optional<double> input_per_1m_tokens_usd;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const EmbeddingPricingSnapshot& r, F&& f) {
  f("model", r.model);
  f("input_per_1m_tokens_usd", r.input_per_1m_tokens_usd);
}

struct ProviderModelRateLimitSnapshot {
  std::optional<std::uint32_t> rpm;
  std::optional<std::uint32_t> rpd;
  std::optional<std::uint32_t> tpm;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const ProviderModelRateLimitSnapshot& r, F&& f) {
  f("rpm", r.rpm);
  f("rpd", r.rpd);
  f("tpm", r.tpm);
}

struct ProviderTierRateLimitSnapshot {
  std::string provider_tier;
  ProviderModelRateLimitSnapshot gpt_4_1_mini_short_context;
  ProviderModelRateLimitSnapshot gpt_4_1_mini_long_context;
  ProviderModelRateLimitSnapshot text_embedding_3_small;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const ProviderTierRateLimitSnapshot& r, F&& f) {
  f("provider_tier", r.provider_tier);
  f("gpt_4_1_mini_short_context", r.gpt_4_1_mini_short_context);
  f("gpt_4_1_mini_long_context", r.gpt_4_1_mini_long_context);
  f("text_embedding_3_small", r.text_embedding_3_small);
}

Result<ResolvedModelLane> resolve_model_lane(const config::Config& cfg, LlmServiceTier tier);
// background false: the interactive lane's limits; true: the background lane's.
Result<BudgetSnapshot> budget_snapshot(const config::Config& cfg, bool background);
Result<RateLimitSnapshot> rate_limit_snapshot(const config::Config& cfg);
// Published limits only; nothing enforces them.
Result<ProviderTierRateLimitSnapshot> provider_tier_rate_limit_snapshot(const config::Config& cfg);

// "free" or "tier_1".."tier_5"; anything unrecognised reads as "tier_1".
std::string canonical_provider_tier(std::string_view raw);

}  // namespace qm::llm_budgeting
