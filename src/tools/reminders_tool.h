// The agent tool "reminders": create, list, complete, delete, snooze and clear
// one user's one-off reminders. Action words have aliases ("done", "show",
// ...); due times come as a delay, an alias of it, or a timestamp.
#pragma once
#include <cstdint>

#include "interfaces/tool.h"
#include "reminders/reminder_store.h"
#include "tools/lazy_store.h"

namespace qm::tools {

class RemindersTool final : public interfaces::Tool {
 public:
  // Ten years, for a reminder created without any due field.
  static constexpr std::int64_t kDefaultDueIn = 315360000;

  // Stores without a file of their own live in `daemon_db` (empty: the default database).
  explicit RemindersTool(std::string daemon_db = {}) : files_(std::move(daemon_db)) {}

  std::string_view name() const override { return "reminders"; }
  std::string_view description() const override {
    return "Create, list, complete, delete, and snooze reminders (simple alarms/todos).";
  }
  nlohmann::json parameters() const override;
  // Deleting and clearing reminders change them; nothing else is classified.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word in its normal form with its alias mapped.
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // tools.reminders.sqlite_path, else memory.sqlite_path; none means the default database.
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  // The due time of a call, first usable of delay_seconds, in_seconds and
  // due_at (milliseconds from 10^12 on). Without any of them: `now` plus ten
  // years when optional, else an error; one given but unusable is refused.
  static Result<std::int64_t> parse_due_at_optional(const nlohmann::json& args, std::int64_t now);
  static Result<std::int64_t> parse_due_at_required(const nlohmann::json& args, std::int64_t now);

  Result<std::shared_ptr<const reminders::ReminderStore>> get_store() const { return store_.get(); }

 private:
  mutable ToolFiles files_;
  mutable LazyStore<reminders::ReminderStore> store_{files_, db::Store::Reminders};
};

}  // namespace qm::tools
