/*
 * Delivers due reminders as desktop notifications and keeps those whose notification failed in an
 * in-memory backoff table. A run lists the due reminders, skips those still pausing and passes the
 * others to deliver, which marks a reminder fired on success or calls note_failure to set its next
 * try. One clock reading serves the whole run, so its events, audit lines and retry times agree.
 * The table is lost at a restart, after which a waiting reminder is tried at once.
 */
#include "jobs/reminder_dispatch_job.h"

#include <algorithm>
#include <set>

#include "jobs/audit_log.h"
#include "jobs/desktop_notification.h"
#include "logging/logging.h"
#include "reminders/reminder_store.h"
#include "jobs/job_settings.h"
#include "scheduler/scheduling_store.h"
#include "jobs/log_target.h"

namespace qm::jobs {

namespace {
}

ReminderDispatchJob::ReminderDispatchJob(std::shared_ptr<reminders::ReminderStore> store, UiEventSender ui_events,
                                         std::optional<std::string> audit_log_path, std::chrono::seconds interval,
                                         ReminderNotifier notify, Clock clock)
    : store_(std::move(store)),
      ui_events_(std::move(ui_events)),
      audit_log_path_(std::move(audit_log_path)),
      interval_(interval_from_seconds(interval)),
      notify_(notify ? std::move(notify) : ReminderNotifier(send_desktop_notification)),
      clock_(clock ? std::move(clock) : Clock(scheduler::now_ts)) {}

Result<void> ReminderDispatchJob::run() {
  std::lock_guard lock(mu_);
  const std::int64_t now = clock_();
  // Reminders waiting out a failed notification do not count against the
  // batch, so look past them.
  const auto waiting = static_cast<std::int64_t>(backoff_.size());
  // With 3 reminders in backoff this asks for 35, so 32 others can still be handled even if those
  // 3 are listed first.
  const auto due = QM_TRY(store_->peek_due_reminders_all(now, kReminderDispatchBatch + waiting));

  // A full answer may have been cut short, so a missing id proves nothing then and the table is
  // left alone.
  if (due.size() < static_cast<std::size_t>(kReminderDispatchBatch + waiting)) {
    // Every due reminder was seen: forget the ones that are no longer due.
    std::set<std::int32_t> seen;
    for (const auto& r : due) seen.insert(r.item.id);
    std::erase_if(backoff_, [&](const auto& entry) { return !seen.contains(entry.first); });
  }

  std::int64_t handled = 0;
  for (const auto& r : due) {
    if (handled == kReminderDispatchBatch) break;
    if (auto it = backoff_.find(r.item.id); it != backoff_.end()) {
      // A different due time means the reminder was rescheduled, so its old pause is dropped and
      // it is delivered now.
      if (it->second.due_at != r.item.due_at) {
        backoff_.erase(it);
      } else if (now < it->second.retry_at) {
        continue;
      }
    }
    // Counts attempts, not skipped reminders. The check above is needed because the enlarged list
    // can exceed the batch once pauses have run out.
    ++handled;
    deliver(r.user_id, r.item.id, r.item.title, r.item.due_at, now);
  }
  return {};
}

void ReminderDispatchJob::send_event(const std::string& user_id, std::string_view type, std::string_view status,
                                     const nlohmann::json& payload, std::int64_t now) const {
  UiEvent event{std::string(type), user_id, "reminders", std::string(status), nlohmann::ordered_json(payload), now};
  (void)ui_events_.send(std::move(event));
}

void ReminderDispatchJob::deliver(const std::string& user_id, std::int32_t id, const std::string& title,
                                  std::int64_t due_at, std::int64_t now) {
  nlohmann::json payload = nlohmann::json::object();
  payload["id"] = id;
  payload["title"] = title;
  payload["due_at"] = due_at;

  auto step = [&](std::string_view type, std::string_view status, bool audit) {
    send_event(user_id, type, status, payload, now);
    if (audit) (void)write_reminder_audit_log(audit_log_path_, now, user_id, id, status, payload);
  };
  step("reminder_delivery", "queued", true);
  // Goes to the UI only; the delivery stages around it are audited as well.
  step("reminder", "due", false);
  step("reminder_delivery", "delivery_attempted", true);

  auto shown = notify_(title);
  if (shown) {
    (void)store_->mark_reminder_fired(user_id, id, now);
    backoff_.erase(id);
    // Lets the next failure be logged even if its text is the same as before.
    last_logged_failure_.reset();
    step("reminder_delivery", "delivered", true);
    return;
  }
  // The reminder is not marked fired here, so it stays due and the backoff entry alone holds it
  // back.
  note_failure(id, due_at, now, shown.error());
  step("reminder_delivery", "delivery_failed", true);
}

void ReminderDispatchJob::note_failure(std::int32_t id, std::int64_t due_at, std::int64_t now, const Error& error) {
  auto& b = backoff_[id];
  b.due_at = due_at;
  b.failures = std::min(b.failures + 1, 32);
  // The first failure waits 60 seconds, the second 120, the sixth 1920; the seventh would give
  // 3840 and is held at 3600. The bound on the shift keeps the product small however often it
  // fails.
  const std::int64_t pause =
      std::min(kNotifyRetryMaxSeconds, kNotifyRetryFirstSeconds << std::min(b.failures - 1, 10));
  b.retry_at = scheduler::saturating_add(now, pause);

  const std::string text = error.display();
  // The text is shared by all reminders, so many failing for the same reason give one line, while
  // a different error is logged.
  if (last_logged_failure_ == text) return;
  last_logged_failure_ = text;
  logging::warn(kTarget, "Desktop notification failed", {{"error", text}});
}

}  // namespace qm::jobs
