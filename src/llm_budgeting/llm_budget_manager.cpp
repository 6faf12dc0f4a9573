/*
 * Admits or refuses model calls against configured limits and records what they used. A reserve
 * call estimates tokens and cost, takes concurrency permits, then compares the store's window
 * totals with the limits. A passing reservation writes nothing to the store; its event is written
 * when it is committed, while a failed limit check is recorded as a denial. The reservation owns
 * its permits, so they return when it is committed or dropped. The job id comes from the argument
 * or, failing that, from a scope held in thread-local state.
 */
#include "llm_budgeting/llm_budget_manager.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/runtime_paths.h"
#include "core/text.h"
#include "llm_budgeting/llm_tokenizer.h"
#include "logging/logging.h"

namespace qm::llm_budgeting {
namespace {

// Holds the job id of the innermost BudgetJobScope on this thread. Work handed to another thread
// does not inherit it and needs a scope of its own.
thread_local std::optional<std::string> t_active_budget_job_id;

// A per-minute refusal names the setting that would let the request through.
Error per_minute_refusal(std::string_view what, std::uint64_t limit, std::string_view setting) {
  return Error::runtime("LLM " + std::string(what) + "-per-minute limit reached (" + std::to_string(limit) +
                        "); raise llm.rate_limits." + std::string(setting) + " to allow more");
}
Error requests_per_minute_refusal(std::uint64_t limit) {
  return per_minute_refusal("request", limit, "requests_per_minute");
}
Error tokens_per_minute_refusal(std::uint64_t limit) { return per_minute_refusal("token", limit, "tokens_per_minute"); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b, which cannot wrap, before adding. A wrapped sum would look small and
  // slip under a token limit.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Token counts are stored as 32-bit signed columns.
std::int32_t to_i32(std::uint64_t v) {
  // Larger values stick at 2147483647; a bare cast could turn them into negative counts.
  return static_cast<std::int32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

constexpr std::string_view kLogTarget = "quillmote_bot::llm_budgeting_manager";

// The count the service reported, held at what the request was allowed (its
// estimate and completion allowance): a reply cannot use more, and a service
// that reports more would shut every user out of the token window. The log
// line gives the count as sent.
std::uint32_t bounded_count(std::uint64_t reported, const BudgetReservation& r, std::string_view what) {
  // One operand is widened first so the sum is formed in 64 bits. With an estimate of 900 and an
  // allowance of 100 the bound is 1000: a reported 700 is kept, a reported 5000 is counted as 1000
  // and logged.
  const std::uint64_t bound = std::uint64_t{r.estimated_prompt_tokens} + r.reserved_completion_tokens;
  const auto counted = static_cast<std::uint32_t>(
      std::min<std::uint64_t>({reported, bound, std::numeric_limits<std::uint32_t>::max()}));
  if (reported <= bound) return counted;
  logging::warn(kLogTarget, "Reported " + std::string(what) + " " + std::to_string(reported) + " of request " +
                                r.request_id + " (" + r.request_kind + ", model " + r.model + ") clamped to " +
                                std::to_string(counted));
  return counted;
}

std::optional<double> sum_set(std::optional<double> a, std::optional<double> b) {
  // None means no price is known, which is different from a cost of 0: the limit checks skip the
  // money budgets for none. If just one side is priced, the other counts as 0.
  if (!a && !b) return std::nullopt;
  return a.value_or(0.0) + b.value_or(0.0);
}

std::string format_usd(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::optional<std::string> compact(const std::optional<nlohmann::json>& metadata) {
  if (!metadata) return std::nullopt;
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
  // from here. An indent of -1 keeps the text on one line.
  return metadata->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only a set limit refuses; a NaN comparison never does.
bool over(double spent, std::optional<double> cost, std::optional<double> limit) {
  // Reaching the limit exactly is allowed: 3 spent plus 2 against a limit of 5 passes.
  return cost && limit && spent + *cost > *limit;
}

// The event fields every record of a reservation shares.
UsageEventRecord event_of(const BudgetReservation& r, const std::optional<nlohmann::json>& metadata) {
  UsageEventRecord e;
  e.request_id = r.request_id;
  e.user_id = r.user_id;
  e.job_id = r.job_id;
  e.request_kind = r.request_kind;
  e.lane = std::string(lane_text(r.lane));
  if (r.service_tier) e.service_tier = std::string(interfaces::providers::service_tier_text(*r.service_tier));
  e.provider = r.provider;
  e.model = r.model;
  e.pricing_version = r.pricing_version;
  e.estimated_prompt_tokens = to_i32(r.estimated_prompt_tokens);
  e.reserved_completion_tokens = to_i32(r.reserved_completion_tokens);
  e.estimated_input_cost_usd = r.estimated_input_cost_usd;
  e.estimated_output_cost_usd = r.estimated_output_cost_usd;
  e.estimated_total_cost_usd = r.estimated_total_cost_usd;
  // Metadata given at commit or denial replaces the reservation's metadata as a whole; the two are
  // not merged.
  e.metadata_json = metadata ? compact(metadata) : r.metadata_json;
  // The event keeps the reservation's own timestamp, the same one the limit check gave the store,
  // not the time the answer arrived.
  e.created_at = r.created_at;
  return e;
}

}  // namespace

std::string_view lane_text(LlmRequestLane lane) {
  switch (lane) {
    case LlmRequestLane::Interactive: return "interactive";
    case LlmRequestLane::Background: return "background";
    case LlmRequestLane::Embedding: return "embedding";
  }
  return "interactive";
}

// ---- concurrency permits

ConcurrencyLimit::Permit::~Permit() {
  // An empty pointer marks a permit that was moved from, so each grant is given back once.
  // `queued_` tells the limit which kind of holder is leaving.
  if (limit_) limit_->release(queued_);
}

ConcurrencyLimit::Permit& ConcurrencyLimit::Permit::operator=(Permit&& o) noexcept {
  // Assigning over a held permit gives the old one back first. Without the self check, assigning a
  // permit to itself would release it and then keep using it.
  if (this != &o) {
    if (limit_) limit_->release(queued_);
    limit_ = std::move(o.limit_);
    queued_ = o.queued_;
  }
  return *this;
}

std::shared_ptr<ConcurrencyLimit> ConcurrencyLimit::create(std::uint32_t permits) {
  // A configured 0 is raised to 1, since a limit without permits could never admit a request.
  return std::make_shared<ConcurrencyLimit>(std::max<std::uint32_t>(permits, 1));
}

std::uint32_t ConcurrencyLimit::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

void ConcurrencyLimit::release(bool queued) {
  {
    std::lock_guard lock(mu_);
    ++available_;
    if (queued) --held_by_queued_;
  }
  // Immediate and queued callers wait on the same condition variable with different conditions.
  // Waking just one could pick a waiter that still cannot proceed and leave the right one asleep,
  // so all are woken.
  cv_.notify_all();
}

// Fails at once when the permits are all held by immediate requests, because nothing says those
// will end soon. It waits, for a bounded time, only when queued work holds at least one permit.
std::optional<ConcurrencyLimit::Permit> ConcurrencyLimit::try_acquire() {
  std::unique_lock lock(mu_);
  if (available_ == 0 && held_by_queued_ > 0) {
    // Queued work gives its permit back after one model call; the request
    // waits for that rather than fail, and queued work lets it go first.
    ++immediate_waiting_;
    // Also stops waiting once no queued holder is left, since the reason to expect a quick return
    // is then gone. `immediate_waiting_` is raised during the wait, which holds back the queued
    // callers.
    cv_.wait_for(lock, kImmediateWaitLimit, [this] { return available_ > 0 || held_by_queued_ == 0; });
    --immediate_waiting_;
    // Lowering the counter can make the condition of a queued waiter true, so the waiters must
    // look again.
    cv_.notify_all();
  }
  // Needed after the wait as well, which can end by timeout or with the freed permits already
  // taken by others.
  if (available_ == 0) return std::nullopt;
  --available_;
  // The permit keeps the limit alive through shared_from_this, so it may outlive the manager. This
  // requires the limit to be owned by a shared_ptr, as create() arranges.
  return Permit(shared_from_this(), false);
}

// Serves queued work in arrival order by ticket, and gives up after `limit` with an empty result.
std::optional<ConcurrencyLimit::Permit> ConcurrencyLimit::acquire_queued(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  line_.push_back(ticket);
  const bool got = cv_.wait_for(lock, limit, [&] {
    // Three conditions must hold together: this ticket is first in line, no immediate request is
    // waiting, and more than reserve() permits are free, so queued work does not take the last
    // ones. With a reserve of 1, a queued caller needs 2 free permits.
    return line_.front() == ticket && immediate_waiting_ == 0 && available_ > reserve();
  });
  // The ticket leaves the line whether or not a permit was granted; one left behind would reach
  // the front and block everyone after it. It is searched for because a caller that timed out may
  // stand anywhere in the line.
  line_.erase(std::find(line_.begin(), line_.end(), ticket));
  if (got) {
    --available_;
    // Counted separately so that try_acquire knows a permit is likely to come back soon; release()
    // lowers it again for permits marked as queued.
    ++held_by_queued_;
  }
  lock.unlock();
  cv_.notify_all();  // the next in line may go now
  if (!got) return std::nullopt;
  return Permit(shared_from_this(), true);
}

std::optional<ConcurrencyLimit::Permit> ConcurrencyLimit::acquire(PermitWait wait) {
  return wait == PermitWait::Queued ? acquire_queued(kQueuedWaitLimit) : try_acquire();
}

// ---- job scope, ids, time

std::optional<std::string> normalize_job_id(std::optional<std::string_view> job_id) {
  if (!job_id) return std::nullopt;
  std::string_view t = text::trim(*job_id);
  // A blank id is treated as no job, so it never gets a job window or ceiling of its own.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> current_budget_job_id() { return t_active_budget_job_id; }

// Swaps the new id in and keeps the old one, so scopes nest. A scope opened with none or a blank
// id hides the outer job for its lifetime.
BudgetJobScope::BudgetJobScope(std::optional<std::string_view> job_id)
    : previous_(std::exchange(t_active_budget_job_id, normalize_job_id(job_id))) {}

// Restores the outer id. Scopes must therefore end on the thread that opened them and in reverse
// order of opening.
BudgetJobScope::~BudgetJobScope() { t_active_budget_job_id = std::move(previous_); }

std::string resolve_budget_db_path(const config::Config& cfg) {
  if (cfg.memory && cfg.memory->sqlite_path) {
    std::string_view p = text::trim(*cfg.memory->sqlite_path);
    // A path of blanks counts as unset and falls through to the default path.
    if (!p.empty()) return std::string(p);
  }
  return runtime_paths::default_db_path();
}

Result<std::int64_t> now_ts() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The sign is tested on the raw tick count because duration_cast truncates toward zero: half a
  // second before the epoch would become 0 and pass.
  if (since.count() < 0) return Error::runtime("system time is before the Unix epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Builds a version 7 UUID: a 48-bit millisecond time followed by random bits, so ids from
// different milliseconds sort by time as text.
std::string new_request_id() {
  unsigned char b[16];
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Writes the time with the highest byte first, shifting by 40, 32, 24, 16, 8 and 0; the sort
  // order depends on this.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  if (RAND_bytes(b + 6, 10) != 1) {
    // Uniqueness still comes from the time; fall back to the standard generator.
    for (int i = 6; i < 16; ++i) b[i] = static_cast<unsigned char>(std::rand());
  }
  // The upper four bits become the version, 7, and the next line sets the top two bits of byte 8
  // to the variant, 10. Both overwrite random bits, so they must follow the fill.
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0F));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));
  static const char* const hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens,
    // the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

// ---- manager

LlmBudgetManager::LlmBudgetManager(std::shared_ptr<const config::Config> cfg, LlmBudgetStore store,
                                   std::shared_ptr<ConcurrencyLimit> concurrency,
                                   std::shared_ptr<ConcurrencyLimit> background_concurrency)
    : config_(std::move(cfg)),
      store_(std::move(store)),
      concurrency_(std::move(concurrency)),
      background_concurrency_(std::move(background_concurrency)) {}

Result<std::shared_ptr<LlmBudgetManager>> LlmBudgetManager::create(const config::Config& cfg,
                                                                   const std::string& db_path) {
  if (!cfg.llm) return Error::config(kNoLlmSection);
  const RateLimitSnapshot limits = QM_TRY(rate_limit_snapshot(cfg));
  // The manager keeps its own copy of the configuration, so later changes to the caller's object
  // do not reach it; new limits need a new manager.
  auto shared_cfg = std::make_shared<const config::Config>(cfg);
  LlmBudgetStore store = QM_TRY(LlmBudgetStore::open(db_path));
  auto limit_of = [](std::optional<std::uint32_t> n) {
    // A null pointer stands for no limit, and acquire_concurrency_guards then skips that permit.
    return n ? ConcurrencyLimit::create(*n) : std::shared_ptr<ConcurrencyLimit>();
  };
  return std::make_shared<LlmBudgetManager>(std::move(shared_cfg), std::move(store),
                                            limit_of(limits.concurrent_requests),
                                            limit_of(limits.background_concurrent_requests));
}

// Takes the general permit first and the background one second. Keeping this one order for all
// callers prevents two of them from each holding what the other waits for. With queued waiting,
// each of the two waits has its own time limit.
Result<std::shared_ptr<ReservationConcurrencyGuards>> LlmBudgetManager::acquire_concurrency_guards(
    LlmRequestLane lane, bool has_job_id, PermitWait wait) const {
  std::optional<ConcurrencyLimit::Permit> general;
  if (concurrency_) {
    general = concurrency_->acquire(wait);
    if (!general) return Error::runtime("LLM concurrent request limit reached");
  }
  std::optional<ConcurrencyLimit::Permit> background;
  // An embedding counts as background work only when it belongs to a job; outside a job it needs
  // just the general permit.
  const bool wants_background =
      lane == LlmRequestLane::Background || (lane == LlmRequestLane::Embedding && has_job_id);
  if (wants_background && background_concurrency_) {
    background = background_concurrency_->acquire(wait);
    if (!background) return Error::runtime("LLM background concurrency limit reached");  // general goes back here
  }
  // With neither limit configured the reservation carries a null guard, which is a success and not
  // a refusal.
  if (!general && !background) return std::shared_ptr<ReservationConcurrencyGuards>();
  auto guards = std::make_shared<ReservationConcurrencyGuards>();
  guards->concurrent_permit = std::move(general);
  guards->background_permit = std::move(background);
  return guards;
}

Result<BudgetReservation> LlmBudgetManager::reserve_chat(std::string_view user_id, std::string_view request_kind,
                                                         std::optional<std::string_view> job_id, bool background,
                                                         std::string_view system_prompt,
                                                         std::string_view user_prompt,
                                                         const std::vector<std::string>& history,
                                                         std::uint32_t completion_tokens,
                                                         const std::optional<nlohmann::json>& metadata,
                                                         PermitWait wait) const {
  const LlmRequestLane lane = background ? LlmRequestLane::Background : LlmRequestLane::Interactive;
  const LlmServiceTier tier = background ? LlmServiceTier::Priority : LlmServiceTier::Standard;
  const ResolvedModelLane model = QM_TRY(resolve_model_lane(*config_, tier));
  const std::uint32_t prompt =
      QM_TRY(estimate_chat_prompt_tokens(model.model, system_prompt, user_prompt, history));

  std::optional<double> input_cost, output_cost;
  if (model.input_per_1m_tokens_usd) {
    // At a price of 0.50 per million, 2000 prompt tokens cost 0.001. An unset price leaves the
    // cost unset instead of 0.
    input_cost = static_cast<double>(prompt) / 1000000.0 * *model.input_per_1m_tokens_usd;
  }
  if (model.output_per_1m_tokens_usd) {
    // Priced on the whole completion allowance, so the estimate assumes the longest answer the
    // request may get.
    output_cost = static_cast<double>(completion_tokens) / 1000000.0 * *model.output_per_1m_tokens_usd;
  }
  // Taken before the permits, so time spent waiting for one is not part of `created_at`.
  const std::int64_t created_at = QM_TRY(now_ts());
  std::optional<std::string> job = normalize_job_id(job_id);
  // An explicit job id wins over the one from the thread's scope.
  if (!job) job = current_budget_job_id();
  // Pricing, token counting and the clock come first, so their failures hold no permits. A permit
  // refusal returns from here before a reservation exists, so it writes no denial event.
  auto guards = QM_TRY(acquire_concurrency_guards(lane, job.has_value(), wait));

  BudgetReservation r{
      .request_id = new_request_id(),
      .user_id = std::string(user_id),
      .request_kind = std::string(request_kind),
      .job_id = std::move(job),
      .lane = lane,
      .service_tier = tier,
      .provider = "openai",
      .model = model.model,
      .pricing_version = model.pricing_version,
      .estimated_prompt_tokens = prompt,
      .reserved_completion_tokens = completion_tokens,
      .estimated_input_cost_usd = input_cost,
      .estimated_output_cost_usd = output_cost,
      .estimated_total_cost_usd = sum_set(input_cost, output_cost),
      .metadata_json = compact(metadata),
      .created_at = created_at,
      .guards = std::move(guards),
  };
  // The check needs its own statement: evaluated in the same call as std::move(r), it could run
  // after `r` had been emptied, as argument order is unspecified.
  auto checked = enforce_limits(r);
  return deny_or_pass(std::move(r), std::move(checked));
}

Result<BudgetReservation> LlmBudgetManager::reserve_embedding(std::string_view user_id,
                                                              std::string_view request_kind,
                                                              std::string_view model,
                                                              const std::vector<std::string>& inputs,
                                                              std::optional<std::string_view> job_id,
                                                              const std::optional<nlohmann::json>& metadata,
                                                              PermitWait wait) const {
  std::uint64_t tokens = 0;
  // The sum saturates in 64 bits and is then capped to 32 bits. An empty input list gives 0 tokens
  // and still goes through the limit checks.
  for (const auto& input : inputs) tokens = saturating_add(tokens, QM_TRY(count_text_tokens(model, input)));
  const auto prompt = static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, 4294967295u));
  // Guards the dereference on the next line.
  if (!config_->llm) return Error::config(kNoLlmSection);
  const auto& pricing = config_->llm->pricing;
  std::optional<double> price;
  if (pricing && pricing->embeddings) price = pricing->embeddings->input_per_1m_tokens_usd;
  std::optional<double> cost;
  // Without an embedding price the cost stays unset; request, token and job request limits still
  // apply.
  if (price) cost = static_cast<double>(prompt) * *price / 1000000.0;

  const std::int64_t created_at = QM_TRY(now_ts());
  std::optional<std::string> job = normalize_job_id(job_id);
  if (!job) job = current_budget_job_id();
  // Passes the embedding lane along with whether a job was found, which together decide if a
  // background permit is needed.
  auto guards = QM_TRY(acquire_concurrency_guards(LlmRequestLane::Embedding, job.has_value(), wait));

  BudgetReservation r{
      .request_id = new_request_id(),
      .user_id = std::string(user_id),
      .request_kind = std::string(request_kind),
      .job_id = std::move(job),
      .lane = LlmRequestLane::Embedding,
      .service_tier = std::nullopt,
      .provider = "openai",
      .model = std::string(model),
      .pricing_version = pricing ? pricing->version : std::nullopt,
      .estimated_prompt_tokens = prompt,
      .reserved_completion_tokens = 0,
      .estimated_input_cost_usd = cost,
      .estimated_output_cost_usd = std::nullopt,
      .estimated_total_cost_usd = cost,
      .metadata_json = compact(metadata),
      .created_at = created_at,
      .guards = std::move(guards),
  };
  auto checked = enforce_embedding_limits(r);
  return deny_or_pass(std::move(r), std::move(checked));
}

Result<BudgetReservation> LlmBudgetManager::deny_or_pass(BudgetReservation reservation, Result<void> checked) const {
  if (checked.ok()) return reservation;
  // The refusal is taken out first because its text is also the denial reason. Recording it comes
  // second and cannot change what the caller sees.
  Error refusal = std::move(checked).error();
  // The caller gets the refusal even when recording it fails.
  (void)record_denial(reservation, refusal.display(), std::nullopt);
  return refusal;  // dropping the reservation here releases its permits
}

// Checks run from the minute window through the job ceiling and per-request budget to the money
// windows, and the first one to fail supplies the refusal text. Nothing is written here.
Result<void> LlmBudgetManager::enforce_limits(const BudgetReservation& r) const {
  if (!config_->llm) return Error::config(kNoLlmSection);
  const RateLimitSnapshot rate = QM_TRY(rate_limit_snapshot(*config_));
  const bool background = r.lane == LlmRequestLane::Background;
  const BudgetSnapshot budget = QM_TRY(budget_snapshot(*config_, background));
  const std::optional<double> cost = r.estimated_total_cost_usd;
  const std::string lane(lane_text(r.lane));

  // Every window this check compares against, read in one query.
  std::vector<BudgetWindowKey> keys{{"minute", "global", "global"}};
  // Results are read by position, so the order of the keys is a contract: the minute window is row
  // 0 and the job, when there is one, row 1.
  if (r.job_id) keys.push_back({"month", "job", *r.job_id});
  // Index of the first money window: 1 without a job, 2 with one.
  const std::size_t budget_rows = keys.size();
  // These rows are read only for a priced request, so an unpriced one leaves them out of the
  // query. Their order must match b[0] to b[4] below.
  if (cost) {
    keys.push_back({"day", "lane", lane});
    keys.push_back({"hour", "user", r.user_id});
    keys.push_back({"day", "user", r.user_id});
    keys.push_back({"day", "global", "global"});
    keys.push_back({"month", "global", "global"});
  }
  const auto w = QM_TRY(store_.window_totals_many(keys, r.created_at));

  const BudgetWindowTotals& minute = w[0];
  // The count does not include this request, hence >=. With a limit of 60, a count of 59 passes
  // and 60 is refused.
  if (rate.requests_per_minute && minute.requests_count >= *rate.requests_per_minute) {
    return requests_per_minute_refusal(*rate.requests_per_minute);
  }
  if (rate.tokens_per_minute) {
    // Adds what the minute already used, chat and embeddings together, to this request's estimate
    // and full completion allowance. With 9000 used, an estimate of 800 and an allowance of 200, a
    // limit of 10000 is just met and passes.
    std::uint64_t used = 0;
    for (std::uint64_t v : {minute.actual_prompt_tokens, minute.actual_completion_tokens,
                            minute.embedding_input_tokens, std::uint64_t{r.estimated_prompt_tokens},
                            std::uint64_t{r.reserved_completion_tokens}}) {
      used = saturating_add(used, v);
    }
    if (used > *rate.tokens_per_minute) {
      return tokens_per_minute_refusal(*rate.tokens_per_minute);
    }
  }
  // Runs before the unpriced exit below, so the job's request ceiling holds even when no cost is
  // known.
  if (r.job_id) QM_TRY(check_job(*r.job_id, r.lane, cost, w[1]));
  if (!cost) return {};

  if (budget.per_request_usd && *cost > *budget.per_request_usd) {
    return Error::runtime("LLM per-request budget exceeded (" + format_usd(*cost) + " > " +
                          format_usd(*budget.per_request_usd) + ")");
  }
  // From here b[0] is the lane's day, b[1] the user's hour, b[2] the user's day, b[3] the global
  // day and b[4] the global month.
  const BudgetWindowTotals* b = &w[budget_rows];
  if (over(b[0].billed_total_cost_usd, cost, budget.daily_usd)) {
    return Error::runtime("LLM lane daily budget exceeded for " + lane);
  }
  if (over(b[1].billed_total_cost_usd, cost, budget.user_hourly_usd)) {
    return Error::runtime("LLM user hourly budget exceeded for " + r.user_id);
  }
  if (over(b[2].billed_total_cost_usd, cost, budget.user_daily_usd)) {
    return Error::runtime("LLM user daily budget exceeded for " + r.user_id);
  }
  if (over(b[3].billed_total_cost_usd, cost, budget.global_daily_usd)) {
    return Error::runtime("LLM global daily budget exceeded");
  }
  if (over(b[4].billed_total_cost_usd, cost, budget.global_monthly_usd)) {
    return Error::runtime("LLM global monthly budget exceeded");
  }
  return {};
}

// Mirrors enforce_limits for embeddings with the same row layout, but with two money windows: the
// embedding lane's day and the user's day.
Result<void> LlmBudgetManager::enforce_embedding_limits(const BudgetReservation& r) const {
  const RateLimitSnapshot rate = QM_TRY(rate_limit_snapshot(*config_));
  const std::optional<double> cost = r.estimated_total_cost_usd;
  std::vector<BudgetWindowKey> keys{{"minute", "global", "global"}};
  if (r.job_id) keys.push_back({"month", "job", *r.job_id});
  const std::size_t budget_rows = keys.size();
  if (cost) {
    keys.push_back({"day", "lane", "embedding"});
    keys.push_back({"day", "user", r.user_id});
  }
  const auto w = QM_TRY(store_.window_totals_many(keys, r.created_at));

  const BudgetWindowTotals& minute = w[0];
  if (rate.requests_per_minute && minute.requests_count >= *rate.requests_per_minute) {
    return requests_per_minute_refusal(*rate.requests_per_minute);
  }
  if (rate.tokens_per_minute) {
    std::uint64_t used = 0;
    // No completion allowance is added, since an embedding reserves 0 completion tokens.
    for (std::uint64_t v : {minute.actual_prompt_tokens, minute.actual_completion_tokens,
                            minute.embedding_input_tokens, std::uint64_t{r.estimated_prompt_tokens}}) {
      used = saturating_add(used, v);
    }
    if (used > *rate.tokens_per_minute) {
      return tokens_per_minute_refusal(*rate.tokens_per_minute);
    }
  }
  if (r.job_id) QM_TRY(check_job(*r.job_id, LlmRequestLane::Embedding, cost, w[1]));
  if (!cost) return {};

  // Embeddings are held to the background budget figures whether or not they belong to a job.
  const BudgetSnapshot budget = QM_TRY(budget_snapshot(*config_, true));
  if (over(w[budget_rows].billed_total_cost_usd, cost, budget.daily_usd)) {
    return Error::runtime("Embedding daily budget exceeded");
  }
  if (over(w[budget_rows + 1].billed_total_cost_usd, cost, budget.user_daily_usd)) {
    return Error::runtime("LLM user daily budget exceeded for " + r.user_id);
  }
  return {};
}

// Derives a job's ceiling from the configured budgets. The money ceiling starts at 2.5 (1.5 for
// interactive work) and is lowered to the smallest scaled limit. In the background, 0.25 per
// request and 2 per day give 1.5 and 0.7, so 0.7 holds if no other limit is set.
Result<JobCeiling> LlmBudgetManager::smart_job_guardrail(LlmRequestLane lane) const {
  const bool background = lane != LlmRequestLane::Interactive;
  const BudgetSnapshot b = QM_TRY(budget_snapshot(*config_, background));
  double budget = background ? 2.5 : 1.5;
  const std::pair<double, std::optional<double>> factors[] = {
      {6.0, b.per_request_usd}, {0.35, b.daily_usd},        {0.9, b.user_hourly_usd},
      {0.3, b.user_daily_usd},  {0.1, b.global_daily_usd},
  };
  for (const auto& [factor, limit] : factors) {
    if (!limit) continue;
    const double v = factor * *limit;
    // Zero and negative limits are ignored here, and so is NaN, since it fails both comparisons.
    if (v > 0 && v < budget) budget = v;
  }
  const std::uint64_t start = background ? 18 : 12;
  std::uint64_t max_requests = start;
  if (b.per_request_usd && b.daily_usd && *b.per_request_usd > 0) {
    // How many full-price requests fit in a day, later held between 6 and the starting value. For
    // background work 2 / 0.25 gives 8, which stands; 1 / 0.5 gives 2, raised to 6; a quotient of
    // 50 is cut to 18.
    const double q = std::floor(*b.daily_usd / *b.per_request_usd);
    std::uint64_t n = 0;
    // Converting a double that does not fit in 64 bits is undefined, so large quotients are caught
    // before the cast. The literal itself rounds to 2 to the power of 64.
    if (q >= 18446744073709551615.0) {
      n = std::numeric_limits<std::uint64_t>::max();
    } else if (q > 0) {
      n = static_cast<std::uint64_t>(q);
    }
    // When not even one full-price request fits, n is 0 and the starting value is kept.
    if (n != 0) max_requests = std::min(std::max<std::uint64_t>(n, 6), start);
  }
  return JobCeiling{max_requests, budget};
}

Result<void> LlmBudgetManager::check_job(std::string_view job_id, LlmRequestLane lane, std::optional<double> cost,
                                         const BudgetWindowTotals& job_window) const {
  const JobCeiling ceiling = QM_TRY(smart_job_guardrail(lane));
  // Counts the job's requests in its month window and refuses once the ceiling is reached. The
  // money check after it passes when the cost is unset.
  if (job_window.requests_count >= ceiling.max_requests) {
    return Error::runtime("LLM per-job request ceiling exceeded for " + std::string(job_id));
  }
  if (over(job_window.billed_total_cost_usd, cost, ceiling.budget_usd)) {
    return Error::runtime("LLM per-job budget exceeded for " + std::string(job_id));
  }
  return {};
}

Result<void> LlmBudgetManager::enforce_job_guardrail(std::string_view job_id, LlmRequestLane lane,
                                                     std::optional<double> estimated_total_cost_usd,
                                                     std::int64_t ts) const {
  // Called for its error alone: a configuration problem returns before the store is queried.
  // check_job computes the ceiling again for the comparison.
  QM_TRY(smart_job_guardrail(lane));
  const BudgetWindowTotals window = QM_TRY(store_.window_totals("month", "job", job_id, ts));
  return check_job(job_id, lane, estimated_total_cost_usd, window);
}

// Writes the estimates with the refusal text and sets no billed cost. The reservation is only
// borrowed, so the caller still holds its permits.
Result<void> LlmBudgetManager::record_denial(const BudgetReservation& r, std::string_view reason,
                                             const std::optional<nlohmann::json>& metadata) const {
  UsageEventRecord e = event_of(r, metadata);
  // For embeddings the estimate also fills the embedding column, as no reported count exists for a
  // refused request.
  if (r.lane == LlmRequestLane::Embedding) e.embedding_input_tokens = to_i32(r.estimated_prompt_tokens);
  e.denied = true;
  e.denial_reason = std::string(reason);
  return store_.record_event(e);
}

// Takes the reservation by value, so its permits are held until the event has been written or has
// failed to be.
Result<void> LlmBudgetManager::commit_chat(BudgetReservation r, const std::optional<LlmUsageMetadata>& usage,
                                           const std::optional<nlohmann::json>& metadata,
                                           RecordCommit commit) const {
  UsageEventRecord e = event_of(r, metadata);
  if (usage) {
    // Each count is bounded on its own and stays unset if the service did not report it.
    const auto prompt = usage->prompt_tokens ? std::optional(bounded_count(*usage->prompt_tokens, r, "prompt_tokens"))
                                             : std::nullopt;
    const auto completion = usage->completion_tokens
                                ? std::optional(bounded_count(*usage->completion_tokens, r, "completion_tokens"))
                                : std::nullopt;
    if (prompt) e.actual_prompt_tokens = to_i32(*prompt);
    if (completion) e.actual_completion_tokens = to_i32(*completion);
    // A total is written only when both parts are known; a single part would pass for the whole.
    if (prompt && completion) {
      e.actual_total_tokens = to_i32(std::min<std::uint64_t>(std::uint64_t{*prompt} + *completion, 4294967295u));
    }
  }
  e.billed_input_cost_usd = r.estimated_input_cost_usd;
  e.billed_output_cost_usd = r.estimated_output_cost_usd;
  // The service's own cost wins for the total, while the input and output parts stay at their
  // estimates, so the parts need not add up to it. With an estimate of 0.02 and a reported 0.013
  // the total is 0.013.
  e.billed_total_cost_usd = usage && usage->cost_usd ? usage->cost_usd : r.estimated_total_cost_usd;
  // The permits go back with `r`, whatever the store says.
  return store_.record_event(e, commit);
}

Result<void> LlmBudgetManager::commit_embedding(BudgetReservation r,
                                                const std::optional<EmbeddingUsageMetadata>& usage,
                                                const std::optional<nlohmann::json>& metadata,
                                                RecordCommit commit) const {
  UsageEventRecord e = event_of(r, metadata);
  e.reserved_completion_tokens = 0;
  std::optional<std::uint32_t> reported;
  if (usage && usage->prompt_tokens) reported = bounded_count(*usage->prompt_tokens, r, "prompt_tokens");
  // Falls back to the estimate when no count is reported, so the embedding's tokens are still
  // recorded.
  e.embedding_input_tokens = to_i32(reported.value_or(r.estimated_prompt_tokens));
  // The actual total stays unset without a reported count, which keeps an estimate from passing as
  // a measurement.
  if (reported) e.actual_total_tokens = to_i32(*reported);
  e.estimated_output_cost_usd = std::nullopt;
  const std::optional<double> billed = usage ? usage->cost_usd : std::nullopt;
  e.billed_input_cost_usd = billed;
  // The total falls back to the estimate, whereas the input cost above is set only from a reported
  // cost.
  e.billed_total_cost_usd = billed ? billed : r.estimated_total_cost_usd;
  return store_.record_event(e, commit);
}

}  // namespace qm::llm_budgeting
