// The records of the three job tables (`agent_jobs`, `agent_job_runs`,
// `agent_job_events`) and their JSON form: every field, in table order, an
// absent optional value written as null. Built into an ordered_json the keys
// keep that order (HTTP bodies); into a json they come out sorted (tool answers).
// A job's creator is kept beside it and is no part of its JSON form.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/record_fields.h"

namespace qm::agent_jobs {

// The priority of a job created without one.
inline constexpr std::int32_t kDefaultPriority = 100;

struct AgentJob {
  std::int32_t id = 0;
  std::string user_id;
  std::string title;
  std::string status;
  std::int32_t priority = kDefaultPriority;
  std::optional<std::string> payload_json;
  std::optional<std::string> idempotency_key;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> scheduled_at;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::int64_t updated_at = 0;
  // The authority its creator granted; none for a row written before
  // creators were recorded.
  std::optional<AuthorityGrant> creator;
  bool operator==(const AgentJob&) const = default;
};

struct AgentJobRun {
  std::int32_t id = 0;
  std::int32_t job_id = 0;
  std::int32_t attempt = 0;
  std::string status;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> error_summary;
  std::optional<std::string> result_json;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const AgentJobRun&) const = default;
};

struct AgentJobEvent {
  std::int32_t id = 0;
  std::int32_t job_id = 0;
  std::optional<std::int32_t> run_id;
  std::int32_t seq = 0;
  std::string level;
  std::string message;
  std::optional<std::string> event_json;
  std::int64_t created_at = 0;
  bool operator==(const AgentJobEvent&) const = default;
};

// What one job insert writes; views of the caller's text, alive for that insert.
// Runs and events have no such record: their attempt and seq numbers are
// assigned by the insert statement itself.
struct NewAgentJob {
  std::string_view user_id;
  std::string_view title;
  std::string_view status;
  std::int32_t priority = 100;
  std::optional<std::string_view> payload_json;
  std::optional<std::string_view> idempotency_key;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> scheduled_at;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::int64_t updated_at = 0;
  std::string creator_json;
};

// The JSON members, in table order (core/record_fields.h).
template <class F>
void each_field(const AgentJob& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("title", r.title);
  f("status", r.status);
  f("priority", r.priority);
  f("payload_json", r.payload_json);
  f("idempotency_key", r.idempotency_key);
  f("created_at", r.created_at);
  f("scheduled_at", r.scheduled_at);
  f("started_at", r.started_at);
  f("finished_at", r.finished_at);
  f("updated_at", r.updated_at);
}

template <class F>
void each_field(const AgentJobRun& r, F&& f) {
  f("id", r.id);
  f("job_id", r.job_id);
  f("attempt", r.attempt);
  f("status", r.status);
  f("started_at", r.started_at);
  f("finished_at", r.finished_at);
  f("error_summary", r.error_summary);
  f("result_json", r.result_json);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

template <class F>
void each_field(const AgentJobEvent& r, F&& f) {
  f("id", r.id);
  f("job_id", r.job_id);
  f("run_id", r.run_id);
  f("seq", r.seq);
  f("level", r.level);
  f("message", r.message);
  f("event_json", r.event_json);
  f("created_at", r.created_at);
}

template <class Json>
void to_json(Json& j, const AgentJob& r) {
  j = record_json<Json>(r);
}

template <class Json>
void to_json(Json& j, const AgentJobRun& r) {
  j = record_json<Json>(r);
}

template <class Json>
void to_json(Json& j, const AgentJobEvent& r) {
  j = record_json<Json>(r);
}

}  // namespace qm::agent_jobs
