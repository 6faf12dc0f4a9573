// A real registry with an audit file, fake tools with metadata the test sets,
// a runner that calls the fake tools directly (standing in for the sandbox),
// and a UI event channel whose events the test collects.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/agent/tool_calls.h"
#include "support/temp_dir.h"
#include "unit/plugins/fake_tool.h"

namespace qm::services::agent::test {

// Fake tool whose reading of a call is set per test. classify, when set, wins over the fixed meta;
// without canonical the arguments come back unchanged.
class MetaTool : public qm::test::FakeTool {
 public:
  using FakeTool::FakeTool;
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override {
    return classify ? classify(arguments) : meta;
  }
  nlohmann::json canonical_call(nlohmann::json arguments) const override {
    return canonical ? canonical(std::move(arguments)) : arguments;
  }
  interfaces::ToolMetadata meta;
  std::function<interfaces::ToolMetadata(const nlohmann::json&)> classify;
  std::function<nlohmann::json(nlohmann::json)> canonical;
};

class ToolCallFixture {
 public:
  // The audit path lies inside dir, which is declared first and so is destroyed last, after the
  // registry configured to log there.
  ToolCallFixture() : registry(std::make_shared<plugins::ToolRegistry>()) {
    auto [tx, rx] = UiEventChannel::channel(kUiEventChannelCapacity);
    sender = std::move(tx);
    receiver = std::move(rx);
    nlohmann::json doc;
    doc["tools"]["settings"]["audit_log_path"] = audit_path();
    (void)registry->configure_all_tools(doc);
  }

  // The registry, the tools list and the returned pointer share one object, so a test can still
  // set meta, classify or answer after registration.
  std::shared_ptr<MetaTool> add_tool(const std::string& name) {
    auto tool = std::make_shared<MetaTool>(name);
    registry->register_tool(tool);
    tools.push_back(tool);
    return tool;
  }

  // The runner captures this, so the executor must not outlive the fixture. held is read here, so
  // a test has to set it before calling run().
  ToolCallExecutor executor() {
    ToolRunner run = [this](const std::string& name, nlohmann::json args,
                            std::string_view user) -> Result<nlohmann::json> {
      // Recorded before run_error is asked, so runs also counts calls that fail, while a call
      // refused by the gate leaves no entry.
      runs.push_back({name, args, std::string(user)});
      if (run_error) {
        if (auto e = run_error(name, args)) return *e;
      }
      const auto tool = registry->get_tool(name);
      if (!tool) return Error::runtime("Tool not found: " + name);
      return tool->execute(std::move(args));
    };
    ToolCallExecutor executor(registry, std::move(run), sender);
    executor.set_held_secrets(held);
    return executor;
  }

  // Builds a new executor for each batch and runs it as "alice". What has to last from one batch
  // to the next must come in through readings.
  Result<std::vector<nlohmann::json>> run(std::vector<ToolCall> calls, const RuntimeAuthority& authority = {},
                                          const PromptInjectionAssessment& assessment = {},
                                          guardrails::TurnReadings* readings = nullptr) {
    return executor().execute_tool_calls("alice", calls, tools, authority, assessment, readings);
  }

  // Drains the channel: a second call returns only events sent since the first. The audit file, by
  // contrast, keeps growing over the fixture's life.
  std::vector<UiEvent> events() {
    std::vector<UiEvent> out;
    while (true) {
      auto item = receiver.try_recv();
      if (auto* e = std::get_if<UiEvent>(&item)) {
        out.push_back(std::move(*e));
      } else {
        break;
      }
    }
    return out;
  }

  std::string audit_path() const { return (dir.path() / "audit.log").string(); }
  std::vector<nlohmann::json> audit() const { return qm::test::read_audit(audit_path()); }
  // The plain call records (no "type"), as "tool:status".
  std::vector<std::string> call_records() const {
    std::vector<std::string> out;
    for (const auto& r : audit()) {
      if (!r.contains("type")) out.push_back(r["tool"].get<std::string>() + ":" + r["status"].get<std::string>());
    }
    return out;
  }

  struct Run {
    std::string name;
    nlohmann::json args;
    std::string user;
  };

  qm::test::TempDir dir;
  std::shared_ptr<plugins::ToolRegistry> registry;
  std::vector<interfaces::ToolHandle> tools;
  UiEventSender sender;
  UiEventReceiver receiver;
  std::vector<Run> runs;
  // Returning an error makes the runner fail with it before the tool is looked up; nullopt lets
  // the tool answer.
  std::function<std::optional<Error>(const std::string&, const nlohmann::json&)> run_error;
  std::shared_ptr<const guardrails::HeldSecrets> held;
};

inline ToolCall call(std::string name, nlohmann::json args = nlohmann::json::object()) {
  return ToolCall{std::move(name), std::move(args)};
}

}  // namespace qm::services::agent::test
