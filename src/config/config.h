// The configuration document of the daemon and its agent: one JSON object
// whose keys are its sections. Every member is optional (missing or null is
// unset) except the prompt and heartbeat sources, which default to the
// built-in texts. Written back with every key, absent ones as null.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/llm_budgeting.h"
#include "config/markdown_source.h"
#include "core/error.h"
#include "db/store_files.h"

namespace qm::config {

enum class ProviderRuntime { Ollama, Openai };

struct ProviderConfig {
  ProviderRuntime runtime = ProviderRuntime::Openai;
  bool operator==(const ProviderConfig&) const = default;
};

// A model endpoint: the document's own, and the memory section's.
struct OpenAiConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  bool operator==(const OpenAiConfig&) const = default;
};

struct MemoryConfig {
  std::optional<bool> enabled;
  std::optional<std::string> sqlite_path;
  std::optional<std::string> summary_model;
  std::optional<std::string> embedding_model;
  std::optional<std::string> rerank_model;
  std::optional<OpenAiConfig> openai;
  std::optional<bool> context_embed_enabled;
  std::optional<std::uint64_t> summary_threshold;
  std::optional<std::uint32_t> retention_days;
  // MiB the in-process vector index may hold (absent: the store's default, 0: off).
  std::optional<std::uint32_t> vector_index_max_mb;
  bool operator==(const MemoryConfig&) const = default;
};

struct ToolPolicyConfig {
  std::optional<std::string> prompt_injection_mode;
  std::optional<bool> untrusted_content_isolation;
  std::optional<std::uint32_t> max_tool_calls_per_request;
  std::optional<std::uint32_t> max_same_tool_repeats;
  bool operator==(const ToolPolicyConfig&) const = default;
};

struct AutonomyPolicyConfig {
  std::optional<bool> context_heartbeat_authoritative;
  std::optional<bool> allow_autonomous_email_send;
  std::optional<std::vector<std::string>> allowed_actions;
  bool operator==(const AutonomyPolicyConfig&) const = default;
};

struct Config {
  std::optional<ProviderConfig> provider;
  std::optional<OpenAiConfig> openai;
  MarkdownSource heartbeat_source = default_heartbeat_source();
  MarkdownSource prompt_source = default_prompt_source();
  std::optional<MemoryConfig> memory;
  std::optional<LlmBudgetingConfig> llm;
  std::optional<ToolPolicyConfig> tool_policy;
  std::optional<AutonomyPolicyConfig> autonomy_policy;
  std::optional<nlohmann::json> tools;   // free JSON, handed to the tools
  std::optional<nlohmann::json> brains;  // free JSON, for the brain plugins

  bool operator==(const Config&) const = default;

  // Reads a parsed document; errors are Config errors with the reader's message.
  static Result<Config> from_json(const nlohmann::json& v);
  // The document as a JSON value, keys in declaration order.
  nlohmann::ordered_json serialize() const;
  // The stored form: compact JSON text. Fails (Config) only on text that is not UTF-8.
  Result<std::string> serialize_text() const;

  // The built-in document for a database path, normalised (not validated).
  static Config convention_defaults(const std::string& db_path);
  // Fills absent settings, replaces outdated endpoints and model names, and
  // installs the default tool, autonomy and permission settings. Never fails.
  static Config apply_security_defaults(Config config);
  // The first value outside its accepted range, as a Config error naming the key.
  Result<void> validate() const;

  // How a stored document is read: through the process's cache (a save, a
  // reload or a replaced file gives the next call a fresh one), or from the
  // database as it is now, for views that must show another process's write
  // (the cache is left as it was).
  enum class Reading { Cached, AsStoredNow };
  // The stored document (row, else the secret copy), normalised and validated.
  static Result<Config> from_store(const std::string& db_path, Reading reading = Reading::Cached);
  // The same, shared and read-only: a cached document costs no copy.
  static Result<std::shared_ptr<const Config>> shared_from_store(const std::string& db_path,
                                                                 Reading reading = Reading::Cached);
  // Fills missing API keys of the model endpoints from the secret store.
  static Result<Config> resolve_vault(Config config);
};

// The stored configuration as `from_store` gives it, in JSON form, for the
// store path resolvers (which read "tools.<name>.sqlite_path" and the like);
// an empty object when no configuration can be read. Cached like `from_store`.
std::shared_ptr<const nlohmann::json> stored_document(const std::string& db_path);
// Every store's file under the stored configuration of the daemon's database,
// and under a document in hand.
db::StoreFiles stored_store_files(const std::string& daemon_db);
// One store's file of the same, for a request that opens one store.
std::string stored_store_file(const std::string& daemon_db, db::Store store);
db::StoreFiles store_files_of(const Config& config, const std::string& daemon_db);
// The database files the daemon works on under a configuration: its own,
// the memory section's sqlite_path (memory and budget store) and every
// store's file (db/store_files.h); trimmed, blank ones skipped, without repeats.
std::vector<std::string> configured_database_files(const Config& config, const std::string& db_path);
// The settings among those that name a file: memory.sqlite_path, then each
// store's own tools.<name>.sqlite_path.
std::vector<db::FileSetting> database_file_settings(const Config& config);

const char* provider_runtime_label(ProviderRuntime runtime);

AutonomyPolicyConfig default_autonomy_policy_config();

// The public OpenAI API base address.
inline constexpr std::string_view kOpenAiPublicBaseUrl = "https://api.openai.com/v1";

// A local model runtime's plain-HTTP default endpoint on this machine.
bool is_legacy_ollama_base_url(std::string_view url);
// xAI's public API host.
bool is_legacy_xai_base_url(std::string_view url);
// Exactly "text-embedding-3-small" once trimmed.
bool is_allowed_embedding_model(std::string_view model);

}  // namespace qm::config
