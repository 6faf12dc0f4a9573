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

// The capability the module's answer asks for; empty when it names none
// (an error answer, say), so a changed module stops the bench with its answer.
std::string capability_name(const qm::Result<nlohmann::json>& out) {
  if (!out.ok()) return {};
  const auto name = "/capability_call/name"_json_pointer;
  if (!out->contains(name) || !(*out)[name].is_string()) return {};
  return (*out)[name].get<std::string>();
}

void BM_ToolCallThroughCachedModule(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  qm::test::TempDir dir;
  qm::test::ScopedEnv env("QUILLMOTE_BOT_WASM_DIR", (dir.path() / "wasm").c_str());
  const auto plan = SandboxSettings{}.execution_plan("todo");
  // The module reads canonical action words only: the executor maps aliases before it.
  const nlohmann::json input = {{"action", "create"}, {"user_id", "u1"}, {"title", "buy milk"}};
  const auto first = WasmRuntime::execute_sync("todo", plan.sandbox_config, input);
  if (!plan.sandbox_config.is_capability_allowed(capability_name(first))) {
    state.SkipWithError(("unexpected answer: " + (first.ok() ? first->dump() : first.error().display())).c_str());
    return;
  }
  for (auto _ : state) {
    auto out = WasmRuntime::execute_sync("todo", plan.sandbox_config, input);
    if (!plan.sandbox_config.is_capability_allowed(capability_name(out))) {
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
