/*
 * Turns the language-model section of the loaded configuration into small snapshots: the model and
 * prices for a service tier, the spending caps, the local rate limits and the provider's limits
 * for the account tier. Each lookup first goes through llm_section, so a configuration without
 * that section ends in the same error everywhere. Past that point a missing model is an error,
 * while missing prices, budgets or rate limits leave the matching fields at their defaults.
 * Nothing is cached or changed here, so the calls may come in any order.
 */
#include "llm_budgeting/model_lanes.h"

#include <array>

#include "core/text.h"

namespace qm::llm_budgeting {
namespace {

// The pointer refers into cfg and is valid only while cfg lives; callers copy what they need into
// the snapshot they return.
Result<const config::LlmBudgetingConfig*> llm_section(const config::Config& cfg) {
  if (!cfg.llm) return Error::config(kNoLlmSection);
  return &*cfg.llm;
}

using Row = ProviderModelRateLimitSnapshot;
constexpr std::optional<std::uint32_t> kNone = std::nullopt;

// tier must be spelled exactly as canonical_provider_tier returns it, because the rows are found
// by string equality. A new tier needs both a row and a change there.
struct TierLimits {
  std::string_view tier;
  Row short_context, long_context, embedding;
};

// The service's published limits per account tier.
const std::array<TierLimits, 6> kTierLimits{{
    {"free", {kNone, kNone, kNone}, {kNone, kNone, kNone}, {100, 2000, 40000}},
    {"tier_1", {500, 10000, 200000}, {200, kNone, 400000}, {3000, kNone, 1000000}},
    {"tier_2", {5000, kNone, 2000000}, {500, kNone, 1000000}, {5000, kNone, 1000000}},
    {"tier_3", {5000, kNone, 4000000}, {1000, kNone, 2000000}, {5000, kNone, 5000000}},
    {"tier_4", {10000, kNone, 10000000}, {2000, kNone, 10000000}, {10000, kNone, 5000000}},
    {"tier_5", {30000, kNone, 150000000}, {8000, kNone, 20000000}, {10000, kNone, 10000000}},
}};

}  // namespace

nlohmann::ordered_json ResolvedModelLane::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

nlohmann::ordered_json BudgetSnapshot::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

nlohmann::ordered_json RateLimitSnapshot::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

nlohmann::ordered_json EmbeddingPricingSnapshot::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

nlohmann::ordered_json ProviderModelRateLimitSnapshot::to_json() const {
  return record_json<nlohmann::ordered_json>(*this);
}

nlohmann::ordered_json ProviderTierRateLimitSnapshot::to_json() const {
  return record_json<nlohmann::ordered_json>(*this);
}

Result<ResolvedModelLane> resolve_model_lane(const config::Config& cfg, LlmServiceTier tier) {
  const auto* llm = QM_TRY(llm_section(cfg));
  if (!llm->models) return Error::config("llm.models config is not initialized");
  const bool priority = tier == LlmServiceTier::Priority;
  const auto& name = priority ? llm->models->priority : llm->models->standard;
  // Trimming serves only the blank test; the lane gets the name with its spacing as configured.
  if (!name || text::trim(*name).empty()) {
    return Error::config("missing model for " + std::string(interfaces::providers::service_tier_name(tier)) +
                         " tier");
  }
  ResolvedModelLane lane{.tier = tier, .model = *name};
  if (llm->pricing) {
    // The version is set even when this tier has no prices, so a version alone does not mean that
    // the price fields are filled.
    lane.pricing_version = llm->pricing->version;
    const auto& prices = priority ? llm->pricing->priority : llm->pricing->standard;
    if (prices) {
      lane.input_per_1m_tokens_usd = prices->input_per_1m_tokens_usd;
      lane.cached_input_per_1m_tokens_usd = prices->cached_input_per_1m_tokens_usd;
      lane.output_per_1m_tokens_usd = prices->output_per_1m_tokens_usd;
    }
  }
  return lane;
}

Result<BudgetSnapshot> budget_snapshot(const config::Config& cfg, bool background) {
  const auto* llm = QM_TRY(llm_section(cfg));
  BudgetSnapshot snap;
  if (!llm->budgets) return snap;
  const auto& b = *llm->budgets;
  // The two lanes do not stand in for each other: without a background entry, a background request
  // gets no per-request or daily lane cap, only the user and global ones.
  if (const auto& lane = background ? b.background : b.interactive) {
    snap.per_request_usd = lane->per_request_usd;
    snap.daily_usd = lane->daily_usd;
  }
  snap.user_hourly_usd = b.user_hourly_usd;
  snap.user_daily_usd = b.user_daily_usd;
  snap.global_daily_usd = b.global_daily_usd;
  snap.global_monthly_usd = b.global_monthly_usd;
  return snap;
}

Result<RateLimitSnapshot> rate_limit_snapshot(const config::Config& cfg) {
  const auto* llm = QM_TRY(llm_section(cfg));
  RateLimitSnapshot snap;
  if (const auto& r = llm->rate_limits) {
    // Values are matched by position, so this order must follow the field order of
    // RateLimitSnapshot.
    snap = {r->requests_per_minute, r->tokens_per_minute, r->concurrent_requests,
            r->background_concurrent_requests};
  }
  return snap;
}

// Accepts "free", a bare digit or "tier" plus a digit, in any ASCII case. " Tier 3 " becomes "tier
// 3", then "3", and gives "tier_3"; "tier-3" leaves "-3" and "tier_6" leaves "6", so both give
// "tier_1".
std::string canonical_provider_tier(std::string_view raw) {
  std::string t(text::trim(raw));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "free") return t;
  std::string_view digit = t;
  if (digit.rfind("tier", 0) == 0) {
    digit.remove_prefix(4);
    // At most one separator is dropped, so "tier__2" leaves "_2" and falls back to "tier_1".
    if (!digit.empty() && (digit.front() == '_' || digit.front() == ' ')) digit.remove_prefix(1);
  }
  if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '5') return std::string("tier_") + digit[0];
  return "tier_1";
}

Result<ProviderTierRateLimitSnapshot> provider_tier_rate_limit_snapshot(const config::Config& cfg) {
  const auto* llm = QM_TRY(llm_section(cfg));
  std::string tier = canonical_provider_tier(llm->provider_tier.value_or("tier_1"));
  for (const auto& row : kTierLimits) {
    if (row.tier == tier) {
      return ProviderTierRateLimitSnapshot{tier, row.short_context, row.long_context, row.embedding};
    }
  }
  return Error::config("unknown provider tier " + tier);  // unreachable: every canonical tier is listed
}

}  // namespace qm::llm_budgeting
