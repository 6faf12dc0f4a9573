#include "services/agent/turn_domains.h"

#include <algorithm>

#include <initializer_list>
#include <vector>

#include "guardrails/ascii.h"
#include "guardrails/tool_names.h"

namespace qm::services::agent {
namespace {

using Words = std::initializer_list<std::string_view>;

struct DomainRule {
  std::string_view action;
  Words first;
  Words second;
};

// Every row is tried; a turn may ask for several actions.
const DomainRule kUserTurnRules[] = {
    {"email.read_metadata",
     {"email", "emails", "message", "messages", "inbox", "mailbox"},
     {"check", "list", "show", "find", "search", "triage"}},
    {"email.read_body", {"email", "message", "thread", "inbox"}, {"read", "open", "full body", "body", "thread"}},
    {"email.read_attachment",
     {"email", "message", "attachment", "attachments"},
     {"attachment", "attachments", "pdf", "file", "invoice", "resume"}},
    {"crm.update_contact",
     {"contact", "contacts", "deal", "deals", "crm", "pipeline"},
     {"create", "add", "update", "edit", "link", "attach", "merge", "move", "clone", "delete", "remove", "log"}},
    {"tasks.schedule",
     {"schedule", "scheduled", "set a task", "create a task", "recurring task", "run at"},
     {"task"}},
    {"agent_jobs.create",
     {"background job", "agent job", "queue a job", "deferred work", "run later", "process later"},
     {"create", "queue", "schedule"}},
    {"email.reply", {"reply"}, {"email"}},
    {"email.send_followup", {"follow-up", "follow up"}, {"email"}},
    {"email.send_summary", {"summary"}, {"email"}},
};

struct ContextRule {
  std::string_view action;
  Words words;
  bool all;  // every word, else any
};

const ContextRule kContextRules[] = {
    {"email.reply", {"email", "reply"}, true},
    {"email.send_summary", {"email", "summary"}, true},
    {"email.send_followup", {"follow-up", "follow up", "outreach"}, false},
    {"email.read_metadata", {"email", "inbox", "mailbox", "triage"}, false},
    {"email.read_body", {"read email", "email body", "message body", "thread"}, false},
    {"email.read_attachment", {"attachment", "invoice", "resume", "pdf"}, false},
    {"crm.update_contact", {"crm", "contact", "deal", "pipeline"}, false},
    {"tasks.schedule", {"schedule", "scheduled work", "reminder", "run_at", "tasks"}, false},
    {"agent_jobs.create", {"background job", "agent job", "deferred work", "queued work"}, false},
};

struct RequirementRow {
  std::string_view label;
  std::string_view registered;  // the tool that must be registered
  std::string_view tool;
  std::string_view display_name;
  std::string_view server;  // empty: none
};

// Per label in order of preference: the connector's own tool first.
const RequirementRow kRequirementRows[] = {
    {"mcp", "mcp", "mcp", "MCP", ""},
    {"mcp", "zapier", "zapier", "Zapier MCP", ""},
    {"mcp", "github", "github", "GitHub MCP", ""},
    {"zapier", "zapier", "zapier", "Zapier MCP", ""},
    {"zapier", "mcp", "mcp", "Zapier MCP", "zapier"},
    {"github", "github", "github", "GitHub MCP", ""},
    {"github", "mcp", "mcp", "GitHub MCP", "github"},
};

}  // namespace

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::unordered_set<std::string> detect_domains_from_user_turn(std::string_view user_turn) {
  const std::string lower = guardrails::ascii_lower(user_turn);
  std::unordered_set<std::string> out;
  for (const auto& rule : kUserTurnRules) {
    if (contains_any(lower, rule.first) && contains_any(lower, rule.second)) out.emplace(rule.action);
  }
  return out;
}

bool asks_for_repetition(std::string_view user_turn) {
  static constexpr std::string_view kRepeating[] = {
      "every",   "everyday", "daily",     "weekly",   "monthly",   "hourly",   "yearly",     "annually",
      "nightly", "each",     "recurring", "repeat",   "repeating", "repeated", "repeatedly", "weekdays",
  };
  const std::string lower = guardrails::ascii_lower(user_turn);
  std::size_t at = 0;
  while (at < lower.size()) {
    while (at < lower.size() && !(lower[at] >= 'a' && lower[at] <= 'z')) ++at;
    std::size_t end = at;
    while (end < lower.size() && lower[end] >= 'a' && lower[end] <= 'z') ++end;
    const std::string_view word = std::string_view(lower).substr(at, end - at);
    if (std::find(std::begin(kRepeating), std::end(kRepeating), word) != std::end(kRepeating)) return true;
    at = end;
  }
  return false;
}

bool domain_supported_by_context(std::string_view action, std::string_view context_lower) {
  for (const auto& rule : kContextRules) {
    if (rule.action != action) continue;
    if (!rule.all) return contains_any(context_lower, rule.words);
    for (auto w : rule.words) {
      if (context_lower.find(w) == std::string_view::npos) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> infer_connector_inventory_label(std::string_view user_turn_lower) {
  for (std::string_view label : {"zapier", "github", "mcp"}) {
    if (user_turn_lower.find(label) != std::string_view::npos) return std::string(label);
  }
  return std::nullopt;
}

bool looks_like_connector_inventory_request(std::string_view user_turn_lower) {
  return contains_any(user_turn_lower, {"what tools", "which tools", "available tools", "tools are available",
                                        "tools do i have", "tools i have", "do i have", "list tools", "tool list",
                                        "show tools"});
}

std::optional<ConnectorInventoryRequirement> select_connector_inventory_requirement(std::string_view label,
                                                                                    bool zapier_registered,
                                                                                    bool github_registered,
                                                                                    bool mcp_registered) {
  auto registered = [&](std::string_view tool) {
    return (tool == "zapier" && zapier_registered) || (tool == "github" && github_registered) ||
           (tool == "mcp" && mcp_registered);
  };
  for (const auto& row : kRequirementRows) {
    if (row.label != label || !registered(row.registered)) continue;
    ConnectorInventoryRequirement req{std::string(row.tool), std::string(row.display_name), std::nullopt};
    if (!row.server.empty()) req.server = std::string(row.server);
    return req;
  }
  return std::nullopt;
}

std::string connector_inventory_action_instruction(const ConnectorInventoryRequirement& requirement) {
  std::string out = "call `" + requirement.tool + "` with `{\"action\":\"list_tools\"";
  if (requirement.server) out += ",\"server\":" + nlohmann::json(*requirement.server).dump();
  out += "}`";
  return out;
}

bool is_matching_connector_inventory_call(const interfaces::providers::ToolCall& call,
                                          const ConnectorInventoryRequirement& requirement) {
  if (guardrails::effective_tool_name(call.name) != requirement.tool) return false;
  const auto& args = call.arguments;
  if (!args.is_object()) return false;
  auto action = args.find("action");
  if (action == args.end() || !action->is_string() || action->get_ref<const std::string&>() != "list_tools") {
    return false;
  }
  if (requirement.server) {
    auto server = args.find("server");
    if (server == args.end() || !server->is_string() || server->get_ref<const std::string&>() != *requirement.server) {
      return false;
    }
  }
  return true;
}

}  // namespace qm::services::agent
