// One tool call through the runner with its module already compiled: module
// lookup (with the provisioning check), a fresh instance, the run and the
// JSON answer.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "sandbox/sandbox_settings.h"
#include "sandbox/wasm_bundle.h"
#include "sandbox/wasm_runtime.h"
#include "support/temp_dir.h"

namespace {

using qm::sandbox::SandboxSettings;
using qm::sandbox::WasmRuntime;

void BM_ToolCallThroughCachedModule(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  qm::test::TempDir dir;
  qm::test::ScopedEnv env("QUILLMOTE_BOT_WASM_DIR", (dir.path() / "wasm").c_str());
  const auto plan = SandboxSettings{}.execution_plan("todo");
  const nlohmann::json input = {{"action", "add"}, {"user_id", "u1"}, {"title", "buy milk"}};
  if (!WasmRuntime::execute_sync("todo", plan.sandbox_config, input).ok()) state.SkipWithError("first call failed");
  for (auto _ : state) {
    auto out = WasmRuntime::execute_sync("todo", plan.sandbox_config, input);
    if (!out.ok() || !plan.sandbox_config.is_capability_allowed((*out)["capability_call"]["name"].get<std::string>())) {
      state.SkipWithError("unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ToolCallThroughCachedModule)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The share of a call spent comparing the thirteen files on disk.
void BM_ProvisioningCheck(benchmark::State& state) {
  qm::test::TempDir dir;
  qm::test::ScopedEnv env("QUILLMOTE_BOT_WASM_DIR", (dir.path() / "wasm").c_str());
  (void)qm::sandbox::wasm_bundle::ensure_bundled_wasm_tools();
  for (auto _ : state) benchmark::DoNotOptimize(qm::sandbox::wasm_bundle::ensure_bundled_wasm_tools());
}
BENCHMARK(BM_ProvisioningCheck)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
