// Reading a typical chat body (about 1 KB) into its record.
#include <benchmark/benchmark.h>

#include "daemon/requests/conversation_records.h"

namespace {

std::string chat_body() {
  std::string text;
  while (text.size() < 900) {
    text += "Could you move Thursday's review to 3 pm and tell Ana \\\"the draft is ready\\\"? Merci \xC3\xA0 toi. ";
  }
  return R"({"user_id":"user-4711","text":")" + text + R"(","prompt":"Answer briefly, in the user's language."})";
}

void BM_ReadChatBody(benchmark::State& state) {
  const std::string body = chat_body();
  for (auto _ : state) {
    auto r = qm::daemon::read_body<qm::daemon::ProcessTextRequest>(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadChatBody)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
