// Meters every model request: before it, a reservation estimates tokens and
// cost, takes concurrency permits without waiting and checks the rate limits,
// the per-job guardrail and the dollar budgets (a refusal is recorded as a
// denied usage event); after it, the commit records the usage event and the
// permits go back. One manager per agent, shared between threads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/error.h"
#include "interfaces/providers/llm_provider.h"
#include "llm_budgeting/llm_budget_store.h"
#include "llm_budgeting/model_lanes.h"

namespace qm::llm_budgeting {

using interfaces::providers::EmbeddingUsageMetadata;
using interfaces::providers::LlmUsageMetadata;

enum class LlmRequestLane : std::uint8_t { Interactive, Background, Embedding };
// "interactive", "background", "embedding".
std::string_view lane_text(LlmRequestLane lane);

// How a request takes its concurrency permits.
enum class PermitWait : std::uint8_t {
  // Requests that run side by side (chat turns, job workers): refused at once
  // when other such requests hold every permit. A permit held by queued work
  // is waited for instead, so the daemon's own background work never makes a
  // user's request fail.
  Immediate,
  // The memory store's own background work (message embeddings, summaries):
  // waits in line for a permit, bounded, and leaves one permit free for
  // immediate requests whenever the limit has more than one.
  Queued,
};

// A counting limit; permits hold the limit alive, so a permit of a replaced
// manager still goes back to its own limit.
class ConcurrencyLimit : public std::enable_shared_from_this<ConcurrencyLimit> {
 public:
  // The longest an immediate request waits for queued work to give a permit back.
  static constexpr std::chrono::seconds kImmediateWaitLimit{60};
  // The longest queued work waits in line.
  static constexpr std::chrono::seconds kQueuedWaitLimit{120};

  class Permit {
   public:
    Permit(Permit&& o) noexcept : limit_(std::move(o.limit_)), queued_(o.queued_) {}
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class ConcurrencyLimit;
    Permit(std::shared_ptr<ConcurrencyLimit> limit, bool queued) : limit_(std::move(limit)), queued_(queued) {}
    std::shared_ptr<ConcurrencyLimit> limit_;
    bool queued_ = false;
  };

  // At least one permit: a configured 0 behaves as 1.
  static std::shared_ptr<ConcurrencyLimit> create(std::uint32_t permits);
  // A free permit, or one given back by queued work within
  // kImmediateWaitLimit; none when other immediate requests hold them all.
  std::optional<Permit> try_acquire();
  // Waits in line (first come, first served) up to `limit`.
  std::optional<Permit> acquire_queued(std::chrono::milliseconds limit);
  std::optional<Permit> acquire(PermitWait wait);
  std::uint32_t available() const;

  explicit ConcurrencyLimit(std::uint32_t permits) : permits_(permits), available_(permits) {}

 private:
  void release(bool queued);
  // What queued work leaves free for immediate requests.
  std::uint32_t reserve() const { return permits_ > 1 ? 1 : 0; }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  const std::uint32_t permits_;
  std::uint32_t available_;
  std::uint32_t held_by_queued_ = 0;
  std::uint32_t immediate_waiting_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> line_;  // tickets of queued waiters, oldest first
};

struct ReservationConcurrencyGuards {
  std::optional<ConcurrencyLimit::Permit> concurrent_permit;
  std::optional<ConcurrencyLimit::Permit> background_permit;
};

// The reserved budget of one request. Copies share the guards; the permits
// return when the last copy is gone.
struct BudgetReservation {
  std::string request_id;
  std::string user_id;
  std::string request_kind;
  std::optional<std::string> job_id;
  LlmRequestLane lane = LlmRequestLane::Interactive;
  std::optional<LlmServiceTier> service_tier;
  std::string provider;
  std::string model;
  std::optional<std::string> pricing_version;
  std::uint32_t estimated_prompt_tokens = 0;
  std::uint32_t reserved_completion_tokens = 0;
  std::optional<double> estimated_input_cost_usd;
  std::optional<double> estimated_output_cost_usd;
  std::optional<double> estimated_total_cost_usd;
  std::optional<std::string> metadata_json;
  std::int64_t created_at = 0;
  std::shared_ptr<ReservationConcurrencyGuards> guards;
};

struct JobCeiling {
  std::uint64_t max_requests = 0;
  double budget_usd = 0;
};

class LlmBudgetManager {
 public:
  // Fails without an `llm` section or when the store cannot be opened.
  static Result<std::shared_ptr<LlmBudgetManager>> create(const config::Config& cfg, const std::string& db_path);

  Result<BudgetReservation> reserve_chat(std::string_view user_id, std::string_view request_kind,
                                         std::optional<std::string_view> job_id, bool background,
                                         std::string_view system_prompt, std::string_view user_prompt,
                                         const std::vector<std::string>& history, std::uint32_t completion_tokens,
                                         const std::optional<nlohmann::json>& metadata,
                                         PermitWait wait = PermitWait::Immediate) const;
  // `commit`: see RecordCommit.
  Result<void> commit_chat(BudgetReservation reservation, const std::optional<LlmUsageMetadata>& usage,
                           const std::optional<nlohmann::json>& metadata,
                           RecordCommit commit = RecordCommit::now) const;

  Result<BudgetReservation> reserve_embedding(std::string_view user_id, std::string_view request_kind,
                                              std::string_view model, const std::vector<std::string>& inputs,
                                              std::optional<std::string_view> job_id,
                                              const std::optional<nlohmann::json>& metadata,
                                              PermitWait wait = PermitWait::Immediate) const;
  Result<void> commit_embedding(BudgetReservation reservation, const std::optional<EmbeddingUsageMetadata>& usage,
                                const std::optional<nlohmann::json>& metadata,
                                RecordCommit commit = RecordCommit::now) const;

  Result<void> record_denial(const BudgetReservation& reservation, std::string_view reason,
                             const std::optional<nlohmann::json>& metadata) const;

  Result<void> enforce_limits(const BudgetReservation& reservation) const;
  Result<void> enforce_embedding_limits(const BudgetReservation& reservation) const;
  Result<void> enforce_job_guardrail(std::string_view job_id, LlmRequestLane lane,
                                     std::optional<double> estimated_total_cost_usd, std::int64_t ts) const;
  Result<JobCeiling> smart_job_guardrail(LlmRequestLane lane) const;
  // Immediate: a limit whose permits other immediate requests hold is a
  // refusal at once; Queued: waits its turn (PermitWait).
  Result<std::shared_ptr<ReservationConcurrencyGuards>> acquire_concurrency_guards(
      LlmRequestLane lane, bool has_job_id, PermitWait wait = PermitWait::Immediate) const;

  const LlmBudgetStore& store() const { return store_; }
  const config::Config& config() const { return *config_; }

  LlmBudgetManager(std::shared_ptr<const config::Config> cfg, LlmBudgetStore store,
                   std::shared_ptr<ConcurrencyLimit> concurrency,
                   std::shared_ptr<ConcurrencyLimit> background_concurrency);

 private:
  Result<BudgetReservation> deny_or_pass(BudgetReservation reservation, Result<void> checked) const;
  Result<void> check_job(std::string_view job_id, LlmRequestLane lane, std::optional<double> cost,
                         const BudgetWindowTotals& job_window) const;

  std::shared_ptr<const config::Config> config_;
  LlmBudgetStore store_;
  std::shared_ptr<ConcurrencyLimit> concurrency_;
  std::shared_ptr<ConcurrencyLimit> background_concurrency_;
};

// Trimmed; blank becomes none.
std::optional<std::string> normalize_job_id(std::optional<std::string_view> job_id);

// The job id of the innermost budget scope open on this thread, or none.
std::optional<std::string> current_budget_job_id();

// Holds a job's budget scope on this thread for one synchronous run; work
// handed to other threads does not see it.
class BudgetJobScope {
 public:
  explicit BudgetJobScope(std::optional<std::string_view> job_id);
  ~BudgetJobScope();
  BudgetJobScope(const BudgetJobScope&) = delete;
  BudgetJobScope& operator=(const BudgetJobScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Runs `work` to its end inside the job's budget scope and returns its result.
template <class F>
decltype(auto) with_budget_job_scope(std::optional<std::string_view> job_id, F&& work) {
  BudgetJobScope scope(job_id);
  return std::forward<F>(work)();
}

// The memory section's sqlite_path when set and not blank (trimmed), else the default database.
std::string resolve_budget_db_path(const config::Config& cfg);

// Whole Unix seconds; a clock before 1970 is a Runtime error.
Result<std::int64_t> now_ts();

// A new UUID version 7, hyphenated lower case.
std::string new_request_id();

}  // namespace qm::llm_budgeting
