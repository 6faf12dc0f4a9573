/*
 * Turns the agent_jobs entry of the tools settings into worker settings, and keeps the atomics
 * that record how the workers are doing. The parser starts from the struct's defaults and
 * overwrites a field only when its value has the right JSON kind, clamping it on the way.
 */
#include "agent_jobs/worker_config.h"
#include "core/json_int.h"

#include <algorithm>
#include <limits>

namespace qm::agent_jobs {

std::atomic<bool> AGENT_WORKER_RUNNING{false};
std::atomic<std::int64_t> AGENT_WORKER_LAST_TICK_TS{0};
std::atomic<std::int64_t> AGENT_WORKER_LAST_SUCCESS_TS{0};
std::atomic<std::uint64_t> AGENT_WORKER_LOOP_ERRORS{0};

void set_agent_worker_running(bool running) { AGENT_WORKER_RUNNING.store(running); }
void set_agent_worker_last_tick(std::int64_t ts) { AGENT_WORKER_LAST_TICK_TS.store(ts); }
void set_agent_worker_last_success(std::int64_t ts) { AGENT_WORKER_LAST_SUCCESS_TS.store(ts); }
void count_agent_worker_loop_error() { AGENT_WORKER_LOOP_ERRORS.fetch_add(1); }

namespace {

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A JSON integer from 0 up (no fraction, no text).
std::optional<std::uint64_t> non_negative(const nlohmann::json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first because one above the int64 maximum would turn negative if it
  // were read as signed.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const nlohmann::json* v) {
  return v ? json_int64(*v) : std::nullopt;
}

}  // namespace

AgentJobWorkerConfig agent_job_worker_config_from_tools(const nlohmann::json& tools) {
  AgentJobWorkerConfig out;
  const nlohmann::json* entry = member(tools, "agent_jobs");
  if (!entry || !entry->is_object()) return out;
  const nlohmann::json* conc = member(*entry, "concurrency");
  // The second key counts only when the first is missing; a concurrency of the wrong kind, null
  // included, still hides it and leaves 1.
  if (!conc) conc = member(*entry, "worker_concurrency");
  // Clamped at 64 bits before the cast, so 4294967297 gives 8 instead of wrapping to 1.
  if (auto v = non_negative(conc)) out.concurrency = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*v, 1, 8));
  if (auto v = non_negative(member(*entry, "poll_ms"))) out.poll_ms = std::max<std::uint64_t>(*v, 100);
  if (auto v = non_negative(member(*entry, "max_runtime_secs"))) out.max_runtime_secs = std::max<std::uint64_t>(*v, 5);
  // Read as signed so that a negative is clamped, not dropped: -3 gives 1 attempt, while a poll_ms
  // of -3 keeps 750.
  if (auto v = signed_integer(member(*entry, "max_attempts"))) {
    out.max_attempts = static_cast<std::int32_t>(std::clamp<std::int64_t>(*v, 1, 10));
  }
  if (auto v = signed_integer(member(*entry, "retry_backoff_secs"))) {
    out.retry_backoff_secs = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*v, 0, 3600));
  }
  return out;
}

AgentJobWorkerConfig agent_job_worker_config(const std::optional<config::Config>& cfg) {
  if (!cfg || !cfg->tools) return {};
  return agent_job_worker_config_from_tools(*cfg->tools);
}

}  // namespace qm::agent_jobs
