#include "tools/reminders_tool.h"

#include "scheduler/scheduling_store.h"
#include "tools/action_table.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"
#include "tools/tasks_tool.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using reminders::ReminderStatus;

constexpr const char* kMissingDue = "Missing due_at or delay_seconds";
constexpr std::int64_t kMillisFrom = 1000000000000;  // 10^12: a timestamp this large is in milliseconds

// Words in their normal form, the canonical one first. Completing, snoozing and removing
// reminders change the user's records; creating one and listing do not.
constexpr ActionTable<NoAction, 6> kRemindersActions{
    {interfaces::ContentSource::General, {}},
    {{
        {{"create", "set", "add", "remind", "schedule", "create_reminder"}, Effect::Read},
        {{"list", "show", "list_reminders"}, Effect::Read},
        {{"complete", "done", "finish"}, Effect::Change},
        {{"delete", "erase", "remove"}, Effect::Change},
        {{"snooze"}, Effect::Change},
        {{"clear", "clear_all", "clear_reminders"}, Effect::Erase},
    }}};

// The first usable due field, or none.
std::optional<std::int64_t> usable_due(const json& args, std::int64_t now) {
  for (const char* key : {"delay_seconds", "in_seconds"}) {
    if (auto delay = int64_arg(args, key)) {
      if (*delay <= 0) return now;
      std::int64_t due;
      if (!__builtin_add_overflow(now, *delay, &due)) return due;
    }
  }
  if (auto due = int64_arg(args, "due_at")) return *due < kMillisFrom ? *due : *due / 1000;
  return std::nullopt;
}

// The refusal of due keys given without a usable one: it names the first
// given key, in the module's order; none when no key is given.
std::optional<std::string> unusable_due(const json& args) {
  for (const char* key : {"due_at", "delay_seconds", "in_seconds"}) {
    if (!arg_given(args, key)) continue;
    if (std::string_view(key) == "due_at") return unreadable_time(key);
    return std::string(key) + (int64_arg(args, key) ? " is too large" : " must be a whole number of seconds");
  }
  return std::nullopt;
}

Result<std::int32_t> required_id(const json& args) {
  if (auto id = id_arg(args)) return *id;
  return Error::refusal("Missing id");
}

constexpr std::string_view kNotFound = "Reminder not found for user";

}  // namespace

Result<std::int64_t> RemindersTool::parse_due_at_optional(const json& args, std::int64_t now) {
  if (auto due = usable_due(args, now)) return *due;
  if (auto refusal = unusable_due(args)) return Error::refusal(std::move(*refusal));
  return scheduler::saturating_add(now, kDefaultDueIn);
}

Result<std::int64_t> RemindersTool::parse_due_at_required(const json& args, std::int64_t now) {
  if (auto due = usable_due(args, now)) return *due;
  return Error::refusal(unusable_due(args).value_or(kMissingDue));
}

json RemindersTool::parameters() const {
  auto integer = [](const char* description) { return json{{"type", "integer"}, {"description", description}}; };
  return json{
      {"type", "object"},
      {"properties",
       {
           {"action",
            {{"type", "string"}, {"enum", {"create", "list", "complete", "delete", "snooze", "clear"}}}},
           {"user_id", {{"type", "string"}}},
           {"title", {{"type", "string"}}},
           {"id", {{"type", "integer"}}},
           {"due_at", integer("Unix timestamp (seconds)")},
           {"delay_seconds", integer("Delay from now in seconds")},
           {"in_seconds", integer("Alias for delay_seconds")},
           {"status", {{"type", "string"}, {"enum", {"open", "completed", "all"}}}},
           {"limit", {{"type", "integer"}}},
       }},
      {"required", {"action", "user_id"}},
  };
}

interfaces::ToolMetadata RemindersTool::metadata(const json& arguments) const { return kRemindersActions.metadata(arguments); }

// A due time written as an ISO 8601 time with its offset is that time, in the
// Unix seconds the module, the bridge and the store take. Other text stays as
// it is, for the module to refuse: the bridge would pass it on as no time at
// all, and the reminder would fall due ten years on.
json RemindersTool::canonical_call(json arguments) const {
  return with_whole_numbers(with_iso_times(kRemindersActions.canonical_call(std::move(arguments)), {"due_at"}),
                            {"delay_seconds", "in_seconds"});
}

Result<void> RemindersTool::configure(const json& document) const {
  return files_.configure(document, "Reminders tool lock busy");
}

Result<json> RemindersTool::execute(json args) const {
  const auto* row = kRemindersActions.row_of_call(args);
  const std::string_view action = row ? row->canonical() : std::string_view();
  const auto user = string_arg(args, "user_id");
  if (!user) return invalid_args("Missing user_id");
  const auto store = QM_TRY(get_store());
  const std::int64_t limit = limit_arg(args, "limit").value_or(20);

  if (action == "list") {
    const auto status = reminders::reminder_status_from_option(string_arg(args, "status"));
    return scheduling_ok("reminders", QM_TRY(store->list_reminders(*user, status, limit)));
  }
  if (action == "clear") {
    // "completed" clears the completed ones, "all" everything, anything else the open ones.
    const auto which = reminders::reminder_status_from_option(string_arg(args, "status"));
    return scheduling_ok("deleted", QM_TRY(store->delete_all(*user, which)));
  }
  if (action == "create") {
    const auto title = string_arg(args, "title");
    if (!title) return invalid_args("Missing title");
    const std::int64_t due = QM_TRY_ARG(parse_due_at_optional(args, scheduler::now_ts()));
    return scheduling_ok("reminder", QM_TRY(store->create_reminder(*user, *title, due)));
  }
  if (action == "delete") {
    const auto id = QM_TRY_ARG(required_id(args));
    return changed_one("deleted", QM_TRY(store->delete_reminder(*user, id)), kNotFound);
  }
  if (action == "snooze") {
    const auto id = QM_TRY_ARG(required_id(args));
    const std::int64_t due = QM_TRY_ARG(parse_due_at_required(args, scheduler::now_ts()));
    return changed_one("snoozed", QM_TRY(store->snooze_reminder(*user, id, due)), kNotFound);
  }
  if (action == "complete") {
    const auto id = QM_TRY_ARG(required_id(args));
    return changed_one("completed", QM_TRY(store->complete_reminder(*user, id)), kNotFound);
  }
  return invalid_args("Unsupported action");
}

}  // namespace qm::tools
