// One-off reminders of each user (table `reminders`). A reminder is open until
// it is completed or picked up as due; picking up sets fired_at and
// completed_at together, so each due reminder is handed out once.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_fields.h"
#include "db/pool.h"
#include "reminders/reminder_status.h"

namespace qm::reminders {

struct ReminderRow {
  std::int32_t id = 0;
  std::string user_id;
  std::string title;
  std::int64_t due_at = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> fired_at;
};

// A reminder as handed to callers: the row without its owner.
struct ReminderItem {
  std::int32_t id = 0;
  std::string title;
  std::int64_t due_at = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> fired_at;
  bool operator==(const ReminderItem&) const = default;
};

// A due reminder of any user, for the dispatch job.
struct DueReminder {
  ReminderItem item;
  std::string user_id;
};

// Exactly "completed" or "all"; anything else, or none, is Open.
ReminderStatus reminder_status_from_option(const std::optional<std::string>& text);

ReminderItem map_row(ReminderRow row);

// Fields in declaration order; nullopt times are null.
template <class F>
void each_field(const ReminderItem& r, F&& f) {
  f("id", r.id);
  f("title", r.title);
  f("due_at", r.due_at);
  f("created_at", r.created_at);
  f("completed_at", r.completed_at);
  f("fired_at", r.fired_at);
}

template <class Json>
void to_json(Json& j, const ReminderItem& r) {
  j = record_json<Json>(r);
}

std::string default_reminder_db_path();

// The table bootstrap run by open().
Result<void> ensure_reminders_table(db::Connection& conn);

class ReminderStore {
 public:
  // Creates the directory, migrates and bootstraps; the store shares the path's pool.
  static Result<ReminderStore> open(const std::string& db_path);

  // The equal open reminder (same title, due within 2 s) when there is one,
  // else a new one.
  Result<ReminderItem> create_reminder(const std::string& user_id, const std::string& title,
                                       std::int64_t due_at) const;
  // Ordered by due_at; limit 0 means no limit.
  Result<std::vector<ReminderItem>> list_reminders(const std::string& user_id, ReminderStatus status,
                                                   std::int64_t limit) const;
  // Most urgent first: open reminders due by `now`, then by due time, newer
  // created first, then by id; `limit` of them from `offset`.
  Result<std::vector<ReminderItem>> list_reminders_by_urgency(const std::string& user_id, ReminderStatus status,
                                                              std::int64_t now, std::int64_t limit,
                                                              std::int64_t offset) const;
  // The by-id operations below match user_id: another user's reminder is not found.
  Result<bool> complete_reminder(const std::string& user_id, std::int32_t id) const;
  Result<bool> delete_reminder(const std::string& user_id, std::int32_t id) const;
  // completed_at cleared; fired_at stays.
  Result<bool> reopen_reminder(const std::string& user_id, std::int32_t id) const;
  // New due time and fired_at cleared; completed_at stays.
  Result<bool> snooze_reminder(const std::string& user_id, std::int32_t id, std::int64_t due_at) const;
  // Refuses another user's reminder ("Reminder does not belong to user"); a
  // blank title or no due time keeps the stored one; clears fired_at.
  Result<ReminderItem> update_reminder(const std::string& user_id, std::int32_t id,
                                       const std::optional<std::string>& title,
                                       std::optional<std::int64_t> due_at) const;
  // Removes the user's open, completed or all reminders; returns how many.
  Result<std::uint64_t> delete_all(const std::string& user_id, ReminderStatus which) const;
  // The user's due reminders, marked fired and completed in the same
  // transaction. Items are as read before marking. limit 0: no limit.
  Result<std::vector<ReminderItem>> due_reminders(const std::string& user_id, std::int64_t now,
                                                  std::int64_t limit) const;
  // The user's due reminders, earliest first; nothing is marked.
  Result<std::vector<ReminderItem>> peek_due_reminders(const std::string& user_id, std::int64_t now,
                                                       std::int64_t limit) const;
  // Due reminders of every user, most overdue first; nothing is marked.
  Result<std::vector<ReminderRow>> peek_due_reminders_all_rows(std::int64_t now, std::int64_t limit) const;
  Result<std::vector<DueReminder>> peek_due_reminders_all(std::int64_t now, std::int64_t limit) const;
  // Marks one delivered reminder if it is still open and unfired; the count
  // says whether this call marked it.
  Result<std::uint64_t> mark_reminder_fired(const std::string& user_id, std::int32_t id, std::int64_t now) const;
  // Opens again the reminders a caller picked up at `marked_at` but could not
  // hand on after all; one changed since (snoozed, edited, picked up again)
  // stays as it is. Returns how many were opened.
  Result<std::uint64_t> release_reminders(const std::string& user_id, const std::vector<std::int32_t>& ids,
                                          std::int64_t marked_at) const;
  Result<std::vector<std::string>> list_user_ids(std::int64_t limit) const;
  // By id alone, with its owner; none when no reminder has the id.
  Result<std::optional<ReminderRow>> find_reminder_row(std::int32_t id) const;

  Result<db::PooledConnection> conn() const;

 private:
  explicit ReminderStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::reminders
