// The agent facade: the one object through which the daemon reaches the
// assembled agent (its query service), built from the configuration stored
// for a database path, and the shared handle that lets a reload or a factory
// reset replace it whole while requests keep the facade they started with.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "core/ui_event.h"

namespace qm::services::query {
class QueryService;
}

namespace qm::client {

using QueryServicePtr = std::shared_ptr<services::query::QueryService>;

// Builds the whole agent from a completed configuration and answers its query
// service, or the first error met.
using AgentAssembly = std::function<Result<QueryServicePtr>(config::Config, std::optional<UiEventSender>)>;

// The program that links the agent assembly installs it before start-up.
// Until one is installed, a facade is built without an agent behind it, once
// the configuration passes the assembly's own entry rules (normalised,
// validated, an API key present), so start-up fails where it will fail then.
void install_agent_assembly(AgentAssembly assembly);

// The assembly's refusal of a configuration without a usable API key.
inline constexpr std::string_view kMissingApiKeyMessage =
    "Missing OpenAI API key. Open Quillmote Bot UI \u2192 Config \u2192 'OpenAI API Key (Required)', enter your "
    "key, save settings, then restart the daemon.";

class QuillmoteBot {
 public:
  explicit QuillmoteBot(QueryServicePtr query) : query_(std::move(query)) {}

  // Config::from_store, then Config::resolve_vault, then from_config_with_events.
  // Writes nothing and recovers nothing.
  static Result<std::shared_ptr<QuillmoteBot>> from_store_with_events(const std::string& db_path,
                                                                      std::optional<UiEventSender> events);
  // Runs the agent assembly and wraps its query service.
  static Result<std::shared_ptr<QuillmoteBot>> from_config_with_events(config::Config config,
                                                                       std::optional<UiEventSender> events);

  // Null until the agent assembly is part of the program.
  const QueryServicePtr& query_service() const { return query_; }

 private:
  QueryServicePtr query_;
};

// Users take the shared lock only to copy the facade out; a reload takes the
// exclusive lock only to swap it.
class AgentHandle {
 public:
  explicit AgentHandle(std::shared_ptr<QuillmoteBot> bot) : bot_(std::move(bot)) {}

  std::shared_ptr<QuillmoteBot> current() const {
    std::shared_lock lock(m_);
    return bot_;
  }
  // The previous facade lives on in the copies still held.
  void replace(std::shared_ptr<QuillmoteBot> bot) {
    std::unique_lock lock(m_);
    bot_.swap(bot);
  }

 private:
  mutable std::shared_mutex m_;
  std::shared_ptr<QuillmoteBot> bot_;
};

}  // namespace qm::client
