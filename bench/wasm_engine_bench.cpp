// Cost of loading and calling a small module under metering.
#include <benchmark/benchmark.h>

#include <span>

#include "core/embedded_file.h"
#include "sandbox/wasm_engine.h"

namespace qm::embedded {
std::span<const EmbeddedFile> test_modules();
}

namespace {

// Gives a view of the embedded bytes, not a copy; it is empty when no module is named "echo".
std::span<const unsigned char> echo_bytes() {
  for (const auto& f : qm::embedded::test_modules()) {
    if (f.name == "echo") return f.bytes;
  }
  return {};
}

void BM_LoadAndCall(benchmark::State& state) {
  const auto bytes = echo_bytes();
  const std::string input = R"({"action":"list","user_id":"u1"})";
  for (auto _ : state) {
    // Each pass loads a new instance, so loading is timed and no pass starts on fuel already used
    // by another.
    auto inst = qm::sandbox::WasmInstance::load(bytes.data(), bytes.size(), {.fuel = 1'000'000});
    // The module picks the address: alloc gets the length (32 here), the input is written there,
    // then execute takes address and length.
    auto ptr = (*inst)->call("alloc", {static_cast<std::int64_t>(input.size())}).value()[0];
    (void)(*inst)->write_memory(ptr, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    benchmark::DoNotOptimize((*inst)->call("execute", {ptr, static_cast<std::int64_t>(input.size())}));
  }
}
BENCHMARK(BM_LoadAndCall);

}  // namespace
