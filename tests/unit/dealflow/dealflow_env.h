// One private application root per test binary with the keyring switched off,
// so database keys live in files under it; one deal store shared by the
// tests, each working as its own user.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "dealflow/store.h"
#include "support/store_sql.h"
#include "support/temp_dir.h"

namespace qm::test {

struct DealflowEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
};

inline DealflowEnv& dealflow_env() {
  static DealflowEnv env;
  return env;
}

inline const dealflow::DealflowStore& deal_store() {
  static dealflow::DealflowStore store = dealflow::DealflowStore::open(dealflow_env().db_path("shared.db")).value();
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

inline void expect_runtime_error(const auto& r, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Runtime);
  EXPECT_EQ(r.error().message(), message);
}

// A contact row of `user`, straight into the contacts table; its id.
inline std::int32_t add_contact(const dealflow::DealflowStore& store, const std::string& user, const std::string& name,
                                const std::string& email = "", const std::string& company = "",
                                std::int64_t updated_at = 1000) {
  auto conn = store.conn().value();
  auto st = conn->prepare(
                    "INSERT INTO contacts (user_id, full_name, email, company, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?)")
                .value();
  st.bind(1, user).bind(2, name);
  if (email.empty()) st.bind(3, nullptr); else st.bind(3, email);
  if (company.empty()) st.bind(4, nullptr); else st.bind(4, company);
  st.bind(5, updated_at).bind(6, updated_at);
  EXPECT_TRUE(st.run().ok());
  return static_cast<std::int32_t>(conn->last_insert_rowid());
}

}  // namespace qm::test
