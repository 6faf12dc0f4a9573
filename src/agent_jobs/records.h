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

namespace qm::agent_jobs {

struct AgentJob {
  std::int32_t id = 0;
  std::string user_id;
  std::string title;
  std::string status;
  std::int32_t priority = 100;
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

namespace detail {
template <class Json, class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace detail

template <class Json>
void to_json(Json& j, const AgentJob& r) {
  j = Json::object();
  j["id"] = r.id;
  j["user_id"] = r.user_id;
  j["title"] = r.title;
  j["status"] = r.status;
  j["priority"] = r.priority;
  j["payload_json"] = detail::opt<Json>(r.payload_json);
  j["idempotency_key"] = detail::opt<Json>(r.idempotency_key);
  j["created_at"] = r.created_at;
  j["scheduled_at"] = detail::opt<Json>(r.scheduled_at);
  j["started_at"] = detail::opt<Json>(r.started_at);
  j["finished_at"] = detail::opt<Json>(r.finished_at);
  j["updated_at"] = r.updated_at;
}

template <class Json>
void to_json(Json& j, const AgentJobRun& r) {
  j = Json::object();
  j["id"] = r.id;
  j["job_id"] = r.job_id;
  j["attempt"] = r.attempt;
  j["status"] = r.status;
  j["started_at"] = r.started_at;
  j["finished_at"] = detail::opt<Json>(r.finished_at);
  j["error_summary"] = detail::opt<Json>(r.error_summary);
  j["result_json"] = detail::opt<Json>(r.result_json);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
}

template <class Json>
void to_json(Json& j, const AgentJobEvent& r) {
  j = Json::object();
  j["id"] = r.id;
  j["job_id"] = r.job_id;
  j["run_id"] = detail::opt<Json>(r.run_id);
  j["seq"] = r.seq;
  j["level"] = r.level;
  j["message"] = r.message;
  j["event_json"] = detail::opt<Json>(r.event_json);
  j["created_at"] = r.created_at;
}

}  // namespace qm::agent_jobs
