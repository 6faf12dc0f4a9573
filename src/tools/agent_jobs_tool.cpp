/*
 * Turns one JSON call into a create, list or cancel on the agent job store. execute resolves the
 * action word through the table that metadata and canonical_call also read, requires a user_id,
 * gets the store and hands the arguments to the matching free function. That function reads its
 * own arguments, calls the store and replies with an object whose status is "ok". Bad arguments
 * and store errors leave as the error side of the Result.
 */
#include "tools/agent_jobs_tool.h"

#include <algorithm>

#include "core/authority_grant.h"
#include "tools/action_table.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"

namespace qm::tools {
namespace {

using agent_jobs::AgentJob;
using Json = nlohmann::json;

constexpr std::int64_t kDefaultListLimit = 20;

// ASCII capitals folded; the canonical word first.
constexpr ActionTable<NoAction, 3> kAgentJobsActions{
    {interfaces::ContentSource::Automation, "agent_jobs.create"},
    {{
        {{"create", "create_job", "enqueue", "new"}, Effect::Guarded},
        {{"list", "list_jobs", "show"}, Effect::Read},
        {{"cancel", "cancel_job", "stop"}, Effect::Change},
    }}};

Json job_json(const AgentJob& job) {
  Json j;
  to_json(j, job);
  return j;
}

// Only the title is required here. The optional fields go to the store as none when absent, so
// their defaults are the store's to choose.
Result<Json> create(const agent_jobs::AgentJobStore& store, const std::string& user_id, const Json& args) {
  const auto title = string_arg(args, "title");
  if (!title) return invalid_args("Missing title");
  // Read as no time at all, a time the tool cannot read would run the job at once.
  const auto scheduled_at = QM_TRY_ARG(time_arg(args, "scheduled_at"));
  // The job is the model's own: it runs with autonomy authority and this
  // turn's injection findings, never as a turn of the user. The source names
  // it in the payload as before.
  Json payload{{"source", agent_jobs::kAgentJobsToolSource}};
  if (auto text = string_arg(args, "payload_text")) payload["text"] = *text;
  std::optional<std::int32_t> priority;
  // Clamped while still 64 bits wide, then narrowed: 5000 becomes 1000 and -3 becomes 0. Narrowing
  // first would turn 4294967297 into 1.
  if (auto p = int64_arg(args, "priority")) priority = static_cast<std::int32_t>(std::clamp<std::int64_t>(*p, 0, 1000));
  const auto key = string_arg(args, "idempotency_key");
  // The replace handler makes dump write a substitute character for invalid UTF-8 in payload_text,
  // where the default handler would throw.
  const auto job = QM_TRY(store.create_job(user_id, *title,
                                           payload.dump(-1, ' ', false, Json::error_handler_t::replace),
                                           key ? std::optional<std::string_view>(*key) : std::nullopt, priority,
                                           scheduled_at,
                                           grant_for_created_work(CreatedWork::AgentJob)));
  return Json{{"job", job_json(job)}, {"status", "ok"}};
}

Result<Json> list(const agent_jobs::AgentJobStore& store, const std::string& user_id, const Json& args) {
  const auto status = string_arg(args, "status");
  const auto filter = agent_jobs::fsm::status_filter_from_option(
      status ? std::optional<std::string_view>(*status) : std::nullopt);
  // The default applies when limit_arg yields nothing; the cast to unsigned relies on limit_arg
  // not yielding a negative number.
  const auto limit = limit_arg(args, "limit").value_or(kDefaultListLimit);
  const auto jobs = QM_TRY(store.list_jobs(user_id, filter, static_cast<std::uint64_t>(limit)));
  Json out = Json::array();
  for (const auto& job : jobs) out.push_back(job_json(job));
  return Json{{"jobs", std::move(out)}, {"status", "ok"}};
}

// Cancelling twice is no error: a job already cancelled comes back with "cancelled" false and is
// not written again. A passed or failed job is refused, and any other status goes on to the
// update.
Result<Json> cancel(const agent_jobs::AgentJobStore& store, const std::string& user_id, const Json& args) {
  const auto raw = int64_arg(args, "job_id");
  if (!raw) return invalid_args("Missing job_id");
  // Ids are 32-bit: a larger one names no job.
  if (*raw < INT32_MIN || *raw > INT32_MAX) return Error::refusal("Record not found");
  // The range check above must stay ahead of this cast: 4294967338 would otherwise narrow to 42
  // and select a different job.
  const auto id = static_cast<std::int32_t>(*raw);
  // The ownership check. update_job_status below takes only the id, so this lookup by user has to
  // succeed first.
  const auto job = QM_TRY(store.get_job_for_user(id, user_id));
  if (job.status == "cancelled") return Json{{"cancelled", false}, {"job", job_json(job)}, {"status", "ok"}};
  if (job.status == "passed" || job.status == "failed") {
    return invalid_args("Only queued or running jobs can be cancelled");
  }
  const auto updated = QM_TRY(store.update_job_status(id, "cancelled"));
  return Json{{"cancelled", true}, {"job", job_json(updated)}, {"status", "ok"}};
}

}  // namespace

// The schema offers canonical action words only, though the table accepts aliases too. It requires
// just action and user_id; title for a create and job_id for a cancel are enforced by those
// functions.
Json AgentJobsTool::parameters() const {
  return Json{
      {"type", "object"},
      {"description", "Manage deferred background jobs (create, list, cancel)."},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", {"create", "list", "cancel"}}}},
        {"user_id", {{"type", "string"}}},
        {"title", {{"type", "string"}}},
        {"payload_text", {{"type", "string"}}},
        {"priority", {{"type", "integer"}, {"minimum", 0}, {"maximum", 1000}}},
        {"scheduled_at", {{"type", "integer"}, {"description", "Unix timestamp (seconds)"}}},
        {"status", {{"type", "string"}, {"enum", {"queued", "running", "passed", "failed", "cancelled", "all"}}}},
        {"limit", {{"type", "integer"}}},
        {"job_id", {{"type", "integer"}}},
        {"idempotency_key", {{"type", "string"}}}}},
      {"required", {"action", "user_id"}},
      {"examples",
       Json::array({Json{{"action", "create"},
                         {"user_id", "system"},
                         {"title", "Bulk contact import"},
                         {"payload_text", "Import 50 CRM contacts from inbound CSV"},
                         {"priority", 1}},
                    Json{{"action", "list"}, {"user_id", "system"}, {"status", "queued"}, {"limit", 20}},
                    Json{{"action", "cancel"}, {"user_id", "system"}, {"job_id", 42}}})}};
}

interfaces::ToolMetadata AgentJobsTool::metadata(const Json& arguments) const { return kAgentJobsActions.metadata(arguments); }

Json AgentJobsTool::canonical_call(Json arguments) const {
  return with_iso_times(kAgentJobsActions.canonical_call(std::move(arguments)), {"scheduled_at"});
}

Result<void> AgentJobsTool::configure(const Json& document) const {
  return files_.configure(document, "Agent jobs tool lock busy");
}

Result<std::shared_ptr<const agent_jobs::AgentJobStore>> AgentJobsTool::get_store() const { return store_.get(); }

// A word without a row leaves action empty, which matches no branch and ends in "Unsupported
// action". The user_id is checked before the store is fetched, so a call lacking it never causes
// the store to be opened.
Result<Json> AgentJobsTool::execute(Json arguments) const {
  const auto* row = kAgentJobsActions.row_of_call(arguments);
  const std::string_view action = row ? row->canonical() : std::string_view();
  const auto user_id = string_arg(arguments, "user_id");
  if (!user_id) return invalid_args("Missing user_id");
  const auto store = QM_TRY(get_store());
  if (action == "create") return create(*store, *user_id, arguments);
  if (action == "list") return list(*store, *user_id, arguments);
  if (action == "cancel") return cancel(*store, *user_id, arguments);
  return invalid_args("Unsupported action");
}

}  // namespace qm::tools
