// Runs one tool call inside the tool's WebAssembly module: JSON in through the
// module's memory, JSON out. Every call gets a fresh instance, so nothing
// survives between calls; only the validated, metered module is kept, keyed
// by the SHA-256 of its file's bytes, so an unchanged file is not parsed again.
// A module without a start function has its next instance made ahead, off
// the call's path.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "sandbox/sandbox_settings.h"

namespace qm::sandbox {

class WasmInstance;

class WasmRuntime {
 public:
  static constexpr std::size_t kMaxInputBytes = 262144;
  static constexpr std::uint32_t kCapabilityAbiVersion = 1;
  // The wall-clock limit of a call whose module has none configured: a
  // guest that never returns must not hold a pool thread for good.
  static constexpr std::uint64_t kDefaultTimeoutMs = 30000;

  // The wall-clock limit a call runs under: the configured `timeout_ms`,
  // kDefaultTimeoutMs when absent, none for an explicit 0.
  static std::optional<std::uint64_t> time_limit_ms(const WasmToolConfig& wasm);

  // Blocking: callers on the async edge run it on the blocking pool and map a
  // job that does not finish to "WASM task join error: " + the failure's text.
  static Result<nlohmann::json> execute_sync(const std::string& tool_name, const ToolSandboxConfig& config,
                                             const nlohmann::json& input);

  // Both non-negative and address + length within the instance's memory.
  static Result<void> ensure_range(const WasmInstance& instance, std::int32_t address, std::int32_t length);
  // (address, length) from the entry's packed result.
  static Result<std::pair<std::int32_t, std::int32_t>> split_ptr_len(std::int64_t value);
  static Result<void> validate_capability_abi(const std::string& tool_name, const ToolSandboxConfig& config);

  // The module file a call runs (it may not exist); never fails.
  static std::string resolve_existing_module_path(const std::string& tool_name, const ToolSandboxConfig& config);
  // The module file's bytes when it is a regular file that begins with the
  // wasm magic, as every call and start-up take it; each refusal names the
  // tool and the file, never what the file holds.
  static Result<std::vector<std::uint8_t>> read_module_file(const std::string& tool_name, const std::string& path);
  // That file exists, has the wasm magic and is not a placeholder.
  static Result<void> validate_module_binary(const std::string& tool_name, const ToolSandboxConfig& config);

  // Number of compiled modules held; for tests and benchmarks.
  static std::size_t cached_module_count();
  // Whether the next call of the tool with this configuration would find its
  // instance made ahead; for tests.
  static bool spare_instance_ready(const std::string& tool_name, const ToolSandboxConfig& config);
};

}  // namespace qm::sandbox
