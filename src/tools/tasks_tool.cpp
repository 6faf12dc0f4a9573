#include "tools/tasks_tool.h"

#include <array>

#include "tools/lenient_args.h"

namespace qm::tools {
namespace {

using interfaces::AuthorityRequirement;
using interfaces::ContentSource;
using interfaces::SideEffect;
using interfaces::ToolMetadata;
using nlohmann::json;

constexpr std::array<std::string_view, 5> kClearAliases = {"wipe", "clean", "clear_all", "delete_all", "remove_all"};

bool is_clear_word(std::string_view word) {
  if (word == "clear") return true;
  for (auto alias : kClearAliases) {
    if (alias == word) return true;
  }
  return false;
}

ToolMetadata classified(bool bulk, SideEffect effect, AuthorityRequirement authority) {
  ToolMetadata m;
  m.bulk_operation = bulk;
  m.side_effect = effect;
  m.required_authority = authority;
  m.content_source = ContentSource::Automation;
  return m;
}

}  // namespace

json scheduling_ok(const char* key, json value) { return json{{"status", "ok"}, {key, std::move(value)}}; }

std::string ascii_lower(std::string text) {
  for (auto& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

ToolMetadata schedule_metadata() {
  ToolMetadata m = classified(false, SideEffect::Local, AuthorityRequirement::TrustedAuthority);
  m.action_classes = {"tasks.schedule"};
  return m;
}

ToolMetadata TasksTool::metadata(const json& arguments) const {
  const std::string action = ascii_lower(string_arg(arguments, "action").value_or(""));
  if (action == "schedule") return schedule_metadata();
  if (action == "cancel" || action == "enable" || action == "disable" || action == "delete") {
    return classified(false, SideEffect::Local, AuthorityRequirement::None);
  }
  if (is_clear_word(action)) return classified(true, SideEffect::Local, AuthorityRequirement::None);
  return classified(false, SideEffect::None, AuthorityRequirement::None);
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
  std::string action = string_arg(args, "action").value_or("");
  if (action != "clear" && is_clear_word(action)) action = "clear";
  const auto user = string_arg(args, "user_id");
  if (!user) return Error::runtime("Missing user_id");
  const auto store = QM_TRY(get_store());
  const std::int64_t limit = limit_arg(args, "limit").value_or(50);

  if (action == "schedule") {
    const auto name = string_arg(args, "name");
    if (!name) return Error::runtime("Missing name");
    const auto prompt = string_arg(args, "prompt");
    if (!prompt) return Error::runtime("Missing prompt");
    const auto run_at = int64_arg(args, "run_at");
    if (!run_at) return Error::runtime("Missing run_at");
    return scheduling_ok("task", QM_TRY(store->create_task(*user, *name, *prompt, *run_at, int64_arg(args, "interval_minutes"))));
  }
  if (action == "list") {
    const auto status = tasks::task_status_from_option(string_arg(args, "status"));
    return scheduling_ok("tasks", QM_TRY(store->list_tasks(*user, status, limit)));
  }
  if (action == "enable" || action == "disable" || action == "cancel" || action == "delete") {
    const auto id = id_arg(args);
    if (!id) return Error::runtime("Missing id");
    // Another user's task is treated exactly like a missing one.
    auto task = QM_TRY(store->get_task(*id));
    const bool owned = task && task->user_id == *user;
    if (action == "delete") {
      const bool deleted = owned && QM_TRY(store->delete_task(*id));
      return scheduling_ok("deleted", deleted);
    }
    if (!owned) return Error::runtime("Record not found");
    return scheduling_ok("task", QM_TRY(store->set_enabled(*id, action == "enable")));
  }
  if (action == "clear") {
    const auto status = tasks::task_status_from_option(string_arg(args, "status"));
    return scheduling_ok("deleted", QM_TRY(store->clear_tasks(*user, status)));
  }
  return Error::runtime("Unsupported action");
}

}  // namespace qm::tools
