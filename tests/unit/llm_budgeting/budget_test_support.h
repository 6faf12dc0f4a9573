// Fixture of the budget tests: a private application root with the keyring
// off, the default `llm` section, and direct reads of the two tables.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "config/config.h"
#include "db/pool.h"
#include "llm_budgeting/llm_budget_store.h"
#include "support/temp_dir.h"

namespace qm::test {

class BudgetTest : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv keyring_off{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_file = "quillmote-bot.db";  // a case of its own takes a file of its own
  std::string db_path() const { return (root.path() / "data" / db_file).string(); }

  static config::Config default_config() {
    config::Config cfg;
    cfg.llm = config::default_llm_budgeting_config();
    return cfg;
  }

  std::int64_t query_int(const std::string& sql) const {
    auto conn = db::Pool::for_path(db_path())->acquire();
    EXPECT_TRUE(conn.ok()) << conn.error().display();
    auto st = conn.value()->prepare(sql);
    EXPECT_TRUE(st.ok()) << st.error().display();
    auto row = st.value().step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return st.value().column_int64(0);
  }

  std::string query_text(const std::string& sql) const {
    auto conn = db::Pool::for_path(db_path())->acquire();
    auto st = conn.value()->prepare(sql);
    EXPECT_TRUE(st.ok()) << st.error().display();
    auto row = st.value().step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return st.value().column_text(0);
  }

  // Tests that count per-minute windows avoid straddling a minute boundary.
  static void wait_for_fresh_minute() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (now % 60 >= 55) std::this_thread::sleep_for(std::chrono::seconds(61 - now % 60));
  }

  static std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // A committed chat event, with only what the budget checks read.
  static llm_budgeting::UsageEventRecord event(std::string request_id, std::string user, std::string lane,
                                               double billed, std::int64_t created_at) {
    llm_budgeting::UsageEventRecord e;
    e.request_id = std::move(request_id);
    e.user_id = std::move(user);
    e.request_kind = "tool_loop";
    e.lane = std::move(lane);
    e.service_tier = e.lane == "embedding" ? std::nullopt : std::optional<std::string>("standard");
    e.provider = "openai";
    e.model = "gpt-4.1-mini";
    e.billed_total_cost_usd = billed;
    e.estimated_total_cost_usd = billed;
    e.created_at = created_at;
    return e;
  }
};

}  // namespace qm::test
