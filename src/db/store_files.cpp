#include "db/store_files.h"

#include <algorithm>

#include "core/text.h"
#include "db/sqlcipher.h"

namespace qm::db {

namespace {

using Keys = std::vector<std::vector<std::string_view>>;

struct StoreRule {
  Store store;
  std::string_view name;
  std::string StoreFiles::*file;
  // Tried in order; none of them set: the daemon's database.
  Keys keys;
};

// Contacts and deals share the to-do or finance file when they have none of
// their own, so a contact, its deals and their to-dos stay linkable.
const std::vector<StoreRule>& rules() {
  static const std::vector<StoreRule> table{
      {Store::Todo, "todo", &StoreFiles::todo, {{"tools", "todo", "sqlite_path"}}},
      {Store::Reminders,
       "reminders",
       &StoreFiles::reminders,
       {{"tools", "reminders", "sqlite_path"}, {"memory", "sqlite_path"}}},
      {Store::Tasks, "tasks", &StoreFiles::tasks, {{"tools", "tasks", "sqlite_path"}}},
      {Store::Wakeup, "wakeup", &StoreFiles::wakeup, {{"tools", "wakeup", "sqlite_path"}}},
      {Store::Plans, "planning", &StoreFiles::plans, {{"tools", "planning", "sqlite_path"}}},
      {Store::AgentJobs, "agent_jobs", &StoreFiles::agent_jobs, {{"tools", "agent_jobs", "sqlite_path"}}},
      {Store::Contacts,
       "contacts",
       &StoreFiles::contacts,
       {{"tools", "contacts", "sqlite_path"}, {"tools", "todo", "sqlite_path"}, {"tools", "finance", "sqlite_path"}}},
      {Store::Deals,
       "dealflow",
       &StoreFiles::deals,
       {{"tools", "dealflow", "sqlite_path"}, {"tools", "todo", "sqlite_path"}, {"tools", "finance", "sqlite_path"}}},
      {Store::Finance, "finance", &StoreFiles::finance, {{"tools", "finance", "sqlite_path"}}},
      {Store::Capacity, "capacity", &StoreFiles::capacity, {{"tools", "capacity", "sqlite_path"}}},
      // The inbox's own statuses have no setting: always the daemon's database.
      {Store::InboxStates, "inbox", &StoreFiles::inbox_states, {}},
  };
  return table;
}

const StoreRule& rule_of(Store store) {
  for (const auto& rule : rules())
    if (rule.store == store) return rule;
  return rules().front();  // every enumerator has a row
}

template <class Paths>
std::optional<std::string> first_text(const nlohmann::json& document, const Paths& keys) {
  for (const auto& path : keys) {
    const nlohmann::json* node = &document;
    for (std::string_view key : path) {
      if (!node->is_object()) {
        node = nullptr;
        break;
      }
      auto it = node->find(key);
      if (it == node->end()) {
        node = nullptr;
        break;
      }
      node = &*it;
    }
    if (!node || !node->is_string()) continue;
    const std::string_view trimmed = text::trim(node->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

const std::string& StoreFiles::of(Store store) const { return this->*rule_of(store).file; }

std::optional<std::string> configured_store_file(Store store, const nlohmann::json& document) {
  return first_text(document, rule_of(store).keys);
}

std::string store_file(Store store, const nlohmann::json& document, const std::string& daemon_db) {
  return configured_store_file(store, document).value_or(daemon_db);
}

StoreFiles store_files(const nlohmann::json& document, const std::string& daemon_db) {
  return with_daemon_db(named_store_files(document), daemon_db);
}

StoreFiles named_store_files(const nlohmann::json& document) {
  StoreFiles files;
  for (const auto& rule : rules()) files.*rule.file = first_text(document, rule.keys).value_or("");
  return files;
}

StoreFiles with_daemon_db(StoreFiles files, const std::string& daemon_db) {
  for (const auto& rule : rules()) {
    if ((files.*rule.file).empty()) files.*rule.file = daemon_db;
  }
  return files;
}

std::string with_daemon_db(const StoreFiles& named, Store store, const std::string& daemon_db) {
  const std::string& file = named.of(store);
  return file.empty() ? daemon_db : file;
}

std::vector<FileSetting> own_file_settings(const nlohmann::json& document) {
  std::vector<FileSetting> out;
  for (const auto& rule : rules()) {
    if (rule.keys.empty()) continue;
    const auto& own = rule.keys.front();
    auto file = first_text(document, Keys{own});
    if (!file) continue;
    std::string setting;
    for (std::string_view key : own) setting += (setting.empty() ? "" : ".") + std::string(key);
    out.push_back({std::move(setting), std::move(*file)});
  }
  return out;
}

const std::vector<StoreName>& all_stores() {
  static const std::vector<StoreName> names = [] {
    std::vector<StoreName> out;
    for (const auto& rule : rules()) out.push_back({rule.store, rule.name});
    return out;
  }();
  return names;
}

bool same_file(const std::string& a, const std::string& b) {
  return a == b || normalized_db_path(a) == normalized_db_path(b);
}

std::vector<std::string> distinct_files(const StoreFiles& files) {
  std::vector<std::string> out;
  for (const auto& rule : rules()) {
    const std::string& file = files.*rule.file;
    if (std::none_of(out.begin(), out.end(), [&](const std::string& seen) { return same_file(seen, file); }))
      out.push_back(file);
  }
  return out;
}

}  // namespace qm::db
