#include "config/config_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "core/json_text.h"
#include "core/no_wait.h"
#include "core/text.h"
#include "db/connection.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "vault/vault.h"

namespace qm::config {
namespace config_store {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS app_config (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    config_json TEXT NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ")";

constexpr std::string_view kSelect = "SELECT config_json FROM app_config WHERE id = 1";

constexpr std::string_view kUpsert =
    "INSERT INTO app_config (id, config_json, updated_at)\n"
    "    VALUES (1, ?1, ?2)\n"
    "    ON CONFLICT(id) DO UPDATE SET config_json = excluded.config_json, updated_at = excluded.updated_at";

Result<void> prepare_parent_dir(const std::string& db_path) {
  const auto parent = std::filesystem::path(db_path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error::runtime(ec.message());
  return {};
}

// The first use of the path in the process proves the key and recovers an
// unreadable file; later reads and writes reuse the path's keyed pool.
Result<db::PooledConnection> open_store(const std::string& db_path) {
  QM_TRY(prepare_parent_dir(db_path));
  auto conn = QM_TRY(db::acquire_checked(db_path));
  QM_TRY(ensure_table(conn.get()));
  return conn;
}

Error as_config_error(const Error& e) { return Error::config(e.message()); }

// The usable configuration with its JSON form beside it, made together once
// per stored document.
struct UsableDocument {
  Config config;
  nlohmann::json document;
  db::StoreFiles files;  // the files the document names itself ("" for none)
};

// The last document read per path, as stored and in its usable form (normalised
// and validated), shared read-only. `writes` counts saves and forgets, so a
// read that raced a save never puts its older document back.
class DocumentCache {
 public:
  struct Ticket {
    std::string key;
    std::uint64_t generation = 0;
    std::uint64_t writes = 0;
  };

  // The stored document (`Config`) or its usable form (`UsableDocument`).
  template <class T>
  std::shared_ptr<const T> find(const std::string& db_path, Ticket& ticket) {
    ticket.key = db::normalized_db_path(db_path);
    ticket.generation = db::path_generation(db_path);
    std::lock_guard lock(mu_);
    Slot& slot = slots_[ticket.key];
    ticket.writes = slot.writes;
    if (slot.generation != ticket.generation) return nullptr;
    return std::get<std::shared_ptr<const T>>(slot.kept);
  }

  template <class T>
  void keep(const Ticket& ticket, std::shared_ptr<const T> document) {
    std::lock_guard lock(mu_);
    Slot& slot = slots_[ticket.key];
    if (slot.writes != ticket.writes) return;
    if (slot.generation != ticket.generation) {
      slot.kept = {};
      slot.generation = ticket.generation;
    }
    std::get<std::shared_ptr<const T>>(slot.kept) = std::move(document);
  }

  void forget(const std::string& db_path) {
    const std::string key = db::normalized_db_path(db_path);
    std::lock_guard lock(mu_);
    Slot& slot = slots_[key];
    ++slot.writes;
    slot.kept = {};
  }

 private:
  struct Slot {
    std::tuple<std::shared_ptr<const Config>, std::shared_ptr<const UsableDocument>> kept;
    std::uint64_t generation = 0;
    std::uint64_t writes = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
};

DocumentCache& document_cache() {
  static auto* cache = new DocumentCache();
  return *cache;
}

Result<std::string> read_row(db::Connection& conn) {
  auto stmt = conn.prepare(kSelect);
  if (!stmt.ok()) return as_config_error(stmt.error());
  auto has_row = stmt->step();
  if (!has_row.ok()) return as_config_error(has_row.error());
  if (!*has_row) return Error::config(std::string(kNoStoredRowMessage));
  return stmt->column_text(0);
}

}  // namespace

Result<void> ensure_table(db::Connection& conn) {
  auto done = conn.exec(kCreateTable);
  if (!done.ok()) return Error::runtime_from(done.error());
  return {};
}

namespace {

Result<std::shared_ptr<const Config>> read_shared(const std::string& db_path) {
  auto conn = QM_TRY(open_store(db_path));
  const std::string text = QM_TRY(read_row(conn.get()));
  auto parsed = parse_document(text);
  if (!parsed.ok()) {
    // Nothing here rewrites a row that does not read; the program can.
    return Error::config(parsed.error().message() +
                         "; the stored document is kept as it is: replace it with quillmote-bot-config import FILE");
  }
  return std::make_shared<const Config>(std::move(parsed).value());
}

Result<std::shared_ptr<const Config>> load_shared(const std::string& db_path) {
  DocumentCache::Ticket ticket;
  if (auto kept = document_cache().find<Config>(db_path, ticket)) return kept;
  auto document = QM_TRY(read_shared(db_path));
  document_cache().keep<Config>(ticket, document);
  return document;
}

}  // namespace

Result<Config> load_config(const std::string& db_path) { return Config(*QM_TRY(load_shared(db_path))); }

Result<std::string> load_text(const std::string& db_path) {
  auto conn = QM_TRY(open_store(db_path));
  return read_row(conn.get());
}

void forget_cached(const std::string& db_path) { document_cache().forget(db_path); }

Result<void> save_config(const std::string& db_path, const Config& config) {
  auto conn = QM_TRY(open_store(db_path));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Error::runtime("system clock is before the Unix epoch");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::string json = QM_TRY(config.serialize_text());
  auto stmt = conn->prepare(kUpsert);
  if (!stmt.ok()) return Error::runtime_from(stmt.error());
  stmt->bind(1, json).bind(2, static_cast<std::int64_t>(now));
  auto done = stmt->run();
  forget_cached(db_path);
  if (!done.ok()) return Error::runtime_from(done.error());
  return {};
}

Result<void> store_secret_copy(const Config& config) {
  std::string pretty;
  try {
    pretty = config.serialize().dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Error::config(e.what());
  }
  return vault::set_secret(vault::kAppConfigJson, pretty);
}

bool is_missing_row(const Error& error) {
  return error.kind() == Error::Kind::Config && error.message() == kNoStoredRowMessage;
}

Result<Config> parse_document(const std::string& text) {
  auto value = json_text::parse(text);
  if (!value.ok()) return Error::config(value.error().message());
  return Config::from_json(*value);
}

}  // namespace config_store

namespace {

// Trimmed; a missing or blank secret counts as missing.
Result<std::optional<std::string>> read_key_secret(std::string_view name) {
  auto value = QM_TRY(vault::get_secret_required(name));
  if (!value || text::trim(*value).empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(text::trim(*value)));
}

// Fills an endpoint's missing key. An xAI key is only ever sent to xAI.
Result<void> fill_api_key(OpenAiConfig& endpoint) {
  if (endpoint.api_key) return {};
  auto openai_key = QM_TRY(read_key_secret(vault::kOpenAiApiKey));
  auto grok_key = QM_TRY(read_key_secret(vault::kGrokApiKey));
  if (openai_key) {
    endpoint.api_key = std::move(openai_key);
  } else if (grok_key && endpoint.base_url && is_legacy_xai_base_url(*endpoint.base_url)) {
    endpoint.api_key = std::move(grok_key);
  }
  return {};
}

Result<Config> usable(Config config) {
  config = Config::apply_security_defaults(std::move(config));
  QM_TRY(config.validate());
  return config;
}

}  // namespace

namespace {

// Every store route and tool asks for the store files, so they are worked
// out once per document.
std::shared_ptr<const config_store::UsableDocument> make_usable(Config config) {
  auto made = std::make_shared<config_store::UsableDocument>();
  made->document = nlohmann::json(config.serialize());
  made->files = db::named_store_files(made->document);
  made->config = std::move(config);
  return made;
}

// `fresh`: the row as it is now, whoever wrote it, and the cache left as it
// was (the daemon's other readers keep the document its last save or reload
// gave them).
Result<std::shared_ptr<const config_store::UsableDocument>> usable_document(const std::string& db_path,
                                                                          bool fresh = false) {
  config_store::DocumentCache::Ticket ticket;
  auto& cache = config_store::document_cache();
  if (!fresh) {
    if (auto kept = cache.find<config_store::UsableDocument>(db_path, ticket)) return kept;
  }
  auto stored = fresh ? config_store::read_shared(db_path) : config_store::load_shared(db_path);
  if (stored.ok()) {
    auto ready = make_usable(QM_TRY(usable(Config(**stored))));
    if (!fresh) cache.keep<config_store::UsableDocument>(ticket, ready);
    return ready;
  }
  // The secret copy is read afresh each time: the vault has no change signal
  // here. The keyring may block, which a thread that must not wait refuses.
  if (no_wait::refuse()) return std::move(stored).error();
  auto copy = QM_TRY(vault::get_secret(vault::kAppConfigJson));
  if (!copy || text::trim(*copy).empty()) return std::move(stored).error();
  return make_usable(QM_TRY(usable(QM_TRY(config_store::parse_document(*copy)))));
}

}  // namespace

Result<std::shared_ptr<const Config>> Config::shared_from_store(const std::string& db_path, Reading reading) {
  auto whole = QM_TRY(usable_document(db_path, reading == Reading::AsStoredNow));
  const Config* config = &whole->config;
  return std::shared_ptr<const Config>(std::move(whole), config);
}

std::shared_ptr<const nlohmann::json> stored_document(const std::string& db_path) {
  auto whole = usable_document(db_path);
  if (!whole.ok()) return std::make_shared<const nlohmann::json>(nlohmann::json::object());
  const nlohmann::json* document = &(*whole)->document;
  return std::shared_ptr<const nlohmann::json>(std::move(whole).value(), document);
}

db::StoreFiles stored_store_files(const std::string& daemon_db) {
  // The daemon's database as this caller spells it, where the document names no file.
  auto whole = usable_document(daemon_db);
  if (!whole.ok()) return db::store_files(nlohmann::json::object(), daemon_db);
  return db::with_daemon_db((*whole)->files, daemon_db);
}

std::string stored_store_file(const std::string& daemon_db, db::Store store) {
  auto whole = usable_document(daemon_db);
  if (!whole.ok()) return db::store_file(store, nlohmann::json::object(), daemon_db);
  return db::with_daemon_db((*whole)->files, store, daemon_db);
}

db::StoreFiles store_files_of(const Config& config, const std::string& daemon_db) {
  return db::store_files(nlohmann::json(config.serialize()), daemon_db);
}

std::vector<std::string> configured_database_files(const Config& config, const std::string& db_path) {
  std::vector<std::string> out{db_path};
  auto add = [&](std::string_view raw) {
    const std::string path(text::trim(raw));
    if (path.empty() || std::find(out.begin(), out.end(), path) != out.end()) return;
    out.push_back(path);
  };
  if (config.memory && config.memory->sqlite_path) add(*config.memory->sqlite_path);
  for (const auto& file : db::distinct_files(store_files_of(config, db_path))) add(file);
  return out;
}

std::vector<db::FileSetting> database_file_settings(const Config& config) {
  std::vector<db::FileSetting> out;
  if (config.memory && config.memory->sqlite_path && !text::trim(*config.memory->sqlite_path).empty()) {
    out.push_back({"memory.sqlite_path", std::string(text::trim(*config.memory->sqlite_path))});
  }
  for (auto& named : db::own_file_settings(nlohmann::json(config.serialize()))) out.push_back(std::move(named));
  return out;
}

Result<Config> Config::from_store(const std::string& db_path, Reading reading) {
  return Config(*QM_TRY(shared_from_store(db_path, reading)));
}

Result<Config> Config::resolve_vault(Config config) {
  if (config.openai) QM_TRY(fill_api_key(*config.openai));
  if (config.memory && config.memory->openai) QM_TRY(fill_api_key(*config.memory->openai));
  return config;
}

}  // namespace qm::config
