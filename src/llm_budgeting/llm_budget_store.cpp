/*
 * Stores metered usage in SQLite twice: as one row per event, and as running totals per time
 * window and scope, so a limit check looks up a few rows instead of summing events. Recording an
 * event writes both forms in one callback, at once or deferred with the thread's other writes. The
 * totals reader takes the window rows and adds this thread's deferred records that the file does
 * not hold yet, which a thread-local list remembers for the current deferral scope. Writer and
 * reader must derive window starts and scopes through the same helpers, or their rows stop
 * matching. The usage summary bypasses the window rows and aggregates the events themselves,
 * keeping its last answer on the connection.
 */
#include "llm_budgeting/llm_budget_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "core/text.h"
#include "db/migrations.h"
#include "db/pool.h"

namespace qm::llm_budgeting {
namespace {

// Looked up by exact text when the store opens; if no migration has this name, opening fails.
constexpr std::string_view kTablesMigration = "20260314_create_llm_budgeting_core";

// A fixed block of time counted from the Unix epoch, not a sliding span. The name is stored in
// each window row, so renaming a kind would cut it off from the totals already saved under the old
// name.
struct WindowKind {
  std::string_view name;
  // Used as a divisor by window_start, so it must not be zero.
  std::int64_t seconds;
};
// "month" is a fixed 30-day block, not a calendar month.
constexpr std::array<WindowKind, 4> kWindowKinds{{
    {"minute", 60},
    {"hour", 3600},
    {"day", 86400},
    {"month", 2592000},
}};

// A row that conflicts on a unique key is replaced instead of failing the insert. The parameter
// numbers follow the column list and insert_event binds in that order, so a new column means
// changing the list, the numbers and the bind call together.
constexpr std::string_view kInsertEvent = R"SQL(
INSERT OR REPLACE INTO llm_usage_events (
  request_id, user_id, job_id, request_kind, lane, service_tier, provider, model, pricing_version,
  estimated_prompt_tokens, reserved_completion_tokens, actual_prompt_tokens, actual_completion_tokens,
  actual_total_tokens, embedding_input_tokens, estimated_input_cost_usd, estimated_output_cost_usd,
  estimated_total_cost_usd, billed_input_cost_usd, billed_output_cost_usd, billed_total_cost_usd,
  denied, denial_reason, metadata_json, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22,
        ?23, ?24, ?25))SQL";

// Every window row of one event in one statement: one row per window kind
// and scope, in that order.
constexpr std::string_view kUpsertWindowsHead = R"SQL(
INSERT INTO llm_budget_windows (
  window_kind, scope_kind, scope_id, window_start, requests_count, denied_requests_count,
  estimated_prompt_tokens, reserved_completion_tokens, actual_prompt_tokens, actual_completion_tokens,
  embedding_input_tokens, estimated_total_cost_usd, billed_total_cost_usd, updated_at)
VALUES )SQL";
// A bare column name on the right is the stored row's value and excluded is the offered one, so
// counters accumulate without being read first: a stored requests_count of 4 offered 1 becomes 5.
// Only updated_at is overwritten. SQLite accepts this clause only if a unique index covers exactly
// the four conflict columns.
constexpr std::string_view kUpsertWindowsTail = R"SQL(
ON CONFLICT (window_kind, scope_kind, scope_id, window_start) DO UPDATE SET
  requests_count = requests_count + excluded.requests_count,
  denied_requests_count = denied_requests_count + excluded.denied_requests_count,
  estimated_prompt_tokens = estimated_prompt_tokens + excluded.estimated_prompt_tokens,
  reserved_completion_tokens = reserved_completion_tokens + excluded.reserved_completion_tokens,
  actual_prompt_tokens = actual_prompt_tokens + excluded.actual_prompt_tokens,
  actual_completion_tokens = actual_completion_tokens + excluded.actual_completion_tokens,
  embedding_input_tokens = embedding_input_tokens + excluded.embedding_input_tokens,
  estimated_total_cost_usd = estimated_total_cost_usd + excluded.estimated_total_cost_usd,
  billed_total_cost_usd = billed_total_cost_usd + excluded.billed_total_cost_usd,
  updated_at = excluded.updated_at)SQL";
// Four key columns, seven counts, two costs and updated_at. This must match both the column list
// in kUpsertWindowsHead and the number of values insert_event binds per row.
constexpr int kWindowRowParams = 14;

// The placeholders are anonymous, so SQLite numbers them straight through the statement: the first
// row takes 1 to 14, the second 15 to 28. With zero rows the VALUES list would be empty, which is
// not valid SQL.
std::string build_upsert_windows_sql(std::size_t rows) {
  std::string sql(kUpsertWindowsHead);
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (int p = 0; p < kWindowRowParams; ++p) {
      if (p > 0) sql += ", ";
      sql += "?";
    }
    sql += ")";
  }
  sql += kUpsertWindowsTail;
  return sql;
}

// The statement's text for each row count an event can have (four window
// kinds by five or six scopes), built once: it is the statement cache's key.
const std::string& upsert_windows_sql(std::size_t rows) {
  // Initialisation of a local static is thread-safe and the list is not changed afterwards, so the
  // returned references can be shared between threads and stay valid.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> all;
    // The index is the row count itself, from 0 to 24. The 6 is the largest number of scopes
    // scopes_for_event returns; with a seventh, an event would need 28 rows and the at() below
    // would throw.
    for (std::size_t r = 0; r <= kWindowKinds.size() * 6; ++r) all.push_back(build_upsert_windows_sql(r));
    return all;
  }();
  return texts.at(rows);
}

// Nine values in the order window_totals_many reads them, starting at its column 1. The prefix w
// is the alias in that query's join, and the query's second SELECT pads with nine zeros, so a
// column added here needs another zero there.
constexpr std::string_view kWindowColumns =
    "COALESCE(w.requests_count, 0), COALESCE(w.denied_requests_count, 0), "
    "COALESCE(w.estimated_prompt_tokens, 0), COALESCE(w.reserved_completion_tokens, 0), "
    "COALESCE(w.actual_prompt_tokens, 0), COALESCE(w.actual_completion_tokens, 0), "
    "COALESCE(w.embedding_input_tokens, 0), COALESCE(w.estimated_total_cost_usd, 0), "
    "COALESCE(w.billed_total_cost_usd, 0)";

// Actual tokens count where they are known and the estimate stands in otherwise: an estimate of
// 800 with an actual of 650 adds 650, and without an actual it adds 800. COUNT(*) includes denied
// events. The outer COALESCE is needed because SUM over no rows is NULL.
constexpr std::string_view kPeriodColumns =
    "COUNT(*), COALESCE(SUM(CASE WHEN denied = 1 THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(COALESCE(actual_prompt_tokens, estimated_prompt_tokens, 0)), 0), "
    "COALESCE(SUM(COALESCE(actual_completion_tokens, reserved_completion_tokens, 0)), 0), "
    "COALESCE(SUM(COALESCE(embedding_input_tokens, 0)), 0)";
// The same fallback for money: the billed cost, else the estimated cost, else zero.
constexpr std::string_view kBilledColumn =
    "COALESCE(SUM(COALESCE(billed_total_cost_usd, estimated_total_cost_usd, 0)), 0)";

// One breakdown of the summary: what to group by, which events qualify, and the summary member
// that receives the list. Key and condition are pasted into the SQL text, so they must stay
// constants and never carry caller input.
struct GroupList {
  std::string_view key;
  std::string_view condition;
  std::vector<UsageGroupSummary> LlmBudgetUsageSummary::*out;
};
// "1 = 1" keeps the WHERE clause valid where a list has no condition of its own. An event without
// a service tier is grouped as "embedding", the same substitute scopes_for_event uses. The job
// list takes background events only.
const std::array<GroupList, 6> kGroupLists{{
    {"user_id", "1 = 1", &LlmBudgetUsageSummary::by_user},
    {"model", "1 = 1", &LlmBudgetUsageSummary::by_model},
    {"COALESCE(service_tier, 'embedding')", "1 = 1", &LlmBudgetUsageSummary::by_service_tier},
    {"lane", "1 = 1", &LlmBudgetUsageSummary::by_lane},
    {"job_id", "job_id IS NOT NULL AND TRIM(job_id) <> '' AND lane = 'background'", &LlmBudgetUsageSummary::by_job},
    {"denial_reason", "denied = 1 AND denial_reason IS NOT NULL AND TRIM(denial_reason) <> ''",
     &LlmBudgetUsageSummary::denial_reasons},
}};

// A plain cast would turn -1 into 18446744073709551615, which a limit check would take for
// enormous usage.
std::uint64_t clamp_count(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

using text::ascii_lower;

// A trimmed, non-empty filter as its LIKE pattern; "%" and "_" inside stay wildcards.
std::optional<std::string> like_pattern(std::optional<std::string_view> filter) {
  if (!filter) return std::nullopt;
  std::string_view t = text::trim(*filter);
  if (t.empty()) return std::nullopt;
  // " Chat " becomes "%chat%", a match anywhere in the value. The column side goes through LOWER
  // in Filters::sql, so both sides are lower case.
  return "%" + ascii_lower(t) + "%";
}

// Optional conditions shared by the summary queries. sql() and bind() must visit the fields in the
// same order, because the placeholders are matched by position alone.
struct Filters {
  std::optional<std::int64_t> since;
  std::optional<std::string> user, model, job;

  // The conditions after the fixed one; values go in as parameters.
  std::string sql() const {
    std::string s;
    if (since) s += " AND created_at >= ?";
    if (user) s += " AND LOWER(COALESCE(user_id, '')) LIKE ?";
    if (model) s += " AND LOWER(COALESCE(model, '')) LIKE ?";
    if (job) s += " AND LOWER(COALESCE(job_id, '')) LIKE ?";
    return s;
  }
  // Returns how many parameters were bound, so the caller can place its own after them. With only
  // since and model set, they take positions 1 and 2 and the result is 2.
  int bind(db::Statement& st) const {
    int i = 0;
    if (since) st.bind(++i, *since);
    for (const auto* f : {&user, &model, &job}) {
      if (*f) st.bind(++i, **f);
    }
    return i;
  }
};

// An aggregate without GROUP BY yields one row even when no event matches, so an empty period
// comes back as zeros and not as an error.
Result<UsagePeriodSummary> period_summary(db::Connection& conn, const Filters& f) {
  const std::string sql = "SELECT " + std::string(kPeriodColumns) +
                          ", COALESCE(SUM(COALESCE(estimated_total_cost_usd, 0)), 0), " +
                          std::string(kBilledColumn) + " FROM llm_usage_events WHERE 1 = 1" + f.sql();
  auto* st = QM_TRY(conn.prepare_cached(sql));
  f.bind(*st);
  UsagePeriodSummary s;
  if (QM_TRY(st->step())) {
    // Columns 0 to 4 come from kPeriodColumns, 5 is the estimated cost inserted between the two
    // constants, and 6 is the billed cost.
    s = {clamp_count(st->column_int64(0)), clamp_count(st->column_int64(1)), clamp_count(st->column_int64(2)),
         clamp_count(st->column_int64(3)), clamp_count(st->column_int64(4)), st->column_double(5),
         st->column_double(6)};
  }
  // The statement was stepped once and still stands on its row. It lives on in the connection's
  // cache, so without the reset it would keep its read open.
  st->reset();
  return s;
}

// Groups come largest billed cost first. The "2 DESC" means the second result column, the event
// count, and the key settles remaining ties so that the cut made by LIMIT is repeatable.
Result<std::vector<UsageGroupSummary>> grouped_summary(db::Connection& conn, const GroupList& list,
                                                       const Filters& f, std::uint32_t limit) {
  const std::string key(list.key);
  const std::string sql = "SELECT " + key + " AS group_key, " + std::string(kPeriodColumns) + ", " +
                          std::string(kBilledColumn) + " AS billed FROM llm_usage_events WHERE (" +
                          std::string(list.condition) + ")" + f.sql() + " GROUP BY " + key +
                          " ORDER BY billed DESC, 2 DESC, group_key ASC LIMIT ?";
  auto* st = QM_TRY(conn.prepare_cached(sql));
  const int n = f.bind(*st);
  // LIMIT is the last placeholder, hence the position after the filters. A limit of 0 is treated
  // as 1.
  st->bind(n + 1, static_cast<std::int64_t>(limit == 0 ? 1 : limit));
  std::vector<UsageGroupSummary> out;
  while (QM_TRY(st->step())) {
    out.push_back({st->column_text(0), clamp_count(st->column_int64(1)), clamp_count(st->column_int64(2)),
                   clamp_count(st->column_int64(3)), clamp_count(st->column_int64(4)),
                   clamp_count(st->column_int64(5)), st->column_double(6)});
  }
  return out;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Integer division rounds down to the block's start for times from 1970 on: for "hour", 7250 /
// 3600 is 2, giving 7200. An unknown kind returns the time unchanged, so callers that accept
// outside names must check them separately, as counts_in does.
std::int64_t window_start(std::string_view kind, std::int64_t ts) {
  for (const auto& k : kWindowKinds) {
    if (k.name == kind) return ts / k.seconds * k.seconds;
  }
  return ts;
}

// The scopes an event is charged to, each giving one row per window kind. A blank job id adds no
// scope, while any other is kept exactly as given, so a lookup must use the same text. Adding a
// scope here also means raising the bound in upsert_windows_sql.
std::vector<std::pair<std::string, std::string>> scopes_for_event(const UsageEventRecord& e) {
  std::vector<std::pair<std::string, std::string>> scopes{
      {"global", "global"},
      {"user", e.user_id},
      {"lane", e.lane},
      {"model", e.model},
      {"service_tier", e.service_tier.value_or("embedding")},
  };
  if (e.job_id && !text::trim(*e.job_id).empty()) scopes.emplace_back("job", *e.job_id);
  return scopes;
}

Result<LlmBudgetStore> LlmBudgetStore::open(const std::string& db_path) {
  auto pool = QM_TRY(db::open_store_pool(db_path, [](db::Connection& conn) -> Result<void> {
    // The shared migration for these tables usually stays pending behind an
    // earlier tolerated failure, so the same idempotent script runs here.
    auto script = db::migration_up_script(kTablesMigration);
    if (!script) return Error::runtime("missing migration " + std::string(kTablesMigration));
    return conn.exec(*script);
  }));
  return LlmBudgetStore(db_path, std::move(pool));
}

namespace {

// What one event adds to each window row it counts in, as the upsert adds it.
struct WindowShare {
  std::int64_t requests = 1, denied = 0, estimated_prompt = 0, reserved_completion = 0, actual_prompt = 0,
               actual_completion = 0, embedding_input = 0;
  double estimated_cost = 0, billed_cost = 0;
};

// A missing figure adds zero. Estimated and actual amounts go into separate totals, without the
// fallback the summary columns apply. A denied event counts both as a request and as a denial.
WindowShare share_of(const UsageEventRecord& e) {
  auto tokens = [](const std::optional<std::int32_t>& v) { return static_cast<std::int64_t>(v.value_or(0)); };
  return {1,
          e.denied ? 1 : 0,
          tokens(e.estimated_prompt_tokens),
          tokens(e.reserved_completion_tokens),
          tokens(e.actual_prompt_tokens),
          tokens(e.actual_completion_tokens),
          tokens(e.embedding_input_tokens),
          e.estimated_total_cost_usd.value_or(0.0),
          e.billed_total_cost_usd.value_or(0.0)};
}

// Whether the event counts in the window `key` names at `ts`.
bool counts_in(const UsageEventRecord& e, const BudgetWindowKey& key, std::int64_t ts) {
  // For an unknown kind window_start returns its input, so an event from the very second asked
  // about would seem to match. The file has no rows of such a kind, so the answer must be no.
  const bool known = std::any_of(kWindowKinds.begin(), kWindowKinds.end(),
                                 [&](const WindowKind& k) { return k.name == key.window_kind; });
  // Two times share a window when their starts are equal: 7250 and 10799 both give hour 7200,
  // while 10800 begins the next.
  if (!known || window_start(key.window_kind, e.created_at) != window_start(key.window_kind, ts)) return false;
  for (const auto& [kind, id] : scopes_for_event(e)) {
    if (kind == key.scope_kind && id == key.scope_id) return true;
  }
  return false;
}

// Repeats in memory what kUpsertWindowsTail does in SQL. A total added to one must be added to the
// other, or a read would change once the pending record reaches the file.
void add_share(BudgetWindowTotals& t, const WindowShare& s) {
  const auto add = [](std::uint64_t& total, std::int64_t v) {
    total = clamp_count(static_cast<std::int64_t>(total) + v);
  };
  add(t.requests_count, s.requests);
  add(t.denied_requests_count, s.denied);
  add(t.estimated_prompt_tokens, s.estimated_prompt);
  add(t.reserved_completion_tokens, s.reserved_completion);
  add(t.actual_prompt_tokens, s.actual_prompt);
  add(t.actual_completion_tokens, s.actual_completion);
  add(t.embedding_input_tokens, s.embedding_input);
  t.estimated_total_cost_usd += s.estimated_cost;
  t.billed_total_cost_usd += s.billed_cost;
}

// A record this thread deferred inside a db::DeferredWrites scope, which may
// not be committed yet. The window totals read the file beside it and add it
// themselves while the file does not hold it, instead of waiting for its
// commit: the same totals, without a sync on the reader's path (a turn's
// query embedding record before its chat reservation). Its body notes a
// failure.
struct PendingRecord {
  std::uint64_t scope = 0;
  // Only compared by address, to tell records of different stores apart; it does not keep the pool
  // alive.
  const db::Pool* pool = nullptr;
  UsageEventRecord event;
};

// Only the records of the thread's current scope: those of an ended scope
// were settled with it (committed, or their request failed).
std::vector<PendingRecord>& pending_here() {
  // One list per thread, so no lock is needed, and a record deferred on another thread is not
  // visible here.
  thread_local std::vector<PendingRecord> pending;
  const std::uint64_t scope = db::DeferredWrites::current_id();
  // Without this, a record whose scope failed would never be found in the file and would be added
  // to the totals on every later read.
  std::erase_if(pending, [scope](const PendingRecord& p) { return p.scope != scope; });
  return pending;
}

// The event's row and its share of every window it counts in.
Result<void> insert_event(db::Connection& conn, const UsageEventRecord& e) {
  {
    auto* st = QM_TRY(conn.prepare_cached(kInsertEvent));
    st->bind_all(e.request_id, e.user_id, e.job_id, e.request_kind, e.lane, e.service_tier, e.provider, e.model,
                 e.pricing_version, e.estimated_prompt_tokens, e.reserved_completion_tokens,
                 e.actual_prompt_tokens, e.actual_completion_tokens, e.actual_total_tokens,
                 e.embedding_input_tokens, e.estimated_input_cost_usd, e.estimated_output_cost_usd,
                 e.estimated_total_cost_usd, e.billed_input_cost_usd, e.billed_output_cost_usd,
                 e.billed_total_cost_usd, e.denied, e.denial_reason, e.metadata_json, e.created_at);
    // A failure returns here, before any window row is touched.
    QM_TRY(st->run());
  }
  const auto scopes = scopes_for_event(e);
  const WindowShare share = share_of(e);
  // Four kinds by five scopes is 20 rows; with a job id it is 24, or 336 parameters.
  const std::size_t rows = kWindowKinds.size() * scopes.size();
  auto* st = QM_TRY(conn.prepare_cached(upsert_windows_sql(rows)));
  int at = 0;
  // The fold over the comma operator runs left to right, so the values take consecutive positions
  // in the order they are passed. The counter carries on from row to row.
  const auto bind_row = [&](const auto&... v) { (st->bind(++at, v), ...); };
  for (const auto& kind : kWindowKinds) {
    // Taken from the event's own time, so a record written late still counts in the window in
    // which the request was made.
    const std::int64_t start = window_start(kind.name, e.created_at);
    for (const auto& [scope_kind, scope_id] : scopes) {
      bind_row(kind.name, scope_kind, scope_id, start, share.requests, share.denied, share.estimated_prompt,
               share.reserved_completion, share.actual_prompt, share.actual_completion, share.embedding_input,
               share.estimated_cost, share.billed_cost, e.created_at);
    }
  }
  QM_TRY(st->run());
  return {};
}

}  // namespace

// For an immediate write, success means the write itself succeeded. For a deferred one it means
// only that the write was handed over; a later failure surfaces when the thread next reads its
// totals.
Result<void> LlmBudgetStore::record_event(const UsageEventRecord& event, RecordCommit commit) const {
  if (commit != RecordCommit::now && db::DeferredWrites::active_here()) {
    // Beside the thread's earlier writes: the call it meters was made
    // whether or not they stand, and its tokens must count in later checks.
    QM_TRY(pool_->write_deferred_beside(
        [e = event](db::Connection& conn) { return insert_event(conn, e); },
        commit == RecordCommit::started ? db::Pool::Deferral::started : db::Pool::Deferral::with_next));
    // Added only after the hand-over succeeded; otherwise reads would count a record that no write
    // is going to store.
    pending_here().push_back({db::DeferredWrites::current_id(), pool_.get(), event});
    return {};
  }
  return pool_->write([&](db::Connection& conn) { return insert_event(conn, event); });
}

Result<BudgetWindowTotals> LlmBudgetStore::window_totals(std::string_view window_kind, std::string_view scope_kind,
                                                         std::string_view scope_id, std::int64_t ts) const {
  auto all = QM_TRY(window_totals_many(
      {{std::string(window_kind), std::string(scope_kind), std::string(scope_id)}}, ts));
  return all.front();
}

Result<std::vector<BudgetWindowTotals>> LlmBudgetStore::window_totals_many(
    const std::vector<BudgetWindowKey>& keys, std::int64_t ts) const {
  // One entry per key, in the order of the keys. A key without a stored row keeps its zeros, and a
  // repeated key gets its own filled entry because rows are matched by index.
  std::vector<BudgetWindowTotals> out(keys.size());
  // An empty VALUES list would not be valid SQL.
  if (keys.empty()) return out;
  // The thread's own records not known to be committed.
  std::vector<const PendingRecord*> pending;
  // The pointers lead into the thread's list, so nothing below may call pending_here or record
  // another event before their last use.
  for (const auto& record : pending_here()) {
    if (record.pool == pool_.get()) pending.push_back(&record);
  }
  // One lookup per key through the unique window index; only placeholders
  // vary. In the same statement, so in the same snapshot: which pending
  // records the file holds already (as row numbers below zero).
  std::string sql = "WITH k(i, wk, sk, sid, ws) AS (VALUES ";
  for (std::size_t i = 0; i < keys.size(); ++i) sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
  sql += ")";
  if (!pending.empty()) {
    sql += ", p(j, rid) AS (VALUES ";
    for (std::size_t j = 0; j < pending.size(); ++j) sql += j == 0 ? "(?, ?)" : ", (?, ?)";
    sql += ")";
  }
  sql += " SELECT k.i, " + std::string(kWindowColumns) +
         " FROM k JOIN llm_budget_windows w ON w.window_kind = k.wk AND w.scope_kind = k.sk"
         " AND w.scope_id = k.sid AND w.window_start = k.ws";
  if (!pending.empty()) {
    // Pending record 0 is reported as -1 and record 1 as -2, so these rows cannot be mistaken for
    // key 0 or above. The zeros only match the column count that UNION ALL demands.
    sql += " UNION ALL SELECT -1 - p.j, 0, 0, 0, 0, 0, 0, 0, 0, 0 FROM p"
           " JOIN llm_usage_events e ON e.request_id = p.rid";
  }
  auto conn = QM_TRY(pool_->acquire_beside_deferred());
  auto* st = QM_TRY(conn->prepare_cached(sql));
  int p = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    st->bind(++p, static_cast<std::int64_t>(i));
    st->bind(++p, keys[i].window_kind);
    st->bind(++p, keys[i].scope_kind);
    st->bind(++p, keys[i].scope_id);
    // The window that contains ts, computed as insert_event does for the event's time. An unknown
    // kind finds no row and leaves zeros.
    st->bind(++p, window_start(keys[i].window_kind, ts));
  }
  for (std::size_t j = 0; j < pending.size(); ++j) {
    st->bind(++p, static_cast<std::int64_t>(j));
    st->bind(++p, pending[j]->event.request_id);
  }
  std::vector<bool> stored(pending.size(), false);
  while (QM_TRY(st->step())) {
    const auto i = st->column_int64(0);
    if (i < 0) {
      // Undoes the numbering of the query: -2 gives -1 + 2 = 1.
      if (const auto j = static_cast<std::size_t>(-1 - i); j < stored.size()) stored[j] = true;
      continue;
    }
    if (static_cast<std::size_t>(i) >= out.size()) continue;
    out[static_cast<std::size_t>(i)] = {
        clamp_count(st->column_int64(1)), clamp_count(st->column_int64(2)), clamp_count(st->column_int64(3)),
        clamp_count(st->column_int64(4)), clamp_count(st->column_int64(5)), clamp_count(st->column_int64(6)),
        clamp_count(st->column_int64(7)), st->column_double(8),          st->column_double(9)};
  }
  // A deferred write of the thread to this file known lost (its body, or its
  // group's BEGIN or COMMIT, failed) fails the read, as waiting for it
  // would. Asked after the statement, so a failure up to its snapshot is
  // seen.
  QM_TRY(pool_->deferred_failure_here());
  for (std::size_t j = 0; j < pending.size(); ++j) {
    // If the file shows 3 requests and one pending record is not in it, the total becomes 4. If
    // its commit landed before the snapshot, the file already shows 4, and skipping it here
    // prevents a 5.
    if (stored[j]) continue;
    const WindowShare share = share_of(pending[j]->event);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (counts_in(pending[j]->event, keys[i], ts)) add_share(out[i], share);
    }
  }
  return out;
}

Result<LlmBudgetUsageSummary> LlmBudgetStore::usage_summary_filtered(std::optional<std::string_view> window,
                                                                     std::optional<std::string_view> user_filter,
                                                                     std::optional<std::string_view> model_filter,
                                                                     std::optional<std::string_view> job_filter,
                                                                     std::uint32_t limit) const {
  std::optional<std::string> word;
  if (window) {
    // Any other word, such as "week", is treated like no window and not as an error. The word
    // affects only the grouped lists; the current hour and today are computed regardless.
    std::string w = ascii_lower(text::trim(*window));
    if (w == "hour" || w == "day") word = std::move(w);
  }
  Filters f{std::nullopt, like_pattern(user_filter), like_pattern(model_filter), like_pattern(job_filter)};
  // The clock is read once, so the hour and the day belong to the same instant even if a boundary
  // passes during the queries.
  const std::int64_t now = unix_now();
  const std::int64_t hour_start = window_start("hour", now);
  const std::int64_t day_start = window_start("day", now);

  auto conn = QM_TRY(pool_->acquire());
  auto tx = QM_TRY(db::Transaction::deferred(*conn));  // one snapshot for all eight queries
  // Dashboards poll this: while nothing was committed since the last answer
  // on this connection, for the same windows and filters, it still holds.
  struct Kept {
    db::Connection::CommitMark mark;
    std::string key;
    LlmBudgetUsageSummary summary;
  };
  // Read before the queries whose answer it will label, so the answer is not filed under a later
  // state than the one it describes.
  const auto mark = QM_TRY(conn->commit_mark());
  // The window starts are part of the key because an answer goes stale when the hour turns, even
  // if nothing was committed.
  std::string key = word.value_or("-") + '\n' + std::to_string(hour_start) + '\n' + std::to_string(day_start) + '\n' +
                    std::to_string(limit);
  // The leading "=" sets a given filter apart from an absent one, which is written as "-".
  for (const auto* pattern : {&f.user, &f.model, &f.job}) key += '\n' + (*pattern ? "=" + **pattern : std::string("-"));
  auto& slot = conn->memo("llm_budget.usage_summary");
  // The slot carries no type, so the cast relies on this memo name holding nothing but a Kept.
  if (const auto* kept = static_cast<const Kept*>(slot.get()); kept && kept->mark == mark && kept->key == key) {
    return kept->summary;
  }
  LlmBudgetUsageSummary s;
  f.since = hour_start;
  s.current_hour = QM_TRY(period_summary(*conn, f));
  f.since = day_start;
  s.today = QM_TRY(period_summary(*conn, f));
  // Without a window word there is no lower bound, and the grouped lists cover all stored events.
  f.since = !word ? std::nullopt : std::optional<std::int64_t>(*word == "hour" ? hour_start : day_start);
  for (const auto& list : kGroupLists) s.*list.out = QM_TRY(grouped_summary(*conn, list, f, limit));
  QM_TRY(tx.commit());
  // Replaced only once every query and the commit succeeded; an earlier failure leaves the
  // previous answer in place.
  slot = std::make_shared<Kept>(Kept{mark, std::move(key), s});
  return s;
}

// ordered_json keeps fields in insertion order, where the library's default json type sorts them
// by name.
nlohmann::ordered_json UsagePeriodSummary::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

nlohmann::ordered_json UsageGroupSummary::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

nlohmann::ordered_json LlmBudgetUsageSummary::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

}  // namespace qm::llm_budgeting
