#include "agent_jobs/job_execution.h"

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

#include "core/client_gone.h"
#include "core/json_text.h"
#include "core/work_done.h"
#include "core/text.h"
#include "agent_jobs/handoff.h"
#include "llm_budgeting/llm_budget_manager.h"
#include "logging/logging.h"

namespace qm::agent_jobs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCancelCheckInterval = std::chrono::milliseconds(400);
constexpr std::int64_t kFollowupBucketSecs = 300;
constexpr std::uint64_t kWaitingWorkScan = 250;
constexpr const char* kFollowupPrompt =
    "AUTONOMY FOLLOW-UP: prioritize queued/running background jobs and complete highest priority items first.";
constexpr const char* kFollowupText = "Process deferred background workload discovered during autonomy heartbeat tick";
constexpr const char* kInterruptedText = "Job interrupted before it finished";
constexpr std::string_view kAutonomyFollowupSource = "autonomy_followup";

// Compact, keys sorted; text that is not UTF-8 is replaced rather than thrown on.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

using text::ascii_lower;

void send_ui(const AgentJobWorkerContext& ctx, const AgentJob& job, const char* status,
             nlohmann::ordered_json payload) {
  // No receiver: the event is dropped.
  (void)ctx.ui_events.send(UiEvent{"agent_job", job.user_id, "agent_jobs", status, std::move(payload), now_ts()});
}

void snapshot(const AgentJobWorkerContext& ctx, const AgentJob& job, const char* status, const std::string& output) {
  if (ctx.heartbeat_snapshot && is_autonomy_heartbeat_job(job)) {
    ctx.heartbeat_snapshot(job.user_id, status, output, job.id);
  }
}

void event(const AgentJobStore& store, const AgentJob& job, std::optional<std::int32_t> run_id, const char* level,
           std::string_view message, const std::optional<nlohmann::json>& details = std::nullopt) {
  std::optional<std::string> text;
  if (details) text = compact(*details);
  (void)store.append_event(job.id, run_id, level, message, text);
}

Result<void> record_passed(const AgentJobWorkerContext& ctx, const AgentJob& job, std::int32_t run_id,
                           const std::string& output, std::string_view completed_message) {
  const AgentJobStore& store = *ctx.store;
  // The run, the job and the line in one write: a crash leaves either the
  // job running with its run, or both settled.
  QM_TRY(store.in_one_write([&]() -> Result<void> {
    QM_TRY(store.complete_run(run_id, "passed", std::nullopt, compact({{"text", output}})));
    if (auto moved = store.update_job_status(job.id, "passed"); !moved) {
      // Cancelled while the work finished: the cancel stands.
      if (moved.error().display().find("Invalid job status transition") == std::string::npos) {
        return std::move(moved).error();
      }
    }
    event(store, job, run_id, "info", completed_message);
    return {};
  }));
  send_ui(ctx, job, "passed", {{"job_id", job.id}, {"title", job.title}});
  snapshot(ctx, job, "passed", output);
  set_agent_worker_last_success(now_ts());
  return {};
}

Result<void> record_cancelled(const AgentJobWorkerContext& ctx, const AgentJob& job, std::int32_t run_id) {
  QM_TRY(ctx.store->close_cancelled_run(job.id, run_id));
  send_ui(ctx, job, "cancelled", {{"job_id", job.id}, {"title", job.title}});
  snapshot(ctx, job, "cancelled", "cancelled by user");
  return {};
}

// Whether a failed attempt may be tried again while attempts remain.
enum class Retry {
  Allowed,
  BudgetStop,  // a budget refusal that retrying cannot cure
  WorkDone,    // its tool calls took effect: a repeat would do them twice
  MayHaveActed,  // cut after its mark: what its calls did is not known
};

constexpr std::string_view kMayHaveActedNote = "job not retried: its tool calls may have taken effect";

nlohmann::json may_have_acted_details(const std::string& acted) {
  return {{"first_effect", acted}, {"reason", "tool_calls_may_have_run"}, {"retry_suppressed", true}};
}

Retry retry_after(const Error& error) {
  if (is_hard_llm_budget_guardrail_error(error.display())) return Retry::BudgetStop;
  return error.work_done() ? Retry::WorkDone : Retry::Allowed;
}

// `run_id` is none for an interrupted job that never got its run.
Result<void> record_failed(const AgentJobWorkerContext& ctx, const AgentJob& job, std::optional<std::int32_t> run_id,
                           std::int32_t attempt, const std::string& failure, Retry retry) {
  const AgentJobStore& store = *ctx.store;
  std::string summary = failure;
  // The run, the job, its lines and any retry in one write; the mark is read
  // inside it, so no call can begin between the reading and the settle.
  QM_TRY(store.in_one_write([&]() -> Result<void> {
    // A run that began a call with an effect is never run blind again,
    // however it ended; a mark that cannot be read counts as one.
    std::optional<std::string> acted;
    if (retry == Retry::Allowed && run_id) {
      auto effects = store.run_effects(*run_id);
      if (!effects) {
        acted = "a tool call";
      } else {
        acted = std::move(*effects);
      }
      if (acted) retry = Retry::MayHaveActed;
    }
    if (acted) summary = work_done::not_retried(failure, *acted);
    if (run_id) QM_TRY(store.complete_run(*run_id, "failed", summary, std::nullopt));
    QM_TRY(store.update_job_status(job.id, "failed"));
    event(store, job, run_id, "error", summary);
    if (retry == Retry::MayHaveActed) {
      event(store, job, run_id, "warn", std::string(kMayHaveActedNote), may_have_acted_details(*acted));
    } else if (retry == Retry::BudgetStop) {
      event(store, job, run_id, "warn", "job stopped by llm budget guardrail",
            nlohmann::json{{"reason", "llm_budget_guardrail"}, {"retry_suppressed", true}});
    } else if (retry == Retry::WorkDone) {
      event(store, job, run_id, "warn", "job not retried: its tool calls took effect",
            nlohmann::json{{"reason", "tool_calls_ran"}, {"retry_suppressed", true}});
    } else if (attempt < ctx.settings.max_attempts) {
      const std::int64_t retry_at = now_ts() + static_cast<std::int64_t>(ctx.settings.retry_backoff_secs);
      // The schedule goes in while the job is still failed, so no worker can
      // claim it between the requeue and the back-off being set.
      (void)store.set_job_schedule(job.id, retry_at);
      (void)store.update_job_status(job.id, "queued");
      event(store, job, run_id, "warn", "job retry queued",
            nlohmann::json{{"next_attempt", attempt + 1}, {"scheduled_at", retry_at}});
    }
    return {};
  }));
  snapshot(ctx, job, "failed", summary);
  return {};
}

struct Outcome {
  enum Kind { Answer, PipelineError, Cancelled, TimedOut, Stopped } kind = Answer;
  std::optional<ChatAnswer> answer;
  std::optional<Error> error;
};

// What the pipeline threw, as text: only values pass between the request's
// thread and the worker's, never an exception object (whose shared count
// would be released on whichever thread lets go last).
struct Thrown {
  std::string what;
};
using Reply = std::variant<Result<ChatAnswer>, Thrown>;

// How long a stopping worker waits for its request to reach its next step
// (the model request under way is dropped at once; a tool call is not).
constexpr auto kStopWait = std::chrono::seconds(5);

// The request runs on a thread of its own inside the job's budget scope; this
// thread watches for a cancel or a stop every 400 ms and for the deadline. An
// abandoned request is told so and stops at its next step: before each model
// request and each tool call it asks whether its run was abandoned or its job
// cancelled (the store is read then, so a cancel stops the next call at
// once), and a model request under way is dropped. Before the run's first
// call with an effect, the run is marked.
Outcome run_request(const AgentJobWorkerContext& ctx, const AgentJob& job, std::int32_t run_id,
                    std::shared_ptr<const ChatRequestProcessor> agent, BackgroundChatRequest request,
                    const StopSignal* stop) {
  enum Abandon : int { Wanted, Cancelled, TimedOut, Stopping };
  struct Call {
    std::atomic<bool> abandoned{false};
    std::atomic<int> why{Wanted};
    std::promise<Reply> done;
    void abandon(Abandon reason) {
      why = reason;
      abandoned = true;
    }
  };
  auto call = std::make_shared<Call>();
  auto finished = call->done.get_future();
  std::thread([call, store = ctx.store, job_id = job.id, run_id, agent = std::move(agent),
               request = std::move(request)] {
    const client_gone::Scope stop(
        [call, store, job_id]() -> std::string {
          switch (call->why.load()) {
            case Cancelled: return "the job was cancelled";
            case TimedOut: return "the job's run passed its time limit";
            case Stopping: return "the daemon is stopping";
            default: break;
          }
          if (auto current = store->get_job(job_id); current && current->status == "cancelled") {
            call->abandon(Cancelled);
            return "the job was cancelled";
          }
          return {};
        },
        &call->abandoned);
    const work_done::Scope mark(
        [store, job_id, run_id](std::string_view tool, std::string_view action) {
          return store->mark_run_effects(job_id, run_id, tool, action);
        },
        [store, job_id, run_id](std::string_view tool, std::string_view action, std::string_view why) {
          const std::string what = action.empty() ? std::string(tool) : std::string(tool) + " " + std::string(action);
          (void)store->append_event(job_id, run_id, "warn", "tool call not made: " + std::string(why) + " (" + what + ")");
        });
    Reply reply = Thrown{"unknown failure"};
    try {
      reply = llm_budgeting::with_budget_job_scope(llm_budgeting::normalize_job_id(std::to_string(job_id)),
                                                   [&] { return agent->process(request, call->abandoned); });
    } catch (const std::exception& e) {
      reply = Thrown{e.what()};
    } catch (...) {
    }
    call->done.set_value(std::move(reply));
  }).detach();

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  const auto limit = ctx.settings.max_runtime_secs;
  if (limit <= static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count())) {
    deadline = start + std::chrono::seconds(limit);
  }
  auto next_check = start + kCancelCheckInterval;
  std::optional<Clock::time_point> stop_waited;  // set once the stop was passed on
  for (;;) {
    auto wake = deadline ? std::min(next_check, *deadline) : next_check;
    if (stop_waited) wake = *stop_waited;
    if (finished.wait_until(wake) == std::future_status::ready) {
      Reply reply = finished.get();
      // A pipeline that threw ends this worker, as if it had thrown here.
      if (auto* thrown = std::get_if<Thrown>(&reply)) throw std::runtime_error(thrown->what);
      auto& result = std::get<Result<ChatAnswer>>(reply);
      if (!result) {
        // The turn stopped because it saw the job cancelled, or the stop.
        if (call->why == Cancelled) return Outcome{Outcome::Cancelled, std::nullopt, std::nullopt};
        if (call->why == Stopping) return Outcome{Outcome::Stopped, std::nullopt, std::nullopt};
        return Outcome{Outcome::PipelineError, std::nullopt, std::move(result).error()};
      }
      return Outcome{Outcome::Answer, std::move(result).value(), std::nullopt};
    }
    const auto now = Clock::now();
    // A request still busy with a call after the wait is left to end on its
    // own thread; the run stays open for the next start to judge by its mark.
    if (stop_waited) return Outcome{Outcome::Stopped, std::nullopt, std::nullopt};
    if (deadline && now >= *deadline) {
      call->abandon(TimedOut);
      return Outcome{Outcome::TimedOut, std::nullopt, std::nullopt};
    }
    if (now >= next_check) {
      if (stop && stop->is_set()) {
        call->abandon(Stopping);
        stop_waited = Clock::now() + kStopWait;
        continue;
      }
      auto current = ctx.store->get_job(job.id);
      if (current && current->status == "cancelled") {
        call->abandon(Cancelled);
        return Outcome{Outcome::Cancelled, std::nullopt, std::nullopt};
      }
      next_check = Clock::now() + kCancelCheckInterval;
    }
  }
}

}  // namespace

bool is_autonomy_heartbeat_job(const AgentJob& job) { return text::trim(job.title) == kAutonomyHeartbeatTitle; }

DecodedJobPayload decode_agent_job_payload(const AgentJob& job) {
  DecodedJobPayload out{"Background task: " + job.title, std::nullopt};
  if (!job.payload_json) return out;
  const auto doc = json_text::parse_or_discarded(*job.payload_json);
  if (!doc.is_object()) return out;
  auto read = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    const auto t = text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (auto t = read("text")) out.text = std::move(*t);
  out.prompt = read("prompt");
  return out;
}

bool is_chat_handoff_job(const AgentJob& job) {
  if (!job.payload_json) return false;
  const auto doc = json_text::parse_or_discarded(*job.payload_json);
  if (!doc.is_object()) return false;
  auto it = doc.find("source");
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == kHandoffJobSource;
}

bool is_hard_llm_budget_guardrail_error(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  return lowered.find("budget exceeded") != std::string::npos ||
         lowered.find("request ceiling exceeded") != std::string::npos;
}

AuthorityGrant agent_job_authority(const AgentJob& job) {
  if (job.creator) return *job.creator;
  // A row from before creators were recorded: the user's own only where it
  // shows the user's hand-off; a job of any other or unreadable origin acts
  // for nobody in particular.
  if (is_chat_handoff_job(job) && !is_autonomy_heartbeat_job(job)) return AuthorityGrant::users_own();
  return AuthorityGrant::autonomy();
}

Result<std::optional<AgentJob>> maybe_enqueue_autonomy_followup_job(const AgentJobStore& store, const AgentJob& job,
                                                                   std::int32_t run_id) {
  if (!is_autonomy_heartbeat_job(job)) return std::optional<AgentJob>();
  auto queued = QM_TRY(store.list_jobs(job.user_id, agent_jobs::AgentJobStatusFilter::Queued, kWaitingWorkScan));
  auto running = QM_TRY(store.list_jobs(job.user_id, agent_jobs::AgentJobStatusFilter::Running, kWaitingWorkScan));
  auto waiting = [&](const AgentJob& other) { return other.id != job.id && !is_autonomy_heartbeat_job(other); };
  const bool any = std::any_of(queued.begin(), queued.end(), waiting) ||
                   std::any_of(running.begin(), running.end(), waiting);
  if (!any) return std::optional<AgentJob>();
  const std::string key = "autonomy_followup:" + job.user_id + ":" + std::to_string(now_ts() / kFollowupBucketSecs);
  const std::string payload =
      compact({{"prompt", kFollowupPrompt}, {"source", kAutonomyFollowupSource}, {"text", kFollowupText}});
  // The heartbeat's own work: autonomy, whoever asks for it later.
  auto followup = QM_TRY(store.create_job(job.user_id, kAutonomyFollowupTitle, payload, key, 1, std::nullopt,
                                          AuthorityGrant::autonomy()));
  event(store, job, run_id, "info", "autonomy follow-up deferred job queued",
        nlohmann::json{{"followup_job_id", followup.id}, {"reason", "backlog_detected"}});
  return std::optional<AgentJob>(std::move(followup));
}

Result<void> process_one_agent_job(const AgentJobWorkerContext& ctx, const AgentJob& job) {
  const AgentJobRun run = QM_TRY(ctx.store->start_run(job.id));
  return process_started_agent_job(ctx, job, run, nullptr);
}

Result<void> process_started_agent_job(const AgentJobWorkerContext& ctx, const AgentJob& job, const AgentJobRun& run,
                                       const StopSignal* stop) {
  const AgentJobStore& store = *ctx.store;
  event(store, job, run.id, "info", "job execution started",
        nlohmann::json{{"attempt", run.attempt}, {"max_attempts", ctx.settings.max_attempts}});
  send_ui(ctx, job, "running", {{"attempt", run.attempt}, {"job_id", job.id}, {"title", job.title}});
  if (auto followup = maybe_enqueue_autonomy_followup_job(store, job, run.id); !followup) {
    logging::warn(kAgentJobsLogTarget, "failed to enqueue autonomy follow-up job",
                  {{"error", followup.error().display()}, {"job_id", std::to_string(job.id)}});
  }
  DecodedJobPayload decoded = decode_agent_job_payload(job);

  // Seeding writes many records without the model: only a user's own request
  // may start it, never a job the model or the heartbeat queued.
  if (ctx.bulk_seed && ctx.bulk_seed->parse_count && ctx.bulk_seed->run && is_chat_handoff_job(job)) {
    if (auto count = ctx.bulk_seed->parse_count(decoded.text)) {
      auto summary = ctx.bulk_seed->run(job.user_id, ctx.db_path, *count);
      if (summary) return record_passed(ctx, job, run.id, *summary, "job completed via structured crm/finance workflow");
      logging::warn(kAgentJobsLogTarget, "structured crm/finance workflow failed; falling back to agent processing",
                    {{"error", summary.error().display()}, {"job_id", std::to_string(job.id)}});
    }
  }

  std::shared_ptr<const ChatRequestProcessor> agent = ctx.agent ? ctx.agent() : nullptr;
  if (!agent) {
    return record_failed(ctx, job, run.id, run.attempt, "runtime error: agent is not available", Retry::Allowed);
  }
  Outcome outcome = run_request(ctx, job, run.id, std::move(agent),
                                BackgroundChatRequest{job.user_id, std::move(decoded.text), std::move(decoded.prompt),
                                                      agent_job_authority(job)},
                                stop);
  switch (outcome.kind) {
    case Outcome::Answer:
      if (outcome.answer->text) return record_passed(ctx, job, run.id, *outcome.answer->text, "job completed");
      return record_failed(ctx, job, run.id, run.attempt,
                           "Unexpected non-text response: " + outcome.answer->non_text, Retry::Allowed);
    case Outcome::PipelineError:
      return record_failed(ctx, job, run.id, run.attempt, outcome.error->display(), retry_after(*outcome.error));
    case Outcome::Cancelled:
      return record_cancelled(ctx, job, run.id);
    case Outcome::Stopped:
      logging::info(kAgentJobsLogTarget, "agent job left running at the stop",
                    {{"job_id", std::to_string(job.id)}, {"run_id", std::to_string(run.id)}});
      return {};
    case Outcome::TimedOut:
      break;
  }
  return record_failed(ctx, job, run.id, run.attempt,
                       "Job timed out after " + std::to_string(ctx.settings.max_runtime_secs) + " seconds",
                       Retry::Allowed);
}

Result<void> recover_interrupted_job(const AgentJobWorkerContext& ctx, const AgentJob& job) {
  const AgentJobStore& store = *ctx.store;
  auto runs = QM_TRY(store.list_runs(job.id, 1));
  if (runs.empty()) return record_failed(ctx, job, std::nullopt, 0, kInterruptedText, Retry::Allowed);
  const AgentJobRun& last = runs.front();
  if (last.status == "running") return record_failed(ctx, job, last.id, last.attempt, kInterruptedText, Retry::Allowed);
  // Its run ended and the job was not told: the run's end stands, whatever
  // the run did is not done again.
  logging::warn(kAgentJobsLogTarget, "agent job found running after its run ended; settled as the run ended",
                {{"job_id", std::to_string(job.id)}, {"run_status", last.status}});
  QM_TRY(store.update_job_status(job.id, last.status));
  return {};
}

Result<std::size_t> recover_interrupted_jobs(const AgentJobWorkerContext& ctx) {
  auto running = QM_TRY(ctx.store->list_jobs_with_status("running"));
  std::size_t recovered = 0;
  for (const auto& job : running) {
    if (auto r = recover_interrupted_job(ctx, job); !r) {
      logging::warn(kAgentJobsLogTarget, "failed to recover interrupted agent job",
                    {{"error", r.error().display()}, {"job_id", std::to_string(job.id)}});
    } else {
      ++recovered;
    }
  }
  return recovered;
}

}  // namespace qm::agent_jobs
