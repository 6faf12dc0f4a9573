// What reading the user's words costs on a long chat message: 64 KiB of an
// everyday ask with its negations, questions and conditions, 64 KiB of
// one-letter words and 64 KiB of an ask's openings after every mark, each
// message new to the reader (a repeated message is read once); withdrawal
// words without a mark between them, and the addresses a text warns of
// among many, at 16 and 64 KiB (the time grows with the text, not with its
// square).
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

void BM_UserWordsWithdrawalWords(benchmark::State& state) {
  std::string text = message_of("so leave ignore skip only wait put Carol's ", static_cast<std::size_t>(state.range(0)));
  std::size_t n = 0;
  for (auto _ : state) {
    text.back() = static_cast<char>('a' + n++ % 26);
    benchmark::DoNotOptimize(qm::guardrails::read_user_words(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WarnedOfAddresses(benchmark::State& state) {
  const std::string text =
      message_of("not a@x.example b@y.example is c@z.example and ", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::guardrails::warned_of_addresses(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_UserWordsEveryday)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UserWordsOneLetterWords)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UserWordsWithdrawalWords)->Arg(16 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarnedOfAddresses)->Arg(16 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UserWordsOpeningsEverywhere)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
