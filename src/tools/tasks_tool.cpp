#include "tools/tasks_tool.h"

#include <array>

#include "core/authority_grant.h"
#include "tools/action_table.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"
#include "tools/scheduled_by_id.h"

namespace qm::tools {
namespace {

using nlohmann::json;

// Words in their normal form, the canonical one first: "cancel" disables. Enabling sets a
// stored prompt running again with its creator's grant, as scheduling does.
constexpr ActionTable<NoAction, 6> kTasksActions{
    {interfaces::ContentSource::Automation, "tasks.schedule"},
    {{
        {{"schedule"}, Effect::Guarded},
        {{"list"}, Effect::Read},
        {{"enable"}, Effect::Guarded},
        {{"disable", "cancel"}, Effect::Change},
        {{"delete"}, Effect::Change},
        {{"clear", "clear_all", "delete_all", "remove_all", "clean", "wipe"}, Effect::Erase},
    }}};

// The period of a recurring task: none (a one-shot) when absent or null; a
// positive whole number of minutes, as a JSON integer or a text of digits,
// read as run_at is read. Anything else is refused, never taken as a
// one-shot the call did not ask for.
Result<std::optional<std::int64_t>> interval_arg(const json& args) {
  const auto* v = arg(args, "interval_minutes");
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  auto minutes = json_int64(*v);
  if (!minutes && v->is_string()) minutes = digits_value(v->get_ref<const std::string&>());
  if (minutes && *minutes > 0) return minutes;
  return Error::refusal("interval_minutes must be a positive whole number of minutes");
}

}  // namespace

json scheduling_ok(const char* key, json value) { return json{{"status", "ok"}, {key, std::move(value)}}; }

interfaces::ToolMetadata TasksTool::metadata(const json& arguments) const { return kTasksActions.metadata(arguments); }

json TasksTool::canonical_call(json arguments) const {
  return with_whole_numbers(with_iso_times(kTasksActions.canonical_call(std::move(arguments)), {"run_at"}),
                            {"interval_minutes"});
}

json TasksTool::parameters() const {
  return json{
      {"type", "object"},
      {"properties",
       {
           {"action",
            {{"type", "string"},
             {"enum", {"schedule", "list", "cancel", "enable", "disable", "delete", "clear"}}}},
           {"user_id", {{"type", "string"}}},
           {"name", {{"type", "string"}}},
           {"prompt", {{"type", "string"}}},
           {"run_at", {{"type", "integer"}, {"description", "Unix timestamp (seconds)"}}},
           {"interval_minutes", {{"type", "integer"}, {"description", "Recurring interval in minutes"}}},
           {"status", {{"type", "string"}, {"enum", {"enabled", "disabled", "all"}}}},
           {"limit", {{"type", "integer"}}},
           {"id", {{"type", "integer"}}},
       }},
      {"required", {"action", "user_id"}},
  };
}

Result<void> TasksTool::configure(const json& document) const {
  return files_.configure(document, "Tasks tool lock busy");
}

Result<json> TasksTool::execute(json args) const {
  const auto* row = kTasksActions.row_of_call(args);
  const std::string_view action = row ? row->canonical() : std::string_view();
  const auto user = string_arg(args, "user_id");
  if (!user) return invalid_args("Missing user_id");
  const auto store = QM_TRY(get_store());
  const std::int64_t limit = limit_arg(args, "limit").value_or(50);

  if (action == "schedule") {
    const auto name = string_arg(args, "name");
    if (!name) return invalid_args("Missing name");
    const auto prompt = string_arg(args, "prompt");
    if (!prompt) return invalid_args("Missing prompt");
    const auto run_at = QM_TRY_ARG(time_arg(args, "run_at"));
    if (!run_at) return invalid_args("Missing run_at");
    const auto interval = QM_TRY_ARG(interval_arg(args));
    // The task runs later with no more authority than this turn holds.
    return scheduling_ok("task", QM_TRY(store->create_task(*user, *name, *prompt, *run_at, interval,
                                                           grant_for_created_work(CreatedWork::ScheduledPrompt))));
  }
  if (action == "list") {
    const auto status = tasks::task_status_from_option(string_arg(args, "status"));
    return scheduling_ok("tasks", QM_TRY(store->list_tasks(*user, status, limit)));
  }
  if (action == "enable" || action == "disable" || action == "delete") {
    const auto id = id_arg(args);
    if (!id) return invalid_args("Missing id");
    return change_scheduled(*store, action, *id, *user);
  }
  if (action == "clear") {
    const auto status = tasks::task_status_from_option(string_arg(args, "status"));
    return scheduling_ok("deleted", QM_TRY(store->clear_tasks(*user, status)));
  }
  return invalid_args("Unsupported action");
}

}  // namespace qm::tools
