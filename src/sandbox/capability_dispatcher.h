// Checks and serves the one capability request a tool's module may answer
// with: the envelope, its ABI version, the tool's allowlist, then a host
// service, a connector tool or a store operation of the calling tool. The
// reply envelope is the tool call's result; refusals are error replies, while
// malformed requests and failing services are errors of the call.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "interfaces/tool.h"
#include "plugins/tool_registry.h"
#include "sandbox/sandbox_settings.h"

namespace qm::sandbox {

// A store operation served by the calling tool's own native action: maps the
// capability's args onto the tool's input, runs its execute and answers the
// tool's result (the dispatcher wraps it in the reply).
using StoreBridge = std::function<Result<nlohmann::json>(const interfaces::Tool& tool, const nlohmann::json& args)>;

// A secret's text, none when the store holds no such secret.
using SecretReader = std::function<Result<std::optional<std::string>>(std::string_view name)>;

// One reply the dispatcher gave, for the UI event stream.
struct CapabilityEvent {
  std::string tool;
  std::string capability;
  std::string status;  // "ok" or "error"
  std::string code;    // of an error reply, else empty
  std::string error;   // of an error reply, else empty
};
using CapabilityEventSink = std::function<void(const CapabilityEvent&)>;

struct HostServices {
  // By capability name ("kv.sqlite.todo.create", ...). A store capability
  // without a bridge answers the "internal" reply.
  std::map<std::string, StoreBridge, std::less<>> store_bridges;
  // Empty: the secret vault.
  SecretReader read_secret;
  // Empty: no events.
  CapabilityEventSink on_reply;
};

class CapabilityDispatcher {
 public:
  static constexpr std::uint32_t kAbiVersion = 1;

  CapabilityDispatcher(std::shared_ptr<const plugins::ToolRegistry> registry, HostServices services = {});

  // Serves `output` (a module answer whose status is "capability_call") for the
  // tool. A store capability acts for turn_user: the args' user_id is set to
  // it, and a request naming another user gets the "forbidden" reply.
  // Given the call the module answered (`judged`, as the authority gate judged
  // it), the request may do no more than that call: a store operation only
  // for the call's own action word and with the action input the call makes
  // (every argument, the turn's user), a connector only of the calling tool
  // and exactly the request the call makes; anything else gets "forbidden".
  Result<nlohmann::json> execute_capability_call(const std::string& tool_name, const interfaces::ToolHandle& tool,
                                                 const ToolSandboxConfig& config, const nlohmann::json& output,
                                                 std::string_view turn_user,
                                                 const nlohmann::json* judged = nullptr) const;

  // Runs the registered target tool's own execute with the input and wraps its
  // answer in the ok reply.
  Result<nlohmann::json> execute_cross_tool_capability(const std::string& capability, const std::string& target_tool,
                                                       nlohmann::json input) const;

  const plugins::ToolRegistry& registry() const { return *registry_; }

 private:
  Result<nlohmann::json> serve(const std::string& tool_name, const interfaces::ToolHandle& tool,
                               const ToolSandboxConfig& config, const std::string& name, nlohmann::json args,
                               std::string_view turn_user, const nlohmann::json* judged) const;
  Result<nlohmann::json> serve_secret(const std::string& tool_name, const ToolSandboxConfig& config,
                                      const nlohmann::json& args) const;

  std::shared_ptr<const plugins::ToolRegistry> registry_;
  HostServices services_;
};

nlohmann::json ok_reply(const std::string& capability, nlohmann::json result);
nlohmann::json error_reply(std::string_view code, std::string message);
// A reply (or any tool result) whose status is "error": recorded as an error,
// not a success.
bool is_error_reply(const nlohmann::json& reply);

// A required text member of args, borrowed from it; else the runtime error
// "capability args missing " + key.
Result<std::string_view> require_str(const nlohmann::json& args, std::string_view key);
// A required integer member within the signed 64-bit range; same error.
Result<std::int64_t> require_i64(const nlohmann::json& args, std::string_view key);

}  // namespace qm::sandbox
