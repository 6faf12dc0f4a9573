// The autonomy heartbeat's process-wide state: one cooldown gate shared by
// every user and every source of ticks, the cooldown length (set from the
// configuration at start-up and on every reload or reset), and each user's
// latest heartbeat outcome. Nothing here is persisted.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "config/config.h"

namespace qm::jobs {

inline constexpr std::int64_t kDefaultAutonomyCooldownSeconds = 60;

// Unix seconds of the last admitted tick; 0 or less: none yet. The tick route
// stores its own time here with an unconditional exchange.
std::atomic<std::int64_t>& autonomy_last_run_ts();
// The cooldown in seconds; every writer stores at least 1.
std::atomic<std::int64_t>& autonomy_cooldown_secs();

struct AutonomyGateOutcome {
  bool admitted = false;
  std::int64_t remaining_seconds = 0;  // when blocked: at least 1
};

// Admits when no tick was admitted yet or the cooldown has passed since the
// last one, storing `now` by compare-and-swap (of racing callers exactly one
// wins); blocked otherwise, writing nothing. Lock-free.
AutonomyGateOutcome try_begin_autonomy_tick(std::int64_t now);

// What is left of the shared cooldown at `now`: 0 when no tick passed yet or
// the cooldown is over. A clock set back gives more than the whole cooldown.
std::int64_t autonomy_cooldown_remaining(std::int64_t now);

// 0 is stored as 1; more than the signed 64-bit range is held at its maximum.
void set_autonomy_cooldown_seconds(std::uint64_t seconds);

// tools.settings.autonomy_cooldown_seconds, else tools.wakeup's, as a
// non-negative JSON integer (any other value counts as absent there), else
// 60; 0 gives 1.
std::uint64_t autonomy_cooldown_seconds_from_config(const config::Config& config);

struct AutonomyLastSnapshot {
  std::string status;                  // "queued", then "passed", "failed" or "cancelled"
  std::optional<std::string> output;
  std::optional<std::int32_t> job_id;
  bool operator==(const AutonomyLastSnapshot&) const = default;
};

struct AutonomySnapshots {
  std::shared_mutex mu;
  std::unordered_map<std::string, AutonomyLastSnapshot> by_user;
};
// Created on first use.
AutonomySnapshots& autonomy_last_by_user();

// Replaces the user's snapshot whole.
void set_autonomy_last_snapshot_for_user(const std::string& user_id, const std::string& status,
                                         std::optional<std::string> output, std::optional<std::int32_t> job_id);
std::optional<AutonomyLastSnapshot> autonomy_last_snapshot_for_user(const std::string& user_id);

}  // namespace qm::jobs
