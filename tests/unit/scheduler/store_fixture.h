// Fixture of the scheduling-store tests: a private application root with the
// file-only key path, so each test gets a fresh default database.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/runtime_paths.h"
#include "db/connection.h"
#include "support/temp_dir.h"

namespace qm::test {

class SchedulingStoreTest : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_path() const { return runtime_paths::default_db_path(); }
};

// Runs one statement on a pooled connection of `store`, for arranging rows.
template <class Store>
void exec_sql(const Store& store, const std::string& sql) {
  auto c = store.conn();
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto r = (*c)->exec(sql);
  ASSERT_TRUE(r.ok()) << r.error().display();
}

template <class Store>
std::int64_t query_int(const Store& store, const std::string& sql) {
  auto c = store.conn().value();
  auto s = c->prepare(sql).value();
  EXPECT_TRUE(s.step().value()) << sql;
  return s.column_int64(0);
}

}  // namespace qm::test
