// The per-tool sandbox records read from `tools.settings.sandbox` of the
// configuration document, and the execution plan of one tool call.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::sandbox {

struct WasmToolConfig {
  std::optional<std::string> module;
  std::optional<std::string> entrypoint;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> fuel;
  bool operator==(const WasmToolConfig&) const = default;
};

// Carried in the plan only: a module reaches files and the network through
// capabilities, never directly.
struct FilesystemPolicy {
  std::optional<std::string> mode;
  std::vector<std::string> allow;
  bool operator==(const FilesystemPolicy&) const = default;
};

struct NetworkPolicy {
  std::vector<std::string> allow;
  std::optional<bool> default_deny;
  bool operator==(const NetworkPolicy&) const = default;
};

struct CapabilityPolicy {
  std::optional<std::uint32_t> abi_version;
  std::vector<std::string> allow;
  bool operator==(const CapabilityPolicy&) const = default;
};

struct ToolSandboxConfig {
  WasmToolConfig wasm;
  FilesystemPolicy filesystem;
  NetworkPolicy network;
  CapabilityPolicy capabilities;

  // Exact, byte-for-byte membership in capabilities.allow.
  bool is_capability_allowed(std::string_view name) const;
  bool operator==(const ToolSandboxConfig&) const = default;
};

struct ExecutionPlan {
  ToolSandboxConfig sandbox_config;
  std::string decision_reason;
};

struct SandboxSettings {
  std::map<std::string, ToolSandboxConfig> tools;

  // Never fails: a missing section gives no tools, and so does an unreadable
  // one, which logs one warning naming the first bad value's path.
  static SandboxSettings from_root_config(const nlohmann::json& document);
  // The configured record (or an empty one) with the built-in allowlist when
  // none is configured; reason "wasm_only_policy".
  ExecutionPlan execution_plan(std::string_view tool_name) const;
};

// The capabilities a built-in tool's module may request when its record sets none.
const std::vector<std::string>& builtin_capability_allowlist(std::string_view tool_name);

}  // namespace qm::sandbox
