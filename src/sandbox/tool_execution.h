// One tool call of the agent, always through the tool's WebAssembly module:
// the plan, its sandbox-decision record, the module run, then the module's
// answer or the dispatcher's reply to its one capability request.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "plugins/tool_registry.h"
#include "sandbox/capability_dispatcher.h"

namespace qm::sandbox {

class ToolExecutor {
 public:
  explicit ToolExecutor(std::shared_ptr<const plugins::ToolRegistry> registry, HostServices services = {});

  // Blocking: the module runs on the calling thread, so async callers run
  // this on the blocking pool. turn_user is the user the call acts for.
  Result<nlohmann::json> execute_tool(const std::string& name, nlohmann::json arguments,
                                      std::string_view turn_user) const;

  const CapabilityDispatcher& dispatcher() const { return dispatcher_; }

 private:
  std::shared_ptr<const plugins::ToolRegistry> registry_;
  CapabilityDispatcher dispatcher_;
};

}  // namespace qm::sandbox
