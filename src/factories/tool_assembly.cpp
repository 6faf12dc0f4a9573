/*
 * Holds the table of built-in tools and turns it into registered tools assigned to one agent. Each
 * row carries a function that creates its tool; assemble_tools() walks the rows, configures and
 * registers each tool, and then assigns the collected names. A failure returns at once, and
 * registrations already made are not rolled back here.
 */
#include "factories/tool_assembly.h"

#include <memory>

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

namespace qm::factories {

namespace {

// For tools that take no database path. The unused parameter gives it the signature that
// ToolRow::make needs.
template <class T>
interfaces::ToolHandle make(const std::string&) {
  return std::make_shared<const T>();
}

template <class T>
interfaces::ToolHandle make_store_tool(const std::string& daemon_db) {
  return std::make_shared<const T>(daemon_db);
}

// Owner-scoped capacity reads the owners from the deal store.
interfaces::ToolHandle make_todo(const std::string& daemon_db) {
  return std::make_shared<const tools::TodoTool>(tools::dealflow::deal_owner_lister(), daemon_db);
}

// Deals reach their payments through the finance store and run the
// capacity store's admission check.
interfaces::ToolHandle make_dealflow(const std::string& daemon_db) {
  return std::make_shared<const tools::DealflowTool>(tools::finance_store_for_deals(), tools::capacity_for_deals(),
                                                     daemon_db);
}

}  // namespace

const std::vector<ToolRow>& builtin_tool_rows() {
  // Built once, on the first call, and shared afterwards. Row order is registration order; the
  // flags are keep_existing and then native, which is false where left out.
  static const std::vector<ToolRow> rows{
      {"search_internet", make<tools::SearchInternetTool>, false},
      {"reminders", make_store_tool<tools::RemindersTool>, false},
      {"mcp", make<tools::McpTool>, false},
      {"github", make<tools::GitHubTool>, false},
      {"zapier", make<tools::ZapierTool>, false},
      {"wakeup", make_store_tool<tools::WakeupTool>, false},
      {"http_call", make<tools::HttpCallTool>, false},
      {"todo", make_todo, false},
      {"agent_jobs", make_store_tool<tools::AgentJobsTool>, false},
      {"contacts", make_store_tool<tools::ContactsTool>, true},
      {"dealflow", make_dealflow, true},
      {"finance", make_store_tool<tools::FinanceTool>, true, true},
      {"capacity", make_store_tool<tools::CapacityTool>, true, true},
      {"planning", make_store_tool<tools::PlanningTool>, false},
      {"tasks", make_store_tool<tools::TasksTool>, false},
  };
  return rows;
}

Result<std::vector<std::string>> assemble_tools(plugins::ToolRegistry& registry, const nlohmann::json& document,
                                                std::string_view agent_name, const std::string& daemon_db) {
  QM_TRY(registry.configure_all_tools(document));

  std::vector<std::string> names;
  for (const ToolRow& row : builtin_tool_rows()) {
    if (!row.make) continue;
    interfaces::ToolHandle tool = row.make(daemon_db);
    // Configured before registration, so a tool that rejects the document never enters the
    // registry.
    QM_TRY(tool->configure(document));
    // Copied now because the next line moves the tool away. The registry goes by this name, not by
    // the row's.
    const std::string name(tool->name());
    const bool added = row.native ? registry.register_native_tool(std::move(tool)) : registry.register_tool(std::move(tool));
    // If registration is refused and a tool of that name exists, "contacts" (keep_existing true)
    // is still listed and the existing tool gets assigned, while "mcp" (false) is left out and not
    // assigned here.
    if (added || (row.keep_existing && registry.get_tool(name))) names.push_back(name);
  }

  // Runs only after every row has been handled, so a failed configuration leaves no assignment
  // made by this function.
  for (const std::string& name : names) {
    if (!registry.assign_tool_to_agent(agent_name, name)) {
      return Error::config("Tool '" + name + "' is not registered");
    }
  }
  return names;
}

}  // namespace qm::factories
