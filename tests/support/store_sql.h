// Raw SQL against a store's database, for tests that set up or inspect rows
// the store's own operations would not write.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qm::test {

// Runs SQL on a pooled connection of any store with conn().
template <class Store>
void exec_sql(const Store& store, const std::string& sql) {
  auto conn = store.conn();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  auto r = conn->get().exec(sql);
  ASSERT_TRUE(r.ok()) << r.error().display() << "\n" << sql;
}

// The first column of the first row.
template <class Store>
std::int64_t query_int(const Store& store, const std::string& sql) {
  auto conn = store.conn();
  EXPECT_TRUE(conn.ok());
  auto st = conn->get().prepare(sql);
  EXPECT_TRUE(st.ok()) << st.error().display();
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return st->column_int64(0);
}

}  // namespace qm::test
