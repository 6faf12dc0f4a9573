// The jobs' settings, read leniently from the configuration's free-form
// `tools` entry (section named after the job's store): a missing entry, a
// section that is not an object or a key of another JSON kind takes the
// default. Also the three audit-file paths.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qm::jobs {

inline constexpr std::uint64_t kDefaultTasksPollSeconds = 60;
inline constexpr std::uint64_t kDefaultRemindersPollSeconds = 10;
inline constexpr std::uint64_t kDefaultCrmPollSeconds = 60;

inline constexpr std::string_view kDefaultRemindersAuditLogPath = "./data/reminders_audit.log";
inline constexpr std::string_view kDefaultTasksAuditLogPath = "./data/tasks_audit.log";
inline constexpr std::string_view kDefaultWakeupAuditLogPath = "./data/wakeup_audit.log";

struct CrmSettings {
  std::int64_t stale_after_days = 14;  // at least 1
  std::int64_t sla_hours = 48;         // at least 1
  std::uint32_t limit = 100;           // 1 to 500
  bool operator==(const CrmSettings&) const = default;
};

// tools.<section>.poll_seconds as an unsigned JSON integer (0 becomes 1),
// else the default.
std::uint64_t tasks_poll_seconds(const config::Config& config);
std::uint64_t reminders_poll_seconds(const config::Config& config);
std::uint64_t crm_poll_seconds(const config::Config& config);
// tools.crm.stale_after_days, sla_hours (signed JSON integers, below 1 gives 1)
// and limit (unsigned, 0 gives 1, above 500 gives 500).
CrmSettings crm_settings(const config::Config& config);

// tools.<section>.audit_log_path when it is a non-blank string (trimmed),
// else "./data/<section>_audit.log"; relative to the working directory.
std::string reminders_audit_log_path(const std::optional<config::Config>& config);
std::string tasks_audit_log_path(const std::optional<config::Config>& config);
std::string wakeup_audit_log_path(const std::optional<config::Config>& config);

// Whole seconds as the scheduler's period, held at the largest duration
// instead of overflowing; 0 counts as 1.
std::chrono::nanoseconds interval_from_seconds(std::uint64_t seconds);
std::chrono::nanoseconds interval_from_seconds(std::chrono::seconds seconds);
// The same count as a duration of whole seconds, held at its largest value.
std::chrono::seconds whole_seconds(std::uint64_t seconds);

}  // namespace qm::jobs
