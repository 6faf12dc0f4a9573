// To-do creates and lists through a store whose pool is already warm (keyed
// connections idle), on an encrypted file under a private application root.
#include <benchmark/benchmark.h>

#include <cstdlib>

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

BENCHMARK(BM_CreateItem)->Unit(benchmark::kMicrosecond)->Repetitions(7)->DisplayAggregatesOnly(true);
BENCHMARK(BM_CreateExistingTitle)->Unit(benchmark::kMicrosecond)->Repetitions(7)->DisplayAggregatesOnly(true);
BENCHMARK(BM_ListItems)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->Repetitions(7)->DisplayAggregatesOnly(true);

}  // namespace
