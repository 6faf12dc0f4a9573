// The autonomy routes: a client's heartbeat tick through the shared cooldown
// gate, the status of the last tick, and the user's autonomy jobs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_jobs/records.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/records.h"

namespace qm::daemon::routes {

// Sent with the 429 of a tick that comes too early without force.
inline constexpr std::string_view kCooldownMessage = "Cooldown active. Use force=true to bypass.";
// The upper end of the clamp in autonomy_history; larger limits are cut to it.
inline constexpr std::uint64_t kMaxAutonomyHistoryLimit = 200;

// Serves both the 429 of the cooldown gate and the 202 of a queued tick.
struct AutonomyTickResponse {
  std::string status;
  // Empty when the cooldown refused the tick, since no job was queued.
  std::optional<std::int32_t> job_id;
  std::string message;
  std::optional<std::int64_t> cooldown_remaining_seconds;
};
// The visitor sees a member only if it has a line here, under the string given, so a new member
// needs its own line.
template <class F>
void each_field(const AutonomyTickResponse& r, F&& f) {
  f("status", r.status);
  f("job_id", r.job_id);
  f("message", r.message);
  f("cooldown_remaining_seconds", r.cooldown_remaining_seconds);
}

struct AutonomyStatusResponse {
  std::int64_t last_tick_ts = 0;
  std::string last_tick_status;
  std::optional<std::string> last_tick_output;
  std::optional<std::int32_t> last_tick_job_id;
  // Starts at 1, the same floor autonomy_status applies to the configured value.
  std::int64_t cooldown_seconds = 1;
  std::int64_t cooldown_remaining_seconds = 0;
  // The interval in force, which may come from the running schedule or from the stored
  // configuration.
  std::uint64_t wakeup_poll_seconds = 0;
  // Equals the time of the answer when no cooldown remains.
  std::int64_t next_tick_earliest_ts = 0;
};
template <class F>
void each_field(const AutonomyStatusResponse& r, F&& f) {
  f("last_tick_ts", r.last_tick_ts);
  f("last_tick_status", r.last_tick_status);
  f("last_tick_output", r.last_tick_output);
  f("last_tick_job_id", r.last_tick_job_id);
  f("cooldown_seconds", r.cooldown_seconds);
  f("cooldown_remaining_seconds", r.cooldown_remaining_seconds);
  f("wakeup_poll_seconds", r.wakeup_poll_seconds);
  f("next_tick_earliest_ts", r.next_tick_earliest_ts);
}

struct AutonomyHistoryResponse {
  std::vector<agent_jobs::AgentJob> jobs;
};
template <class F>
void each_field(const AutonomyHistoryResponse& r, F&& f) {
  f("jobs", r.jobs);
}

// Answers 400 for a blank user_id, 429 during the cooldown and 500 when queueing fails.
http::HttpResponse autonomy_tick(AppState state, const http::Headers& headers, AutonomyTickRequest request);
http::HttpResponse autonomy_status(AppState state, const http::Headers& headers, AutonomyStatusQuery query);
http::HttpResponse autonomy_history(AppState state, const http::Headers& headers, AutonomyHistoryQuery query);

}  // namespace qm::daemon::routes
