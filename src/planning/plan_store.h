// Each user's structured plans (table plans) and the dependency edges between
// their steps (table plan_step_dependencies). Operations are blocking; callers
// on an event loop run them on the blocking pool.
#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/pool.h"

namespace qm::planning {

// The text of a one-plan read that finds no row.
inline constexpr std::string_view kRecordNotFound = "Record not found";

// A plans row as read.
struct PlanRow {
  std::int32_t id = 0;
  std::string user_id;
  std::string title;
  std::string goal;
  std::optional<std::string> steps_json;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// A plan as handed to every caller; steps is the parsed steps_json.
struct PlanItem {
  std::int32_t id = 0;
  std::string user_id;
  std::string title;
  std::string goal;
  std::optional<nlohmann::json> steps;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const PlanItem&) const = default;
};

struct PlanStepDependencyRow {
  std::int32_t id = 0;
  std::int32_t plan_id = 0;
  std::string user_id;
  std::string step_ref;
  std::string depends_on_ref;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const PlanStepDependencyRow&) const = default;
};

struct NewPlanStepDependency {
  std::int32_t plan_id = 0;
  std::string user_id;
  std::string step_ref;
  std::string depends_on_ref;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const NewPlanStepDependency&) const = default;
};

// What update_plan writes; an absent field keeps the stored value. steps is
// the normalised array and replaces the stored steps and edges whole.
struct PlanChange {
  std::optional<std::string> title;
  std::optional<std::string> goal;
  std::optional<nlohmann::json> steps;
  std::optional<std::string> status;
};

// steps absent when steps_json is NULL or not one JSON value.
PlanItem map_row(PlanRow row);

// Whole Unix seconds; 0 before 1970.
std::int64_t now_ts();

// The bootstrap run by open(): both tables and their indexes, idempotently.
// A missing plans table gets the migration set run again first.
Result<void> ensure_plans_table(db::Connection& conn);

class PlanStore {
 public:
  // Creates the parent directory, runs the shared migrations and the bootstrap.
  static Result<PlanStore> open(const std::string& db_path);

  // A keyed connection from the pool; handed back when dropped.
  Result<db::PooledConnection> conn() const;

  // Newest created first (id breaks ties), from `offset`; a negative limit reads all.
  Result<std::vector<PlanItem>> list_plans(std::string_view user_id, std::int64_t limit, std::int64_t offset = 0) const;
  // The plans that may still have an open step, newest created first (id
  // breaks ties), from `offset`: those not "done", done ones with a step that
  // carries a status of its own, and the plans of `also_ids`. The caller
  // reads the steps to decide.
  Result<std::vector<PlanItem>> list_plans_maybe_open(std::string_view user_id,
                                                      const std::vector<std::int32_t>& also_ids,
                                                      std::int64_t limit, std::int64_t offset) const;
  // Every edge of the plans, by plan_id, step_ref, depends_on_ref. No user filter.
  Result<std::vector<PlanStepDependencyRow>> list_step_dependencies_for_plans(
      const std::vector<std::int32_t>& plan_ids) const;
  // Removes the user's plans, their edges and the user's edges left without a
  // plan; the number of plans removed.
  Result<std::uint64_t> clear_plans(std::string_view user_id) const;
  // Distinct owners of plans, in no particular order.
  Result<std::vector<std::string>> list_user_ids(std::int64_t limit) const;

  // The user's plan of exactly this title when there is one (nothing written),
  // else the new plan with its step edges. steps: the normalised array, or none.
  Result<PlanItem> create_plan(std::string_view user_id, std::string_view title, std::string_view goal,
                               const std::optional<nlohmann::json>& steps, std::string_view status) const;
  // Another user's plan reads as missing ("Record not found").
  Result<PlanItem> get_plan(std::string_view user_id, std::int32_t id) const;
  // The plan create_plan would hand back for this title, none when it would insert.
  Result<std::optional<PlanItem>> find_titled_plan(std::string_view user_id, std::string_view title) const;
  // By id alone, whoever owns it; none when no plan has the id.
  Result<std::optional<PlanItem>> find_plan(std::int32_t id) const;
  Result<PlanItem> update_plan(std::string_view user_id, std::int32_t id, const PlanChange& change) const;
  // Removes the plan and its edges; false when the user had no plan of that id.
  Result<bool> delete_plan(std::string_view user_id, std::int32_t id) const;

  const std::string& path() const { return pool_->path(); }

 private:
  explicit PlanStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

// The plan's JSON object; no steps is null.
void to_json(nlohmann::json& j, const PlanItem& p);

}  // namespace qm::planning
