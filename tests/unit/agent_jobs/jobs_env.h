// One private application root per test binary with the keyring switched off;
// each test that claims jobs opens a database of its own, since a claim takes
// due jobs of every user.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "agent_jobs/store.h"
#include "support/temp_dir.h"

namespace qm::test {

struct JobsEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
};

inline JobsEnv& jobs_env() {
  static JobsEnv env;
  return env;
}

// Set up before any test runs, so nothing ever opens the real default database.
inline const bool kJobsEnvReady = (jobs_env(), true);

inline std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A store on a database of this test alone.
inline agent_jobs::AgentJobStore own_store() {
  auto store = agent_jobs::AgentJobStore::open(jobs_env().db_path(test_name() + ".db"));
  EXPECT_TRUE(store.ok()) << store.error().display();
  return std::move(store).value();
}

template <class T>
T ok(Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

inline void exec_sql(const agent_jobs::AgentJobStore& store, const std::string& sql) {
  auto conn = store.conn();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  auto r = conn->get().exec(sql);
  ASSERT_TRUE(r.ok()) << r.error().display() << "\n" << sql;
}

inline Result<void> try_sql(const agent_jobs::AgentJobStore& store, const std::string& sql) {
  auto conn = QM_TRY(store.conn());
  return conn->exec(sql);
}

template <class T>
void expect_error(const Result<T>& r, const std::string& message) {
  ASSERT_FALSE(r.ok()) << "expected: " << message;
  EXPECT_EQ(r.error().kind(), Error::Kind::Runtime);
  EXPECT_EQ(r.error().message(), message);
}

}  // namespace qm::test
