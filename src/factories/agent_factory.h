// The agent assembly: one configuration document becomes a complete agent
// (providers, prompt texts, identity, brain plugins, budget manager, agent
// service with its policies, tools, memory store, reminder store) and its
// query service, all or nothing, in a fixed order. Every call builds
// everything new.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/quillmote_bot.h"
#include "config/config.h"
#include "factories/model_providers.h"
#include "core/error.h"
#include "core/ui_event.h"
#include "interfaces/providers/llm_provider.h"
#include "interfaces/providers/memory_provider.h"
#include "llm_budgeting/llm_budget_manager.h"
#include "services/agent/agent_service.h"

namespace qm::factories {

inline constexpr std::string_view kFactoryLogTarget = "quillmote_bot::factories::agent_factory";
inline constexpr std::string_view kEmbeddingModel = "text-embedding-3-small";

// The identity every assembled agent carries.
services::agent::AIAgent quillmote_identity();

// Where the memory store's summary and rerank models are reached.
struct MemoryEndpoint {
  std::string api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::string base_url_setting = "openai.base_url";  // the setting base_url came from
};
// The memory section's own endpoint (its key when not blank, else the main
// key), else the main endpoint.
MemoryEndpoint memory_endpoint(const config::Config& config, const std::string& api_key);

// Where embeddings go, or none (keyword recall only).
struct EmbeddingEndpoint {
  std::string api_key;
  std::optional<std::string> base_url;  // none: the provider's default
};
// The configured base address with the main key, unless that address is
// xAI's: then the public OpenAI address, and only with a stored OpenAI key.
std::optional<EmbeddingEndpoint> embedding_endpoint(const config::Config& config, const std::string& api_key,
                                                    const std::optional<std::string>& stored_openai_key);

// The memory section's non-blank sqlite_path (trimmed), else the daemon's database.
std::string budget_db_path(const config::Config& config, const std::string& daemon_db_path);

// In-process store without a memory section or with memory disabled; else
// the persistent store on the section's sqlite_path or the daemon's database.
// Its models (the embedding model given, the rerank and summary models built
// by `models`) are sent nothing the daemon holds.
Result<interfaces::providers::MemoryProviderHandle> build_memory_provider(
    const std::optional<config::MemoryConfig>& memory, const MemoryEndpoint& endpoint,
    interfaces::providers::LlmProviderHandle embedding_provider,
    std::shared_ptr<const llm_budgeting::LlmBudgetManager> budget_manager, const std::string& daemon_db_path,
    const ModelProviders& models);

struct AssemblyOptions {
  // The daemon's database: the path of every store the configuration leaves
  // unset. Empty: the default database path.
  std::string daemon_db_path;
};

struct QuillmoteBotFactory {
  static Result<client::QueryServicePtr> create_from_config_with_events(config::Config config,
                                                                        std::optional<UiEventSender> events,
                                                                        const AssemblyOptions& options = {});
};

// The assembly for the facade, bound to the daemon's database path.
client::AgentAssembly agent_assembly_for(std::string daemon_db_path);

}  // namespace qm::factories
