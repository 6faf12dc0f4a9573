// Bulk creation of contacts and deals: one "create" run per item, gathered
// into one summary and recorded as one call. The call was judged once, as a
// create; each item is read by the tool as the call it becomes, and an item
// that becomes anything but a create (its own "action" naming an update, a
// merge...) would run unjudged, so it is refused and not run.
#include "core/authority_grant.h"
#include "guardrails/redaction.h"
#include "guardrails/turn_readings.h"
#include "sandbox/capability_dispatcher.h"
#include "services/agent/tool_call_internal.h"
#include "services/agent/tool_calls.h"

namespace qm::services::agent {
namespace {

using nlohmann::json;

constexpr const char* kItemMustCreate = "Bulk item may only create";

// The text of an item whose tool answered with its own error status.
std::string item_error(const json& result) {
  for (const char* key : {"error", "message"}) {
    if (const auto it = result.find(key); it != result.end() && it->is_string()) return it->get<std::string>();
  }
  return json_text(result);
}

}  // namespace

json ToolCallExecutor::run_bulk(const Call& call, const interfaces::Tool& tool, const json& arguments,
                                const guardrails::TurnReadings* readings) const {
  json items = json::array();
  if (const auto it = arguments.find("items"); it != arguments.end() && it->is_array()) items = *it;
  json base = arguments;
  base.erase("items");
  base["action"] = "create";
  base["user_id"] = std::string(call.user_id);

  json results = json::array();
  json errors = json::array();
  for (const json& item : items) {
    if (!item.is_object()) {
      errors.push_back("Bulk item must be an object");
      continue;
    }
    json item_args = base;
    for (const auto& [key, value] : item.items()) item_args[key] = value;
    // An item acts for the turn's user too, whatever user it names.
    item_args["user_id"] = std::string(call.user_id);
    item_args = tool.canonical_call(std::move(item_args));
    if (const auto action = item_args.find("action"); action == item_args.end() || *action != "create") {
      errors.push_back(kItemMustCreate);
      continue;
    }
    const auto filed = tool.metadata(item_args);
    const FilingScope filing(readings != nullptr && readings->user_wrote_all(filed.filed_destinations, filed.filed_names));
    auto ran = run_(call.name, std::move(item_args), call.user_id);
    if (!ran.ok()) {
      errors.push_back(ran.error().display());
    } else if (is_rejected_result(ran.value())) {
      errors.push_back(rejection_reason(ran.value()));
    } else if (sandbox::is_error_reply(ran.value())) {
      errors.push_back(item_error(ran.value()));
    } else {
      results.push_back(std::move(ran).value());
    }
  }

  const char* summary_status = errors.empty() ? "ok" : (results.empty() ? "error" : "partial");
  const char* status = results.empty() ? "skipped" : "success";
  json summary = {{"status", summary_status},
                  {"created_count", results.size()},
                  {"error_count", errors.size()},
                  {"results", results},
                  {"errors", errors}};
  json shown = summary;
  shown["results"] = this->shown(results);

  (void)registry_->audit_tool_call(call.name, status);
  emit_tool_event(call.user_id, call.name, status, {{"args", call.redacted}, {"result", std::move(shown)}});
  return json{{"tool", call.name}, {"status", status}, {"result", std::move(summary)}};
}

}  // namespace qm::services::agent
