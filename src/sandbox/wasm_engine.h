// One instantiated WebAssembly module with its own store, metered by a check
// injected at every function entry and loop header: the check traps once the
// fuel budget is spent or the deadline watchdog has fired. The engine's types
// stay behind this interface (which is C++17: its one source cannot be C++20).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::sandbox {

enum class WasmType { I32, I64 };

struct WasmLimits {
  std::optional<std::uint64_t> fuel;        // instruction budget
  std::optional<std::uint64_t> timeout_ms;  // wall-clock limit, armed by arm_deadline
};

// A validated module with the metering injected, ready to be instantiated any
// number of times (from any thread: it is never changed once compiled).
class WasmModule {
 public:
  // Reads a binary or text module and refuses any import. Errors:
  // "Failed to load wasm module: ..." or "Failed to instantiate wasm module: ...".
  static Result<std::shared_ptr<const WasmModule>> compile(const std::uint8_t* bytes, std::size_t size);
  ~WasmModule();
  WasmModule(const WasmModule&) = delete;
  // Whether instantiating runs guest code (a start function).
  bool has_start_function() const;
  // About the bytes an instance holds from its start: its memory and tables
  // as they start, and its own copy of the module's code and data.
  std::uint64_t instance_bytes() const;
  WasmModule& operator=(const WasmModule&) = delete;

  struct Impl;

 private:
  friend class WasmInstance;
  explicit WasmModule(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WasmInstance {
 public:
  // compile + instantiate; the deadline waits for arm_deadline.
  static Result<std::unique_ptr<WasmInstance>> load(const std::uint8_t* bytes, std::size_t size,
                                                    const WasmLimits& limits);
  // A fresh store and instance of a compiled module. With arm_now the deadline
  // watchdog starts before instantiation, so a start function is covered too.
  static Result<std::unique_ptr<WasmInstance>> instantiate(std::shared_ptr<const WasmModule> module,
                                                           const WasmLimits& limits, bool arm_now);
  ~WasmInstance();
  WasmInstance(const WasmInstance&) = delete;
  WasmInstance& operator=(const WasmInstance&) = delete;

  // Starts the watchdog for limits.timeout_ms (no-op without a limit or when
  // already armed). A guest still running when it fires traps with a text
  // containing "interrupt". Fails only when the watchdog cannot start.
  Result<void> arm_deadline();

  bool has_memory(std::string_view name) const;
  bool has_function(std::string_view name, const std::vector<WasmType>& params,
                    const std::vector<WasmType>& results) const;

  // Current size of the exported memory "memory" in bytes (0 without one).
  std::uint64_t memory_size() const;
  Result<void> write_memory(std::uint64_t address, const std::uint8_t* bytes, std::size_t size);
  Result<std::vector<std::uint8_t>> read_memory(std::uint64_t address, std::uint64_t length) const;

  // Calls an exported function; arguments and results follow its signature
  // (i32 values are passed and returned sign-extended). Errors carry the trap text.
  Result<std::vector<std::int64_t>> call(std::string_view name, const std::vector<std::int64_t>& args);

  // Fuel left, when a fuel limit is set.
  std::optional<std::uint64_t> fuel_left() const;

  struct Impl;

 private:
  explicit WasmInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::sandbox
