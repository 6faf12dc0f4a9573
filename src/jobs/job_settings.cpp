/*
 * Turns the free-form tools configuration into typed, bounded settings for the jobs. Lookups go
 * through one helper that yields null for anything absent or misshapen, and the typed readers turn
 * null or a wrong kind into the default, so bad settings never raise an error. The duration
 * helpers then hold large second counts within what the scheduler's types can carry.
 */
#include "jobs/job_settings.h"
#include "core/json_int.h"

#include <algorithm>
#include <limits>

#include "core/text.h"

namespace qm::jobs {

namespace {

// The pointer refers into the configuration's own JSON, so it is valid only while that
// configuration lives unchanged.
const nlohmann::json* setting(const config::Config& config, std::string_view section, std::string_view key) {
  if (!config.tools || !config.tools->is_object()) return nullptr;
  const auto s = config.tools->find(section);
  if (s == config.tools->end() || !s->is_object()) return nullptr;
  const auto v = s->find(key);
  return v == s->end() ? nullptr : &*v;
}

std::optional<std::uint64_t> unsigned_integer(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A non-negative number may also be held as a signed integer, so that is accepted too; a
  // negative one yields nothing and takes the default instead of wrapping to a huge count.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> signed_integer(const nlohmann::json* v) {
  return v ? json_int64(*v) : std::nullopt;
}

std::uint64_t poll_seconds(const config::Config& config, std::string_view section, std::uint64_t fallback) {
  return std::max<std::uint64_t>(unsigned_integer(setting(config, section, "poll_seconds")).value_or(fallback), 1);
}

std::string audit_path(const std::optional<config::Config>& config, std::string_view section,
                       std::string_view fallback) {
  if (config) {
    const auto* v = setting(*config, section, "audit_log_path");
    if (v && v->is_string()) {
      // The view points into the JSON string, hence the copy on return; a blank path falls through
      // to the default.
      const std::string_view trimmed = text::trim(v->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(fallback);
}

}  // namespace

std::uint64_t tasks_poll_seconds(const config::Config& c) { return poll_seconds(c, "tasks", kDefaultTasksPollSeconds); }
std::uint64_t reminders_poll_seconds(const config::Config& c) {
  return poll_seconds(c, "reminders", kDefaultRemindersPollSeconds);
}
std::uint64_t crm_poll_seconds(const config::Config& c) { return poll_seconds(c, "crm", kDefaultCrmPollSeconds); }

CrmSettings crm_settings(const config::Config& config) {
  CrmSettings s;
  s.stale_after_days = std::max<std::int64_t>(signed_integer(setting(config, "crm", "stale_after_days")).value_or(14), 1);
  s.sla_hours = std::max<std::int64_t>(signed_integer(setting(config, "crm", "sla_hours")).value_or(48), 1);
  const std::uint64_t limit = unsigned_integer(setting(config, "crm", "limit")).value_or(100);
  // Clamped while still 64 bits wide: 4294967296 gives 500, whereas narrowing first would have
  // turned it into 0.
  s.limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit, 1, 500));
  return s;
}

std::string reminders_audit_log_path(const std::optional<config::Config>& c) {
  return audit_path(c, "reminders", kDefaultRemindersAuditLogPath);
}
std::string tasks_audit_log_path(const std::optional<config::Config>& c) {
  return audit_path(c, "tasks", kDefaultTasksAuditLogPath);
}
std::string wakeup_audit_log_path(const std::optional<config::Config>& c) {
  return audit_path(c, "wakeup", kDefaultWakeupAuditLogPath);
}

// A signed 64-bit nanosecond count holds 9223372036 whole seconds, about 292 years. From that
// value on the result is the largest duration, since converting a bigger count would overflow.
std::chrono::nanoseconds interval_from_seconds(std::uint64_t seconds) {
  constexpr auto max_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (seconds == 0) seconds = 1;
  if (seconds >= max_seconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::chrono::nanoseconds interval_from_seconds(std::chrono::seconds seconds) {
  // Counts below 1 are caught before the cast, because -1 as unsigned would become the longest
  // period rather than the shortest.
  return interval_from_seconds(seconds.count() < 1 ? 1 : static_cast<std::uint64_t>(seconds.count()));
}

std::chrono::seconds whole_seconds(std::uint64_t seconds) {
  // The duration's count is signed, so the upper half of the unsigned range has to be cut off
  // before the cast.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, max)));
}

}  // namespace qm::jobs
