// The agent-job, health, stream, log and signer routes: their answer records,
// their handlers and the rules they share.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_jobs/records.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/records.h"

namespace qm::daemon::routes {

struct AgentJobsListResponse {
  std::vector<agent_jobs::AgentJob> jobs;
};
template <class F>
void each_field(const AgentJobsListResponse& r, F&& f) {
  f("jobs", r.jobs);
}

// The answer of POST /agent/jobs, /agent/jobs/cancel and /agent/jobs/retry.
struct AgentJobMutationResponse {
  std::string status;
  agent_jobs::AgentJob job;
};
using AgentJobCreateResponse = AgentJobMutationResponse;
template <class F>
void each_field(const AgentJobMutationResponse& r, F&& f) {
  f("status", r.status);
  f("job", r.job);
}

struct AgentJobDetailResponse {
  agent_jobs::AgentJob job;
  std::vector<agent_jobs::AgentJobRun> runs;
  std::vector<agent_jobs::AgentJobEvent> events;
};
template <class F>
void each_field(const AgentJobDetailResponse& r, F&& f) {
  f("job", r.job);
  f("runs", r.runs);
  f("events", r.events);
}

struct AgentJobDeleteResponse {
  std::string status;
  bool deleted = false;
  std::int32_t job_id = 0;
};
template <class F>
void each_field(const AgentJobDeleteResponse& r, F&& f) {
  f("status", r.status);
  f("deleted", r.deleted);
  f("job_id", r.job_id);
}

// One event of GET /agent/jobs/stream: the user's job list when it changed
// (keys sorted, in the jobs too).
struct AgentJobsStreamEvent {
  std::vector<agent_jobs::AgentJob> jobs;
  std::int64_t timestamp = 0;
  std::string user_id;
};
template <class F>
void each_field(const AgentJobsStreamEvent& r, F&& f) {
  f("jobs", r.jobs);
  f("timestamp", r.timestamp);
  f("user_id", r.user_id);
}

// One event of GET /reminder_stream: a reminder that came due (keys sorted).
struct ReminderStreamEvent {
  std::int64_t due_at = 0;
  std::int32_t id = 0;
  std::string title;
};
template <class F>
void each_field(const ReminderStreamEvent& r, F&& f) {
  f("due_at", r.due_at);
  f("id", r.id);
  f("title", r.title);
}

// GET /audit/events and GET /reminders/delivery_events: the log's lines, each
// the JSON object it holds.
struct LogEventsResponse {
  std::vector<nlohmann::ordered_json> events;
};
template <class F>
void each_field(const LogEventsResponse& r, F&& f) {
  f("events", r.events);
}

// Size parameters: absent gives the default, 0 gives 1, above the maximum
// gives the maximum.
std::uint64_t bounded_size(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t maximum);

// A failed job lookup's status: 403 "does not belong to user", 404 "NotFound"
// or (any case) "not found", else 400.
int agent_job_error_status(std::string_view error_text);

// Most bytes of log lines one tail answer holds; older lines beyond it are
// left out as if the limit had been reached.
inline constexpr std::size_t kMaxLogTailAnswerBytes = 4 * 1024 * 1024;

// The last `limit` lines of a JSON-lines log (its previous, rotated file
// continuing it) that parse as one JSON value each and pass `keep`, in file
// order, within kMaxLogTailAnswerBytes. Read backwards from the end only as
// far as needed; lines over 1 MiB are skipped; a missing file has no lines,
// one that cannot be read (a directory in its place) is an error naming it.
Result<std::vector<nlohmann::ordered_json>> read_json_log_tail(
    const std::string& path, std::uint64_t limit, const std::function<bool(const nlohmann::ordered_json&)>& keep);

// GET /ui_events with a user: the user's own events, "system" ones and every
// "autonomy" or "boot" event.
bool ui_event_visible_to(const UiEvent& event, const std::string& user_id);
// GET /audit/events with a user: as above, "daemon" lines included.
bool audit_line_visible_to(const nlohmann::ordered_json& line, const std::string& user_id);

http::HttpResponse agent_jobs_list(AppState state, const http::Headers& headers, AgentJobsListQuery query);
http::HttpResponse agent_jobs_create(AppState state, const http::Headers& headers, AgentJobCreateRequest request);
http::HttpResponse agent_jobs_detail(AppState state, const http::Headers& headers, AgentJobDetailQuery query);
http::HttpResponse agent_jobs_cancel(AppState state, const http::Headers& headers, AgentJobMutationRequest request);
http::HttpResponse agent_jobs_retry(AppState state, const http::Headers& headers, AgentJobMutationRequest request);
http::HttpResponse agent_jobs_delete(AppState state, const http::Headers& headers, AgentJobMutationRequest request);
http::HttpResponse agent_jobs_health(AppState state, const http::Headers& headers, NoRecord);
http::HttpResponse agent_jobs_stream(AppState state, const http::Headers& headers, AgentJobsStreamQuery query);

http::HttpResponse ui_events(AppState state, const http::Headers& headers, UiEventStreamQuery query);
http::HttpResponse reminder_stream(AppState state, const http::Headers& headers, ReminderStreamQuery query);

http::HttpResponse audit_events(AppState state, const http::Headers& headers, AuditEventsQuery query);
http::HttpResponse reminder_delivery_events(AppState state, const http::Headers& headers,
                                            ReminderDeliveryEventsQuery query);

http::HttpResponse signer_preview(AppState state, const http::Headers& headers, security::policy::SigningIntent intent);
http::HttpResponse signer_approve(AppState state, const http::Headers& headers, SignerIdRequest request);
http::HttpResponse signer_sign(AppState state, const http::Headers& headers, SignerIdRequest request);
http::HttpResponse signer_deny(AppState state, const http::Headers& headers, SignerIdRequest request);


}  // namespace qm::daemon::routes
