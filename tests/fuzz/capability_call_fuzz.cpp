// A module's capability request, as its answer JSON, checked and served by the
// dispatcher for a built-in tool the first byte picks, with that tool's own
// allowlist plus the host services. Every tool and store bridge here only
// echoes, so nothing leaves the process. A request either fails as a call or
// answers a reply envelope; a store request never acts for another user.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "fuzz/fuzz_check.h"
#include "plugins/tool_registry.h"
#include "sandbox/capability_dispatcher.h"
#include "sandbox/sandbox_settings.h"

namespace {

using nlohmann::json;

constexpr const char* kTools[] = {"todo",     "tasks",    "reminders", "wakeup", "planning", "agent_jobs",
                                  "contacts", "dealflow", "mcp",       "github", "zapier",   "http_call",
                                  "search_internet"};

class EchoTool final : public qm::interfaces::Tool {
 public:
  explicit EchoTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "echo"; }
  json parameters() const override { return {{"type", "object"}}; }
  qm::Result<void> configure(const json&) const override { return {}; }
  qm::Result<json> execute(json arguments) const override { return json{{"echo", std::move(arguments)}}; }

 private:
  std::string name_;
};

struct World {
  std::shared_ptr<qm::plugins::ToolRegistry> registry = std::make_shared<qm::plugins::ToolRegistry>();
  std::unique_ptr<qm::sandbox::CapabilityDispatcher> dispatcher;

  World() {
    // No audit file: millions of runs would fill the disk.
    for (const char* name : kTools) registry->register_tool(std::make_shared<EchoTool>(name));
    (void)registry->configure_all_tools(json::object());

    qm::sandbox::HostServices services;
    for (const char* tool : kTools) {
      for (const std::string& capability : qm::sandbox::builtin_capability_allowlist(tool)) {
        if (capability.rfind("kv.sqlite.", 0) != 0) continue;
        services.store_bridges[capability] = [](const qm::interfaces::Tool&, const json& args) -> qm::Result<json> {
          // The dispatcher has already put the turn's user in.
          QM_FUZZ_CHECK(!args.is_object() || args.value("user_id", "") == "u1");
          return json{{"stored", args}};
        };
      }
    }
    services.read_secret = [](std::string_view name) -> qm::Result<std::optional<std::string>> {
      if (name == "api_key") return std::optional<std::string>("sk-fuzz-secret");
      return std::optional<std::string>();
    };
    dispatcher = std::make_unique<qm::sandbox::CapabilityDispatcher>(registry, std::move(services));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size > 65536) return 0;
  const auto [selector, text] = qm::fuzz::split_selector(data, size);
  const json output = json::parse(text, nullptr, false);
  if (output.is_discarded()) return 0;
  const std::string tool = kTools[selector % std::size(kTools)];

  qm::sandbox::ToolSandboxConfig config;
  config.capabilities.allow = qm::sandbox::builtin_capability_allowlist(tool);
  for (const char* extra : {"log.emit", "clock.now_unix", "secrets.get", "secrets.get.api_key", "http.request"}) {
    config.capabilities.allow.emplace_back(extra);
  }
  auto reply = world.dispatcher->execute_capability_call(tool, world.registry->get_tool(tool), config, output, "u1");
  if (!reply.ok()) return 0;
  QM_FUZZ_CHECK(reply->is_object());
  QM_FUZZ_CHECK(reply->contains("status"));
  // A secret's text never reaches the module (unless the module wrote it
  // itself, in any letter case: refusals quote the capability name and a
  // URL's scheme lower-cased).
  if (qm::text::ascii_lower(text).find("sk-fuzz-secret") != std::string::npos) return 0;
  QM_FUZZ_CHECK(reply->dump(-1, ' ', false, json::error_handler_t::replace).find("sk-fuzz-secret") ==
                std::string::npos);
  return 0;
}
