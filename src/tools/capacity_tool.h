// The agent's "capacity" tool: working profiles, recovery policies, focus
// cycles and overrides, the deal admission check, and the execution, burnout,
// Pomodoro and trend reports of one user and owner. The store opens on the
// first call and stays open for the tool's life. A native tool: no
// WebAssembly module of its own; the tool loop hands it the turn's user.
#pragma once
#include <memory>
#include <string_view>

#include "capacity/store.h"
#include "interfaces/tool.h"
#include "tools/dealflow_tool.h"
#include "tools/lazy_store.h"

namespace qm::tools {

class CapacityTool final : public interfaces::Tool {
 public:
  // Stores without a file of their own live in `daemon_db` (empty: the default database).
  explicit CapacityTool(std::string daemon_db = {}) : files_(std::move(daemon_db)) {}

  std::string_view name() const override { return "capacity"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  // Settings, focus cycles, overrides and deal evaluations need CRM authority;
  // the reports are reads. Words are exact: no case folding, no aliases.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // Takes tools.capacity.sqlite_path; "Capacity tool lock busy" while a call reads the path.
  Result<void> configure(const nlohmann::json& document) const override;
  // A call refused for its arguments, its action word or the tool's own rule
  // is answered invalid_args (tools/refusal.h), as a module answers it.
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  Result<std::shared_ptr<const capacity::CapacityStore>> get_store() const { return store_.get(); }

 private:
  mutable ToolFiles files_;
  mutable LazyStore<capacity::CapacityStore> store_{files_, db::Store::Capacity};
};

// The deal tool's way to the admission check: a capacity store opened per call.
DealCapacityOpener capacity_for_deals();

}  // namespace qm::tools
