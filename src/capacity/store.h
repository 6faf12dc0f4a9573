// Each user's capacity model in the shared encrypted database: the capacity
// policy, working profiles and recovery policies, focus cycles and capacity
// overrides, snapshots and deal admission evaluations, with the admission
// check and the reports over them. Operations are blocking; callers on an
// event loop run them on the blocking pool. The tables' checks are the only
// validation: their refusals come back as the engine's text.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capacity/records.h"
#include "core/error.h"
#include "db/pool.h"
#include "db/store_files.h"

namespace qm::capacity {

inline constexpr std::string_view kRecordNotFound = "Record not found";

// Makes the capacity tables complete on an open, keyed connection: every
// table the store uses is probed, a missing one brings in the creation
// script, and the profiles' override column is added when absent. Idempotent.
Result<void> ensure_capacity_tables(db::Connection& conn);

struct DealCapacityRequest {
  std::string user_id;
  std::string owner_id;
  std::int32_t deal_id = 0;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::optional<std::int32_t> committed_story_points_override;
  std::optional<double> required_story_points_new_job;
  std::int64_t required_upfront_cost_minor = 0;
  std::int64_t current_cash_minor = 0;
};

class CapacityStore {
 public:
  // Creates the parent directory, runs the shared migrations and the bootstrap.
  // The to-do items and deals the reports read are in the same file.
  static Result<CapacityStore> open(const std::string& db_path);
  // On files.capacity; the reports read to-do items and deals from their own
  // files, and the cash figure comes from the finance file.
  static Result<CapacityStore> open(const db::StoreFiles& files);

  Result<db::PooledConnection> conn() const;
  const std::string& path() const { return pool_->path(); }
  const db::StoreFiles& files() const { return files_; }

  // Settings. The get-or-create operations insert the defaults when the key
  // has no row (a concurrent first insert is no failure) and answer the stored row.
  Result<CapacityPolicyRow> get_or_create_default_policy(const std::string& user_id) const;
  Result<WorkingProfile> get_working_profile(const std::string& user_id, const std::string& owner_id) const;
  Result<WorkingProfile> upsert_working_profile(const std::string& user_id, const std::string& owner_id,
                                                const WorkingProfileInput& input) const;
  Result<WorkingProfile> get_or_create_default_working_profile(const std::string& user_id,
                                                               const std::string& owner_id) const;
  // Creates the default profile first when there is none; an absent value clears the override.
  Result<WorkingProfile> set_committed_story_points_override(const std::string& user_id, const std::string& owner_id,
                                                             std::optional<std::int32_t> value) const;
  Result<RecoveryPolicy> get_recovery_policy(const std::string& user_id, const std::string& owner_id) const;
  Result<RecoveryPolicy> upsert_recovery_policy(const std::string& user_id, const std::string& owner_id,
                                                const RecoveryPolicyInput& input) const;
  Result<RecoveryPolicy> get_or_create_default_recovery_policy(const std::string& user_id,
                                                               const std::string& owner_id) const;

  // Logs.
  Result<FocusCycle> create_focus_cycle(const std::string& user_id, const std::string& owner_id,
                                        const std::string& cycle_type, std::int64_t start_at, std::int64_t end_at,
                                        const std::optional<std::string>& source, bool completed) const;
  // Cycles lying wholly inside the window, earliest start first.
  Result<std::vector<FocusCycle>> list_focus_cycles(const std::string& user_id, const std::string& owner_id,
                                                    std::int64_t window_start, std::int64_t window_end,
                                                    std::int64_t limit) const;
  Result<CapacityOverrideEvent> record_capacity_override(const std::string& user_id, const std::string& owner_id,
                                                         std::int64_t window_start, std::int64_t window_end,
                                                         double hours_override, const std::optional<std::string>& reason,
                                                         std::optional<std::int64_t> expires_at) const;
  // Overrides recorded (created_at) within [from, to], oldest first.
  Result<std::vector<CapacityOverrideEvent>> list_capacity_overrides(const std::string& user_id,
                                                                     const std::string& owner_id, std::int64_t from,
                                                                     std::int64_t to) const;

  // The admission check: the snapshot and the evaluation go in together or not at all.
  Result<CapacityEvaluationResult> evaluate_deal_capacity(const DealCapacityRequest& request) const;
  // The user's evaluations with evaluated_at within [from, to], oldest first.
  Result<std::vector<DealCapacityEvaluation>> list_evaluations(const std::string& user_id, std::int64_t from,
                                                               std::int64_t to) const;

  // Reports over a given window.
  Result<CapacitySnapshot> get_execution_capacity(const std::string& user_id, const std::string& owner_id,
                                                  std::int64_t window_start, std::int64_t window_end,
                                                  std::optional<std::int32_t> committed_story_points_override) const;
  Result<std::int32_t> get_burnout_risk(const std::string& user_id, const std::string& owner_id,
                                        std::int64_t window_start, std::int64_t window_end) const;
  Result<PomodoroPlan> get_pomodoro_plan(const std::string& user_id, const std::string& owner_id,
                                         std::int64_t window_start, std::int64_t window_end) const;
  Result<StoryPointProgress> get_story_point_progress(const std::string& user_id, const std::string& owner_id,
                                                      std::int64_t window_start, std::int64_t window_end,
                                                      std::optional<std::int32_t> committed_story_points_override) const;

  // Weekly trends; an absent bound is the 28 days up to now.
  using Bound = std::optional<std::int64_t>;
  Result<ForecastErrorTrend> get_forecast_error_trend(const std::string& user_id, const std::string& owner_id,
                                                      Bound window_start, Bound window_end) const;
  Result<PomodoroAdherenceTrend> get_pomodoro_adherence_trend(const std::string& user_id, const std::string& owner_id,
                                                              Bound window_start, Bound window_end) const;
  Result<BurnoutMitigationTrend> get_burnout_mitigation_trend(const std::string& user_id, const std::string& owner_id,
                                                              Bound window_start, Bound window_end) const;
  Result<CapacityOverrideTrend> get_capacity_override_trend(const std::string& user_id, const std::string& owner_id,
                                                            Bound window_start, Bound window_end) const;
  Result<CapacityPredictionQualityTrend> get_capacity_prediction_quality_trend(const std::string& user_id,
                                                                               const std::string& owner_id,
                                                                               Bound window_start,
                                                                               Bound window_end) const;

 private:
  CapacityStore(std::shared_ptr<db::Pool> pool, db::StoreFiles files) : pool_(std::move(pool)), files_(std::move(files)) {}
  std::shared_ptr<db::Pool> pool_;
  db::StoreFiles files_;
};

}  // namespace qm::capacity
