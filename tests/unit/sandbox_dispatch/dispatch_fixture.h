// A registry with an audit file in a temporary directory, fake tools and the
// host services a test sets.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/tool_registry.h"
#include "sandbox/capability_dispatcher.h"
#include "support/temp_dir.h"
#include "unit/plugins/fake_tool.h"
#include "unit/sandbox/sandbox_env.h"

namespace qm::sandbox::test {

class DispatchFixture {
 public:
  DispatchFixture() : registry(std::make_shared<plugins::ToolRegistry>()) { configure(nlohmann::json::object()); }

  // The document with the fixture's audit path.
  void configure(nlohmann::json document) {
    document["tools"]["settings"]["audit_log_path"] = audit_path();
    (void)registry->configure_all_tools(document);
  }

  std::shared_ptr<qm::test::FakeTool> add_tool(const std::string& name) {
    auto tool = std::make_shared<qm::test::FakeTool>(name);
    registry->register_tool(tool);
    return tool;
  }

  std::string audit_path() const { return (dir.path() / "audit.log").string(); }
  std::vector<nlohmann::json> audit() const { return qm::test::read_audit(audit_path()); }

  // The services with the events collected here.
  HostServices services() {
    HostServices s;
    s.on_reply = [this](const CapabilityEvent& e) { events.push_back(e); };
    return s;
  }

  SandboxEnv env;  // modules and their search stay in a temporary directory
  qm::test::TempDir dir;
  std::shared_ptr<plugins::ToolRegistry> registry;
  std::vector<CapabilityEvent> events;
};

// A module answer asking for one capability.
inline nlohmann::json capability_call(const std::string& name, nlohmann::json args) {
  return {{"status", "capability_call"}, {"abi_version", 1}, {"capability_call", {{"name", name}, {"args", std::move(args)}}}};
}

inline ToolSandboxConfig allowing(std::vector<std::string> names) {
  ToolSandboxConfig config;
  config.capabilities.allow = std::move(names);
  return config;
}

}  // namespace qm::sandbox::test
