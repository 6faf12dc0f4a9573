// The budget checks of a chat turn on the real daemon see the turn's own
// records that are still on their way to the file: the query embedding's
// record, committed beside the recall, counts in the chat reservation's
// windows before its commit is through.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/sqlcipher.h"
#include "support/daemon_process.h"

namespace {

// The first column of the first row; -1 when there is none.
std::int64_t scalar(qm::db::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st.ok() || !st->step().value_or(false)) return -1;
  return st->column_int64(0);
}

// A query embedding costs a dollar a token and a chat call next to nothing;
// only the user's hourly budget is set, which the embedding's own check does
// not read: the query's record alone puts the user over it.
void embedding_over_hourly_budget(qm::config::Config& c) {
  qm::test::roomy_rate_limits(c);
  auto& llm = *c.llm;
  if (!llm.pricing) llm.pricing.emplace();
  llm.pricing->standard = qm::config::LlmModePricingConfig{0.01, std::nullopt, 0.01};
  llm.pricing->priority = llm.pricing->standard;
  if (!llm.pricing->embeddings) llm.pricing->embeddings.emplace();
  llm.pricing->embeddings->input_per_1m_tokens_usd = 1'000'000.0;
  llm.budgets = qm::config::LlmBudgetsConfig{};
  llm.budgets->user_hourly_usd = 5.0;
}

TEST(ChatBudgetDaemon, TheChatReservationCountsTheTurnsQueryEmbeddingRecord) {
  qm::test::SuiteDaemon daemon(embedding_over_hourly_budget);
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  daemon.model().set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Fine, thanks"));
  const std::string user = "hourly-user";
  const nlohmann::json body{{"user_id", user}, {"text", "hello there, how are you doing this fine morning"}};
  const auto r = qm::test::call(daemon.port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                                body.dump());

  auto conn = qm::db::open_sqlcipher_connection_sync(daemon.db());
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  const std::string of_user = " FROM llm_usage_events WHERE user_id = '" + user + "' AND ";
  const auto hour_of = [&](const std::string& kind, int denied) {
    return scalar(*conn, "SELECT created_at / 3600" + of_user + "request_kind = '" + kind +
                             "' AND denied = " + std::to_string(denied));
  };
  const std::int64_t embedded_in = hour_of("memory_search_embedding", 0);
  ASSERT_GE(embedded_in, 0) << "the query was not embedded and metered: " << r.body << daemon.log();
  // Across an hour's boundary the chat call falls in a window of its own.
  if (hour_of("tool_loop", 0) > embedded_in) GTEST_SKIP() << "the turn crossed an hour's boundary";
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("LLM user hourly budget exceeded for " + user), std::string::npos) << r.body;
  EXPECT_EQ(hour_of("tool_loop", 1), embedded_in);
  EXPECT_EQ(scalar(*conn, "SELECT count(*)" + of_user + "request_kind = 'tool_loop' AND denied = 0"), 0);
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM messages WHERE user_id = '" + user + "' AND role IN ('user', 'assistant')"),
            0);
}

}  // namespace
