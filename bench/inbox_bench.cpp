// One page of a large user's inbox (20,000 to-dos, 2,000 reminders, 200
// tasks, 100 plans of 10 steps) at growing offsets, with and without done
// items, on an encrypted file under a private application root.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "inbox/assembly.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "support/temp_dir.h"
#include "tasks/task_store.h"
#include "todo/store.h"

namespace {

template <class Store>
void run_sql(const Store& store, const std::string& sql) {
  auto conn = store.conn().value();
  (void)conn->exec(sql).value();
}

struct Fixture {
  qm::test::TempDir dir;
  std::string db;
  Fixture() {
    setenv("QUILLMOTE_BOT_APP_ROOT", dir.path().c_str(), 1);
    setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
    db = (dir.path() / "data" / "quillmote-bot.db").string();
    const auto todos = qm::todo::TodoStore::open(db).value();
    const auto reminders = qm::reminders::ReminderStore::open(db).value();
    const auto tasks = qm::tasks::TaskStore::open(db).value();
    const auto plans = qm::planning::PlanStore::open(db).value();
    const std::string series = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ";
    run_sql(todos, series +
                       "20000) INSERT INTO todo_items (user_id, title, position, created_at, updated_at, due_at, "
                       "completed_at) SELECT 'large', 'Todo ' || i, i, 1700000000 + (i * 7919) % 20000, 1700000000, "
                       "CASE WHEN i % 3 = 0 THEN NULL ELSE 1800000000 + (i * 31) % 997 * 60 END, "
                       "CASE WHEN i % 10 = 0 THEN 1700000000 END FROM n");
    run_sql(reminders, series +
                           "2000) INSERT INTO reminders (user_id, title, due_at, created_at, completed_at) SELECT "
                           "'large', 'Reminder ' || i, 1700000000 + (i * 37) % 2000 * 600, 1700000000 + i, "
                           "CASE WHEN i % 7 = 0 THEN 1700000000 END FROM n");
    run_sql(tasks, series +
                       "200) INSERT INTO scheduled_tasks (user_id, name, prompt, run_at, enabled, created_at, "
                       "updated_at, next_run_at) SELECT 'large', 'Task ' || i, 'p', 1800000000 + i * 60, i % 9 != 0, "
                       "1700000000, 1700000000, 1800000000 + i * 60 FROM n");
    for (int p = 0; p < 100; ++p) {
      nlohmann::json steps = nlohmann::json::array();
      for (int k = 0; k < 10; ++k) steps.push_back({{"title", "Step " + std::to_string(k)}, {"priority", k % 2 ? "high" : "low"}});
      (void)plans.create_plan("large", "Plan " + std::to_string(p), "goal", steps, "active").value();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Arguments: offset, include done (1 or 0); pages of 100.
void BM_InboxPage(benchmark::State& state) {
  const auto& f = fixture();
  const auto offset = static_cast<std::uint64_t>(state.range(0));
  const bool include_done = state.range(1) != 0;
  for (auto _ : state) {
    auto page = qm::inbox::build_inbox_items(f.db, "large", 100, offset, include_done);
    if (!page.ok()) state.SkipWithError(page.error().display().c_str());
    benchmark::DoNotOptimize(page);
  }
}

BENCHMARK(BM_InboxPage)
    ->ArgsProduct({{0, 1000, 10000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

}  // namespace
