// To-do creates and lists through a store whose pool is already warm (keyed
// connections idle), on an encrypted file under a private application root;
// and creates for a user whose list already holds many open items (seeded in
// one statement), where each create first looks for an open item of its title.
// Run: build/bin/bench_todo_store [--benchmark_filter=Many]; it prints the
// machine's cores with its context.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "support/temp_dir.h"
#include "todo/store.h"

namespace {

struct Fixture {
  qm::test::TempDir dir;
  std::optional<qm::todo::TodoStore> store;
  Fixture() {
    setenv("QUILLMOTE_BOT_APP_ROOT", dir.path().c_str(), 1);
    setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
    store.emplace(qm::todo::TodoStore::open((dir.path() / "data" / "todo.db").string()).value());
    for (int i = 0; i < 200; ++i) {
      (void)store->create_item("lister", "item " + std::to_string(i), std::string("Story Points: 3"), std::nullopt)
          .value();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The user "many-<n>" with n open items, seeded once per n.
std::string user_with_items(std::int64_t n) {
  static std::set<std::int64_t> seeded;
  const std::string user = "many-" + std::to_string(n);
  if (seeded.insert(n).second && n > 0) {
    auto conn = fixture().store->conn().value();
    const auto ran = conn->exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
        ") INSERT INTO todo_items (user_id, title, notes, position, created_at, updated_at) "
        "SELECT '" + user + "', 'seeded item ' || i, 'Story Points: 2', i, 1, 1 FROM k");
    if (!ran.ok()) std::abort();
  }
  return user;
}

void BM_CreateItem(benchmark::State& state) {
  auto& store = *fixture().store;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto item = store.create_item("creator", "task number " + std::to_string(n++),
                                  std::string("Call Ann about the api"), std::vector<std::string>{"t-1"});
    if (!item.ok()) state.SkipWithError(item.error().display().c_str());
    benchmark::DoNotOptimize(item);
  }
}

void BM_CreateExistingTitle(benchmark::State& state) {
  auto& store = *fixture().store;
  for (auto _ : state) {
    auto item = store.create_item("lister", "item 7", std::nullopt, std::nullopt);
    if (!item.ok()) state.SkipWithError(item.error().display().c_str());
    benchmark::DoNotOptimize(item);
  }
}

void BM_ListItems(benchmark::State& state) {
  auto& store = *fixture().store;
  for (auto _ : state) {
    auto items = store.list_items("lister", qm::todo::TodoStatus::Open, state.range(0));
    if (!items.ok()) state.SkipWithError(items.error().display().c_str());
    benchmark::DoNotOptimize(items);
  }
}

// A new title (the lookup finds nothing, the item is inserted) and a title
// the list already holds (the lookup answers the open item) beside range(0)
// open items.
void BM_CreateItemBesideMany(benchmark::State& state) {
  auto& store = *fixture().store;
  const std::string user = user_with_items(state.range(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    auto item = store.create_item(user, "fresh task " + std::to_string(n++), std::nullopt, std::nullopt);
    if (!item.ok()) state.SkipWithError(item.error().display().c_str());
    benchmark::DoNotOptimize(item);
  }
}

void BM_CreateExistingBesideMany(benchmark::State& state) {
  auto& store = *fixture().store;
  const std::string user = user_with_items(state.range(0));
  const std::string title = "seeded item " + std::to_string(std::max<std::int64_t>(state.range(0) / 2, 1));
  for (auto _ : state) {
    auto item = store.create_item(user, title, std::nullopt, std::nullopt);
    if (!item.ok()) state.SkipWithError(item.error().display().c_str());
    benchmark::DoNotOptimize(item);
  }
}

BENCHMARK(BM_CreateItem)->Unit(benchmark::kMicrosecond)->Repetitions(7)->DisplayAggregatesOnly(true);
BENCHMARK(BM_CreateExistingTitle)->Unit(benchmark::kMicrosecond)->Repetitions(7)->DisplayAggregatesOnly(true);
BENCHMARK(BM_CreateItemBesideMany)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_CreateExistingBesideMany)->Arg(100000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_ListItems)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->Repetitions(7)->DisplayAggregatesOnly(true);

}  // namespace
