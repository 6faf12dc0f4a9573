// Metering overhead around one model call, the call itself left out:
// reserve_chat_budget (estimate, permits, one read of the windows) plus
// commit_chat_budget (one event and its windows in one transaction), on a
// real encrypted database in a temporary application root.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "llm_budgeting/chat_budget.h"
#include "support/temp_dir.h"

namespace {

using namespace qm::llm_budgeting;

void BM_ReserveAndCommitChat(benchmark::State& state) {
  qm::test::TempDir root;
  qm::test::ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", root.path().c_str());
  qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  qm::config::Config cfg;
  cfg.llm = qm::config::default_llm_budgeting_config();
  // Limits far out of reach, so every iteration does the full set of checks and passes.
  cfg.llm->rate_limits = qm::config::LlmRateLimitsConfig{std::nullopt, std::nullopt, 4, 1};
  cfg.llm->budgets =
      qm::config::LlmBudgetsConfig{qm::config::LlmBudgetLaneConfig{1e9, 1e9}, qm::config::LlmBudgetLaneConfig{1e9, 1e9},
                                   1e9, 1e9, 1e9, 1e9};
  auto created = LlmBudgetManager::create(cfg, (root.path() / "data" / "quillmote-bot.db").string());
  if (!created.ok()) {
    state.SkipWithError(created.error().display().c_str());
    return;
  }
  std::shared_ptr<const LlmBudgetManager> manager = *created;
  // As the pool leaves every file: write-ahead log, synchronous=FULL. (The
  // pool's writer connection keeps the file in that mode, so there is no
  // rollback journal to compare with in the same process.)
  std::string system_prompt;
  while (system_prompt.size() < 1200) {
    system_prompt += "You are a careful personal assistant. Answer briefly, use the tools when a task needs them. ";
  }
  const std::vector<std::string> history{"user: what is on my calendar today?",
                                         "assistant: two meetings, at 10:00 and 14:30.",
                                         "user: move the second one to tomorrow"};
  const qm::interfaces::providers::LlmUsageMetadata usage{420, 64, std::nullopt};

  std::vector<double> micros, reserve_micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = reserve_chat_budget(manager, "alice", "tool_loop", system_prompt, "Please reschedule it.", history,
                                 2048, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    reserve_micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    auto c = commit_chat_budget(manager, std::move(*r), usage, std::nullopt);
    if (!c.ok()) {
      state.SkipWithError(c.error().display().c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
    std::sort(reserve_micros.begin(), reserve_micros.end());
    state.counters["reserve_median_us"] = reserve_micros[reserve_micros.size() / 2];
  }
}
BENCHMARK(BM_ReserveAndCommitChat)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
