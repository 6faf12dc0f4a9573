#include "factories/tool_assembly.h"

#include <memory>

#include "agent_jobs/store.h"
#include "capacity/records.h"
#include "contacts/validation.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "tasks/task_store.h"
#include "todo/records.h"
#include "tools/agent_jobs_tool.h"
#include "tools/capacity_tool.h"
#include "tools/contacts_tool.h"
#include "tools/hosted_mcp_tools.h"
#include "tools/http_call_tool.h"
#include "tools/mcp_tool.h"
#include "tools/deal_finance.h"
#include "tools/dealflow_tool.h"
#include "tools/finance_tool.h"
#include "tools/planning_tool.h"
#include "tools/reminders_tool.h"
#include "tools/search_internet_tool.h"
#include "tools/tasks_tool.h"
#include "tools/todo_tool.h"
#include "tools/wakeup_tool.h"
#include "wakeup/wakeup_store.h"

namespace qm::factories {

namespace {

template <class T>
interfaces::ToolHandle make() {
  return std::make_shared<const T>();
}

// Owner-scoped capacity reads the owners from the deal store.
interfaces::ToolHandle make_todo() { return std::make_shared<const tools::TodoTool>(tools::dealflow::deal_owner_lister()); }

// Deals reach their payments through the finance store and run the
// capacity store's admission check.
interfaces::ToolHandle make_dealflow() {
  return std::make_shared<const tools::DealflowTool>(tools::finance_store_for_deals(), tools::capacity_for_deals());
}

}  // namespace

const std::vector<ToolRow>& builtin_tool_rows() {
  static const std::vector<ToolRow> rows{
      {"search_internet", make<tools::SearchInternetTool>, false, nullptr},
      {"reminders", make<tools::RemindersTool>, false, reminders::resolve_reminder_db_path},
      {"mcp", make<tools::McpTool>, false, nullptr},
      {"github", make<tools::GitHubTool>, false, nullptr},
      {"zapier", make<tools::ZapierTool>, false, nullptr},
      {"wakeup", make<tools::WakeupTool>, false, wakeup::resolve_wakeup_db_path},
      {"http_call", make<tools::HttpCallTool>, false, nullptr},
      {"todo", make_todo, false, todo::resolve_todo_db_path},
      {"agent_jobs", make<tools::AgentJobsTool>, false, agent_jobs::resolve_agent_jobs_db_path},
      {"contacts", make<tools::ContactsTool>, true, contacts::resolve_contact_db_path},
      {"dealflow", make_dealflow, true, tools::dealflow::resolve_db_path},
      {"finance", make<tools::FinanceTool>, true, finance::resolve_finance_db_path, true},
      {"capacity", make<tools::CapacityTool>, true, capacity::resolve_capacity_db_path, true},
      {"planning", make<tools::PlanningTool>, false, planning::resolve_plan_db_path},
      {"tasks", make<tools::TasksTool>, false, tasks::resolve_task_db_path},
  };
  return rows;
}

nlohmann::json with_daemon_db_paths(nlohmann::json document, const std::string& daemon_db_path) {
  if (!document.is_object()) return document;
  for (const ToolRow& row : builtin_tool_rows()) {
    if (!row.make || !row.configured_db_path || row.configured_db_path(document)) continue;
    nlohmann::json& tools = document["tools"];
    if (tools.is_null()) tools = nlohmann::json::object();
    if (!tools.is_object()) return document;
    nlohmann::json& entry = tools[std::string(row.name)];
    if (entry.is_null()) entry = nlohmann::json::object();
    if (!entry.is_object()) continue;  // a malformed entry keeps the tool's own default
    entry["sqlite_path"] = daemon_db_path;
  }
  return document;
}

Result<std::vector<std::string>> assemble_tools(plugins::ToolRegistry& registry, const nlohmann::json& document,
                                                std::string_view agent_name) {
  QM_TRY(registry.configure_all_tools(document));

  std::vector<std::string> names;
  for (const ToolRow& row : builtin_tool_rows()) {
    if (!row.make) continue;
    interfaces::ToolHandle tool = row.make();
    QM_TRY(tool->configure(document));
    const std::string name(tool->name());
    const bool added = row.native ? registry.register_native_tool(std::move(tool)) : registry.register_tool(std::move(tool));
    if (added || (row.keep_existing && registry.get_tool(name))) names.push_back(name);
  }

  for (const std::string& name : names) {
    if (!registry.assign_tool_to_agent(agent_name, name)) {
      return Error::config("Tool '" + name + "' is not registered");
    }
  }
  return names;
}

}  // namespace qm::factories
