// The budget checks of a chat turn on the real daemon see the turn's own
// records that are still on their way to the file: the query embedding's
// record, committed beside the recall, counts in the chat reservation's
// windows before its commit is through. They see an earlier turn's message
// embeddings as each call is made, not once all of them are.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/sqlcipher.h"
#include "llm_budgeting/llm_tokenizer.h"
#include "support/daemon_process.h"
#include "support/gate_daemon.h"
#include "support/held_call.h"

namespace {

// The first column of the first row; -1 when there is none.
std::int64_t scalar(qm::db::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st.ok() || !st->step().value_or(false)) return -1;
  return st->column_int64(0);
}

// An embedding costs a dollar a token and a chat call next to nothing; every
// budget but the user's hourly one, which the embedding's own check does not
// read, is out of reach (unset, the stored configuration gets defaults).
void embeddings_at_a_dollar_a_token(qm::config::Config& c, double user_hourly_usd) {
  qm::test::roomy_rate_limits(c);
  auto& llm = *c.llm;
  if (!llm.pricing) llm.pricing.emplace();
  llm.pricing->standard = qm::config::LlmModePricingConfig{0.01, std::nullopt, 0.01};
  llm.pricing->priority = llm.pricing->standard;
  if (!llm.pricing->embeddings) llm.pricing->embeddings.emplace();
  llm.pricing->embeddings->input_per_1m_tokens_usd = 1'000'000.0;
  constexpr double kOutOfReach = 1e12;
  const qm::config::LlmBudgetLaneConfig lane{kOutOfReach, kOutOfReach};
  llm.budgets = qm::config::LlmBudgetsConfig{lane, lane, user_hourly_usd, kOutOfReach, kOutOfReach, kOutOfReach};
}

// The query's record alone (8 tokens) puts the user over the budget.
void embedding_over_hourly_budget(qm::config::Config& c) { embeddings_at_a_dollar_a_token(c, 5.0); }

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

// A turn's user message embedding is in the file while the turn's next
// message is still being embedded (the service holds it): the user's next
// turn, under an hourly budget that the first turn's query and message
// embeddings together exceed and either alone does not, is refused instead
// of making a chat call the limit forbids. Afterwards every record and
// vector row of the first turn stands.
TEST(ChatBudgetDaemon, AnEarlierTurnsMessageEmbeddingCountsWhileItsNextMessageIsEmbedded) {
  std::string first_text = "first turn:";
  for (int i = 0; i < 1000; ++i) first_text += " remember the green kettle";
  // A dollar a token: the query and the message embedding of this text cost
  // it twice; the stored context, the short texts and the chat calls fit in
  // the half left.
  const auto tokens = qm::llm_budgeting::count_text_tokens("text-embedding-3-small", first_text);
  ASSERT_TRUE(tokens.ok()) << tokens.error().display();
  const double hourly = 1.5 * *tokens;
  qm::test::SuiteDaemon daemon([&](qm::config::Config& c) { embeddings_at_a_dollar_a_token(c, hourly); });
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  const std::string user = "held-embedding-user";
  const std::string answer = "Noted: the green kettle";
  daemon.model().set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text(answer));
  auto held = std::make_shared<qm::test::HeldCall>();
  daemon.model().set_default(
      qm::test::ModelEndpoint::Embeddings, qm::test::FakeReply([held, answer](const qm::test::ModelRequest& req) {
        if (req.json.value("input", nlohmann::json()).dump().find(answer) != std::string::npos) held->hold();
        return qm::test::FakeReply::embeddings({{std::vector<float>(8, 0.25f)}}).render(req);
      }));
  qm::test::ReleaseOnExit release{held};
  const auto turn = [&](const std::string& text) {
    const nlohmann::json body{{"user_id", user}, {"text", text}};
    return qm::test::call(daemon.port(), "POST", "/process_text", qm::test::json_token_headers(), false, body.dump());
  };

  const auto first = turn(first_text);
  ASSERT_EQ(first.status, 200) << first.body << daemon.log();
  ASSERT_TRUE(held->wait_arrived(std::chrono::seconds(60))) << daemon.log();
  auto conn = qm::db::open_sqlcipher_connection_sync(daemon.db());
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  const std::string of_user = " FROM llm_usage_events WHERE user_id = '" + user + "' AND ";
  const std::string user_message_record = of_user + "request_kind = 'memory_append_embedding' AND "
                                                    "json_extract(metadata_json, '$.role') = 'user'";
  // Its commit was started beside the next call: it lands soon, not at once.
  std::int64_t stored = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       stored == 0 && std::chrono::steady_clock::now() < until;) {
    stored = scalar(*conn, "SELECT count(*)" + user_message_record);
    if (stored == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stored, 1) << "the first message's record is not in the file while the second is embedded";

  const auto second = turn("second turn: which kettle was it");
  const std::int64_t recorded_in = scalar(*conn, "SELECT created_at / 3600" + user_message_record);
  const std::int64_t now_hour = scalar(*conn, "SELECT unixepoch() / 3600");
  held->release();
  if (now_hour != recorded_in) GTEST_SKIP() << "the turns crossed an hour's boundary";
  EXPECT_EQ(second.status, 500) << second.body;
  EXPECT_NE(second.body.find("LLM user hourly budget exceeded for " + user), std::string::npos) << second.body;
  EXPECT_EQ(scalar(*conn, "SELECT count(*)" + of_user + "request_kind = 'tool_loop' AND denied = 0"), 1);
  EXPECT_EQ(scalar(*conn, "SELECT count(*)" + of_user + "request_kind = 'tool_loop' AND denied = 1"), 1);

  // Released, the second message's record and both vector rows stand.
  std::int64_t records = 0, rows = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       (records != 2 || rows != 2) && std::chrono::steady_clock::now() < until;) {
    // The turn's two messages; the user's stored context is embedded too.
    records = scalar(*conn, "SELECT count(*)" + of_user + "request_kind = 'memory_append_embedding' AND "
                                                         "json_extract(metadata_json, '$.role') IN ('user', 'assistant')");
    rows = scalar(*conn, "SELECT count(*) FROM message_vectors WHERE user_id = '" + user +
                             "' AND role IN ('user', 'assistant')");
    if (records != 2 || rows != 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(records, 2) << daemon.log();
  EXPECT_EQ(rows, 2) << daemon.log();
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM messages WHERE user_id = '" + user + "' AND role IN ('user', 'assistant')"),
            2);
}

// Turns that must not straddle a minute's boundary, whose token window they test.
void wait_for_fresh_minute() {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now % 60 >= 40) std::this_thread::sleep_for(std::chrono::seconds(61 - now % 60));
}

// The service's chat reply, reporting usage far beyond any request for the
// turns of `user`.
qm::test::FakeReply hoarding_usage_for(std::string user, qm::test::ChatScript script) {
  return qm::test::FakeReply([user = std::move(user), script = std::move(script)](const qm::test::ModelRequest& req) {
    nlohmann::json body = qm::test::chat_completion_body(script, req);
    if (qm::test::model_turn_of(req).user == user) {
      body["usage"] = {{"prompt_tokens", 99999999999LL}, {"completion_tokens", 99999999999LL}};
    }
    return qm::test::FakeReply::raw(200, body.dump()).render(req);
  });
}

// The service's reply to a turn of `user`: `calls`, reporting usage far
// beyond any request, until the prompt shows their results; then "Done.".
// Other users' turns are answered "Done.".
qm::test::FakeReply hoarding_calls_for(const std::string& user, const std::vector<qm::test::FakeToolCall>& calls) {
  return qm::test::FakeReply([user, calls](const qm::test::ModelRequest& req) {
    const auto asked = qm::test::model_turn_of(req);
    if (asked.user != user || asked.prompt.find("OBSERVATION") != std::string::npos) {
      return qm::test::FakeReply::text("Done.").render(req);
    }
    return hoarding_usage_for(user, {.tool_calls = calls}).render(req);
  });
}

std::string turn(int port, const std::string& user, const std::string& text, long* status = nullptr) {
  const auto r = qm::test::call(port, "POST", "/process_text", qm::test::json_token_headers(), false,
                                nlohmann::json{{"user_id", user}, {"text", text}}.dump());
  if (status) *status = r.status;
  return r.body;
}

// A usage figure beyond anything the request could take counts as its
// bound, its own estimate and completion allowance, and is logged as the
// service sent it: after four such replies the token window keeps room for
// the next user's turn.
TEST(ChatBudgetDaemon, AHugeReportedUsageIsClampedAndTheNextUsersTurnRuns) {
  qm::test::SuiteDaemon daemon(qm::test::roomy_rate_limits);  // 1,000,000 tokens a minute
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  daemon.model().set_default(qm::test::ModelEndpoint::ChatCompletions,
                             hoarding_usage_for("hoarder", {.content = "Fine, thanks"}));
  wait_for_fresh_minute();
  long status = 0;
  std::string body;
  for (int i = 0; i < 4; ++i) {
    body = turn(daemon.port(), "hoarder", "hello there, how are you doing " + std::to_string(i), &status);
    ASSERT_EQ(status, 200) << body;
  }
  body = turn(daemon.port(), "next-user", "hello there, how are you doing", &status);
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, R"({"text":"Fine, thanks"})");

  auto conn = qm::db::open_sqlcipher_connection_sync(daemon.db());
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  const std::string of = " FROM llm_usage_events WHERE user_id = 'hoarder' AND request_kind = 'tool_loop'";
  EXPECT_EQ(scalar(*conn, "SELECT count(*)" + of), 4);
  EXPECT_EQ(scalar(*conn, "SELECT count(*)" + of +
                              " AND actual_prompt_tokens = estimated_prompt_tokens + reserved_completion_tokens"
                              " AND actual_completion_tokens = actual_prompt_tokens"
                              " AND actual_total_tokens = 2 * actual_prompt_tokens AND actual_prompt_tokens > 0"),
            4);
  const std::int64_t bound = scalar(*conn, "SELECT max(estimated_prompt_tokens + reserved_completion_tokens)" + of);
  EXPECT_NE(daemon.log().find("Reported prompt_tokens 99999999999 of request "), std::string::npos) << daemon.log();
  EXPECT_NE(daemon.log().find("Reported completion_tokens 99999999999 of request "), std::string::npos);
  EXPECT_NE(daemon.log().find(") clamped to " + std::to_string(bound)), std::string::npos);
  EXPECT_EQ(daemon.log().find("4294967295"), std::string::npos);
}

// A turn that a refusal ends after its tool calls ran says what ran: the
// answer names each call (tool, action, id), and the history keeps that
// text as the assistant's message, answered whole or streamed. Here the
// first reply reports so many tokens that the turn's next request is past
// the minute's token limit: a request's own bound (its estimate and
// allowance, some 9,000 tokens here) fits under the limit, the clamped
// prompt and completion counts with the next request do not.
TEST(ChatBudgetDaemon, ARefusalAfterToolCallsRanNamesThemInTheAnswerAndTheHistory) {
  struct Case {
    const char* route;
    long status;
    // The error's text in the answer's body.
    std::function<std::string(const std::string&)> error_of;
  };
  const Case cases[] = {
      {"/process_text", 500,
       [](const std::string& body) { return nlohmann::json::parse(body, nullptr, false).value("error", ""); }},
      {"/process_text_stream", 200,
       [](const std::string& body) {
         const std::string lead = "\n[error] ";
         return body.starts_with(lead) ? body.substr(lead.size()) : std::string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    qm::test::SuiteDaemon daemon([](qm::config::Config& config) {
      qm::test::roomy_rate_limits(config);
      config.llm->rate_limits->tokens_per_minute = 16000;
    });
    ASSERT_NE(daemon.port(), 0) << daemon.log();
    const std::string user = "four-todos-user";
    std::vector<qm::test::FakeToolCall> creates;
    for (const char* title : {"buy milk", "buy eggs", "buy bread", "buy tea"}) {
      creates.push_back({"", "todo", nlohmann::json{{"action", "create"}, {"title", title}}.dump()});
    }
    daemon.model().set_default(qm::test::ModelEndpoint::ChatCompletions, hoarding_calls_for(user, creates));
    wait_for_fresh_minute();
    const auto answer = qm::test::call(
        daemon.port(), "POST", c.route, qm::test::json_token_headers(), false,
        nlohmann::json{{"user_id", user}, {"text", "add four todos: milk, eggs, bread and tea"}}.dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const std::string error = c.error_of(answer.body);
    const std::regex named(
        R"(runtime error: LLM token-per-minute limit reached \(16000\); raise llm\.rate_limits\.tokens_per_minute )"
        R"(to allow more\. Tool calls that ran before it: )"
        R"(todo create \(id ([0-9]+)\), todo create \(id ([0-9]+)\), todo create \(id ([0-9]+)\), )"
        R"(todo create \(id ([0-9]+)\))");
    std::smatch ids;
    ASSERT_TRUE(std::regex_match(error, ids, named)) << answer.body << daemon.log();
    // Each id is the to-do that call wrote.
    const char* titles[] = {"buy milk", "buy eggs", "buy bread", "buy tea"};
    for (int i = 0; i < 4; ++i) {
      const auto detail = qm::test::call(daemon.port(), "GET",
                                         "/crm/todos/detail?user_id=" + user + "&todo_id=" + ids[i + 1].str(),
                                         qm::test::token_headers());
      ASSERT_EQ(detail.status, 200) << detail.body;
      EXPECT_EQ(nlohmann::json::parse(detail.body)["todo"]["title"], titles[i]);
    }
    const auto history = qm::test::call(daemon.port(), "GET", "/chat_history?user_id=" + user + "&limit=0",
                                        qm::test::token_headers());
    ASSERT_EQ(history.status, 200) << history.body;
    const std::string kept = error.substr(std::string("runtime error: ").size());
    EXPECT_NE(history.body.find(nlohmann::json("assistant: " + kept).dump().substr(1)), std::string::npos)
        << history.body;
    auto conn = qm::db::open_sqlcipher_connection_sync(daemon.db());
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM messages WHERE user_id = '" + user + "' AND role = 'user'"), 1);
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM messages WHERE user_id = '" + user + "' AND role = 'assistant'"),
              1);
  }
}

// A background job that a refusal ends after its tool calls ran is not run
// again: the retry would write the same records a second time. Its run says
// what ran, and the job stays failed with the reason in its events.
TEST(ChatBudgetDaemon, AJobEndedAfterItsToolCallsRanIsNotRetried) {
  qm::test::SuiteDaemon daemon([](qm::config::Config& config) {
    qm::test::roomy_rate_limits(config);
    // The first request fits; its clamped usage with the next one does not.
    config.llm->rate_limits->tokens_per_minute = 16000;
  });
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  const std::string user = "job-writer";
  const std::vector<qm::test::FakeToolCall> create{
      {"", "todo", nlohmann::json{{"action", "create"}, {"title", "call the bank"}}.dump()}};
  daemon.model().set_default(qm::test::ModelEndpoint::ChatCompletions, hoarding_calls_for(user, create));
  wait_for_fresh_minute();
  const auto queued = qm::test::call(daemon.port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                                     nlohmann::json{{"user_id", user}, {"text", "/bg add a todo to call the bank"}}.dump());
  ASSERT_EQ(queued.status, 200) << queued.body;
  std::smatch m;
  const std::string text = nlohmann::json::parse(queued.body)["text"];
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(background job (\d+))"))) << text;
  const std::string detail_route = "/agent/jobs/detail?user_id=" + user + "&job_id=" + m[1].str();

  nlohmann::json detail;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    const auto r = qm::test::call(daemon.port(), "GET", detail_route, qm::test::token_headers());
    ASSERT_EQ(r.status, 200) << r.body;
    detail = nlohmann::json::parse(r.body);
    // Done once the attempt's last event, retry or not, is written.
    const auto& events = detail["events"];
    if (std::any_of(events.begin(), events.end(), [](const auto& e) { return e["level"] == "warn"; })) break;
  }
  ASSERT_EQ(detail["runs"].size(), 1u) << detail.dump() << daemon.log();
  EXPECT_EQ(detail["job"]["status"], "failed") << detail.dump();
  const std::string failure = detail["runs"][0].value("error_summary", "");
  const std::regex named(R"(runtime error: LLM token-per-minute limit reached \(16000\); raise )"
                         R"(llm\.rate_limits\.tokens_per_minute to allow more\. )"
                         R"(Tool calls that ran before it: todo create \(id ([0-9]+)\))");
  std::smatch id;
  ASSERT_TRUE(std::regex_match(failure, id, named)) << detail.dump();
  const auto todo = qm::test::call(daemon.port(), "GET",
                                   "/crm/todos/detail?user_id=" + user + "&todo_id=" + id[1].str(),
                                   qm::test::token_headers());
  ASSERT_EQ(todo.status, 200) << todo.body;
  EXPECT_EQ(nlohmann::json::parse(todo.body)["todo"]["title"], "call the bank");
  std::vector<std::string> said;
  for (const auto& event : detail["events"]) said.push_back(event.value("message", ""));
  EXPECT_NE(std::find(said.begin(), said.end(), "job not retried: its tool calls took effect"), said.end())
      << detail.dump();
  EXPECT_EQ(std::find(said.begin(), said.end(), "job retry queued"), said.end()) << detail.dump();
}

}  // namespace
