/*
 * Runs prompts kept in the task and wake-up stores as agent turns, and refreshes the agent's
 * heartbeat and prompt markdown on the way. Both jobs list what is due, move the item's schedule,
 * call run_turn under a scope that watches the stop flag, then record the outcome, send it as a UI
 * event and append it to the audit log if a path is set. The order matters: the schedule moves
 * before the turn, and the outcome is written only after the check for a stop. The stop flag is
 * atomic because it is set while a run may be under way.
 */
#include "jobs/prompt_jobs.h"

#include "core/client_gone.h"
#include "core/hashing.h"
#include "core/refused_calls.h"
#include "core/work_done.h"
#include "core/text.h"
#include "jobs/audit_log.h"
#include "jobs/autonomy_tick.h"
#include "jobs/job_settings.h"
#include "logging/logging.h"
#include "scheduler/scheduling_store.h"
#include "tasks/task_store.h"
#include "wakeup/wakeup_store.h"
#include "jobs/log_target.h"

namespace qm::jobs {

namespace {

struct TurnOutcome {
  scheduler::RunOutcome run;
  nlohmann::json payload;
};

// Runs one stored prompt on the agent copied for it; a failed turn is an
// outcome, not an error of the run, and so is a turn the gate refused a call
// of, whatever the model answered.
TurnOutcome run_turn(const std::shared_ptr<AgentFacade>& agent, const std::string& user_id, const std::string& text,
                     const AuthorityGrant& grant, std::int32_t id, const std::string& name) {
  TurnOutcome out;
  out.payload = nlohmann::json::object();
  out.payload["task_id"] = id;
  out.payload["name"] = name;
  // Must be in place before process is called, since it gathers the calls refused during the turn.
  const RefusedCallsScope refused;
  auto result =
      agent ? agent->process(user_id, text, grant) : Result<TurnResult>(Error::runtime("Agent is not available"));
  if (result) {
    out.run.status = "ok";
    out.payload["output"] = turn_output(*result);
    // A refusal overrides "ok" but the model's output stays in the payload, so an event can carry
    // both the output and the reason.
    if (!refused.calls().empty()) {
      out.run = {"refused", refused.summary()};
      out.payload["reason"] = *out.run.reason;
    }
  } else {
    out.run = {"error", result.error().display()};
    out.payload["error"] = *out.run.reason;
  }
  return out;
}

// The grant later runs act with, when it is not the stored one.
std::optional<AuthorityGrant> changed(const AuthorityGrant& creator, const std::optional<AuthorityGrant>& stored) {
  // Empty both when no grant was stored and when the stored one equals the creator's, so callers
  // pass on a grant only if it differs.
  if (!stored || *stored == creator) return std::nullopt;
  return stored;
}

void send(const UiEventSender& events, std::string_view type, const std::string& user_id, std::string_view tool,
          std::string_view status, const nlohmann::json& payload, std::int64_t timestamp) {
  (void)events.send(UiEvent{std::string(type), user_id, std::string(tool), std::string(status),
                            nlohmann::ordered_json(payload), timestamp});
}

// The source's JSON form with its address shown safely.
nlohmann::json source_for_event(const config::MarkdownSource& source) {
  nlohmann::json j = nlohmann::json::object();
  if (source.is_url()) {
    j["type"] = "url";
    j["url"] = url_for_display(source.text());
  } else {
    j["type"] = "database";
    j["markdown"] = source.text();
  }
  return j;
}

// Swaps each occurrence of the source's address in an error text for its display form. The search
// resumes behind the inserted text because that text can contain the address again: an address
// with nothing to strip is its own display form, and searching from the same place would loop for
// ever. An empty address is turned away first, as it would match everywhere.
std::string without_address(std::string text, const config::MarkdownSource& source) {
  if (!source.is_url() || source.text().empty()) return text;
  const std::string shown = url_for_display(source.text());
  for (std::size_t at = text.find(source.text()); at != std::string::npos;
       at = text.find(source.text(), at + shown.size())) {
    text.replace(at, source.text().size(), shown);
  }
  return text;
}

}  // namespace

std::string url_for_display(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    out.assign(url.substr(0, scheme_end + 3));
    rest = url.substr(scheme_end + 3);
    // The authority is bounded first so that an '@' in the path or query is not taken for the end
    // of the user-info. Within it the last '@' counts, so a password holding a bare '@' is removed
    // whole.
    const auto authority_end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  out.append(rest);
  return out;
}

// ---- scheduled tasks ----

ScheduledTasksJob::ScheduledTasksJob(std::optional<std::string> audit_log_path, std::chrono::seconds interval,
                                     AgentSource agent, std::shared_ptr<tasks::TaskStore> store,
                                     UiEventSender ui_events)
    : audit_log_path_(std::move(audit_log_path)),
      interval_(interval_from_seconds(interval)),
      agent_(std::move(agent)),
      store_(std::move(store)),
      ui_events_(std::move(ui_events)) {}

// Works through one batch in the order the store lists it. A failure to list ends the run with
// that error, while a task whose run cannot be opened is only skipped.
Result<void> ScheduledTasksJob::run() {
  const std::int64_t now = scheduler::now_ts();
  const auto due = QM_TRY(store_->list_due(now, kPromptJobBatch));
  for (const auto& task : due) {
    if (stopping_) break;
    // Asked for again for each task, so a replaced agent serves the next task while the shared
    // pointer keeps this one alive for its whole turn.
    const auto agent = agent_ ? agent_() : nullptr;
    // Read anew because earlier turns of the batch may have taken long. The next run, the grant,
    // the event and the audit record all count from this moment, not from the time of the listing.
    const std::int64_t picked = scheduler::now_ts();
    const RunGrant grant = grant_for_run(task.creator, picked);
    // The run stays open until its outcome is written: a crash before its
    // first call with an effect leaves it to run at the next start, one
    // after it leaves it marked, never run blind again. A run that could not
    // be opened is left for a later tick.
    const std::optional<std::int64_t> next =
        task.interval_minutes ? std::optional<std::int64_t>(scheduler::next_interval_run(picked, *task.interval_minutes))
                              : std::nullopt;
    // Only a recurring task's later runs take another grant; a one-shot
    // keeps its creator's.
    const auto later_runs = task.interval_minutes ? changed(task.creator, grant.stored) : std::nullopt;
    if (auto opened = store_->start_run(task.id, picked, next, later_runs); !opened) {
      logging::warn(kTarget, "scheduled task run could not be started",
                    {{"task_id", std::to_string(task.id)}, {"error", opened.error().display()}});
      continue;
    }
    const std::string text = "Scheduled task '" + task.name + "': " + task.prompt;
    // The prompt acts for no more than the turn that scheduled it, and no
    // more often than its user asked.
    const client_gone::Scope stop(
        [this]() -> std::string { return stopping_ ? "the daemon is stopping" : std::string(); }, &stopping_);
    // The callback owns a copy of the store pointer and the task's id, and reports the tool and
    // action against this task's run. Like the stop scope above, it has to outlive the run_turn
    // call below.
    const work_done::Scope mark([store = store_, id = task.id](std::string_view tool, std::string_view action) {
      return store->mark_run_effects(id, tool, action);
    });
    const TurnOutcome outcome = run_turn(agent, task.user_id, text, grant.run, task.id, task.name);
    // Only a turn that failed during a stop is left open, without outcome, event or audit line.
    // One that still ended as "ok" or "refused" is finished and reported as usual, and the loop
    // then ends at its next stop check.
    if (stopping_ && outcome.run.status == "error") {
      logging::info(kTarget, "scheduled task run left open at the stop", {{"task_id", std::to_string(task.id)}});
      break;
    }
    (void)store_->finish_run(task.id, outcome.run);
    send(ui_events_, "tasks", task.user_id, "tasks", outcome.run.status, outcome.payload, picked);
    if (!audit_log_path_) continue;
    nlohmann::json record = nlohmann::json::object();
    record["timestamp"] = picked;
    record["task_id"] = task.id;
    record["user_id"] = task.user_id;
    record["name"] = task.name;
    record["prompt"] = task.prompt;
    record["run_at"] = task.run_at;
    // A one-shot task is written with a JSON null here, so the key is present in each record.
    record["interval_minutes"] = task.interval_minutes ? nlohmann::json(*task.interval_minutes) : nlohmann::json();
    record["status"] = outcome.run.status;
    record["payload"] = outcome.payload;
    (void)append_audit_record(*audit_log_path_, record);
  }
  return {};
}

// ---- wake-ups ----

Result<std::optional<std::string>> load_inline_markdown(const config::MarkdownSource& source) {
  if (source.is_url()) return Error::config("No fetcher for markdown addresses: " + url_for_display(source.text()));
  return std::optional<std::string>(source.text());
}

// Fills in the three callbacks that run calls without a check, since calling an empty
// std::function throws. The agent and period sources may stay empty and are tested where they are
// used.
WakeupJob::WakeupJob(WakeupJobParts parts) : p_(std::move(parts)) {
  if (!p_.load_markdown) p_.load_markdown = load_inline_markdown;
  if (!p_.read_config) p_.read_config = [](const std::string& path) { return config::Config::from_store(path); };
  if (!p_.start_tick) p_.start_tick = autonomy_tick_starter(detached_thread_spawner());
}

AutonomyTickStarter autonomy_tick_starter(TaskSpawner spawn) {
  return [spawn = std::move(spawn)](const std::string& db_path, const UiEventSender& events) {
    // The path and the event sender are captured by value because the task may still be running
    // after the wake-up run that started it has returned.
    spawn([db_path, events] { run_autonomy_tick(db_path, "user", events, "wakeup"); });
  };
}

// Reads the period at each call, so a changed setting shows at the next one; without a source it
// is 1800 seconds.
std::chrono::nanoseconds WakeupJob::interval() const {
  return interval_from_seconds(p_.period_seconds ? p_.period_seconds() : 1800);
}

// Loads one source, hands the text to the agent and reports the result as an event. On a failed
// load it returns before touching the agent, which therefore keeps the markdown it had.
void WakeupJob::refresh_markdown(std::string_view tool, const config::MarkdownSource& source) {
  const bool heartbeat = tool == "heartbeat";
  nlohmann::json payload = nlohmann::json::object();
  payload["source"] = source_for_event(source);
  auto loaded = p_.load_markdown(source);
  if (!loaded) {
    payload["error"] = without_address(loaded.error().display(), source);
    send(p_.ui_events, "wakeup", "system", tool, "error", payload, scheduler::now_ts());
    return;
  }
  std::optional<std::string> markdown = std::move(*loaded);
  // Worked out before the text is moved into the agent, because the event at the end still needs
  // it. A blank text is handed over as it is and only reported as "empty".
  const bool empty = !markdown || text::trim(*markdown).empty();
  if (source.is_url() && markdown) {
    // Each new version of a fetched text leaves one line in the log.
    const std::string hash = hashing::sha256_hex(*markdown);
    // Heartbeat and prompt keep separate hashes, or two different texts would replace each other's
    // and be logged at every run. Only the latest hash is kept, so a text that returns to an
    // earlier version is logged again.
    std::string& last = heartbeat ? last_heartbeat_hash_ : last_prompt_hash_;
    if (hash != last) {
      last = hash;
      logging::info(kTarget, heartbeat ? "Heartbeat markdown updated" : "Prompt markdown updated",
                    {{"source", url_for_display(source.text())},
                     {"bytes", std::to_string(markdown->size())},
                     {"sha256", hash}});
    }
  }
  if (auto agent = p_.agent ? p_.agent() : nullptr) {
    if (heartbeat) {
      agent->set_heartbeat_markdown(std::move(markdown));
    } else {
      agent->set_prompt_markdown(std::move(markdown));
    }
  }
  send(p_.ui_events, "wakeup", "system", tool, empty ? "empty" : "ok", payload, scheduler::now_ts());
}

Result<void> WakeupJob::run() {
  // Held for the whole run, turns included, which also guards the two hashes. stop_turns does not
  // take it, so a stop reaches a run in progress.
  std::lock_guard lock(mu_);
  const std::int64_t now = scheduler::now_ts();
  std::optional<config::MarkdownSource> heartbeat_source;
  std::optional<config::MarkdownSource> prompt_source;
  // The stored configuration is read at each run, so edited sources apply without a restart. If it
  // cannot be read, the start-up heartbeat source is used and the prompt is not refreshed.
  if (auto stored = p_.read_config(p_.db_path)) {
    heartbeat_source = stored->heartbeat_source;
    prompt_source = stored->prompt_source;
  } else {
    heartbeat_source = p_.heartbeat_source;
  }
  refresh_markdown("heartbeat", *heartbeat_source);
  if (prompt_source) refresh_markdown("prompt", *prompt_source);

  // Started before the due wake-ups are listed, so an error from the store does not cost the tick.
  p_.start_tick(p_.db_path, p_.ui_events);

  const auto due = QM_TRY(p_.store->list_due(now, kPromptJobBatch));
  for (const auto& w : due) {
    if (stopping_) break;
    const auto agent = p_.agent ? p_.agent() : nullptr;
    const std::int64_t picked = scheduler::now_ts();
    const RunGrant grant = grant_for_run(w.creator, picked);
    (void)p_.store->mark_run(w.id, picked, scheduler::next_interval_run(picked, w.interval_minutes),
                             changed(w.creator, grant.stored));
    const std::string text = "Wakeup task '" + w.name + "': " + w.prompt;
    const client_gone::Scope stop(
        [this]() -> std::string { return stopping_ ? "the daemon is stopping" : std::string(); }, &stopping_);
    const TurnOutcome outcome = run_turn(agent, w.user_id, text, grant.run, w.id, w.name);
    if (stopping_ && outcome.run.status == "error") break;
    (void)p_.store->record_run_outcome(w.id, outcome.run);
    send(p_.ui_events, "wakeup", w.user_id, "wakeup", outcome.run.status, outcome.payload, picked);
    if (!p_.audit_log_path) continue;
    nlohmann::json record = nlohmann::json::object();
    record["timestamp"] = picked;
    record["task_id"] = w.id;
    record["user_id"] = w.user_id;
    record["name"] = w.name;
    record["prompt"] = w.prompt;
    record["status"] = outcome.run.status;
    record["payload"] = outcome.payload;
    (void)append_audit_record(*p_.audit_log_path, record);
  }
  return {};
}

}  // namespace qm::jobs
