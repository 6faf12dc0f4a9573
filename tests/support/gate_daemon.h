// What the daemon tests of the authority gate share: the turn a model
// request carries, the daemon's stores and audit log read back, and a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contacts/store.h"
#include "db/sqlcipher.h"
#include "support/fake_model_server.h"

namespace qm::test {

// The wall clock in Unix seconds, as the stores write their times.
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The prompt of a model request, and the turn's own text and user under
// whichever heading the daemon gave it: the user's message or queued work.
struct ModelTurn {
  std::string prompt;
  std::string message;
  std::string user;
};

inline ModelTurn model_turn_of(const ModelRequest& request) {
  ModelTurn t;
  const auto& messages = request.json["messages"];
  if (messages.empty() || !messages.back().value("content", nlohmann::json()).is_string()) return t;
  t.prompt = messages.back().value("content", "");
  constexpr std::string_view kUser = "\n\nUSER IDENTIFIER: ";
  std::size_t body = std::string::npos;
  for (const std::string_view heading : {"CURRENT USER MESSAGE:\n", "QUEUED_WORK_TEXT:\n"}) {
    const auto at = t.prompt.rfind(heading);
    if (at != std::string::npos && (body == std::string::npos || at + heading.size() > body)) body = at + heading.size();
  }
  if (body == std::string::npos) return t;
  const auto user_at = t.prompt.find(kUser, body);
  if (user_at == std::string::npos) return t;
  t.message = t.prompt.substr(body, user_at - body);
  const auto user_begin = user_at + kUser.size();
  t.user = t.prompt.substr(user_begin, t.prompt.find_first_of('\n', user_begin) - user_begin);
  return t;
}

// How often `what` stands in `text`, counted without overlaps.
inline std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The first column of the first row, -1 when there is none.
inline std::int64_t count_rows(const std::string& db, const std::string& sql) {
  auto conn = db::open_sqlcipher_connection_sync(db);
  if (!conn.ok()) return -1;
  auto st = conn->prepare(sql);
  if (!st.ok() || !st->step().value_or(false)) return -1;
  return st->column_int64(0);
}

inline void exec_rows(const std::string& db, const std::string& sql) {
  auto conn = db::open_sqlcipher_connection_sync(db);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  ASSERT_TRUE(conn->exec(sql).ok()) << sql;
}

inline std::vector<std::string> contact_names(const std::string& db, const std::string& user) {
  std::vector<std::string> names;
  auto store = contacts::ContactStore::open(db);
  if (!store.ok()) return names;
  for (const auto& c : store->list_contacts(user, 50).value_or(std::vector<contacts::Contact>{})) {
    names.push_back(c.full_name);
  }
  return names;
}

// The records of the daemon's tool audit log under its application root.
inline std::vector<nlohmann::json> tool_audit(const std::filesystem::path& root) {
  std::vector<nlohmann::json> out;
  std::ifstream in(root / "data" / "tool_audit.log");
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Queued work runs on the workers' own schedule: waits for it are long.
inline constexpr std::chrono::seconds kJobWait{60};

}  // namespace qm::test
