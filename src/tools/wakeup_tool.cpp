/*
 * Runs the actions on one user's wake-ups, stored prompts that repeat at an interval. One table of
 * action words serves classification, the normal form of a call and dispatch. execute checks
 * user_id, gets the store, then compares the canonical word with each branch; replies and changes
 * by id go through helpers shared with the tasks tool, so both tools answer in the same shape.
 */
#include "tools/wakeup_tool.h"

#include "core/authority_grant.h"
#include "tools/action_table.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"
#include "tools/scheduled_by_id.h"
#include "tools/tasks_tool.h"

namespace qm::tools {
namespace {

using nlohmann::json;

// Words in their normal form. Creating and enabling set a prompt running on its own, as the
// tasks tool's schedule does.
constexpr ActionTable<NoAction, 5> kWakeupActions{
    {interfaces::ContentSource::Automation, "tasks.schedule"},
    {{
        {{"create"}, Effect::Guarded},
        {{"list"}, Effect::Read},
        {{"enable"}, Effect::Guarded},
        {{"disable"}, Effect::Change},
        {{"delete"}, Effect::Change},
    }}};

}  // namespace

interfaces::ToolMetadata WakeupTool::metadata(const json& arguments) const { return kWakeupActions.metadata(arguments); }

json WakeupTool::canonical_call(json arguments) const { return kWakeupActions.canonical_call(std::move(arguments)); }

// The enum repeats the table's five words, so a word added to the table must be added here too
// before the model is offered it.
json WakeupTool::parameters() const {
  return json{
      {"type", "object"},
      {"properties",
       {
           {"action", {{"type", "string"}, {"enum", {"create", "list", "enable", "disable", "delete"}}}},
           {"user_id", {{"type", "string"}}},
           {"name", {{"type", "string"}}},
           {"prompt", {{"type", "string"}}},
           {"interval_minutes", {{"type", "integer"}}},
           {"status", {{"type", "string"}, {"enum", {"enabled", "disabled", "all"}}}},
           {"limit", {{"type", "integer"}}},
           {"id", {{"type", "integer"}}},
       }},
      {"required", {"action", "user_id"}},
  };
}

Result<void> WakeupTool::configure(const json& document) const {
  return files_.configure(document, "Wakeup tool lock busy");
}

Result<json> WakeupTool::execute(json args) const {
  const auto* row = kWakeupActions.row_of_call(args);
  // Without a matching row the action is an empty view, which equals none of the words below and
  // ends in the last refusal.
  const std::string_view action = row ? row->canonical() : std::string_view();
  const auto user = string_arg(args, "user_id");
  if (!user) return invalid_args("Missing user_id");
  const auto store = QM_TRY(get_store());
  const std::int64_t limit = limit_arg(args, "limit").value_or(20);

  if (action == "list") {
    const auto status = wakeup::wakeup_status_from_option(string_arg(args, "status"));
    return scheduling_ok("tasks", QM_TRY(store->list_tasks(*user, status, limit)));
  }
  if (action == "create") {
    const auto name = string_arg(args, "name");
    if (!name) return invalid_args("Missing name");
    const auto prompt = string_arg(args, "prompt");
    if (!prompt) return invalid_args("Missing prompt");
    // A wake-up has no one-shot form, so the interval is required here, whereas the tasks tool
    // takes its absence as a single run.
    const auto interval = int64_arg(args, "interval_minutes");
    if (!interval) return invalid_args("Missing interval_minutes");
    // The wake-up runs later with no more authority than this turn holds.
    return scheduling_ok("task", QM_TRY(store->create_task(*user, *name, *prompt, *interval,
                                                           grant_for_created_work(CreatedWork::ScheduledPrompt))));
  }
  // These three differ only in the word handed on, so they share one path.
  if (action == "enable" || action == "disable" || action == "delete") {
    const auto id = id_arg(args);
    if (!id) return invalid_args("Missing id");
    return change_scheduled(*store, action, *id, *user);
  }
  // Each row of the table has a branch above; a new row without one would end here.
  return invalid_args("Unsupported action");
}

}  // namespace qm::tools
