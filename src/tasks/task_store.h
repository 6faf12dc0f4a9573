// Scheduled prompt tasks (table `scheduled_tasks`): a prompt the agent runs
// once at run_at, or every interval_minutes from the moment each run is
// picked up. Only enabled tasks are due; enabling never moves next_run_at.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/error.h"
#include "db/pool.h"
#include "scheduler/scheduling_store.h"

namespace qm::tasks {

struct ScheduledTask {
  std::int32_t id = 0;
  std::string user_id;
  std::string name;
  std::string prompt;
  std::int64_t run_at = 0;
  std::optional<std::int64_t> interval_minutes;  // none: one-shot
  bool enabled = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_run_at;
  std::int64_t next_run_at = 0;
  // The authority its creator granted, no part of the JSON form. A row
  // written before creators were recorded was written by the model with no
  // record of the turn: it grants autonomy only.
  AuthorityGrant creator = AuthorityGrant::autonomy();
  // How the last run ended, none before the first: "ok", "refused" (the gate
  // refused a call of it) or "error", with the reason of the latter two.
  std::optional<std::string> last_run_status;
  std::optional<std::string> last_run_reason;
  bool operator==(const ScheduledTask&) const = default;
};
using TaskRow = ScheduledTask;

template <class Json>
void to_json(Json& j, const ScheduledTask& t) {
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  j = Json::object();
  j["id"] = t.id;
  j["user_id"] = t.user_id;
  j["name"] = t.name;
  j["prompt"] = t.prompt;
  j["run_at"] = t.run_at;
  j["interval_minutes"] = opt(t.interval_minutes);
  j["enabled"] = t.enabled;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  j["last_run_at"] = opt(t.last_run_at);
  j["next_run_at"] = t.next_run_at;
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  j["last_run_status"] = text(t.last_run_status);
  j["last_run_reason"] = text(t.last_run_reason);
}

enum class TaskStatus { Enabled, Disabled, All };

inline constexpr std::string_view kInterruptedTaskText = "Task interrupted before it finished";

// Exactly "enabled" or "disabled"; anything else, or none, is All.
TaskStatus task_status_from_option(const std::optional<std::string>& text);

Result<void> ensure_tasks_table(db::Connection& conn);

class TaskStore {
 public:
  static Result<TaskStore> open(const std::string& db_path);

  // An interval of 0 or less makes a one-shot task; next_run_at is the
  // later of run_at and now.
  Result<ScheduledTask> create_task(const std::string& user_id, const std::string& name, const std::string& prompt,
                                    std::int64_t run_at, std::optional<std::int64_t> interval_minutes,
                                    const AuthorityGrant& creator = AuthorityGrant::autonomy()) const;
  // Ordered by next_run_at.
  Result<std::vector<ScheduledTask>> list_tasks(const std::string& user_id, TaskStatus status,
                                                std::int64_t limit) const;
  // Most urgent first: enabled tasks due by `now`, then by next_run_at, newer
  // created first, then by id; `limit` of them from `offset`.
  Result<std::vector<ScheduledTask>> list_tasks_by_urgency(const std::string& user_id, TaskStatus status,
                                                           std::int64_t now, std::int64_t limit,
                                                           std::int64_t offset) const;
  // By id alone: callers acting for a user compare user_id themselves.
  Result<std::optional<ScheduledTask>> get_task(std::int32_t id) const;
  // The task afterwards; "Record not found" for a missing id.
  // A creator given replaces the stored one.
  Result<ScheduledTask> set_enabled(std::int32_t id, bool enabled,
                                  const std::optional<AuthorityGrant>& creator = std::nullopt) const;
  Result<bool> delete_task(std::int32_t id) const;
  Result<std::uint64_t> clear_tasks(const std::string& user_id, TaskStatus status) const;
  // Enabled tasks of every user with next_run_at <= now, earliest first.
  Result<std::vector<ScheduledTask>> list_due(std::int64_t now, std::int64_t limit) const;
  // A one-shot task that was picked up: disabled, the row stays.
  Result<void> complete_one_shot(std::int32_t id) const;
  // Given a grant, later runs act with it instead of the stored one.
  Result<void> mark_run(std::int32_t id, std::int64_t last_run_at, std::int64_t next_run_at,
                        const std::optional<AuthorityGrant>& later_runs = std::nullopt) const;
  Result<void> record_run_outcome(std::int32_t id, const scheduler::RunOutcome& outcome) const;

  // A run picked up at `picked`: open until finish_run, and not due again
  // meanwhile; an interval task's next run moves to `next_run_at`.
  Result<void> start_run(std::int32_t id, std::int64_t picked, std::optional<std::int64_t> next_run_at,
                         const std::optional<AuthorityGrant>& later_runs = std::nullopt) const;
  // Before the open run's first call with an effect (its tool and action);
  // an error when no run is open, so the call does not run.
  Result<void> mark_run_effects(std::int32_t id, std::string_view tool, std::string_view action) const;
  // The run's outcome and its end in one write; a one-shot task is done.
  Result<void> finish_run(std::int32_t id, const scheduler::RunOutcome& outcome) const;
  // At start-up, the runs a crash or a stop left open: one cut before any
  // effect is due again at once; one cut after is not run again and says it
  // may have acted (kInterruptedTaskText, as a job says it). How many.
  Result<std::uint64_t> recover_interrupted_runs(std::int64_t now) const;

  Result<db::PooledConnection> conn() const;

 private:
  explicit TaskStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::tasks
