// The time all 61 built-in brain plugins add to one chat turn: the user
// message before generation and the reply after it, dispatched to every
// plugin in turn (abstraction extraction switched off, as by default).
#include <benchmark/benchmark.h>

#include <string>

#include "brain/catalogue.h"

namespace {

using qm::services::agent::BrainContext;
using qm::services::agent::BrainEvent;

const std::string kMessage =
    "I'm stuck on my project at work and I want to plan the next steps. Why does the build keep failing because of "
    "the cache? Remember what we said last time about my career and the budget?";

std::string reply_text() {
  std::string reply;
  while (reply.size() < 800)
    reply += "Start with the cache. Clear it, then rebuild and compare the timings. If it still fails, share the log. ";
  return reply;
}

void BM_ChatTurnThroughAllPlugins(benchmark::State& state) {
  const auto manager = qm::brain::build_builtin_manager(nlohmann::json{{"brains", nullptr}}, {});
  if (manager->loaded_names().size() != 61) state.SkipWithError("not all 61 plugins loaded");
  const BrainContext context{"quillmote", "bench-user"};
  manager->dispatch(BrainEvent::start(), context);
  const std::string reply = reply_text();
  for (auto _ : state) {
    manager->dispatch(BrainEvent::user_message("bench-user", kMessage), context);
    manager->dispatch(BrainEvent::assistant_reply("bench-user", reply), context);
  }
}
BENCHMARK(BM_ChatTurnThroughAllPlugins)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ChatTurnNonAsciiMessage(benchmark::State& state) {
  // Full Unicode lower-casing runs when the text is not plain ASCII.
  const auto manager = qm::brain::build_builtin_manager(nullptr, {});
  const BrainContext context{"quillmote", "bench-user"};
  const std::string message = "Ich bin STUCK mit meinem Projekt – WARUM schlägt der Build fehl? " + kMessage;
  const std::string reply = reply_text() + " Grüße.";
  for (auto _ : state) {
    manager->dispatch(BrainEvent::user_message("bench-user", message), context);
    manager->dispatch(BrainEvent::assistant_reply("bench-user", reply), context);
  }
}
BENCHMARK(BM_ChatTurnNonAsciiMessage)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
