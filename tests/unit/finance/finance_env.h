// One private application root per test binary with the keyring switched
// off; a finance store on a database that also holds the contacts, deals and
// to-do items its rows point at.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "contacts/store.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "support/temp_dir.h"
#include "todo/store.h"

namespace qm::test {

// The root directory has to be declared first, because the members after it are built from its
// path.
struct FinanceEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
};

// Built on the first call and kept until the process ends, so the tests of a binary share one
// root.
inline FinanceEnv& finance_env() {
  static FinanceEnv env;
  return env;
}

// Unwraps a result, recording the error's text before value() is reached.
template <class T>
T ok(Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

inline std::string error_text(const auto& r) { return r.ok() ? std::string("<ok>") : r.error().message(); }

// Names a user after the running test, for example
// "DealFinance.ProposalFromBillingTermsThenSettlementStatus", which keeps the tests' rows apart in
// the shared database. It needs a running test, as there is no current test info outside one.
inline std::string test_user() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// ASSERT leaves this helper but not the test that called it.
inline void exec(const finance::FinanceStore& store, const std::string& sql) {
  auto c = store.conn().value();
  auto r = c->exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
}

inline std::string exec_error(const finance::FinanceStore& store, const std::string& sql) {
  auto c = store.conn().value();
  auto r = c->exec(sql);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// Reads the first column of the first row, so the query has to return one.
inline std::int64_t count(const finance::FinanceStore& store, const std::string& sql) {
  auto c = store.conn().value();
  auto st = c->prepare(sql).value();
  EXPECT_TRUE(st.step().value()) << sql;
  return st.column_int64(0);
}

// The CRM rows a payment points at: a contact, a deal and a to-do item of one user.
struct CrmLinks {
  std::int32_t contact_id = 0;
  std::int32_t deal_id = 0;
  std::int32_t todo_id = 0;
};

// Calls finance_env() while building the store, so the environment is ready before the first open
// and is destroyed after the store.
inline const finance::FinanceStore& shared_store() {
  static const finance::FinanceStore store = [] {
    const std::string path = finance_env().db_path("shared.db");
    (void)contacts::ContactStore::open(path).value();
    (void)dealflow::DealflowStore::open(path).value();
    (void)todo::TodoStore::open(path).value();
    return finance::FinanceStore::open(path).value();
  }();
  return store;
}

// Writes the contact through the deal store's connection, which works because the tables share one
// file. The row id belongs to the connection that did the insert, so it is read from that same
// one.
inline CrmLinks crm_links(const std::string& user) {
  const std::string path = finance_env().db_path("shared.db");
  const auto deals = dealflow::DealflowStore::open(path).value();
  const auto todos = todo::TodoStore::open(path).value();
  CrmLinks l;
  {
    auto c = deals.conn().value();
    auto st = c->prepare("INSERT INTO contacts (user_id, full_name, created_at, updated_at) VALUES (?, 'Payer', 1, 1)")
                  .value();
    st.bind(1, user);
    EXPECT_TRUE(st.run().ok());
    l.contact_id = static_cast<std::int32_t>(c->last_insert_rowid());
  }
  l.deal_id = deals.create_deal(user, "deal of " + user, {}).value().id;
  l.todo_id = todos.create_item(user, "work", std::nullopt, std::nullopt).value().id;
  return l;
}

}  // namespace qm::test
