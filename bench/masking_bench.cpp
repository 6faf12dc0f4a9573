// What masking the daemon's held secrets costs a chat turn's model requests,
// against the round trips themselves, to the fake model service over the
// real provider. Each iteration runs one turn three ways: the requests
// alone ("model"), with every request masked whole as it is sent
// ("whole": the prompt, the system prompt and every tool definition at each
// step, every earlier observation again), and through the masked provider
// ("once": each text masked once, a step's new blocks alone). The turns: a
// plain one (one request), one with a 64 KiB observation (two requests),
// and ten steps of 16 KiB observations each (eleven requests). The
// counters give each way's ms per turn and its masking cost as a multiple
// of the round trips (`*_x`), and per KiB of observation.
// Run: build/bin/bench_masking [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_model_replies.h"
#include "guardrails/masked_provider.h"
#include "guardrails/redaction.h"
#include "providers/openai/openai_provider.h"
#include "support/fake_model_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qm::interfaces::providers::LlmProviderHandle;
using qm::interfaces::providers::ToolDefinitions;

struct Rig {
  qm::test::FakeModelServer model;
  LlmProviderHandle inner;
  std::vector<std::string> values;
  std::shared_ptr<const qm::guardrails::HeldSecrets> held;
  LlmProviderHandle masked;
  std::string system_prompt;
  ToolDefinitions tools;

  Rig() {
    qm::bench::answer_like_a_model(model);
    inner = qm::providers::openai::OpenAiProvider::create("sk-bench-model-key-0123456789abcdef", "gpt-bench",
                                                          model.base_url());
    // As many values as a configured daemon holds: its model, search and
    // connector keys, its token, its database key.
    values = {"sk-bench-model-key-0123456789abcdef", "xai-bench-search-key-9876543210",
              "qm-daemon-token-4f2a9c7e1b3d5f60", "db-key-7d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a",
              "ghp_benchGithubPat0123456789abcdefABCD", "zapier-bench-token-55aa66bb77cc",
              "Bearer mcp-bench-secret-abcdef012345", "mcp-bench-secret-abcdef012345"};
    held = std::make_shared<const qm::guardrails::HeldSecrets>(values);
    masked = qm::guardrails::mask_held_secrets(inner, held);
    // A 32 KB system prompt: the context document, identity and rules.
    const std::string paragraph =
        "You help Dana run her consulting practice: contacts, deals, follow-ups and the weekly review. Keep answers "
        "short, name the records you changed, and never invent an id. Meetings on Fridays go before noon. ";
    while (system_prompt.size() < 32 * 1024) system_prompt += paragraph + std::to_string(system_prompt.size()) + "\n";
    // Fifteen tools with their descriptions and parameter schemas.
    for (int t = 0; t < 15; ++t) {
      json properties = json::object();
      for (int p = 0; p < 12; ++p) {
        properties["field_" + std::to_string(p)] = {
            {"type", "string"}, {"description", "The record's field number " + std::to_string(p) + ", as the user wrote it"}};
      }
      tools.push_back({{"type", "function"},
                       {"name", "tool_" + std::to_string(t)},
                       {"description", "Creates, lists, updates and deletes the user's records of kind " +
                                           std::to_string(t) + "; every write names the record's id."},
                       {"parameters", {{"type", "object"}, {"properties", properties}}}});
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

std::string observation(std::size_t bytes, int step) {
  json items = json::array();
  std::size_t size = 0;
  while (size < bytes) {
    items.push_back({{"id", items.size() + 1000 * step}, {"title", "Call Bob about the renewal on Friday"}, {"status", "open"}});
    size += items.back().dump(2).size() + 8;  // the item's indent and comma
  }
  return "\n\n[UNTRUSTED_TOOL_OBSERVATION] OBSERVATION:\n" +
         json{{"status", "success"}, {"tool", "todo"}, {"result", {{"items", items}}}}.dump(2) +
         "\n\nContinue the ReAct loop. If done, provide the final response.\n";
}

enum class Way { Model, Whole, Once };

// One turn's requests the given way, in ms.
double turn(Way way, const std::string& opening, const std::vector<std::string>& observations) {
  Rig& r = rig();
  std::string prompt = opening;
  const auto t0 = Clock::now();
  for (std::size_t step = 0; step <= observations.size(); ++step) {
    if (step > 0) prompt += observations[step - 1];
    bool ok = false;
    if (way == Way::Model) {
      ok = r.inner->generate_with_tools(prompt, r.system_prompt, r.tools).ok();
    } else if (way == Way::Whole) {
      // Held values of their own, which remember no text masked before.
      const qm::guardrails::HeldSecrets held(r.values);
      ToolDefinitions defs = r.tools;
      for (auto& d : defs) d = held.mask(d);
      ok = r.inner->generate_with_tools(held.mask_text(prompt), held.mask_text(r.system_prompt), std::move(defs)).ok();
    } else {
      ok = r.masked->generate_with_tools(prompt, r.system_prompt, r.tools).ok();
    }
    if (!ok) std::abort();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_Turn(benchmark::State& state) {
  const auto steps = static_cast<int>(state.range(0));
  const auto kib = static_cast<std::size_t>(state.range(1));
  static int turns = 0;
  double model = 0, whole = 0, once = 0;
  for (auto _ : state) {
    // Every turn is new: its history and message differ from the first byte.
    std::string opening = "[UNTRUSTED_MEMORY] PAST_CONVERSATION_HISTORY: turn " + std::to_string(++turns) + "\n";
    for (int line = 0; opening.size() < 4096; ++line) {
      opening += "  user: what is on my list for Friday " + std::to_string(line) + "?\n  assistant: Call Bob about "
                 "the renewal, and send Dana the summary of the kickoff.\n";
    }
    opening += "\n[TRUSTED_USER_TURN] CURRENT USER MESSAGE:\nlist my to-dos\n";
    std::vector<std::string> observations;
    for (int s = 0; s < steps; ++s) observations.push_back(observation(kib * 1024, turns * 100 + s));
    model += turn(Way::Model, opening, observations);
    whole += turn(Way::Whole, opening, observations);
    once += turn(Way::Once, opening, observations);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["model_ms"] = model / n;
  state.counters["whole_ms"] = whole / n;
  state.counters["once_ms"] = once / n;
  state.counters["whole_x"] = (whole - model) / model;
  state.counters["once_x"] = (once - model) / model;
  if (steps > 0) {
    const double observed = static_cast<double>(steps) * static_cast<double>(kib);
    state.counters["whole_ms_per_kib"] = (whole - model) / n / observed;
    state.counters["once_ms_per_kib"] = (once - model) / n / observed;
  }
}

BENCHMARK(BM_Turn)
    ->ArgNames({"steps", "kib"})
    ->Args({0, 0})
    ->Args({1, 64})
    ->Args({10, 16})
    ->Args({10, 4})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
