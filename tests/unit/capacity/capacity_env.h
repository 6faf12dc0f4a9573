// One private application root per test binary with the keyring switched off;
// one shared database for the capacity, to-do and deal stores, each test
// working as its own user.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "capacity/store.h"
#include "dealflow/store.h"
#include "support/store_sql.h"
#include "support/temp_dir.h"
#include "todo/store.h"

namespace qm::test {

struct CapacityEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
};

inline CapacityEnv& capacity_env() {
  static CapacityEnv env;
  return env;
}

inline const std::string& shared_db() {
  static const std::string path = capacity_env().db_path("shared.db");
  return path;
}

inline const capacity::CapacityStore& capacity_store() {
  static capacity::CapacityStore store = capacity::CapacityStore::open(shared_db()).value();
  return store;
}
inline const todo::TodoStore& todo_store() {
  static todo::TodoStore store = todo::TodoStore::open(shared_db()).value();
  return store;
}
inline const dealflow::DealflowStore& deal_store() {
  static dealflow::DealflowStore store = dealflow::DealflowStore::open(shared_db()).value();
  return store;
}

inline std::string test_user() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

template <class T>
T ok(Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

// An open to-do item of the user with these story points (none: unestimated).
inline todo::TodoItem add_todo(const std::string& user, const std::string& title, std::optional<std::int32_t> points,
                               std::optional<std::int32_t> deal = std::nullopt) {
  auto item = ok(todo_store().create_item_with_links(user, title, std::nullopt, std::nullopt, std::nullopt, deal,
                                                     std::nullopt));
  // Sizing is inferred from the title; the test states the points itself.
  exec_sql(todo_store(), "UPDATE todo_items SET story_points = " + (points ? std::to_string(*points) : "NULL") +
                             " WHERE id = " + std::to_string(item.id));
  item.story_points = points;
  return item;
}

inline std::int32_t add_deal(const std::string& user, const std::string& title, std::optional<std::int32_t> points,
                             std::optional<std::string> owner = std::nullopt, std::string stage = "lead") {
  dealflow::DealFields f;
  f.story_points = points;
  f.owner = std::move(owner);
  f.stage = std::move(stage);
  return ok(deal_store().create_deal(user, title, f)).id;
}

}  // namespace qm::test
