// The budget store: event rows, window upserts per scope and window kind,
// window reads and the filtered usage summary.
#include "llm_budgeting/llm_budget_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/sqlcipher.h"
#include "unit/llm_budgeting/budget_test_support.h"

namespace {

using namespace qm::llm_budgeting;
using qm::test::BudgetTest;
using namespace std::chrono_literals;

// Runs the budget store against a real database file and checks it from two sides: through the
// store's own reads, and through plain SQL on the event and window tables. One recorded event
// becomes a row keyed by its request id and is also added into window rows, one per scope and
// window kind. The window reads return those running totals, while the usage summary is worked out
// from the event rows. Records can also be deferred inside a `DeferredWrites` scope; the tests
// then follow a record from pending, through settling, to stored or lost. Timestamps are passed in
// by hand except in the summary tests, which need the real clock because the store picks the
// current hour and day itself.
class BudgetStoreTest : public BudgetTest {
 protected:
  // This initializer runs while the fixture is being constructed, before any `SetUp`, so
  // `db_path()` has to be usable as soon as the `BudgetTest` base is built.
  LlmBudgetStore store = open();
  LlmBudgetStore open() {
    auto s = LlmBudgetStore::open(db_path());
    // The fatal `ASSERT_*` macros only compile in functions returning void, so a helper with a
    // result reports through `ADD_FAILURE`.
    if (!s.ok()) ADD_FAILURE() << s.error().display();
    return std::move(s).value();
  }
  void record(const UsageEventRecord& e) {
    // A failing assertion here leaves only this helper; the calling test is marked failed but runs
    // on.
    auto r = store.record_event(e);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  // A failed read is reported as a test failure and then yields zeroed totals, so callers can
  // compare fields without checking a result first.
  BudgetWindowTotals totals(std::string_view kind, std::string_view scope, std::string_view id, std::int64_t ts) {
    auto t = store.window_totals(kind, scope, id, ts);
    EXPECT_TRUE(t.ok()) << t.error().display();
    return t.ok() ? *t : BudgetWindowTotals{};
  }
};

TEST_F(BudgetStoreTest, OpeningCreatesBothTablesAndIsRepeatable) {
  EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_master WHERE name IN ('llm_usage_events', 'llm_budget_windows', "
                      "'llm_usage_events_request_id_idx', 'llm_budget_windows_scope_window_idx')"),
            4);
  // Indexes that SQLite makes by itself for keys are named `sqlite_autoindex_...`, so this counts
  // only the ones the store names.
  EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'llm_%'"), 8);
  // The fixture's store is still open on the same file, so creating the schema must tolerate
  // tables and indexes that already exist.
  EXPECT_TRUE(LlmBudgetStore::open(db_path()).ok());
}

TEST_F(BudgetStoreTest, WindowStartsAreFixedBlocksFromTheEpoch) {
  // A start is the timestamp rounded down to a multiple of the window's length: 119 falls in the
  // block 60 to 119.
  EXPECT_EQ(window_start("minute", 119), 60);
  EXPECT_EQ(window_start("hour", 7199), 3600);
  EXPECT_EQ(window_start("day", 86400 * 3 + 5), 86400 * 3);
  // A month is a block of 30 days, 2592000 seconds, not a calendar month.
  EXPECT_EQ(window_start("month", 2592000 + 1), 2592000);
  // An unknown kind has no length to round to and gives the timestamp back unchanged.
  EXPECT_EQ(window_start("week", 12345), 12345);

  // One second before a midnight that is not a 30-day boundary, and the midnight itself.
  const std::int64_t midnight = 86400 * 20;
  record(event("a", "u", "interactive", 1.0, midnight - 1));
  record(event("b", "u", "interactive", 2.0, midnight));
  // The two events are one second apart but on either side of a minute, hour and day boundary, so
  // neither may leak into the other's total.
  for (const char* kind : {"minute", "hour", "day"}) {
    EXPECT_EQ(totals(kind, "global", "global", midnight - 1).billed_total_cost_usd, 1.0) << kind;
    EXPECT_EQ(totals(kind, "global", "global", midnight).billed_total_cost_usd, 2.0) << kind;
  }
  // Day 20 is still inside the first 30-day block, which began at 0, so both events share one
  // month row.
  EXPECT_EQ(totals("month", "user", "u", midnight).requests_count, 2u);
}

TEST_F(BudgetStoreTest, EventCountsInEveryScopeOfEveryWindowKind) {
  const std::int64_t t = 1'700'000'000;
  UsageEventRecord e = event("r1", "alice", "background", 0.25, t);
  e.service_tier = "priority";
  e.job_id = "job-7";
  e.estimated_prompt_tokens = 100;
  e.reserved_completion_tokens = 2048;
  e.actual_prompt_tokens = 90;
  e.actual_completion_tokens = 40;
  e.denied = true;
  record(e);
  // Six scopes (global, user, lane, model, service tier, job) times four window kinds (minute,
  // hour, day, month) make 24 rows.
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_budget_windows"), 24);
  // `updated_at` carries the event's own timestamp, not the time of the write.
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_budget_windows WHERE requests_count = 1 AND denied_requests_count = 1"
                      " AND updated_at = 1700000000"),
            24);
  const std::pair<const char*, const char*> scopes[] = {{"global", "global"}, {"user", "alice"},
                                                        {"lane", "background"}, {"model", "gpt-4.1-mini"},
                                                        {"service_tier", "priority"}, {"job", "job-7"}};
  for (const auto& [scope, id] : scopes) {
    // `t` lies 800 seconds into its hour, so reading at `t + 10` must find the same window row.
    const auto w = totals("hour", scope, id, t + 10);
    // The fields are positional: requests, denied requests, estimated prompt, reserved completion,
    // actual prompt, actual completion and embedding tokens, then the two costs. Estimated and
    // actual counts are kept apart here, unlike in the summary.
    EXPECT_EQ(w, (BudgetWindowTotals{1, 1, 100, 2048, 90, 40, 0, 0.25, 0.25})) << scope;
  }

  UsageEventRecord embedding = event("r2", "alice", "embedding", 0.0, t);
  embedding.job_id = "  ";  // blank: no job scope
  embedding.embedding_input_tokens = 12;
  record(embedding);
  // Global, user and model rows already exist and are added to; the new lane and the new service
  // tier bring 2 x 4 rows.
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_budget_windows"), 24 + 8);  // new lane and tier rows only
  EXPECT_EQ(totals("day", "service_tier", "embedding", t).embedding_input_tokens, 12u);
  EXPECT_EQ(totals("day", "user", "alice", t).requests_count, 2u);
  // The blank job must not have been stored under its raw text either.
  EXPECT_EQ(totals("day", "job", "  ", t).requests_count, 0u);
}

TEST_F(BudgetStoreTest, SameRequestIdReplacesTheRowButWindowsCountBoth) {
  const std::int64_t t = 1'700'000'000;
  record(event("same", "u", "interactive", 1.0, t));
  record(event("same", "u", "interactive", 3.0, t));
  // The event table keeps the latest record for a request id, while the windows are running sums
  // that do not take the replaced record back: 1.0 + 3.0 = 4.0 over two requests.
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events"), 1);
  EXPECT_EQ(query_text("SELECT billed_total_cost_usd FROM llm_usage_events"), "3.0");
  const auto w = totals("minute", "global", "global", t);
  EXPECT_EQ(w.requests_count, 2u);
  EXPECT_EQ(w.billed_total_cost_usd, 4.0);
}

TEST_F(BudgetStoreTest, UnknownWindowsReadAsZeros) {
  record(event("x", "u", "interactive", 1.0, 1'700'000'000));
  EXPECT_EQ(totals("day", "user", "nobody", 1'700'000'000), BudgetWindowTotals{});
  // An unknown window kind is not an error; it simply matches no row.
  EXPECT_EQ(totals("week", "global", "global", 1'700'000'000), BudgetWindowTotals{});
}

TEST_F(BudgetStoreTest, SeveralWindowsReadInOneCallKeepTheirOrder) {
  const std::int64_t t = 1'700'000'000;
  record(event("a", "alice", "interactive", 1.0, t));
  record(event("b", "bob", "interactive", 2.0, t));
  // Results are matched to queries by position only. "carol" has no row, so her slot must come
  // back as zeros rather than be dropped, which would shift the ones after it.
  auto w = store.window_totals_many({{"day", "user", "bob"}, {"day", "user", "carol"}, {"minute", "global", "global"},
                                 {"day", "user", "alice"}},
                                t);
  ASSERT_TRUE(w.ok()) << w.error().display();
  ASSERT_EQ(w->size(), 4u);
  EXPECT_EQ((*w)[0].billed_total_cost_usd, 2.0);
  EXPECT_EQ((*w)[1].requests_count, 0u);
  EXPECT_EQ((*w)[2].requests_count, 2u);
  EXPECT_EQ((*w)[3].billed_total_cost_usd, 1.0);
}

// A record deferred in a request's write scope counts in the windows it
// belongs to while it waits for its commit, and once after it; one that
// failed fails the reads until the scope ends, and counts nowhere after it.
// Outside a scope a deferred record commits at once.
TEST_F(BudgetStoreTest, DeferredRecordsCountBeforeTheirCommitExactlyOnce) {
  const std::int64_t t = 1'700'000'000;
  record(event("a", "alice", "interactive", 1.0, t));
  // Counted on a thread of its own, which has no deferred writes to wait for.
  const auto stored = [&] {
    // `std::launch::async` matters: with the default policy the query could run lazily inside
    // `get()`, on the very thread that holds the deferred writes.
    return std::async(std::launch::async, [&] { return query_int("SELECT count(*) FROM llm_usage_events"); }).get();
  };
  const auto expect_alice = [&](std::uint64_t requests, double billed) {
    const auto day = totals("day", "user", "alice", t);
    EXPECT_EQ(day.requests_count, requests);
    EXPECT_EQ(day.billed_total_cost_usd, billed);
  };
  {
    qm::db::DeferredWrites scope;
    // The record only joins the scope here, so an ok result says nothing yet about its insert.
    ASSERT_TRUE(store.record_event(event("b", "alice", "interactive", 2.0, t), RecordCommit::with_request).ok());
    EXPECT_EQ(stored(), 1);  // not committed yet
    // One stored event of 1.0 plus the pending one of 2.0.
    expect_alice(2, 3.0);
    EXPECT_EQ(totals("minute", "global", "global", t + 60).requests_count, 0u);  // another window
    EXPECT_EQ(totals("day", "user", "bob", t).requests_count, 0u);               // another scope
    EXPECT_EQ(totals("day", "lane", "interactive", t).requests_count, 2u);
    ASSERT_TRUE(scope.settle().ok());
    EXPECT_EQ(stored(), 2);
    // The same totals as before the commit: once stored, the record must no longer be added as
    // pending, or it would count twice.
    expect_alice(2, 3.0);
  }
  expect_alice(2, 3.0);
  {
    qm::db::DeferredWrites scope;
    // The lane "batch" breaks a CHECK constraint, but the insert has not been judged yet, so the
    // failure first shows in `settle()`.
    ASSERT_TRUE(store.record_event(event("bad", "alice", "batch", 1.0, t), RecordCommit::with_request).ok());
    EXPECT_FALSE(scope.settle().ok());
    auto refused = store.window_totals("day", "user", "alice", t);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("CHECK constraint failed"), std::string::npos) << refused.error().message();
  }
  {
    // A fresh scope starts without the earlier failure, and the refused record has left no trace
    // in the totals.
    qm::db::DeferredWrites scope;
    expect_alice(2, 3.0);
  }
  // With no scope open there is nothing to wait for, so the row is visible at once: 1.0 + 2.0 +
  // 4.0 = 7.0.
  ASSERT_TRUE(store.record_event(event("c", "alice", "interactive", 4.0, t), RecordCommit::started).ok());
  EXPECT_EQ(stored(), 3);
  expect_alice(3, 7.0);
}

// A deferred record lost other than by its own insert (its group could not
// take the file's lock from another connection; an earlier deferred write of
// the request failed) fails the reads once that is known, as a wait for it
// would; a record made after it (the call it meters was made) still stands.
TEST_F(BudgetStoreTest, AReadFailsOnceADeferredWriteIsKnownLostAndLaterRecordsStillStand) {
  const std::int64_t t = 1'700'000'000;
  const auto pool = qm::db::Pool::for_path(db_path());
  struct Case {
    const char* user;
    bool lock_held;     // by another connection past the busy timeout
    bool earlier_fails; // a write deferred before the first record
    const char* error;
    // With the lock held the first record is lost and only the later one is stored; after an
    // unrelated failed write both records are stored, even though reads fail in between.
    std::int64_t stored;  // of the first record and the later one
  };
  const std::vector<Case> cases = {
      {"busy-at-begin", true, false, "database is locked", 1},
      {"earlier-write-failed", false, true, "no such table", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user);
    const std::string user = k.user;
    // The transaction is declared after its connection so that it is destroyed first, also when a
    // failed assertion returns early.
    std::optional<qm::db::PooledConnection> holder;
    std::optional<qm::db::Transaction> held;
    if (k.lock_held) {
      holder.emplace(pool->acquire().value());
      // An immediate transaction takes SQLite's write lock at once, so another connection cannot
      // begin writing until it ends.
      held.emplace(qm::db::Transaction::immediate(**holder).value());
    }
    {
      qm::db::DeferredWrites scope;
      if (k.earlier_fails) {
        // Deferring succeeds although the table does not exist; the statement fails only when it
        // is run.
        ASSERT_TRUE(pool->write_deferred([](qm::db::Connection& c) { return c.exec("INSERT INTO missing VALUES (1)"); })
                        .ok());
      }
      // `started` sends the write on its way without waiting for `settle()`, which is why the loop
      // below can see its outcome while the scope is still open.
      ASSERT_TRUE(store.record_event(event(user + "-first", user, "interactive", 1.0, t), RecordCommit::started).ok());
      // Counted while on its way; failed once its group is done.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      auto read = store.window_totals("day", "user", user, t);
      // Until the loss is known the record must count exactly once; the deadline turns a loss that
      // is never reported into a failure instead of an endless loop.
      while (read.ok() && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(read->requests_count, 1u);
        std::this_thread::sleep_for(1ms);
        read = store.window_totals("day", "user", user, t);
      }
      ASSERT_FALSE(read.ok()) << "the lost write went unnoticed";
      EXPECT_NE(read.error().message().find(k.error), std::string::npos) << read.error().message();
      // The lock has to go before the later record is made, or that record would be lost to it as
      // well. The transaction ends before its connection is given up.
      held.reset();
      holder.reset();
      ASSERT_TRUE(
          store.record_event(event(user + "-later", user, "interactive", 2.0, t), RecordCommit::with_request).ok());
      // `settle()` reports the first loss although the later record does get stored, as the row
      // counts below confirm.
      auto settled = scope.settle();
      ASSERT_FALSE(settled.ok()) << "a failed write still fails the request";
      EXPECT_NE(settled.error().message().find(k.error), std::string::npos) << settled.error().message();
    }
    EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events WHERE user_id = '" + user + "'"), k.stored);
    EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events WHERE request_id = '" + user + "-later'"), 1);
  }
}

TEST_F(BudgetStoreTest, RejectedEventLeavesNothingBehind) {
  // Without a commit mode the record is written at once, so the constraint error comes straight
  // back from the call.
  auto r = store.record_event(event("bad", "u", "batch", 1.0, 1'700'000'000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), qm::Error::Kind::Runtime);
  EXPECT_NE(r.error().message().find("CHECK constraint failed"), std::string::npos) << r.error().message();
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events"), 0);
  // The event row and its window rows stand or fall together.
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_budget_windows"), 0);
}

TEST_F(BudgetStoreTest, EmptySummaryHasZerosAndEmptyLists) {
  auto s = store.usage_summary_filtered(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(s.ok()) << s.error().display();
  const auto zeros = R"({"requests_count":0,"denied_requests_count":0,"prompt_tokens":0,"completion_tokens":0,)"
                     R"("embedding_tokens":0,"estimated_total_cost_usd":0.0,"billed_total_cost_usd":0.0})";
  // Comparing the dumped text pins the key order and that zero costs are written as `0.0`, not
  // `0`.
  EXPECT_EQ(s->to_json().dump(), std::string(R"({"current_hour":)") + zeros + R"(,"today":)" + zeros +
                                     R"(,"by_user":[],"by_model":[],"by_service_tier":[],"by_lane":[],"by_job":[],)"
                                     R"("denial_reasons":[]})");
}

TEST_F(BudgetStoreTest, SummaryTotalsGroupsAndFilters) {
  // The summary takes no timestamp, so events must be dated by the real clock to fall into its
  // current hour and today.
  const std::int64_t now = unix_now();
  auto e1 = event("1", "team-ops", "interactive", 0.5, now);
  e1.estimated_prompt_tokens = 100;
  e1.actual_prompt_tokens = 80;
  e1.reserved_completion_tokens = 50;
  auto e2 = event("2", "devops", "background", 0.0, now);
  e2.service_tier = "priority";
  e2.job_id = "job-1";
  e2.billed_total_cost_usd.reset();  // falls back to the estimate
  e2.estimated_total_cost_usd = 0.25;
  e2.denied = true;
  e2.denial_reason = "runtime error: LLM global daily budget exceeded";
  auto e3 = event("3", "o'brien", "embedding", 0.1, now - 86400 * 3);  // outside both periods
  e3.embedding_input_tokens = 7;
  for (const auto& e : {e1, e2, e3}) record(e);

  auto s = store.usage_summary_filtered(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10).value();
  EXPECT_EQ(s.today.requests_count, 2u);
  EXPECT_EQ(s.today.denied_requests_count, 1u);
  // Actual tokens win over the estimate (80, not 100). The next line shows the fallback: with no
  // actual completion count the 50 reserved tokens are used.
  EXPECT_EQ(s.today.prompt_tokens, 80u);
  EXPECT_EQ(s.today.completion_tokens, 50u);
  EXPECT_DOUBLE_EQ(s.today.estimated_total_cost_usd, 0.75);
  // 0.5 billed for the first event plus 0.25 estimated for the second, which has no billed cost.
  EXPECT_DOUBLE_EQ(s.today.billed_total_cost_usd, 0.75);
  ASSERT_EQ(s.by_user.size(), 3u);  // the grouped lists cover all time without a window
  // Groups are ordered by billed cost, here 0.5, then 0.25, then 0.1.
  EXPECT_EQ(s.by_user[0].key, "team-ops");
  ASSERT_EQ(s.by_service_tier.size(), 3u);
  EXPECT_EQ(s.by_service_tier[2].key, "embedding");
  EXPECT_EQ(s.by_service_tier[2].embedding_tokens, 7u);
  // Events without a job form no group of their own.
  ASSERT_EQ(s.by_job.size(), 1u);
  EXPECT_EQ(s.by_job[0].key, "job-1");
  ASSERT_EQ(s.denial_reasons.size(), 1u);
  EXPECT_EQ(s.denial_reasons[0].key, "runtime error: LLM global daily budget exceeded");

  // The filter is trimmed, ignores case and matches anywhere in the name, so it finds both
  // "team-ops" and "devops".
  auto ops = store.usage_summary_filtered(std::nullopt, " OPS ", std::nullopt, std::nullopt, 10).value();
  EXPECT_EQ(ops.by_user.size(), 2u);
  auto quote = store.usage_summary_filtered(std::nullopt, "o'b", std::nullopt, std::nullopt, 10).value();
  ASSERT_EQ(quote.by_user.size(), 1u);
  EXPECT_EQ(quote.by_user[0].key, "o'brien");
  auto wildcard = store.usage_summary_filtered(std::nullopt, "team_ops", std::nullopt, std::nullopt, 10).value();
  EXPECT_EQ(wildcard.by_user.size(), 1u);  // "_" keeps its wildcard meaning
  // An empty filter counts as none. Model and job filters are combined and also narrow the period
  // totals, leaving just the second event.
  auto by_job = store.usage_summary_filtered(std::nullopt, "", "GPT", "JOB-1", 10).value();
  EXPECT_EQ(by_job.today.requests_count, 1u);

  // The window name is trimmed and ignores case too; the three-day-old event drops out of the
  // grouped lists.
  auto hour = store.usage_summary_filtered("Hour ", std::nullopt, std::nullopt, std::nullopt, 10).value();
  EXPECT_EQ(hour.by_user.size(), 2u);
  auto week = store.usage_summary_filtered("week", std::nullopt, std::nullopt, std::nullopt, 10).value();
  EXPECT_EQ(week.by_user.size(), 3u);
  // The window argument limits the grouped lists, not the today totals.
  EXPECT_EQ(week.today.requests_count, 2u);
}

TEST_F(BudgetStoreTest, GroupsSortByBilledCostThenRequestsAndLimitZeroGivesOne) {
  const std::int64_t now = unix_now();
  record(event("1", "a", "interactive", 1.0, now));
  record(event("2", "b", "interactive", 0.5, now));
  record(event("3", "b", "interactive", 0.5, now));
  record(event("4", "c", "interactive", 1.0, now));
  auto s = store.usage_summary_filtered(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10).value();
  ASSERT_EQ(s.by_user.size(), 3u);
  // Billed cost is 1.0 for "a", "b" (0.5 + 0.5) and "c" alike, so b's two requests decide.
  EXPECT_EQ(s.by_user[0].key, "b");  // ties on cost: more requests first
  EXPECT_EQ(s.by_user[0].requests_count, 2u);
  // A limit of 0 is raised to 1 instead of returning empty lists.
  auto one = store.usage_summary_filtered(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0).value();
  EXPECT_EQ(one.by_user.size(), 1u);
  EXPECT_EQ(one.by_lane.size(), 1u);
}

// Repeated reads may answer from the last one, but never past a commit:
// the store's own writes, another connection's and another process's.
TEST_F(BudgetStoreTest, ARepeatedSummarySeesEveryLaterCommit) {
  const std::int64_t now = unix_now();
  auto today = [&] {
    return store.usage_summary_filtered("day", std::nullopt, std::nullopt, std::nullopt, 10).value().today.requests_count;
  };
  record(event("1", "a", "interactive", 1.0, now));
  EXPECT_EQ(today(), 1u);
  EXPECT_EQ(today(), 1u);
  record(event("2", "a", "interactive", 1.0, now));
  EXPECT_EQ(today(), 2u);
  {  // a connection outside the pool, as another process would write
    // This commit bypasses the store, so a remembered answer can only be dropped by noticing that
    // the database itself changed.
    auto other = qm::db::open_sqlcipher_connection_sync(db_path()).value();
    ASSERT_TRUE(other.exec("DELETE FROM llm_usage_events WHERE request_id = '1'").ok());
  }
  // Only the event row was deleted and its window rows remain, so the drop shows that the summary
  // reads events.
  EXPECT_EQ(today(), 1u);
  auto filtered = store.usage_summary_filtered("day", "zzz", std::nullopt, std::nullopt, 10).value();
  EXPECT_EQ(filtered.today.requests_count, 0u) << "another filter is another answer";
  // The filtered read must not have replaced the remembered unfiltered answer.
  EXPECT_EQ(today(), 1u);
}

}  // namespace
