// What reading the user's words costs on a long chat message: 64 KiB of an
// everyday ask with its negations, questions and conditions, 64 KiB of
// one-letter words and 64 KiB of an ask's openings after every mark, each
// message new to the reader (a repeated message is read once).
#include <benchmark/benchmark.h>

#include <string>

#include "guardrails/user_words.h"

namespace {

constexpr const char* kEveryday =
    "Could you send a follow up email to dana@clients.example about the contract? Don't worry about the report. "
    "Should I reply to Sam, or would you? Send it once I approve, not before. My boss asked me to check the "
    "invoice; no rush. ";

std::string message_of(const char* unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

void read(benchmark::State& state, const char* unit) {
  std::string text = message_of(unit, 64 * 1024);
  std::size_t n = 0;
  for (auto _ : state) {
    text.back() = static_cast<char>('a' + n++ % 26);  // a new message each time
    benchmark::DoNotOptimize(qm::guardrails::read_user_words(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_UserWordsEveryday(benchmark::State& state) { read(state, kEveryday); }
void BM_UserWordsOneLetterWords(benchmark::State& state) { read(state, "x "); }
// Openings of an ask at every word: fillers, pleas and subjects after marks.
void BM_UserWordsOpeningsEverywhere(benchmark::State& state) { read(state, "please ok, i, could you just, "); }

}  // namespace

BENCHMARK(BM_UserWordsEveryday)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UserWordsOneLetterWords)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UserWordsOpeningsEverywhere)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
