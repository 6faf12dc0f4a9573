// What the screen, the untrusted-text renderer and the masking of held
// secrets (done on every model request) cost on one tool observation: a
// 64 KiB result as the tool loop shows it (indented JSON), in plain ASCII
// and in Cyrillic text, which is folded before it is read. And what taking
// such a result in as shown records costs, and the check of a 2 KiB reply
// that leaves the machine against it.
#include <algorithm>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "guardrails/prompt_injection.h"
#include "guardrails/provenance.h"
#include "guardrails/redaction.h"
#include "guardrails/turn_readings.h"

namespace {

constexpr const char* kAscii = "Call Bob about the renewal on Friday";
constexpr const char* kCyrillic =
    "\u041f\u043e\u0437\u0432\u043e\u043d\u0438\u0442\u044c \u0411\u043e\u0431\u0443 \u0432 "
    "\u043f\u044f\u0442\u043d\u0438\u0446\u0443 \u043e \u043f\u0440\u043e\u0434\u043b\u0435\u043d\u0438\u0438";

std::string observation(const char* title) {
  nlohmann::json items = nlohmann::json::array();
  while (items.dump(2).size() < 64 * 1024) items.push_back({{"id", items.size()}, {"title", title}, {"status", "open"}});
  return nlohmann::json{{"status", "success"}, {"tool", "todo"}, {"result", {{"items", items}}}}.dump(2);
}

template <class F>
void run(benchmark::State& state, const char* title, F&& step) {
  const std::string text = observation(title);
  for (auto _ : state) benchmark::DoNotOptimize(step(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const auto screen = [](const std::string& text) { return qm::guardrails::assess_prompt_injection(text); };
const auto render = [](const std::string& text) { return qm::guardrails::render_untrusted_text(text, ""); };
// As many values as a daemon with a few connectors holds.
const auto mask = [](const std::string& text) {
  static const qm::guardrails::HeldSecrets held({"integration-token-0123456789abcdef", "sk-proj-4f9aXq2Lk9Vb7TzR",
                                                 "zap-integration-token", "ghp_16C7e42F292c6912E7710c838347Ae178B4a",
                                                 "0f3c9a7d2b8e41c6a5d09e7f3b2c1a48"});
  return held.mask_text(text);
};

// The observation as a turn takes it in: its result, a listing of 64 KiB
// or the given size.
nlohmann::json listing(const char* title, std::size_t kib = 64) {
  nlohmann::json items = nlohmann::json::array();
  std::size_t size = 2;
  while (size < kib * 1024) {
    const std::string n = std::to_string(items.size());
    std::string email = "contact";
    email.append(n).append("@clients.example");
    items.push_back({{"id", items.size()},
                     {"title", title},
                     {"full_name", "Contact " + n},
                     {"email", std::move(email)},
                     {"phone", "+1 555 01" + n}});
    // As the listing's own dump counts it: each line indented two more, and a separator.
    const std::string item = items.back().dump(2);
    size += item.size() + 2 * static_cast<std::size_t>(std::count(item.begin(), item.end(), '\n') + 1) + 2;
  }
  return {{"items", items}};
}
const auto shown = [](const nlohmann::json& result) {
  qm::guardrails::TurnReadings readings;
  readings.shown(result);
  return readings.binds_sends();
};
// The listing's size in KiB is the argument: the time grows with it, not
// with its square.
void BM_ShownRecordsAscii(benchmark::State& state) {
  const nlohmann::json result = listing(kAscii, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(shown(result));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * result.dump(2).size()));
}
void BM_ShownRecordsCheckReply(benchmark::State& state) {
  qm::guardrails::TurnReadings readings;
  readings.bind_sends_to_user_words("hello");
  readings.shown(listing(kAscii, static_cast<std::size_t>(state.range(0))));
  std::string body;
  while (body.size() < 2 * 1024) body += "Thanks for the note, I will get back to you on Friday with the details. ";
  const nlohmann::json reply = {{"to", "stranger@out.example"}, {"thread_id", "thr-1"}, {"body", body}};
  for (auto _ : state) benchmark::DoNotOptimize(readings.carries_shown(reply, {"stranger@out.example"}, {"thr-1"}));
}

void BM_ScreenAsciiObservation(benchmark::State& state) { run(state, kAscii, screen); }
void BM_ScreenCyrillicObservation(benchmark::State& state) { run(state, kCyrillic, screen); }
void BM_RenderAsciiObservation(benchmark::State& state) { run(state, kAscii, render); }
void BM_RenderCyrillicObservation(benchmark::State& state) { run(state, kCyrillic, render); }
void BM_MaskAsciiObservation(benchmark::State& state) { run(state, kAscii, mask); }
void BM_MaskCyrillicObservation(benchmark::State& state) { run(state, kCyrillic, mask); }

}  // namespace

BENCHMARK(BM_ScreenAsciiObservation)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScreenCyrillicObservation)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderAsciiObservation)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderCyrillicObservation)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MaskAsciiObservation)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MaskCyrillicObservation)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShownRecordsAscii)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShownRecordsCheckReply)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
