// One agent tool call end to end with the module already compiled: plan,
// module run, capability check, the store bridge and the reply envelope.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "plugins/tool_registry.h"
#include "sandbox/tool_execution.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Does no work of its own: execute ignores its argument and gives an empty item list, so the
// timings show the path around the tool rather than the tool.
class ListTool : public qm::interfaces::Tool {
 public:
  std::string_view name() const override { return "todo"; }
  std::string_view description() const override { return "todo"; }
  json parameters() const override { return json::object(); }
  qm::Result<void> configure(const json&) const override { return {}; }
  qm::Result<json> execute(json) const override { return json{{"items", json::array()}}; }
};

void tool_call(benchmark::State& state, bool audited) {
  spdlog::set_level(spdlog::level::warn);
  qm::test::TempDir dir;
  // Set before the registry and the executor are built, and declared after dir, so it is destroyed
  // while the directory still exists.
  qm::test::ScopedEnv env("QUILLMOTE_BOT_WASM_DIR", (dir.path() / "wasm").c_str());
  auto registry = std::make_shared<qm::plugins::ToolRegistry>();
  // The only difference between the two benchmarks; the rest of the set-up is the same.
  const std::string audit = audited ? (dir.path() / "audit.log").string() : std::string();
  (void)registry->configure_all_tools({{"tools", {{"settings", {{"audit_log_path", audit}}}}}});
  registry->register_tool(std::make_shared<ListTool>());
  qm::sandbox::HostServices services;
  // Builds fresh arguments: of what the bridge is given, only user_id reaches the tool, and the
  // action is fixed.
  services.store_bridges["kv.sqlite.todo.list"] = [](const qm::interfaces::Tool& tool, const json& args) {
    return tool.execute({{"action", "list"}, {"user_id", args["user_id"]}});
  };
  qm::sandbox::ToolExecutor executor(registry, services);
  const json input = {{"action", "list"}, {"user_id", "u1"}};
  for (auto _ : state) {
    auto reply = executor.execute_tool("todo", input, "u1");
    // A reply whose status is not "ok" ends the run too, so quickly failing calls are not reported
    // as fast ones.
    if (!reply.ok() || (*reply)["status"] != "ok") {
      state.SkipWithError("unexpected reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void BM_ToolCallThroughCachedModule(benchmark::State& state) { tool_call(state, false); }
void BM_ToolCallThroughCachedModuleAudited(benchmark::State& state) { tool_call(state, true); }
// Five repetitions, of which only the aggregates are printed, let the audited and unaudited rows
// be compared against their spread.
BENCHMARK(BM_ToolCallThroughCachedModule)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ToolCallThroughCachedModuleAudited)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
