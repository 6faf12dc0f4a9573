// What reading an address list costs as it grows: a To header of N
// mailboxes as mail clients write them ("Name N <name.n@corp.example>"), up
// to 4 MiB, read by the gate's list reader, and the same header in a raw
// message read as a send. The cost is linear in the header's length.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "guardrails/mail_reading.h"
#include "guardrails/send_reading.h"

namespace {

std::string to_header(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (!out.empty()) out += ", ";
    const std::string n = std::to_string(i);
    out += "Person " + n + " <person." + n + "@corp.example>";
  }
  return out;
}

void BM_AddressList(benchmark::State& state) {
  const std::string header = to_header(static_cast<std::size_t>(state.range(0)));
  std::size_t mailboxes = 0;
  for (auto _ : state) {
    const auto list = qm::guardrails::read_address_list(header);
    mailboxes = list.mailboxes.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["mailboxes"] = static_cast<double>(mailboxes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.size()));
}
BENCHMARK(BM_AddressList)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond);

void BM_RawMessageSend(benchmark::State& state) {
  const std::string header = to_header(static_cast<std::size_t>(state.range(0)));
  const nlohmann::json arguments = {
      {"raw", "From: me@home.example\r\nTo: " + header + "\r\nSubject: numbers\r\n\r\nThanks\r\n"}};
  for (auto _ : state) benchmark::DoNotOptimize(qm::guardrails::send_reading(arguments));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.size()));
}
BENCHMARK(BM_RawMessageSend)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
