// Records of the agent-job queue, unified search, inbox and payment-signer
// routes. POST /signer/preview reads the signer's own SigningIntent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_jobs/records.h"
#include "daemon/requests/reading.h"
#include "security/policy.h"

namespace qm::daemon {

// POST /agent/jobs; `payload_json` is carried as text, not parsed.
struct AgentJobCreateRequest {
  std::string user_id;
  std::string title;
  std::optional<std::string> payload_json;
  std::optional<std::string> idempotency_key;
  std::optional<std::int32_t> priority;
  std::optional<std::int64_t> scheduled_at;
  // What the store uses for an absent field.
  static constexpr std::int32_t default_priority = agent_jobs::kDefaultPriority;
};

// POST /agent/jobs/cancel, /agent/jobs/retry, /agent/jobs/delete
struct AgentJobMutationRequest {
  std::string user_id;
  std::int32_t job_id = 0;
};

// GET /agent/jobs
struct AgentJobsListQuery {
  std::string user_id;
  std::optional<std::string> status;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 100;
};

// GET /agent/jobs/detail
struct AgentJobDetailQuery {
  std::string user_id;
  std::int32_t job_id = 0;
  std::optional<std::uint64_t> events_limit;
  std::optional<std::uint64_t> runs_limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_events_limit = 200;
  static constexpr std::uint64_t default_runs_limit = 20;
};

// GET /agent/jobs/stream
struct AgentJobsStreamQuery {
  std::string user_id;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 100;
};

// POST /search/unified
struct SearchUnifiedRequest {
  std::string user_id;
  std::string query;
  std::optional<std::vector<std::string>> entity_types;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 25;
  static constexpr std::uint64_t default_offset = 0;
};

// POST /search/reindex; none (or blank) rebuilds every user's documents.
struct SearchReindexRequest {
  std::optional<std::string> user_id;
};

// POST /inbox/transition
struct InboxTransitionRequest {
  std::string user_id;
  std::string origin_ref;
  std::string action;
};

// GET /inbox, GET /inbox/actionable_count
struct InboxQuery {
  std::string user_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<bool> include_done;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 200;
  static constexpr std::uint64_t default_offset = 0;
  static constexpr bool default_include_done = true;
  // The page GET /inbox lists is taken into this range.
  static constexpr std::uint64_t min_limit = 1;
  static constexpr std::uint64_t max_limit = 500;
};

// POST /signer/approve, /signer/sign, /signer/deny
struct SignerIdRequest {
  std::string request_id;
};

const Schema& schema_for(const AgentJobCreateRequest*);
const Schema& schema_for(const AgentJobMutationRequest*);
const Schema& schema_for(const AgentJobsListQuery*);
const Schema& schema_for(const AgentJobDetailQuery*);
const Schema& schema_for(const AgentJobsStreamQuery*);
const Schema& schema_for(const SearchUnifiedRequest*);
const Schema& schema_for(const SearchReindexRequest*);
const Schema& schema_for(const InboxTransitionRequest*);
const Schema& schema_for(const InboxQuery*);
const Schema& schema_for(const SignerIdRequest*);

}  // namespace qm::daemon

namespace qm::security::policy {
// POST /signer/preview; the array form may stop after the seventh value.
const daemon::Schema& schema_for(const SigningIntent*);
}  // namespace qm::security::policy
