// Where each store's database file is: the store's own path rule over the
// whole configuration document, else the daemon's database. Every entry point
// that opens a store (tools, routes, jobs, workers, seeding, the reset, the
// search index, the lock set, the diagnostics) takes its file from here, so
// one user's records of one store never end up in two files.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::db {

enum class Store : std::uint8_t {
  Todo,
  Reminders,
  Tasks,
  Wakeup,
  Plans,
  AgentJobs,
  Contacts,
  Deals,
  Finance,
  Capacity,
  InboxStates,
};

// The file of every store under one document.
struct StoreFiles {
  std::string todo, reminders, tasks, wakeup, plans, agent_jobs, contacts, deals, finance, capacity, inbox_states;
  const std::string& of(Store store) const;
};


// The store's own rule: the first of its keys that names a file, else none.
std::optional<std::string> configured_store_file(Store store, const nlohmann::json& document);
// The store's file: its rule, else the daemon's database.
std::string store_file(Store store, const nlohmann::json& document, const std::string& daemon_db);
StoreFiles store_files(const nlohmann::json& document, const std::string& daemon_db);
// The files the document names itself: "" for a store with none of its own;
// with_daemon_db puts the daemon's database there (store_files is the two).
StoreFiles named_store_files(const nlohmann::json& document);
StoreFiles with_daemon_db(StoreFiles files, const std::string& daemon_db);
// One store's file of the same.
std::string with_daemon_db(const StoreFiles& named, Store store, const std::string& daemon_db);

// A setting naming a file, as its dotted key ("tools.todo.sqlite_path"), and the file.
struct FileSetting {
  std::string setting;
  std::string file;
};
// Each store's own setting that names a file (trimmed), in the table's order.
std::vector<FileSetting> own_file_settings(const nlohmann::json& document);

// Every store, in the table's order, with its name (as its tool is named).
struct StoreName {
  Store store;
  std::string_view name;
};
const std::vector<StoreName>& all_stores();

// The distinct files (compared in normalized form), in the table's order.
std::vector<std::string> distinct_files(const StoreFiles& files);

// Whether two spellings name the same database file.
bool same_file(const std::string& a, const std::string& b);

}  // namespace qm::db
