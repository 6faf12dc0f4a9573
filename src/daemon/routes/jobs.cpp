// The agent-job routes and the queue's health view and stream. Each request
// opens its own job store; the store's own checks (ownership, the state
// machine, a running job left alone on delete) decide, and the handlers turn
// the outcome into a status.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent_jobs/queue_health.h"
#include "agent_jobs/store.h"
#include "core/process_memory.h"
#include "core/text.h"
#include "daemon/routes/operations.h"
#include "daemon/periodic_stream.h"
#include "daemon/responses.h"
#include "agent_jobs/worker_config.h"
#include "logging/logging.h"
#include "daemon/log_target.h"

namespace qm::daemon::routes {

using agent_jobs::AgentJob;
using agent_jobs::AgentJobStore;

namespace {

constexpr std::string_view kRunningDeleteRefusal = "Cannot delete a running job. Cancel it first.";

bool contains_not_found(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text.find("NotFound") != std::string_view::npos || lower.find("not found") != std::string::npos;
}

// The store for this request, or the 500 answer.
Result<AgentJobStore> open_store(const AppState& state) { return agent_jobs::agent_job_store_from_db_path(state.db_path); }

Result<AgentJob> lookup(const AgentJobStore& store, std::int32_t job_id, const std::string& user_id) {
  return store.get_job_for_user(job_id, user_id);
}

http::HttpResponse lookup_failure(const Error& e) { return error_response(agent_job_error_status(e.display()), e); }

// The log line of a route that changed the job; its outcome does not matter.
void note(const AgentJobStore& store, std::int32_t job_id, std::string_view message) {
  (void)store.append_event(job_id, std::nullopt, "info", message);
}

http::HttpResponse move_job(const AppState& state, const AgentJobMutationRequest& request, std::string_view target,
                            std::string_view message) {
  auto store = open_store(state);
  if (!store.ok()) return error_response(500, store.error());
  auto job = lookup(*store, request.job_id, request.user_id);
  if (!job.ok()) return lookup_failure(job.error());
  // The move and its event line wait for one commit.
  auto moved = store->in_one_write([&]() -> Result<AgentJob> {
    auto updated = QM_TRY(store->update_job_status(job->id, target));
    note(*store, job->id, message);
    return updated;
  });
  if (!moved.ok()) {
    const std::string text = moved.error().display();
    return error_response(text.find("Invalid job status transition") != std::string::npos ? 409 : 400, text);
  }
  return respond(AgentJobMutationResponse{"ok", std::move(moved).value()});
}

}  // namespace

std::uint64_t bounded_size(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t maximum) {
  if (!value) return fallback;
  if (*value == 0) return 1;
  return std::min(*value, maximum);
}

int agent_job_error_status(std::string_view text) {
  if (text.find("does not belong to user") != std::string_view::npos) return 403;
  if (contains_not_found(text)) return 404;
  return 400;
}

http::HttpResponse agent_jobs_list(AppState state, const http::Headers&, AgentJobsListQuery query) {
  auto store = open_store(state);
  if (!store.ok()) return error_response(500, store.error());
  const auto filter = agent_jobs::fsm::status_filter_from_option(
      query.status ? std::optional<std::string_view>(*query.status) : std::nullopt);
  auto jobs =
      store->list_jobs(query.user_id, filter, bounded_size(query.limit, AgentJobsListQuery::default_limit, 500));
  if (!jobs.ok()) return error_response(400, jobs.error());
  return respond(AgentJobsListResponse{std::move(jobs).value()});
}

http::HttpResponse agent_jobs_create(AppState state, const http::Headers&, AgentJobCreateRequest request) {
  const std::string title(text::trim(request.title));
  if (title.empty()) return error_response(400, "title cannot be empty");
  auto store = open_store(state);
  if (!store.ok()) return error_response(500, store.error());
  auto opt_view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  auto job = store->in_one_write([&]() -> Result<AgentJob> {
    // Queued by the API's own caller, the user: the job acts for them.
    auto created = QM_TRY(store->create_job(request.user_id, title, opt_view(request.payload_json),
                                            opt_view(request.idempotency_key), request.priority,
                                            request.scheduled_at, AuthorityGrant::users_own()));
    note(*store, created.id, "job queued");
    return created;
  });
  if (!job.ok()) return error_response(400, job.error());
  return respond(AgentJobCreateResponse{"ok", std::move(job).value()});
}

http::HttpResponse agent_jobs_detail(AppState state, const http::Headers&, AgentJobDetailQuery query) {
  if (query.job_id <= 0) return error_response(400, "job_id must be greater than 0");
  auto store = open_store(state);
  if (!store.ok()) return error_response(500, store.error());
  auto job = lookup(*store, query.job_id, query.user_id);
  if (!job.ok()) return lookup_failure(job.error());
  auto runs = store->list_runs(job->id, bounded_size(query.runs_limit, AgentJobDetailQuery::default_runs_limit, 200));
  if (!runs.ok()) return error_response(400, runs.error());
  auto events =
      store->list_events(job->id, bounded_size(query.events_limit, AgentJobDetailQuery::default_events_limit, 1000));
  if (!events.ok()) return error_response(400, events.error());
  return respond(AgentJobDetailResponse{std::move(job).value(), std::move(runs).value(), std::move(events).value()});
}

http::HttpResponse agent_jobs_cancel(AppState state, const http::Headers&, AgentJobMutationRequest request) {
  return move_job(state, request, "cancelled", "job cancelled");
}

http::HttpResponse agent_jobs_retry(AppState state, const http::Headers&, AgentJobMutationRequest request) {
  return move_job(state, request, "queued", "job retried and queued");
}

http::HttpResponse agent_jobs_delete(AppState state, const http::Headers&, AgentJobMutationRequest request) {
  auto store = open_store(state);
  if (!store.ok()) return error_response(500, store.error());
  auto job = lookup(*store, request.job_id, request.user_id);
  if (!job.ok()) return lookup_failure(job.error());
  if (job->status == "running") return error_response(409, std::string(kRunningDeleteRefusal));
  // The store's delete refuses a job that a worker claimed since the lookup.
  if (auto deleted = store->delete_job(job->id); !deleted.ok()) {
    if (deleted.error().message() == agent_jobs::kDeleteRunningJobMessage) {
      return error_response(409, std::string(kRunningDeleteRefusal));
    }
    const std::string text = deleted.error().display();
    return error_response(contains_not_found(text) ? 404 : 400, text);
  }
  return respond(AgentJobDeleteResponse{"ok", true, job->id});
}

http::HttpResponse agent_jobs_health(AppState state, const http::Headers&, NoRecord) {
  auto store = open_store(state);
  if (!store.ok()) return error_response(500, store.error());
  return respond(agent_jobs::read_agent_jobs_health(*store));
}

// As the server's large bodies and answers (256 KiB).
constexpr std::size_t kLargeSnapshot = 256 * 1024;

http::HttpResponse agent_jobs_stream(AppState state, const http::Headers&, AgentJobsStreamQuery query) {
  auto opened = open_store(state);
  if (!opened.ok()) return error_response(500, opened.error());
  auto store = std::make_shared<AgentJobStore>(std::move(opened).value());
  const std::uint64_t limit = bounded_size(query.limit, AgentJobsStreamQuery::default_limit, 500);
  // The hash of the last snapshot sent, not a copy: each stream kept one,
  // counted nowhere, however many streams a client opens.
  auto last_sent = std::make_shared<std::optional<std::size_t>>();
  auto tick = [store, limit, last_sent, user_id = query.user_id]() -> PeriodicEventStream::Batch {
    auto jobs = store->list_jobs(user_id, agent_jobs::AgentJobStatusFilter::All, limit);
    if (!jobs.ok()) {
      logging::warn(kTarget, "agent_jobs_stream list failed",
                    {{"error", jobs.error().display()}, {"user_id", user_id}});
      return {};
    }
    // Every object's keys come out sorted; the text is written straight
    // from the rows (each stream ticks every second).
    const AgentJobsStreamEvent event{std::move(jobs).value(), agent_jobs::now_ts(), user_id};
    std::string text = record_text<true>(event);
    // Made every second on each stream, kept or not: the memory it leaves
    // free in the arenas is worth handing back, as after a large answer.
    if (text.size() >= kLargeSnapshot) process_memory::note_large_request();
    const std::size_t hash = std::hash<std::string>{}(text);
    if (*last_sent == hash) return {};
    *last_sent = hash;
    text.insert(0, "data: ").append("\n\n");
    // A whole snapshot: a reader that has not taken the last one gets this one instead.
    return {std::move(text), nullptr, true};
  };
  return http::HttpResponse::event_stream(PeriodicEventStream::start(std::chrono::seconds(1), std::move(tick)));
}

}  // namespace qm::daemon::routes
