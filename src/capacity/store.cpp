/*
 * Keeps the capacity model's rows in SQLite and turns them into the record structs. Each query
 * names its columns through a shared list, and a matching reader takes them by position, so list
 * and reader must change together. Plain reads borrow a pooled connection, while changes run
 * inside the pool's write call and read the stored row back there. The get-or-create methods look
 * first and write only when nothing is found, with an insert that yields to a row already present.
 * Statements are cached and reused, so the row helpers reset them on success and failure alike.
 */
#include "capacity/store.h"

#include <algorithm>
#include <type_traits>

#include "capacity/rules.h"
#include "capacity/store_detail.h"
#include "db/migrations.h"
#include "db/probe.h"
#include "db/row_id.h"

namespace qm::capacity {

namespace {

using db::Connection;
using db::Statement;
using db::probe_then;

// The position in this list is the index read_policy uses: id is 0, max_utilization_bps is 2,
// updated_at is 9. A column put in the middle shifts the index of every one after it.
constexpr std::string_view kPolicyColumns =
    "id, user_id, max_utilization_bps, min_runway_days, max_risk_score, max_counterparty_concentration_bps, "
    "max_focus_cycles_day, burnout_risk_threshold_bps, created_at, updated_at";
// Serves both the SELECT in find_profile and the RETURNING clauses of the writes, so a row just
// written is read by the same read_profile as a row looked up.
constexpr std::string_view kProfileColumns =
    "id, user_id, owner_id, timezone, weekly_hours_target, workday_template, focus_time_policy, "
    "committed_story_points_override, low_confidence, created_at, updated_at";
constexpr std::string_view kRecoveryColumns =
    "id, user_id, owner_id, focus_minutes, short_break_minutes, cycles_before_long_break, long_break_minutes, "
    "max_focus_cycles_day, created_at, updated_at";
constexpr std::string_view kCycleColumns =
    "id, user_id, owner_id, start_at, end_at, cycle_type, source, completed, created_at";
constexpr std::string_view kOverrideColumns =
    "id, user_id, owner_id, window_start, window_end, hours_override, reason, expires_at, created_at";
// burnout_risk_score_bps at index 8 may be NULL and is read through opt_i32; utilization_bps at
// index 7 is read as a plain number.
constexpr std::string_view kSnapshotColumns =
    "id, user_id, owner_id, window_start, window_end, available_hours, committed_hours, utilization_bps, "
    "burnout_risk_score_bps, created_at";
// There is no owner column here, which is why evaluations are listed by user alone and matched to
// an owner's deals elsewhere, through deal_id.
constexpr std::string_view kEvaluationColumns =
    "id, user_id, deal_id, execution_pass, cash_pass, risk_pass, sustainability_pass, blocker_codes, "
    "recommended_action, earliest_feasible_start_at, evaluated_at";

// Joins up to three pieces, the later ones empty when left out. Most callers keep the result in a
// function-local static, so the text is built once and then serves as a steady key for
// prepare_cached.
std::string sql(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string out(a);
  out += b;
  out += c;
  return out;
}

// Narrows without a range check, so it is meant for settings and scores; row ids take
// db::column_row_id instead, which can refuse a value.
std::int32_t i32(const Statement& st, int col) { return static_cast<std::int32_t>(st.column_int64(col)); }
// Ids go through db/row_id.h: a row whose ids lie beyond 32 bits is refused.
std::optional<std::int32_t> opt_i32(const Statement& st, int col) {
  // The null test has to come first: SQLite hands back 0 for a NULL read as an integer, and an
  // override of 0 points means something other than no override.
  if (st.column_is_null(col)) return std::nullopt;
  return i32(st, col);
}

Result<CapacityPolicyRow> read_policy(const Statement& st) {
  CapacityPolicyRow p;
  // A refused id leaves with the error at once, so a half-filled policy is never returned.
  p.id = QM_TRY(db::column_row_id(st, 0));
  p.user_id = st.column_text(1);
  p.max_utilization_bps = i32(st, 2);
  p.min_runway_days = i32(st, 3);
  p.max_risk_score = i32(st, 4);
  p.max_counterparty_concentration_bps = i32(st, 5);
  p.max_focus_cycles_day = i32(st, 6);
  p.burnout_risk_threshold_bps = i32(st, 7);
  p.created_at = st.column_int64(8);
  p.updated_at = st.column_int64(9);
  return p;
}

Result<WorkingProfile> read_profile(const Statement& st) {
  WorkingProfile p;
  p.id = QM_TRY(db::column_row_id(st, 0));
  p.user_id = st.column_text(1);
  p.owner_id = st.column_text(2);
  p.timezone = st.column_text(3);
  p.weekly_hours_target = st.column_double(4);
  p.workday_template = st.column_optional_text(5);
  p.focus_time_policy = st.column_optional_text(6);
  // NULL becomes an empty optional, meaning that capacity is worked out from weekly hours instead
  // of a fixed number of points.
  p.committed_story_points_override = opt_i32(st, 7);
  // SQLite has no boolean type; the flag is stored as an integer and anything but 0 counts as
  // true.
  p.low_confidence = st.column_int64(8) != 0;
  p.created_at = st.column_int64(9);
  p.updated_at = st.column_int64(10);
  return p;
}

Result<RecoveryPolicy> read_recovery(const Statement& st) {
  RecoveryPolicy p;
  p.id = QM_TRY(db::column_row_id(st, 0));
  p.user_id = st.column_text(1);
  p.owner_id = st.column_text(2);
  p.focus_minutes = i32(st, 3);
  p.short_break_minutes = i32(st, 4);
  p.cycles_before_long_break = i32(st, 5);
  p.long_break_minutes = i32(st, 6);
  p.max_focus_cycles_day = i32(st, 7);
  p.created_at = st.column_int64(8);
  p.updated_at = st.column_int64(9);
  return p;
}

Result<FocusCycle> read_cycle(const Statement& st) {
  FocusCycle c;
  c.id = QM_TRY(db::column_row_id(st, 0));
  c.user_id = st.column_text(1);
  c.owner_id = st.column_text(2);
  c.start_at = st.column_int64(3);
  c.end_at = st.column_int64(4);
  c.cycle_type = st.column_text(5);
  c.source = st.column_optional_text(6);
  c.completed = st.column_int64(7) != 0;
  c.created_at = st.column_int64(8);
  return c;
}

Result<CapacityOverrideEvent> read_override(const Statement& st) {
  CapacityOverrideEvent o;
  o.id = QM_TRY(db::column_row_id(st, 0));
  o.user_id = st.column_text(1);
  o.owner_id = st.column_text(2);
  o.window_start = st.column_int64(3);
  o.window_end = st.column_int64(4);
  o.hours_override = st.column_double(5);
  o.reason = st.column_optional_text(6);
  // An override without an expiry is stored as NULL and comes back as an empty optional, not as
  // time 0.
  o.expires_at = st.column_optional_int64(7);
  o.created_at = st.column_int64(8);
  return o;
}

Result<CapacitySnapshot> read_snapshot(const Statement& st) {
  CapacitySnapshot s;
  s.id = QM_TRY(db::column_row_id(st, 0));
  s.user_id = st.column_text(1);
  s.owner_id = st.column_text(2);
  s.window_start = st.column_int64(3);
  s.window_end = st.column_int64(4);
  s.available_hours = st.column_double(5);
  s.committed_hours = st.column_double(6);
  s.utilization_bps = i32(st, 7);
  s.burnout_risk_score_bps = opt_i32(st, 8);
  s.created_at = st.column_int64(9);
  return s;
}

Result<DealCapacityEvaluation> read_evaluation(const Statement& st) {
  DealCapacityEvaluation e;
  e.id = QM_TRY(db::column_row_id(st, 0));
  e.user_id = st.column_text(1);
  // The deal id is a row id of another table, so it passes the same range check as the
  // evaluation's own id, and either one can refuse the row.
  e.deal_id = QM_TRY(db::column_row_id(st, 2));
  e.execution_pass = st.column_int64(3) != 0;
  e.cash_pass = st.column_int64(4) != 0;
  e.risk_pass = st.column_int64(5) != 0;
  e.sustainability_pass = st.column_int64(6) != 0;
  e.blocker_codes = st.column_optional_text(7);
  e.recommended_action = st.column_text(8);
  e.earliest_feasible_start_at = st.column_optional_int64(9);
  e.evaluated_at = st.column_int64(10);
  return e;
}

// Strips the Result from what a reader returns, so read_policy gives CapacityPolicyRow. It works
// from the callable's type, which lets the helpers below take plain functions and the wrapped
// readers of the inserts alike.
template <class Read>
using RowOf = typename db::ResultValue<std::invoke_result_t<Read&, const Statement&>>::type;

// The statement's one row, or "Record not found"; the statement is reset either way.
template <class Read>
Result<RowOf<Read>> one_row(Statement* st, Read read) {
  auto stepped = st->step();
  if (!stepped.ok()) {
    st->reset();
    return stepped.error();
  }
  // A step without a row is no SQLite error, so it is turned into a refusal here. An UPDATE with
  // RETURNING whose WHERE matches nothing ends up on this path.
  if (!*stepped) {
    st->reset();
    return Error::refusal(std::string(kRecordNotFound));
  }
  // The row must be read before the reset, since the column values are gone afterwards. The
  // reader's own error is held in row and so also leaves only after the reset.
  auto row = read(*st);
  st->reset();
  return row;
}

// The row, or none when the statement yields nothing.
template <class Read>
Result<std::optional<RowOf<Read>>> maybe_row(Statement* st, Read read) {
  // Differs from one_row in that no row is a normal answer, an empty optional; an error still
  // means that the step or the reader failed.
  auto stepped = st->step();
  if (!stepped.ok()) {
    st->reset();
    return stepped.error();
  }
  std::optional<RowOf<Read>> row;
  if (*stepped) {
    auto read_back = read(*st);
    // The reader's error is returned by hand rather than through QM_TRY because the statement has
    // to be reset before leaving.
    if (!read_back) {
      st->reset();
      return std::move(read_back).error();
    }
    row = std::move(read_back).value();
  }
  // A SELECT left unreset would keep its read open on the pooled connection after the caller has
  // given it back.
  st->reset();
  return row;
}

// Collects the rows in the statement's order. The outcome, rows or error, is held until the reset
// is done.
template <class Read>
Result<std::vector<RowOf<Read>>> all_rows(Statement* st, Read read) {
  auto rows = db::collect_rows<RowOf<Read>>(*st, read);
  st->reset();
  return rows;
}

// Leaves the meaning of a missing profile to the caller: the getter refuses, the get-or-create
// method goes on to insert. It takes the connection as an argument so that it can also run inside
// a write and see that write's own row.
Result<std::optional<WorkingProfile>> find_profile(Connection& c, const std::string& user, const std::string& owner) {
  static const std::string q = sql("SELECT ", kProfileColumns, " FROM working_profiles WHERE user_id = ? AND owner_id = ? LIMIT 1");
  Statement* st = QM_TRY(c.prepare_cached(q));
  st->bind_all(user, owner);
  return maybe_row(st, read_profile);
}

// The recovery counterpart of find_profile, likewise usable both on a read connection and inside a
// write.
Result<std::optional<RecoveryPolicy>> find_recovery(Connection& c, const std::string& user, const std::string& owner) {
  static const std::string q = sql("SELECT ", kRecoveryColumns, " FROM recovery_policies WHERE user_id = ? AND owner_id = ? LIMIT 1");
  Statement* st = QM_TRY(c.prepare_cached(q));
  st->bind_all(user, owner);
  return maybe_row(st, read_recovery);
}

// Has two modes. With keep_existing false, the input replaces what is stored; with it true, the
// input is only a fallback and a row already there wins. A stored 30-hour profile thus survives a
// default insert but not an upsert.
Result<WorkingProfile> write_profile(Connection& c, const std::string& user, const std::string& owner,
                                     const WorkingProfileInput& in, bool keep_existing) {
  static const std::string insert =
      "INSERT INTO working_profiles (user_id, owner_id, timezone, weekly_hours_target, workday_template, "
      "focus_time_policy, committed_story_points_override, low_confidence, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ";
  // created_at is left out of the SET list, so an update keeps the time of the first insert. The
  // conflict target needs a unique index on (user_id, owner_id), or SQLite rejects the statement.
  static const std::string upsert = sql(insert,
      "ON CONFLICT (user_id, owner_id) DO UPDATE SET timezone = excluded.timezone, "
      "weekly_hours_target = excluded.weekly_hours_target, workday_template = excluded.workday_template, "
      "focus_time_policy = excluded.focus_time_policy, "
      "committed_story_points_override = excluded.committed_story_points_override, "
      "low_confidence = excluded.low_confidence, updated_at = excluded.updated_at RETURNING ", kProfileColumns);
  // Has no RETURNING: when DO NOTHING applies, SQLite returns no row, so the existing one could
  // not be read that way.
  static const std::string create = sql(insert, "ON CONFLICT (user_id, owner_id) DO NOTHING");
  // One clock reading fills both timestamps, so created_at and updated_at are equal in a new row.
  const std::int64_t now = now_ts();
  Statement* st = QM_TRY(c.prepare_cached(keep_existing ? create : upsert));
  st->bind_all(user, owner, in.timezone, in.weekly_hours_target, in.workday_template, in.focus_time_policy,
               in.committed_story_points_override, in.low_confidence, now, now);
  if (!keep_existing) return one_row(st, read_profile);
  QM_TRY(st->run());
  st->reset();
  // Finds the row just inserted or the one that blocked the insert; the caller gets what is
  // stored, not what it passed in.
  auto found = QM_TRY(find_profile(c, user, owner));
  if (!found) return Error::refusal(std::string(kRecordNotFound));
  return *found;
}

// Works as write_profile does: replace and return the row, or insert only when absent and read
// back the one that stands.
Result<RecoveryPolicy> write_recovery(Connection& c, const std::string& user, const std::string& owner,
                                      const RecoveryPolicyInput& in, bool keep_existing) {
  static const std::string insert =
      "INSERT INTO recovery_policies (user_id, owner_id, focus_minutes, short_break_minutes, "
      "cycles_before_long_break, long_break_minutes, max_focus_cycles_day, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ";
  // Every setting is overwritten, but created_at is again missing from the SET list and keeps its
  // first value. A new column must be added to the insert, to this list and to kRecoveryColumns.
  static const std::string upsert = sql(insert,
      "ON CONFLICT (user_id, owner_id) DO UPDATE SET focus_minutes = excluded.focus_minutes, "
      "short_break_minutes = excluded.short_break_minutes, "
      "cycles_before_long_break = excluded.cycles_before_long_break, "
      "long_break_minutes = excluded.long_break_minutes, max_focus_cycles_day = excluded.max_focus_cycles_day, "
      "updated_at = excluded.updated_at RETURNING ", kRecoveryColumns);
  static const std::string create = sql(insert, "ON CONFLICT (user_id, owner_id) DO NOTHING");
  const std::int64_t now = now_ts();
  Statement* st = QM_TRY(c.prepare_cached(keep_existing ? create : upsert));
  st->bind_all(user, owner, in.focus_minutes, in.short_break_minutes, in.cycles_before_long_break,
               in.long_break_minutes, in.max_focus_cycles_day, now, now);
  if (!keep_existing) return one_row(st, read_recovery);
  QM_TRY(st->run());
  // The insert is finished and reset before the lookup, leaving its cached statement ready for the
  // next call.
  st->reset();
  auto found = QM_TRY(find_recovery(c, user, owner));
  if (!found) return Error::refusal(std::string(kRecordNotFound));
  return *found;
}

// Sets only these two fields; the rest keep the initial values of WorkingProfileInput. The
// low_confidence mark stays on the row until an upsert writes false.
WorkingProfileInput default_profile() {
  WorkingProfileInput in;
  in.focus_time_policy = "pomodoro_25_5";
  in.low_confidence = true;
  return in;
}

}  // namespace

// Brings an older or empty database up to what the queries here expect. Each probe is a small
// SELECT paired with the error text that calls for the script, so tables already present are left
// alone.
Result<void> ensure_capacity_tables(Connection& conn) {
  // Looked up before any probe, so a missing migration is reported even when all the tables exist.
  const auto create = db::migration_up_script("20260301_create_agentic_finance_core");
  if (!create) return Error::runtime("migration 20260301_create_agentic_finance_core is missing from the migration set");
  for (std::string_view table : {"capacity_policies", "capacity_snapshots", "deal_capacity_evaluations",
                                 "working_profiles", "recovery_policies", "focus_cycles", "capacity_overrides"}) {
    // The table name is joined into the text because SQL parameters can stand for values but not
    // for names; the names come from the fixed list above.
    QM_TRY(probe_then(conn, sql("SELECT 1 FROM ", table, " LIMIT 1"), "no such table", *create));
  }
  // Must follow the table probes: without the table, this SELECT would fail with "no such table",
  // which is not the error it handles. Rows from before the column was added hold NULL in it, read
  // as no override.
  QM_TRY(probe_then(conn, "SELECT committed_story_points_override FROM working_profiles LIMIT 1", "no such column",
                    "ALTER TABLE working_profiles ADD COLUMN committed_story_points_override INTEGER"));
  return {};
}

// Derives the set of store files from an empty configuration and the path, then takes the same way
// as the other overload.
Result<CapacityStore> CapacityStore::open(const std::string& db_path) {
  return open(db::store_files(nlohmann::json::object(), db_path));
}

// The table check is handed to the pool's opening, so a store is returned only if that succeeds.
// The whole file set is kept in the store, though the pool uses just the capacity file.
Result<CapacityStore> CapacityStore::open(const db::StoreFiles& files) {
  auto pool = QM_TRY(db::open_store_pool(files.capacity, ensure_capacity_tables));
  return CapacityStore(std::move(pool), files);
}

Result<db::PooledConnection> CapacityStore::conn() const { return pool_->acquire(); }

Result<CapacityPolicyRow> CapacityStore::get_or_create_default_policy(const std::string& user_id) const {
  static const std::string select = sql("SELECT ", kPolicyColumns, " FROM capacity_policies WHERE user_id = ? LIMIT 1");
  // The basis-point values read as shares: 8500 is 85 %, 3500 is 35 %, 7000 is 70 %. The 8500, 70,
  // 12 and 7000 equal the defaults of AdmissionInputs in rules.h, so changing one side alone makes
  // them differ.
  static const std::string insert =
      "INSERT INTO capacity_policies (user_id, max_utilization_bps, min_runway_days, max_risk_score, "
      "max_counterparty_concentration_bps, max_focus_cycles_day, burnout_risk_threshold_bps, created_at, updated_at) "
      "VALUES (?, 8500, 30, 70, 3500, 12, 7000, ?, ?) ON CONFLICT (user_id) DO NOTHING";
  {
    // The braces end the loan of this connection before the write below asks the pool for its own;
    // otherwise one call would hold two at once.
    auto c = QM_TRY(conn());
    Statement* st = QM_TRY(c->prepare_cached(select));
    st->bind(1, user_id);
    if (auto found = QM_TRY(maybe_row(st, read_policy))) return *found;
  }
  const std::int64_t now = now_ts();
  // The read-back refuses a row beyond 32 bits, which the write then undoes.
  return pool_->write([&](Connection& c) -> Result<CapacityPolicyRow> {
    // Another caller may have added the policy since the first look. DO NOTHING then keeps that
    // row, and the select below returns it, so both callers get the same policy.
    Statement* ins = QM_TRY(c.prepare_cached(insert));
    ins->bind_all(user_id, now, now);
    QM_TRY(ins->run());
    ins->reset();
    Statement* st = QM_TRY(c.prepare_cached(select));
    st->bind(1, user_id);
    return one_row(st, read_policy);
  });
}

Result<WorkingProfile> CapacityStore::get_working_profile(const std::string& user_id, const std::string& owner_id) const {
  auto c = QM_TRY(conn());
  auto found = QM_TRY(find_profile(*c, user_id, owner_id));
  if (!found) return Error::refusal(std::string(kRecordNotFound));
  return *found;
}

// Replaces the whole profile, not just the fields that differ: an input with an empty
// committed_story_points_override clears a stored one.
Result<WorkingProfile> CapacityStore::upsert_working_profile(const std::string& user_id, const std::string& owner_id,
                                                             const WorkingProfileInput& input) const {
  return pool_->write([&](Connection& c) { return write_profile(c, user_id, owner_id, input, false); });
}

Result<WorkingProfile> CapacityStore::get_or_create_default_working_profile(const std::string& user_id,
                                                                            const std::string& owner_id) const {
  {
    auto c = QM_TRY(conn());
    // The common case ends here without a write. Two callers that both miss are settled by the
    // conflict clause in write_profile.
    if (auto found = QM_TRY(find_profile(*c, user_id, owner_id))) return *found;
  }
  return pool_->write([&](Connection& c) { return write_profile(c, user_id, owner_id, default_profile(), true); });
}

// An empty value is stored as NULL and so removes the override; 0 is kept as a real override of
// zero points.
Result<WorkingProfile> CapacityStore::set_committed_story_points_override(const std::string& user_id,
                                                                          const std::string& owner_id,
                                                                          std::optional<std::int32_t> value) const {
  static const std::string update = sql(
      "UPDATE working_profiles SET committed_story_points_override = ?, updated_at = ? "
      "WHERE user_id = ? AND owner_id = ? RETURNING ", kProfileColumns);
  // The UPDATE cannot create a row, so the profile is made sure of first; without this a new owner
  // would get "Record not found". It is a write of its own, so a default profile made here remains
  // even if the update then fails.
  QM_TRY(get_or_create_default_working_profile(user_id, owner_id));
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) -> Result<WorkingProfile> {
    Statement* st = QM_TRY(c.prepare_cached(update));
    // The order follows the question marks in the UPDATE: the new value and time first, then the
    // keys, unlike the inserts, which begin with the keys.
    st->bind_all(value, now, user_id, owner_id);
    return one_row(st, read_profile);
  });
}

Result<RecoveryPolicy> CapacityStore::get_recovery_policy(const std::string& user_id, const std::string& owner_id) const {
  auto c = QM_TRY(conn());
  auto found = QM_TRY(find_recovery(*c, user_id, owner_id));
  if (!found) return Error::refusal(std::string(kRecordNotFound));
  return *found;
}

Result<RecoveryPolicy> CapacityStore::upsert_recovery_policy(const std::string& user_id, const std::string& owner_id,
                                                             const RecoveryPolicyInput& input) const {
  return pool_->write([&](Connection& c) { return write_recovery(c, user_id, owner_id, input, false); });
}

// Follows the same look-then-insert path as the profile; the defaults are the initial values of
// RecoveryPolicyInput.
Result<RecoveryPolicy> CapacityStore::get_or_create_default_recovery_policy(const std::string& user_id,
                                                                            const std::string& owner_id) const {
  {
    auto c = QM_TRY(conn());
    if (auto found = QM_TRY(find_recovery(*c, user_id, owner_id))) return *found;
  }
  return pool_->write([&](Connection& c) { return write_recovery(c, user_id, owner_id, RecoveryPolicyInput{}, true); });
}

// Adds a row on every call, since the insert has no conflict clause: the same cycle sent twice
// gives two rows with different ids, and both are counted.
Result<FocusCycle> CapacityStore::create_focus_cycle(const std::string& user_id, const std::string& owner_id,
                                                     const std::string& cycle_type, std::int64_t start_at,
                                                     std::int64_t end_at, const std::optional<std::string>& source,
                                                     bool completed) const {
  static const std::string insert = sql(
      "INSERT INTO focus_cycles (user_id, owner_id, start_at, end_at, cycle_type, source, completed, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING ", kCycleColumns);
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) -> Result<FocusCycle> {
    Statement* st = QM_TRY(c.prepare_cached(insert));
    st->bind_all(user_id, owner_id, start_at, end_at, cycle_type, source, completed, now);
    return one_row(st, db::inserted_row_reader(read_cycle));
  });
}

Result<std::vector<FocusCycle>> CapacityStore::list_focus_cycles(const std::string& user_id, const std::string& owner_id,
                                                                 std::int64_t window_start, std::int64_t window_end,
                                                                 std::int64_t limit) const {
  // A cycle must lie wholly inside the window, both ends included. For a window of 1000 to 5000, a
  // cycle from 4800 to 5000 is listed, while 900 to 1200 and 4800 to 5001 are not. The limit keeps
  // the earliest cycles, and the id settles equal starts so that the cut is repeatable.
  static const std::string q = sql("SELECT ", kCycleColumns,
      " FROM focus_cycles WHERE user_id = ? AND owner_id = ? AND start_at >= ? AND end_at <= ? "
      "ORDER BY start_at ASC, id ASC LIMIT ?");
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached(q));
  st->bind_all(user_id, owner_id, window_start, window_end, limit);
  return all_rows(st, read_cycle);
}

// Only appends: an earlier override for the same window stays beside the new one, which keeps the
// full record for the weekly trend.
Result<CapacityOverrideEvent> CapacityStore::record_capacity_override(const std::string& user_id,
                                                                      const std::string& owner_id,
                                                                      std::int64_t window_start, std::int64_t window_end,
                                                                      double hours_override,
                                                                      const std::optional<std::string>& reason,
                                                                      std::optional<std::int64_t> expires_at) const {
  static const std::string insert = sql(
      "INSERT INTO capacity_overrides (user_id, owner_id, window_start, window_end, hours_override, reason, "
      "expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING ", kOverrideColumns);
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) -> Result<CapacityOverrideEvent> {
    Statement* st = QM_TRY(c.prepare_cached(insert));
    st->bind_all(user_id, owner_id, window_start, window_end, hours_override, reason, expires_at, now);
    return one_row(st, db::inserted_row_reader(read_override));
  });
}

Result<std::vector<CapacityOverrideEvent>> CapacityStore::list_capacity_overrides(const std::string& user_id,
                                                                                  const std::string& owner_id,
                                                                                  std::int64_t from,
                                                                                  std::int64_t to) const {
  // Filters by when the override was recorded, not by the window it covers or its expiry, so
  // expired overrides are listed too.
  static const std::string q = sql("SELECT ", kOverrideColumns,
      " FROM capacity_overrides WHERE user_id = ? AND owner_id = ? AND created_at >= ? AND created_at <= ? "
      "ORDER BY created_at ASC, id ASC");
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached(q));
  st->bind_all(user_id, owner_id, from, to);
  return all_rows(st, read_override);
}

Result<std::vector<DealCapacityEvaluation>> CapacityStore::list_evaluations(const std::string& user_id,
                                                                            std::int64_t from, std::int64_t to) const {
  // Both bounds are inclusive, so adjoining ranges overlap by one second: an evaluation at 100
  // appears in 0 to 100 and again in 100 to 200.
  static const std::string q = sql("SELECT ", kEvaluationColumns,
      " FROM deal_capacity_evaluations WHERE user_id = ? AND evaluated_at >= ? AND evaluated_at <= ? "
      "ORDER BY evaluated_at ASC, id ASC");
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached(q));
  st->bind_all(user_id, from, to);
  return all_rows(st, read_evaluation);
}

namespace detail {

// Runs on the caller's connection and starts no write of its own, so it can join a larger one. The
// id in s is ignored in favour of the one SQLite assigns, and created_at is taken from s rather
// than the clock.
Result<CapacitySnapshot> insert_snapshot(db::Connection& c, const CapacitySnapshot& s) {
  static const std::string insert = sql(
      "INSERT INTO capacity_snapshots (user_id, owner_id, window_start, window_end, available_hours, "
      "committed_hours, utilization_bps, burnout_risk_score_bps, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "RETURNING ", kSnapshotColumns);
  Statement* st = QM_TRY(c.prepare_cached(insert));
  st->bind_all(s.user_id, s.owner_id, s.window_start, s.window_end, s.available_hours, s.committed_hours,
               s.utilization_bps, s.burnout_risk_score_bps, s.created_at);
  return one_row(st, db::inserted_row_reader(read_snapshot));
}

// The two rows stand or fall together only if the caller runs this inside one write, because
// nothing here undoes the snapshot when the evaluation fails. No column links them in the
// database; the returned pair is what ties them.
Result<std::pair<CapacitySnapshot, DealCapacityEvaluation>> insert_check_rows(db::Connection& c,
                                                                              const CapacitySnapshot& snapshot,
                                                                              const DealCapacityEvaluation& e) {
  static const std::string insert = sql(
      "INSERT INTO deal_capacity_evaluations (user_id, deal_id, execution_pass, cash_pass, risk_pass, "
      "sustainability_pass, blocker_codes, recommended_action, earliest_feasible_start_at, evaluated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING ", kEvaluationColumns);
  // Inserted first, so a failed snapshot stops the check before any evaluation row is written.
  CapacitySnapshot stored_snapshot = QM_TRY(insert_snapshot(c, snapshot));
  Statement* st = QM_TRY(c.prepare_cached(insert));
  st->bind_all(e.user_id, e.deal_id, e.execution_pass, e.cash_pass, e.risk_pass, e.sustainability_pass,
               e.blocker_codes, e.recommended_action, e.earliest_feasible_start_at, e.evaluated_at);
  DealCapacityEvaluation stored = QM_TRY(one_row(st, db::inserted_row_reader(read_evaluation)));
  return std::make_pair(std::move(stored_snapshot), std::move(stored));
}

}  // namespace detail

}  // namespace qm::capacity
