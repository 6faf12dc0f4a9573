/*
 * Builds the agent facade from a stored or given configuration through one process-wide assembly
 * function. Loading from the store ends in the same path as a given configuration, which runs the
 * installed assembly or, when there is none, the entry checks alone. Installing an assembly
 * affects later builds only; existing facades keep their query service.
 */
#include "client/quillmote_bot.h"

#include <mutex>

#include "core/text.h"

namespace qm::client {

namespace {

std::mutex g_assembly_mutex;
AgentAssembly g_assembly;

// The assembly's entry rules, for a program that does not link it yet.
Result<QueryServicePtr> entry_rules_only(config::Config config, std::optional<UiEventSender>) {
  // Defaults go in before validation, so validate judges the normalised configuration.
  config = config::Config::apply_security_defaults(std::move(config));
  QM_TRY(config.validate());
  if (!config.openai || !config.openai->api_key || text::trim(*config.openai->api_key).empty()) {
    return Error::config(std::string(kMissingApiKeyMessage));
  }
  // Success with a null service, which the facade then holds.
  return QueryServicePtr{};
}

}  // namespace

void install_agent_assembly(AgentAssembly assembly) {
  std::lock_guard lock(g_assembly_mutex);
  g_assembly = std::move(assembly);
}

Result<std::shared_ptr<QuillmoteBot>> QuillmoteBot::from_store_with_events(const std::string& db_path,
                                                                           std::optional<UiEventSender> events) {
  auto stored = QM_TRY(config::Config::from_store(db_path));
  auto completed = QM_TRY(config::Config::resolve_vault(std::move(stored)));
  return from_config_with_events(std::move(completed), std::move(events));
}

Result<std::shared_ptr<QuillmoteBot>> QuillmoteBot::from_config_with_events(config::Config config,
                                                                            std::optional<UiEventSender> events) {
  AgentAssembly assembly;
  {
    // Copied under the lock but run outside it, so a slow build does not hold up an install.
    std::lock_guard lock(g_assembly_mutex);
    assembly = g_assembly;
  }
  auto query = assembly ? QM_TRY(assembly(std::move(config), std::move(events)))
                        : QM_TRY(entry_rules_only(std::move(config), std::move(events)));
  return std::make_shared<QuillmoteBot>(std::move(query));
}

}  // namespace qm::client
