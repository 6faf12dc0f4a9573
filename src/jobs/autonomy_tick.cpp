/*
 * Turns a heartbeat tick into a queued agent job and finds such jobs again. The automatic path
 * claims the cooldown gate, then creates the job, appends its event and sets the user's snapshot,
 * sending UI events along the way. The manual path does not consult the gate and relies on the
 * idempotency key alone. Both paths derive that key from the time and the cooldown, so their ticks
 * for one user in the same window name the same job. The lookups recognise heartbeat jobs by
 * title, so a changed title must still suit them.
 */
#include "jobs/autonomy_tick.h"

#include <algorithm>

#include "agent_jobs/store.h"
#include "jobs/autonomy.h"
#include "scheduler/scheduling_store.h"

namespace qm::jobs {

namespace {

using ojson = nlohmann::ordered_json;

// Invalid UTF-8, for instance in a user id, is replaced instead of making the dump throw. The
// ordered type keeps keys in the order they were inserted.
std::string compact(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// The result of the send is dropped, so an event that cannot be delivered never stops a tick. The
// payload arrives as plain json, so its keys are already in ascending order when they are copied
// into the ordered type.
void send(const UiEventSender& events, const std::string& user_id, std::string_view status, const nlohmann::json& payload,
          std::int64_t timestamp) {
  (void)events.send(UiEvent{"autonomy", user_id, "heartbeat", std::string(status), ojson(payload), timestamp});
}

}  // namespace

// The samples are built as JSON values and then dumped, so a quote or newline in the user id
// cannot break their syntax, and action stays the first key.
std::string autonomy_prompt(const std::string& user_id) {
  const ojson contact = {{"action", "create"},       {"user_id", user_id},
                         {"full_name", "Dana Whitfield"}, {"email", "dana.whitfield@acmecorp.example"},
                         {"company", "Acme Corp"},   {"job_title", "VP Engineering"},
                         {"is_decision_maker", true}};
  const ojson deal = {{"action", "create"},          {"user_id", user_id},
                      {"title", "Acme Corp Platform License"}, {"account_name", "Acme Corp"},
                      {"stage", "qualified"},        {"value_cents", 15000000},
                      {"contact_name", "Dana Whitfield"}};
  // The library reads a braced list as an object only when each element is itself a pair starting
  // with a string, so the plain strings under steps become an array.
  const ojson plan = {{"action", "create"},
                      {"user_id", user_id},
                      {"title", "Q1 Pipeline Review"},
                      {"goal", "Close 3 qualified deals by end of Q1"},
                      {"steps", {"Audit open deals", "Send follow-ups", "Schedule demos"}}};
  const ojson reminder = {{"action", "create"}, {"user_id", user_id}, {"title", "Weekly pipeline review"}};
  const ojson todo = {{"action", "create"}, {"user_id", user_id}, {"title", "Draft outreach email"}};
  const ojson job = {{"action", "create"},
                     {"user_id", user_id},
                     {"title", "Bulk contact import"},
                     {"payload_text", "Import 50 CRM contacts from inbound CSV"},
                     {"priority", 1}};
  // Each comma ends one line of the prompt; neighbouring literals without a comma between them
  // join into a single line. An empty string gives a blank line.
  const std::string lines[] = {
      "AUTONOMY MODE: Heartbeat tick.",
      "Execute the standing orders and procedures defined in the HEARTBEAT and CUSTOM PROMPT sections of your "
      "system prompt.",
      "",
      "STEP 1 \u2014 Audit all stores:",
      "Call each tool with action=list: reminders, todo, planning, contacts, dealflow, tasks.",
      "",
      "STEP 2 \u2014 Seed any EMPTY stores (create items with ALL required fields):",
      "contacts create REQUIRES: " + compact(contact),
      "dealflow create REQUIRES: " + compact(deal),
      "planning create REQUIRES: " + compact(plan),
      "reminders create REQUIRES: " + compact(reminder),
      "todo create REQUIRES: " + compact(todo),
      "",
      "STEP 3 \u2014 Process due/overdue items per your HEARTBEAT instructions.",
      "STEP 4 \u2014 Advance any active plans to their next incomplete step.",
      "",
      "STEP 5 \u2014 For large deferred work, create background jobs:",
      "If work is too large to complete inline (e.g., bulk imports, >5 creations, long audits), call agent_jobs "
      "with action=create and a clear payload_text.",
      "Example: " + compact(job),
      "",
      "OUTPUT: Return ONLY a single status line (max 120 chars). No Thought/Plan/Action/Observation.",
      "NEVER return 'No-op' if you created, updated, or processed any item.",
      "Good outputs: 'Seeded 4 contacts, 4 deals, 3 reminders', 'Processed 2 due reminders; advanced plan to step "
      "3'.",
  };
  std::string out;
  for (const auto& line : lines) {
    // Compares addresses, not text, because blank lines repeat. The newline goes before every line
    // but the first, so the prompt has none at its end.
    if (&line != &lines[0]) out.push_back('\n');
    out += line;
  }
  return out;
}

// Windows start at multiples of the cooldown, not at the last tick: with 60 seconds, 119 gives
// "autonomy:1" and 120 gives "autonomy:2". A changed cooldown renumbers them, so 1200 gives 20 at
// 60 seconds but 10 at 120.
std::string autonomy_idempotency_key(std::int64_t now) {
  const std::int64_t cooldown = std::max<std::int64_t>(autonomy_cooldown_secs().load(), 1);
  return "autonomy:" + std::to_string(now / cooldown);
}

std::string autonomy_job_payload(const std::string& user_id, std::string_view source) {
  ojson payload = ojson::object();
  payload["prompt"] = autonomy_prompt(user_id);
  payload["source"] = source;
  payload["text"] = kAutonomyHeartbeatText;
  return compact(payload);
}

Result<agent_jobs::AgentJob> enqueue_autonomy_tick_job(const std::string& db_path, const std::string& user_id,
                                                       std::string_view source, std::int64_t now) {
  const std::string key = autonomy_idempotency_key(now);
  const std::string payload = autonomy_job_payload(user_id, source);
  const auto store = QM_TRY(agent_jobs::agent_job_store_from_db_path(db_path));
  // A failed open or create returns here, before the snapshot is touched, so the user's earlier
  // outcome stays visible. The job carries the autonomy grant, not one passed in by the caller.
  auto job = QM_TRY(store.create_job(user_id, kAutonomyHeartbeatJobTitle, payload, key, 0, std::nullopt,
                                     AuthorityGrant::autonomy()));
  ojson event = ojson::object();
  event["source"] = source;
  (void)store.append_event(job.id, std::nullopt, "info", "autonomy tick queued", compact(event));
  // Set only once the job exists, since the snapshot needs its id. The event append before it may
  // fail without undoing the job or changing the result.
  set_autonomy_last_snapshot_for_user(user_id, "queued", std::nullopt, job.id);
  return job;
}

namespace {

constexpr std::string_view kManualSource = "manual";

bool is_final_status(std::string_view status) {
  return status == "passed" || status == "failed" || status == "cancelled";
}

}  // namespace

Result<agent_jobs::AgentJob> queue_manual_autonomy_tick(const std::string& db_path, const std::string& user_id,
                                                        std::int64_t now) {
  const std::string key = autonomy_idempotency_key(now);
  const std::string payload = autonomy_job_payload(user_id, kManualSource);
  const auto store = QM_TRY(agent_jobs::agent_job_store_from_db_path(db_path));
  // Creating the job and appending its event run inside one write of the store. The append's
  // result is dropped, so only a failed create makes the callback return an error. The snapshot is
  // left until the write has succeeded.
  auto job = QM_TRY(store.in_one_write([&]() -> Result<agent_jobs::AgentJob> {
    auto created = QM_TRY(store.create_job(user_id, kAutonomyHeartbeatJobTitle, payload, key, 0, std::nullopt,
                                           AuthorityGrant::autonomy()));
    // The strict dump cannot throw here, because the source is an ASCII constant and not text from
    // a caller.
    const ojson event{{"source", kManualSource}};
    (void)store.append_event(created.id, std::nullopt, "info", "autonomy tick queued", event.dump());
    return created;
  }));
  if (job.status == "queued") {
    set_autonomy_last_snapshot_for_user(user_id, "queued", std::nullopt, job.id);
  } else {
    // The window's job has already been picked up: its outcome stands.
    const auto current = autonomy_last_snapshot_for_user(user_id);
    // For a job already "failed", a snapshot still at "queued" becomes "failed" without output,
    // while one at "passed" keeps its status and output. A user without a snapshot gets the job's
    // status.
    if (!current || !is_final_status(current->status)) {
      set_autonomy_last_snapshot_for_user(user_id, job.status, std::nullopt, job.id);
    }
  }
  return job;
}

std::optional<HeartbeatJob> latest_heartbeat_job(const agent_jobs::AgentJobStore& store, const std::string& user_id) {
  // A heartbeat job older than the user's latest 100 jobs of all kinds is not found.
  constexpr std::uint64_t kScannedJobs = 100;
  auto listed = store.list_jobs(user_id, agent_jobs::AgentJobStatusFilter::All, kScannedJobs);
  if (!listed.ok()) return std::nullopt;
  // Takes the first match, so the result is the newest only because the store lists newest first.
  const auto it = std::find_if(listed->begin(), listed->end(),
                               [](const auto& job) { return job.title == kAutonomyHeartbeatJobTitle; });
  if (it == listed->end()) return std::nullopt;
  HeartbeatJob out{*it, std::nullopt};
  // Only the newest run is fetched. If runs cannot be listed or there are none yet, the job is
  // still returned, with no output.
  if (auto runs = store.list_runs(it->id, 1); runs.ok() && !runs->empty()) {
    const auto& run = runs->front();
    out.output = run.result_json ? run.result_json : run.error_summary;
  }
  return out;
}

Result<std::vector<agent_jobs::AgentJob>> autonomy_jobs(const agent_jobs::AgentJobStore& store,
                                                        const std::string& user_id, std::uint64_t limit) {
  // Other jobs share the listing, so more are fetched than wanted: a limit of 3 reads 25 and a
  // limit of 10 reads 50. When too few of them match, the result is shorter than the limit.
  const std::uint64_t fetch = std::max<std::uint64_t>(limit * 5, 25);
  auto listed = QM_TRY(store.list_jobs(user_id, agent_jobs::AgentJobStatusFilter::All, fetch));
  std::vector<agent_jobs::AgentJob> out;
  for (auto& job : listed) {
    // Tested before adding, so a limit of 0 gives an empty list.
    if (out.size() >= limit) break;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (job.title.rfind("Autonomy", 0) == 0) out.push_back(std::move(job));
  }
  return out;
}

void run_autonomy_tick(std::string db_path, std::string user_id, UiEventSender ui_events, std::string source) {
  // One clock reading serves the gate, the idempotency key and the first event sent, so they agree
  // on the time. The "queued" and "error" events read the clock again, after the store's work.
  const std::int64_t now = scheduler::now_ts();
  // An admitted tick has already claimed the cooldown, so if queueing then fails, later ticks are
  // still held back until it has passed.
  const auto gate = try_begin_autonomy_tick(now);
  if (!gate.admitted) {
    send(ui_events, user_id, "skipped",
         {{"cooldown_remaining_seconds", gate.remaining_seconds}, {"reason", "cooldown"}, {"source", source}}, now);
    return;
  }
  send(ui_events, user_id, "started", {{"source", source}}, now);
  // A failure ends here as an "error" event carrying its display text, since there is no return
  // value to hold it.
  auto job = enqueue_autonomy_tick_job(db_path, user_id, source, now);
  if (job) {
    send(ui_events, user_id, "queued", {{"job_id", job->id}, {"source", source}, {"status", "queued"}},
         scheduler::now_ts());
  } else {
    send(ui_events, user_id, "error", {{"error", job.error().display()}, {"source", source}}, scheduler::now_ts());
  }
}

}  // namespace qm::jobs
