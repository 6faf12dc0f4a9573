// The metering record of every language-model request: one row per request
// in `llm_usage_events` and running totals per fixed time window and scope in
// `llm_budget_windows`. Works on the database's shared connection pool.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_fields.h"

namespace qm::db {
class Pool;
}

namespace qm::llm_budgeting {

// One metered request or refusal; fields in column order.
struct UsageEventRecord {
  std::string request_id;
  std::string user_id;
  std::optional<std::string> job_id;
  std::string request_kind;
  std::string lane;
  std::optional<std::string> service_tier;
  std::string provider;
  std::string model;
  std::optional<std::string> pricing_version;
  std::optional<std::int32_t> estimated_prompt_tokens;
  std::optional<std::int32_t> reserved_completion_tokens;
  std::optional<std::int32_t> actual_prompt_tokens;
  std::optional<std::int32_t> actual_completion_tokens;
  std::optional<std::int32_t> actual_total_tokens;
  std::optional<std::int32_t> embedding_input_tokens;
  std::optional<double> estimated_input_cost_usd;
  std::optional<double> estimated_output_cost_usd;
  std::optional<double> estimated_total_cost_usd;
  std::optional<double> billed_input_cost_usd;
  std::optional<double> billed_output_cost_usd;
  std::optional<double> billed_total_cost_usd;
  bool denied = false;
  std::optional<std::string> denial_reason;
  std::optional<std::string> metadata_json;
  std::int64_t created_at = 0;
};

struct BudgetWindowTotals {
  std::uint64_t requests_count = 0;
  std::uint64_t denied_requests_count = 0;
  std::uint64_t estimated_prompt_tokens = 0;
  std::uint64_t reserved_completion_tokens = 0;
  std::uint64_t actual_prompt_tokens = 0;
  std::uint64_t actual_completion_tokens = 0;
  std::uint64_t embedding_input_tokens = 0;
  double estimated_total_cost_usd = 0;
  double billed_total_cost_usd = 0;
  bool operator==(const BudgetWindowTotals&) const = default;
};

// Names one window row: "minute"/"hour"/"day"/"month", then the scope.
struct BudgetWindowKey {
  std::string window_kind;
  std::string scope_kind;
  std::string scope_id;
};

struct UsagePeriodSummary {
  std::uint64_t requests_count = 0;
  std::uint64_t denied_requests_count = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t embedding_tokens = 0;
  double estimated_total_cost_usd = 0;
  double billed_total_cost_usd = 0;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const UsagePeriodSummary& r, F&& f) {
  f("requests_count", r.requests_count);
  f("denied_requests_count", r.denied_requests_count);
  f("prompt_tokens", r.prompt_tokens);
  f("completion_tokens", r.completion_tokens);
  f("embedding_tokens", r.embedding_tokens);
  f("estimated_total_cost_usd", r.estimated_total_cost_usd);
  f("billed_total_cost_usd", r.billed_total_cost_usd);
}

struct UsageGroupSummary {
  std::string key;
  std::uint64_t requests_count = 0;
  std::uint64_t denied_requests_count = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t embedding_tokens = 0;
  double billed_total_cost_usd = 0;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const UsageGroupSummary& r, F&& f) {
  f("key", r.key);
  f("requests_count", r.requests_count);
  f("denied_requests_count", r.denied_requests_count);
  f("prompt_tokens", r.prompt_tokens);
  f("completion_tokens", r.completion_tokens);
  f("embedding_tokens", r.embedding_tokens);
  f("billed_total_cost_usd", r.billed_total_cost_usd);
}

struct LlmBudgetUsageSummary {
  UsagePeriodSummary current_hour;
  UsagePeriodSummary today;
  std::vector<UsageGroupSummary> by_user;
  std::vector<UsageGroupSummary> by_model;
  std::vector<UsageGroupSummary> by_service_tier;
  std::vector<UsageGroupSummary> by_lane;
  std::vector<UsageGroupSummary> by_job;
  std::vector<UsageGroupSummary> denial_reasons;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const LlmBudgetUsageSummary& r, F&& f) {
  f("current_hour", r.current_hour);
  f("today", r.today);
  f("by_user", r.by_user);
  f("by_model", r.by_model);
  f("by_service_tier", r.by_service_tier);
  f("by_lane", r.by_lane);
  f("by_job", r.by_job);
  f("denial_reasons", r.denial_reasons);
}

// Start of the window of `kind` holding `ts` (fixed blocks from the epoch);
// an unknown kind gives `ts` itself.
std::int64_t window_start(std::string_view kind, std::int64_t ts);

// The scopes an event counts in: global, user, lane, model, service_tier
// ("embedding" without a tier) and, for a non-blank job id, job.
std::vector<std::pair<std::string, std::string>> scopes_for_event(const UsageEventRecord& event);

// When a record commits. `with_request` and `started` only inside a
// db::DeferredWrites scope (elsewhere the record commits `now`): joined to the
// request's next write, or started at once on another thread while the
// request goes on; either way the request's next read or write of the file
// waits for it. It stands whether or not the request's earlier deferred
// writes do: the call it meters was made.
enum class RecordCommit { now, with_request, started };

// Cheap to copy: copies share the pool.
class LlmBudgetStore {
 public:
  // Creates the parent directory, runs the shared migrations and the tables'
  // bootstrap, and takes the path's shared pool.
  static Result<LlmBudgetStore> open(const std::string& db_path);

  // Writes the event (replacing one with the same request id) and adds it to
  // every window of every scope, all in one transaction.
  Result<void> record_event(const UsageEventRecord& event, RecordCommit commit = RecordCommit::now) const;

  // Totals of the window of `window_kind` holding `ts`; zeros when nothing was recorded.
  Result<BudgetWindowTotals> window_totals(std::string_view window_kind, std::string_view scope_kind,
                                           std::string_view scope_id, std::int64_t ts) const;
  // The totals of several windows at `ts` in one query, in the order of `keys`.
  // Without waiting for the commit of the thread's deferred records (see
  // RecordCommit), which count as if committed; the first of the thread's
  // deferred writes to the file known to have failed is the error.
  Result<std::vector<BudgetWindowTotals>> window_totals_many(const std::vector<BudgetWindowKey>& keys,
                                                         std::int64_t ts) const;

  // The budget summary at the current time. `window` keeps only "hour" or
  // "day" (trimmed, any case); blank filters are ignored; limit 0 counts as 1.
  Result<LlmBudgetUsageSummary> usage_summary_filtered(std::optional<std::string_view> window,
                                                       std::optional<std::string_view> user_filter,
                                                       std::optional<std::string_view> model_filter,
                                                       std::optional<std::string_view> job_filter,
                                                       std::uint32_t limit) const;

  const std::string& path() const { return path_; }

 private:
  LlmBudgetStore(std::string path, std::shared_ptr<db::Pool> pool) : path_(std::move(path)), pool_(std::move(pool)) {}
  std::string path_;
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::llm_budgeting
