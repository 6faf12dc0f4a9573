// The WebAssembly module loader: binary or text modules through compile and
// instantiation (a start function runs on a small fuel budget), then the
// checks the runtime makes before a call. A refused module is an error, never
// a crash.
#include "fuzz/fuzz_check.h"
#include "sandbox/wasm_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::sandbox::WasmType;
  static const std::uint8_t probe_byte[2] = {};
  if (size > 256 * 1024) return 0;
  const qm::sandbox::WasmLimits limits{20000, std::nullopt};
  auto instance = qm::sandbox::WasmInstance::load(data, size, limits);
  if (!instance.ok()) {
    QM_FUZZ_CHECK(!instance.error().display().empty());
    return 0;
  }
  auto& wasm = **instance;
  (void)wasm.has_memory("memory");
  if (wasm.has_function("alloc", {WasmType::I32}, {WasmType::I32})) {
    if (auto at = wasm.call("alloc", {16}); at.ok() && !at->empty()) {
      const std::uint8_t probe[16] = {};
      (void)wasm.write_memory(static_cast<std::uint64_t>((*at)[0]), probe, sizeof probe);
    }
  }
  // Reads past the end are refused, not served (alloc may have grown the memory).
  const std::uint64_t bytes = wasm.memory_size();
  QM_FUZZ_CHECK(!wasm.read_memory(bytes, 1).ok());
  QM_FUZZ_CHECK(!wasm.read_memory(~std::uint64_t{0}, 2).ok());
  QM_FUZZ_CHECK(!wasm.write_memory(~std::uint64_t{0}, probe_byte, 2).ok());
  if (bytes >= 8) (void)wasm.read_memory(bytes - 8, 8);
  if (const auto fuel = wasm.fuel_left()) QM_FUZZ_CHECK(*fuel <= 20000);
  return 0;
}
