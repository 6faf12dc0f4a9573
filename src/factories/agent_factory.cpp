/*
 * Takes a configuration through fixed stages: security defaults, validation, the JSON document,
 * key checks, models, prompt texts, budget, agent, tools and stores. A stage that fails returns
 * its error at once, and the query service is created only after the last one. The tool registry
 * ties the stages together: it is created before the models, captured by the reader of held
 * secrets, handed to the agent and filled by assemble_tools(). The small endpoint helpers only
 * choose keys and addresses, while the providers themselves come from ModelProviders.
 */
#include "factories/agent_factory.h"

#include "core/runtime_paths.h"
#include "core/text.h"
#include "db/key.h"
#include "db/store_files.h"
#include "factories/brain_registration.h"
#include "factories/markdown_content.h"
#include "factories/tool_assembly.h"
#include "factories/model_providers.h"
#include "guardrails/redaction.h"
#include "logging/logging.h"
#include "providers/memory/in_memory_memory_provider.h"
#include "providers/memory/llm_budget_adapter.h"
#include "providers/memory/sqlite_memory_provider.h"
#include "providers/openai/openai_provider.h"
#include "reminders/reminder_store.h"
#include "sandbox/store_bridges.h"
#include "services/agent/markdown_loader.h"
#include "services/query/query_service.h"
#include "vault/vault.h"

namespace qm::factories {

using interfaces::providers::LlmProviderHandle;
using interfaces::providers::MemoryProviderHandle;

namespace {

// Absent, empty and whitespace-only count alike. Only the test trims: a key with spaces around it
// is not blank and keeps them.
bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// The result is the one document that the brains, the tools and the reminder store path are worked
// out from.
Result<nlohmann::json> document_of(const config::Config& config) {
  try {
    // Going through text gives a plain nlohmann::json. Both steps can throw, dump() for instance
    // on a string that is not valid UTF-8, and the catch turns that into a configuration error.
    return nlohmann::json::parse(config.serialize().dump());
  } catch (const std::exception& e) {
    return Error::config(e.what());
  }
}

// The stored OpenAI key, read only when the configured endpoint is xAI's; an
// unreadable store counts as no key.
std::optional<std::string> stored_openai_key_for(const config::Config& config) {
  if (!config.openai || !config.openai->base_url || !config::is_legacy_xai_base_url(*config.openai->base_url)) {
    return std::nullopt;
  }
  auto key = vault::get_secret(vault::kOpenAiApiKey);
  // A failed read, a missing entry and a blank value end the same way: embedding_endpoint() then
  // yields none for an xAI address, and the assembly goes on without an embedding model.
  if (!key.ok() || blank(key.value())) return std::nullopt;
  return key.value();
}

// What the daemon holds that no tool call may carry out and no model may be
// sent: the keys, tokens and credential headers of the document, and what
// the vault holds for the model, the daemon itself and the agent's tools
// (read again while it runs, since the tools read it at every call, so a
// tool assembled after the models were built counts too).
std::shared_ptr<const guardrails::HeldSecrets> held_secrets_of(const nlohmann::json& document,
                                                               std::shared_ptr<const plugins::ToolRegistry> registry,
                                                               std::string agent_name) {
  // The reader outlives this function, so it owns its agent name and a share of the registry.
  // Tools and document are looked up when it runs, not when it is made.
  auto live = [registry = std::move(registry), agent_name = std::move(agent_name)] {
    std::vector<std::string> names = {std::string(vault::kOpenAiApiKey), std::string(vault::kGrokApiKey)};
    const nlohmann::json config = registry->config_document();
    for (const auto& tool : registry->get_agent_tools(agent_name)) {
      auto secrets = tool->required_secrets();
      // A tool can name secrets of its own and further ones that depend on the configuration, so
      // both lists are gathered. A name listed twice only repeats its value.
      for (auto& s : tool->required_secrets_for_config(config)) secrets.push_back(std::move(s));
      for (const auto& s : secrets) names.push_back(s.secret_name);
    }
    std::vector<std::string> out;
    for (const auto& name : names) {
      // The first dereference reaches the optional inside the result, the second the string. A
      // name that cannot be read or has no value adds nothing, and the loop goes on to the next.
      if (auto value = vault::get_secret(name); value.ok() && *value) out.push_back(std::move(**value));
    }
    // The daemon's token and the database key have their own readers in the vault and db code, so
    // they are added apart from the named secrets.
    if (auto token = vault::existing_daemon_auth_token(); token.ok() && *token) out.push_back(std::move(**token));
    if (auto key = db::stored_sqlcipher_key(); key.ok() && *key) out.push_back(std::move(**key));
    return out;
  };
  // Values in the document are collected once, here; those in the vault come from the reader. A
  // value that changes after assembly is therefore picked up only if it lives in the vault.
  return std::make_shared<const guardrails::HeldSecrets>(guardrails::secret_values_in(document), std::move(live));
}

}  // namespace

// The name does more than label the agent: tools are assigned under it, and held_secrets_of()
// finds them by it. Both must use the same name, or the tools' secrets would be missed.
services::agent::AIAgent quillmote_identity() {
  return {"quillmote",
          "You are Quillmote, a helpful assistant. Follow the primary prompt context (stored in memory) and user "
          "instructions.",
          "general"};
}

// Within a memory.openai section only the key falls back to the main one. Its model and base_url
// are taken as they stand: a section with just a model gives the main key, that model and no
// base_url, even if openai.base_url is set.
MemoryEndpoint memory_endpoint(const config::Config& config, const std::string& api_key) {
  if (config.memory && config.memory->openai) {
    const auto& own = *config.memory->openai;
    return {blank(own.api_key) ? api_key : *own.api_key, own.model, own.base_url, "memory.openai.base_url"};
  }
  // base_url_setting keeps its default, "openai.base_url", which is where this address comes from.
  MemoryEndpoint main{api_key, std::nullopt, std::nullopt};
  if (config.openai) {
    main.model = config.openai->model;
    main.base_url = config.openai->base_url;
  }
  return main;
}

std::optional<EmbeddingEndpoint> embedding_endpoint(const config::Config& config, const std::string& api_key,
                                                    const std::optional<std::string>& stored_openai_key) {
  const std::optional<std::string> base = config.openai ? config.openai->base_url : std::nullopt;
  if (base && config::is_legacy_xai_base_url(*base)) {
    // The main key is not used with the OpenAI address: without a stored OpenAI key there is no
    // endpoint at all. For other addresses, or none, stored_openai_key is ignored.
    if (!stored_openai_key) return std::nullopt;
    return EmbeddingEndpoint{*stored_openai_key, std::string(config::kOpenAiPublicBaseUrl)};
  }
  return EmbeddingEndpoint{api_key, base};
}

std::string budget_db_path(const config::Config& config, const std::string& daemon_db_path) {
  // A sqlite_path of only spaces counts as unset here, so the budget goes to the daemon's
  // database.
  if (config.memory && !blank(config.memory->sqlite_path)) return llm_budgeting::resolve_budget_db_path(config);
  return daemon_db_path;
}

Result<MemoryProviderHandle> build_memory_provider(const std::optional<config::MemoryConfig>& memory,
                                                   const MemoryEndpoint& endpoint,
                                                   LlmProviderHandle embedding_provider,
                                                   std::shared_ptr<const llm_budgeting::LlmBudgetManager> budget_manager,
                                                   const std::string& daemon_db_path, const ModelProviders& models) {
  if (!memory || memory->enabled == false) {
    return MemoryProviderHandle(std::make_shared<const providers::memory::InMemoryMemoryProvider>());
  }
  // The section supplies the base values; the path, models and budget set below are laid over
  // them.
  auto cfg = providers::memory::SqliteMemoryProviderConfig::from_memory_config(&*memory);
  // Used as written; only an absent path takes the daemon's database.
  cfg.db_path = memory->sqlite_path ? *memory->sqlite_path : daemon_db_path;
  providers::openai::OpenAiProviderOptions options;
  options.base_url_setting = endpoint.base_url_setting;
  // Memories go to these models too: none carries a held secret.
  const auto model = [&](const std::string& name) {
    // The rerank and summary models share one key, address and set of options and differ only in
    // name. Each is built only if the section names it.
    return models.make(endpoint.api_key, name, endpoint.base_url, options);
  };
  if (memory->rerank_model) cfg.rerank_model = model(*memory->rerank_model);
  if (memory->summary_model) cfg.summary_model = model(*memory->summary_model);
  // The factory passes a handle that models.make() has already masked. Masking again here covers a
  // caller that hands in a plain provider.
  cfg.embedding_model = models.masked(std::move(embedding_provider));
  cfg.budget = providers::memory::memory_budget_from(std::move(budget_manager));
  auto store = QM_TRY(providers::memory::SqliteMemoryProvider::create(std::move(cfg)));
  return MemoryProviderHandle(std::make_shared<const providers::memory::SqliteMemoryProvider>(std::move(store)));
}

Result<client::QueryServicePtr> QuillmoteBotFactory::create_from_config_with_events(config::Config config,
                                                                                    std::optional<UiEventSender> events,
                                                                                    const AssemblyOptions& options) {
  const std::string daemon_db = options.daemon_db_path.empty() ? runtime_paths::default_db_path()
                                                               : options.daemon_db_path;
  // Defaults go in before validation and before the document is made, so the checks and every
  // later stage see the same final settings.
  config = config::Config::apply_security_defaults(std::move(config));
  QM_TRY(config.validate());
  const std::optional<config::MemoryConfig> memory = config.memory;
  const nlohmann::json document = QM_TRY(document_of(config));

  // The key: present and not blank, used exactly as written; nothing before
  // this point reaches the network or a store.
  if (!config.openai || blank(config.openai->api_key)) return Error::config(std::string(client::kMissingApiKeyMessage));
  const std::string api_key = *config.openai->api_key;
  QM_TRY(providers::openai::check_api_key(api_key));
  const MemoryEndpoint mem_endpoint = memory_endpoint(config, api_key);
  // This is the main key again or the memory section's own. It is checked even when memory is
  // disabled, so a malformed one stops the assembly either way.
  QM_TRY(providers::openai::check_api_key(mem_endpoint.api_key));

  // The held secrets come first: every model provider is built behind
  // their mask, the tools' own (assembled below) read from the registry.
  auto registry = std::make_shared<plugins::ToolRegistry>();
  const services::agent::AIAgent identity = quillmote_identity();
  // The built-in tools are assigned only later, by assemble_tools(). The reader still finds their
  // secrets because it shares this registry and asks it on each run.
  const auto held = held_secrets_of(document, registry, identity.name);
  const ModelProviders models(held);
  LlmProviderHandle chat = models.make(api_key, config.openai->model, config.openai->base_url);
  LlmProviderHandle embedding;
  if (auto endpoint = embedding_endpoint(config, api_key, stored_openai_key_for(config))) {
    // An unreadable stored key only drops embeddings, but one that was read and fails this check
    // stops the assembly.
    QM_TRY(providers::openai::check_api_key(endpoint->api_key));
    embedding = models.make(endpoint->api_key, std::string(kEmbeddingModel), endpoint->base_url);
  }

  // Made before anything is loaded, so the log already names the source if a load fails.
  const std::string prompt_log = source_log_form(config.prompt_source);
  logging::info(kFactoryLogTarget, "Primary prompt source from config (used as primary context): " + prompt_log);
  // The prompt source is loaded twice, for the context and for the prompt text, with the heartbeat
  // in between. An error in any of the three ends the assembly.
  auto context_text = QM_TRY(load_markdown_content(config.prompt_source));
  auto heartbeat_text = QM_TRY(load_markdown_content(config.heartbeat_source));
  auto prompt_text = QM_TRY(load_markdown_content(config.prompt_source));
  const std::optional<std::string> prompt_url =
      config.prompt_source.is_url() ? std::optional<std::string>(config.prompt_source.text()) : std::nullopt;
  // A missing or blank prompt is no error: it is logged as a warning and the agent is built
  // without that content. This has to run before context_text is moved into the agent.
  if (context_text && !text::trim(*context_text).empty()) {
    const std::string from = prompt_url ? "Some(\"" + services::agent::url_for_display(*prompt_url) + "\")" : "None";
    logging::info(kFactoryLogTarget,
                  "Primary prompt loaded at startup: " + std::to_string(context_text->size()) + " bytes from " + from);
  } else {
    logging::warn(kFactoryLogTarget, "No primary prompt content at startup! prompt_source=" + prompt_log);
  }

  // One manager is shared by the brains, the agent service and the memory store, so it is copied
  // into each rather than moved.
  std::shared_ptr<const llm_budgeting::LlmBudgetManager> budget =
      QM_TRY(llm_budgeting::LlmBudgetManager::create(config, budget_db_path(config, daemon_db)));
  // for_brains() hands over a maker instead of finished models, so a provider a plugin builds
  // through it gets the mask too.
  services::agent::BrainManagerHandle brains = build_brain_manager(document, {budget, models.for_brains()});

  sandbox::HostServices host;
  sandbox::install_store_bridges(host);
  // Prompt texts, brains, events and host services are moved in and must not be used below. The
  // chat model, budget and registry are shared copies.
  auto agent = std::make_shared<services::agent::AgentService>(chat, identity, prompt_url, std::move(context_text),
                                                               std::move(heartbeat_text), std::move(prompt_text),
                                                               std::move(brains), std::move(events), budget,
                                                               std::move(host), registry);
  agent->set_autonomy_policy(config.autonomy_policy);
  agent->set_tool_policy(config.tool_policy);

  // Must use the name given to held_secrets_of(). The returned names also decide below whether a
  // reminder store is opened.
  const auto tool_names = QM_TRY(assemble_tools(*agent->tool_registry(), document, identity.name, daemon_db));
  agent->set_held_secrets(held);
  // From here the agent is held as const, so everything that configures it has to come before this
  // line.
  std::shared_ptr<const services::agent::AgentService> shared_agent = std::move(agent);

  auto memory_store = QM_TRY(build_memory_provider(memory, mem_endpoint, embedding, budget, daemon_db, models));

  std::shared_ptr<const reminders::ReminderStore> reminder_store;
  // The store is opened only if the reminders tool was registered; otherwise the query service
  // receives a null one. A store that fails to open fails the whole assembly.
  if (std::find(tool_names.begin(), tool_names.end(), "reminders") != tool_names.end()) {
    reminder_store = std::make_shared<const reminders::ReminderStore>(
        QM_TRY(reminders::ReminderStore::open(db::store_file(db::Store::Reminders, document, daemon_db))));
  }
  return std::make_shared<services::query::QueryService>(std::move(shared_agent), std::move(memory_store),
                                                         std::move(reminder_store));
}

client::AgentAssembly agent_assembly_for(std::string daemon_db_path) {
  // The returned function owns the path and copies it into the options on each call, so it can be
  // called repeatedly.
  return [path = std::move(daemon_db_path)](config::Config config, std::optional<UiEventSender> events) {
    return QuillmoteBotFactory::create_from_config_with_events(std::move(config), std::move(events),
                                                               AssemblyOptions{path});
  };
}

}  // namespace qm::factories
