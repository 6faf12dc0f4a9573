// Token counting throughput over the comparison corpus, ours against the rank
// package's own encoder (run with node; its time per pass is reported as
// manual time so both rows read the same way).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "llm_budgeting/bpe_encoding.h"
#include "support/temp_dir.h"
#include "support/token_corpus.h"

namespace {

// "mixed": the whole comparison corpus plus its prose and code repeated, so
// that ordinary text weighs as much as the awkward cases (long single pieces
// and runs of spaces, where the reference's merge is quadratic). "prose": the
// prose, code, emoji and CJK entries alone.
enum Corpus { kMixed, kProse };

const std::vector<std::string>& bench_texts(Corpus which) {
  static const auto build = [](Corpus c) {
    auto all = qm::test::token_corpus();
    const std::vector<std::string> base(all.begin() + 1, all.begin() + 13);
    std::vector<std::string> t = c == kMixed ? all : std::vector<std::string>{};
    for (int i = 0; i < 40; ++i) t.insert(t.end(), base.begin(), base.end());
    return t;
  };
  static const std::vector<std::string> mixed = build(kMixed), prose = build(kProse);
  return which == kMixed ? mixed : prose;
}

std::int64_t corpus_bytes(Corpus which) {
  std::int64_t n = 0;
  for (const auto& t : bench_texts(which)) n += static_cast<std::int64_t>(t.size());
  return n;
}

void BM_CountTokens(benchmark::State& state, const char* name, Corpus corpus) {
  auto enc = qm::llm_budgeting::BpeEncoding::get(name);
  if (!enc.ok()) {
    state.SkipWithError(enc.error().display().c_str());
    return;
  }
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    for (const auto& t : bench_texts(corpus)) tokens += (*enc)->count(t).value();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes(corpus));
  state.counters["tokens_per_pass"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}

void BM_ReferenceEncoder(benchmark::State& state, const char* name, Corpus corpus) {
  const std::string node = ::access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "node";
  static std::map<std::pair<std::string, Corpus>, double> seconds_per_pass;
  const auto key = std::make_pair(std::string(name), corpus);
  if (!seconds_per_pass.count(key)) {
    qm::test::TempDir dir;
    const auto texts = dir.path() / "texts.json";
    std::ofstream(texts) << nlohmann::json(bench_texts(corpus)).dump();
    const std::string cmd = node + " '" QM_REFERENCE_BENCH_SCRIPT "' '" QM_TIKTOKEN_DIR "' " + name + " '" +
                            texts.string() + "' 20 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
      ::pclose(pipe);
    }
    const auto result = nlohmann::json::parse(out, nullptr, false);
    seconds_per_pass[key] = result.is_object() ? result.value("ns_per_pass", 0.0) / 1e9 : 0.0;
  }
  const double per_pass = seconds_per_pass[key];
  if (per_pass <= 0) {
    state.SkipWithError("the reference encoder could not be run with node");
    return;
  }
  for (auto _ : state) state.SetIterationTime(per_pass);
  state.SetBytesProcessed(state.iterations() * corpus_bytes(corpus));
}

}  // namespace

#define QM_TOKEN_BENCH(enc, corpus)                                                   \
  BENCHMARK_CAPTURE(BM_CountTokens, enc##_##corpus, #enc, corpus)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_ReferenceEncoder, enc##_##corpus, #enc, corpus)                 \
      ->Unit(benchmark::kMillisecond)                                                  \
      ->UseManualTime()                                                                \
      ->Iterations(1)

QM_TOKEN_BENCH(o200k_base, kMixed);
QM_TOKEN_BENCH(o200k_base, kProse);
QM_TOKEN_BENCH(cl100k_base, kMixed);
QM_TOKEN_BENCH(cl100k_base, kProse);
