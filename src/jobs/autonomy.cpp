/*
 * Keeps the heartbeat's shared state in function-local statics, which C++ initialises once on
 * first use even when threads race. The gate reads the last admitted time and the cooldown, both
 * atomics, and claims a tick by swapping in the new time; the query for the remaining time claims
 * nothing. Snapshots live apart from the gate, in a map under a reader-writer lock, and are handed
 * out as copies.
 */
#include "jobs/autonomy.h"

#include <algorithm>
#include <limits>
#include <mutex>


namespace qm::jobs {

std::atomic<std::int64_t>& autonomy_last_run_ts() {
  static std::atomic<std::int64_t> value{0};
  return value;
}

std::atomic<std::int64_t>& autonomy_cooldown_secs() {
  static std::atomic<std::int64_t> value{kDefaultAutonomyCooldownSeconds};
  return value;
}

namespace {

// On overflow, gives the limit the true result lies beyond: subtracting a negative can only
// overflow upwards, subtracting a positive only downwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

AutonomyGateOutcome try_begin_autonomy_tick(std::int64_t now) {
  auto& last = autonomy_last_run_ts();
  for (;;) {
    const std::int64_t cooldown = std::max<std::int64_t>(autonomy_cooldown_secs().load(), 1);
    std::int64_t t = last.load();
    // With a cooldown of 60 and a last tick at 1000, a call at 1045 has 15 seconds remaining and
    // is blocked; at 1060 nothing remains and it may try the swap.
    const std::int64_t remaining = saturating_sub(cooldown, saturating_sub(now, t));
    if (t > 0 && remaining > 0) return {false, remaining};
    // The swap fails only if another caller changed the time since it was read, so the loop reads
    // both values again and decides afresh.
    if (last.compare_exchange_strong(t, now)) return {true, 0};
  }
}

std::int64_t autonomy_cooldown_remaining(std::int64_t now) {
  const std::int64_t last = autonomy_last_run_ts().load();
  if (last <= 0) return 0;
  const std::int64_t cooldown = std::max<std::int64_t>(autonomy_cooldown_secs().load(), 1);
  const std::int64_t elapsed = saturating_sub(now, last);
  // With the clock set back to 990 after a tick at 1000, elapsed is -10 and a cooldown of 60 gives
  // 70.
  return elapsed < cooldown ? saturating_sub(cooldown, elapsed) : 0;
}

void set_autonomy_cooldown_seconds(std::uint64_t seconds) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  autonomy_cooldown_secs().store(static_cast<std::int64_t>(std::clamp<std::uint64_t>(seconds, 1, max)));
}

namespace {

std::optional<std::uint64_t> cooldown_at(const nlohmann::json& tools, std::string_view section) {
  const auto s = tools.find(section);
  if (s == tools.end() || !s->is_object()) return std::nullopt;
  const auto v = s->find("autonomy_cooldown_seconds");
  if (v == s->end()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::uint64_t autonomy_cooldown_seconds_from_config(const config::Config& config) {
  std::uint64_t seconds = kDefaultAutonomyCooldownSeconds;
  if (config.tools && config.tools->is_object()) {
    // A zero under settings counts as found, so wakeup is not consulted.
    if (auto v = cooldown_at(*config.tools, "settings")) {
      seconds = *v;
    } else if (auto w = cooldown_at(*config.tools, "wakeup")) {
      seconds = *w;
    }
  }
  return std::max<std::uint64_t>(seconds, 1);
}

AutonomySnapshots& autonomy_last_by_user() {
  static AutonomySnapshots snapshots;
  return snapshots;
}

void set_autonomy_last_snapshot_for_user(const std::string& user_id, const std::string& status,
                                         std::optional<std::string> output, std::optional<std::int32_t> job_id) {
  auto& s = autonomy_last_by_user();
  std::unique_lock lock(s.mu);
  s.by_user.insert_or_assign(user_id, AutonomyLastSnapshot{status, std::move(output), job_id});
}

std::optional<AutonomyLastSnapshot> autonomy_last_snapshot_for_user(const std::string& user_id) {
  auto& s = autonomy_last_by_user();
  std::shared_lock lock(s.mu);
  const auto it = s.by_user.find(user_id);
  if (it == s.by_user.end()) return std::nullopt;
  return it->second;
}

}  // namespace qm::jobs
