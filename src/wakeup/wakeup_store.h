// Interval wake-ups (table `wakeup_tasks`): a prompt the agent runs every
// interval_minutes while enabled. The first run comes one interval after
// creation; each later one counts from the moment a run is picked up.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/error.h"
#include "db/pool.h"
#include "scheduler/scheduling_store.h"

namespace qm::wakeup {

struct WakeupTask {
  std::int32_t id = 0;
  std::string user_id;
  std::string name;
  std::string prompt;
  std::int64_t interval_minutes = 1;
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
  bool operator==(const WakeupTask&) const = default;
};
using WakeupRow = WakeupTask;

template <class Json>
void to_json(Json& j, const WakeupTask& t) {
  j = Json::object();
  j["id"] = t.id;
  j["user_id"] = t.user_id;
  j["name"] = t.name;
  j["prompt"] = t.prompt;
  j["interval_minutes"] = t.interval_minutes;
  j["enabled"] = t.enabled;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  j["last_run_at"] = t.last_run_at ? Json(*t.last_run_at) : Json(nullptr);
  j["next_run_at"] = t.next_run_at;
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  j["last_run_status"] = text(t.last_run_status);
  j["last_run_reason"] = text(t.last_run_reason);
}

enum class WakeupStatus { Enabled, Disabled, All };

// Exactly "enabled" or "disabled"; anything else, or none, is All.
WakeupStatus wakeup_status_from_option(const std::optional<std::string>& text);

std::string default_wakeup_db_path();

Result<void> ensure_wakeup_table(db::Connection& conn);

class WakeupStore {
 public:
  static Result<WakeupStore> open(const std::string& db_path);

  // An interval below 1 becomes 1; next_run_at = now + interval minutes.
  Result<WakeupTask> create_task(const std::string& user_id, const std::string& name, const std::string& prompt,
                                 std::int64_t interval_minutes,
                                 const AuthorityGrant& creator = AuthorityGrant::autonomy()) const;
  // Ordered by next_run_at.
  Result<std::vector<WakeupTask>> list_tasks(const std::string& user_id, WakeupStatus status,
                                             std::int64_t limit) const;
  // By id alone: callers acting for a user compare user_id themselves.
  Result<std::optional<WakeupTask>> get_task(std::int32_t id) const;
  // The wake-up afterwards; "Record not found" for a missing id.
  // A creator given replaces the stored one.
  Result<WakeupTask> set_enabled(std::int32_t id, bool enabled,
                                  const std::optional<AuthorityGrant>& creator = std::nullopt) const;
  Result<bool> delete_task(std::int32_t id) const;
  // Enabled wake-ups of every user with next_run_at <= now, earliest first.
  Result<std::vector<WakeupTask>> list_due(std::int64_t now, std::int64_t limit) const;
  // Given a grant, later runs act with it instead of the stored one.
  Result<void> mark_run(std::int32_t id, std::int64_t last_run_at, std::int64_t next_run_at,
                        const std::optional<AuthorityGrant>& later_runs = std::nullopt) const;
  Result<void> record_run_outcome(std::int32_t id, const scheduler::RunOutcome& outcome) const;

  Result<db::PooledConnection> conn() const;

 private:
  explicit WakeupStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::wakeup
