// Reminder dispatch: every poll takes the due reminders of all users (at most
// 32 per run), reports each as UI events and audit lines, shows it as a
// desktop notification and marks it fired only once the notification was
// accepted. A reminder whose notification failed is retried with a growing
// pause (one minute, doubling, at most an hour) instead of at every poll, and
// a failure is logged once until a notification goes through again.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/ui_event.h"
#include "jobs/agent_facade.h"
#include "interfaces/scheduler.h"

namespace qm::reminders {
class ReminderStore;
}

namespace qm::jobs {

inline constexpr std::int64_t kReminderDispatchBatch = 32;
inline constexpr std::int64_t kNotifyRetryFirstSeconds = 60;
inline constexpr std::int64_t kNotifyRetryMaxSeconds = 3600;

// Shows one reminder; send_desktop_notification unless a test injects one.
using ReminderNotifier = std::function<Result<void>(const std::string& title)>;

class ReminderDispatchJob : public interfaces::ScheduledJob {
 public:
  ReminderDispatchJob(std::shared_ptr<reminders::ReminderStore> store, UiEventSender ui_events,
                      std::optional<std::string> audit_log_path, std::chrono::seconds interval,
                      ReminderNotifier notify = {}, Clock clock = {});

  std::string_view name() const override { return "reminder_dispatch"; }
  std::chrono::nanoseconds interval() const override { return interval_; }
  Result<void> run() override;

 private:
  struct Backoff {
    std::int64_t due_at = 0;  // a snoozed reminder starts afresh
    int failures = 0;
    std::int64_t retry_at = 0;
  };
  void deliver(const std::string& user_id, std::int32_t id, const std::string& title, std::int64_t due_at,
               std::int64_t now);
  void send_event(const std::string& user_id, std::string_view type, std::string_view status,
                  const nlohmann::json& payload, std::int64_t now) const;
  void note_failure(std::int32_t id, std::int64_t due_at, std::int64_t now, const Error& error);

  std::shared_ptr<reminders::ReminderStore> store_;
  UiEventSender ui_events_;
  std::optional<std::string> audit_log_path_;
  std::chrono::nanoseconds interval_;
  ReminderNotifier notify_;
  Clock clock_;

  std::mutex mu_;  // runs never overlap; this only guards against misuse
  std::map<std::int32_t, Backoff> backoff_;
  std::optional<std::string> last_logged_failure_;
};

}  // namespace qm::jobs
