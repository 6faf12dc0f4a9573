/*
 * Keeps users' plans in a SQLite table, along with a second table of dependency edges between plan
 * steps. Plan reads share one column list and turn each row into a PlanItem, parsing the stored
 * steps JSON on the way. Changes run inside the pool's write callback, so a plan's row and its
 * edges are changed in one write, and an error at one step skips the steps after it. The tables
 * are prepared while the pool is opened, before a store exists to use them.
 */
#include "planning/plan_store.h"

#include "db/store_files.h"

#include <chrono>

#include "core/json_text.h"
#include "core/text.h"
#include "db/migrations.h"
#include "db/row_id.h"
#include "planning/step_refs.h"

namespace qm::planning {
namespace {

using db::Connection;
using db::Statement;
using nlohmann::json;

// read_plan picks these up by position, from id at 0 to updated_at at 7, so a column added or
// moved here must be added or moved there too.
constexpr std::string_view kPlanColumns =
    "plans.id, plans.user_id, plans.title, plans.goal, plans.steps_json, plans.status, plans.created_at, "
    "plans.updated_at";
const std::string kSelectPlans = "SELECT " + std::string(kPlanColumns) + " FROM plans ";

Result<std::string_view> migration_script(std::string_view name) {
  auto up = db::migration_up_script(name);
  if (!up) return Error::runtime("migration " + std::string(name) + " is missing from the migration set");
  return *up;
}

// A row whose id lies beyond 32 bits is refused (db/row_id.h).
Result<PlanRow> read_plan(const Statement& st) {
  PlanRow r;
  r.id = QM_TRY(db::column_row_id(st, 0));
  r.user_id = st.column_text(1);
  r.title = st.column_text(2);
  r.goal = st.column_text(3);
  // NULL is kept apart from text here, which lets map_row leave the steps unset.
  r.steps_json = st.column_optional_text(4);
  r.status = st.column_text(5);
  r.created_at = st.column_int64(6);
  r.updated_at = st.column_int64(7);
  return r;
}

Result<PlanItem> read_plan_item(const Statement& st) { return map_row(QM_TRY(read_plan(st))); }

// Runs a prepared plan query and maps its first row; none when there is no row.
Result<std::optional<PlanItem>> first_plan(Statement& st) { return db::first_row<PlanItem>(st, read_plan_item); }

// The plan a create of this title returns instead of inserting one.
Result<std::optional<PlanItem>> titled_plan(Connection& c, std::string_view user_id, std::string_view title) {
  // Should a user have several plans of one title, the highest id wins: of rows 3 and 9, row 9 is
  // returned.
  static const std::string sql =
      kSelectPlans + "WHERE plans.user_id = ? AND plans.title = ? ORDER BY plans.id DESC LIMIT 1";
  Statement* st = QM_TRY(c.prepare_cached(sql));
  st->bind_all(user_id, title);
  return first_plan(*st);
}

// The user's plan by id, or "Record not found".
Result<PlanItem> load_plan(Connection& c, std::string_view user_id, std::int32_t id) {
  // The owner is part of the condition, so another user's plan gives the same answer as an id that
  // does not exist.
  static const std::string sql = kSelectPlans + "WHERE plans.id = ? AND plans.user_id = ? LIMIT 1";
  Statement* st = QM_TRY(c.prepare_cached(sql));
  st->bind_all(id, user_id);
  return db::found_row<PlanItem>(*st, read_plan_item, kRecordNotFound);
}

// Compact text with non-ASCII characters left as they are. Invalid UTF-8 inside a string is
// replaced rather than making dump throw.
std::string steps_text(const json& steps) { return steps.dump(-1, ' ', false, json::error_handler_t::replace); }

// One column of the user's plan set to a value, with updated_at.
Result<void> update_column(Connection& c, std::string_view column, std::string_view value, std::int64_t now,
                           std::int32_t id, std::string_view user_id) {
  // A column name cannot be a bound parameter, so it is spliced into the SQL: pass only fixed
  // names, as update_plan does, and never user input. An id that matches no row is no error in
  // SQL, so the caller has to find out for itself that the plan is missing.
  const std::string sql =
      "UPDATE plans SET " + std::string(column) + " = ?, updated_at = ? WHERE plans.id = ? AND plans.user_id = ?";
  Statement* st = QM_TRY(c.prepare_cached(sql));
  st->bind_all(value, now, id, user_id);
  return st->run();
}

}  // namespace

PlanItem map_row(PlanRow row) {
  PlanItem p;
  p.id = row.id;
  p.user_id = std::move(row.user_id);
  p.title = std::move(row.title);
  p.goal = std::move(row.goal);
  if (row.steps_json) {
    json parsed = json_text::parse_or_discarded(*row.steps_json);
    // Text that does not parse leaves steps unset, just as NULL does, so one damaged row does not
    // fail a whole listing. The text "[]" does parse and gives steps that are set but empty.
    if (!parsed.is_discarded()) p.steps = std::move(parsed);
  }
  p.status = std::move(row.status);
  p.created_at = row.created_at;
  p.updated_at = row.updated_at;
  return p;
}

void to_json(json& j, const PlanItem& p) {
  j = json::object();
  j["id"] = p.id;
  j["user_id"] = p.user_id;
  j["title"] = p.title;
  j["goal"] = p.goal;
  // The key is written even without steps, so readers find null rather than a missing member.
  j["steps"] = p.steps ? *p.steps : json(nullptr);
  j["status"] = p.status;
  j["created_at"] = p.created_at;
  j["updated_at"] = p.updated_at;
}

std::int64_t now_ts() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0 instead of a negative time.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Result<void> ensure_plans_table(Connection& conn) {
  // An existing but empty table passes this probe, since only a failed statement counts. Of the
  // failures, just a missing table leads to the migrations; others, such as a locked database, are
  // returned as they are. The test relies on the wording of SQLite's message.
  if (auto probe = conn.exec("SELECT 1 FROM plans LIMIT 1"); !probe) {
    const std::string& why = probe.error().message();
    if (why.find("no such table") == std::string::npos) return Error::runtime(why);
    QM_TRY(db::run_pending_migrations_resilient(conn));
    QM_TRY(conn.exec(QM_TRY(migration_script("20260202_create_plans"))));
  }
  // This runs on every call, also when plans was there already, so the script has to tolerate
  // being applied again.
  QM_TRY(conn.exec(QM_TRY(migration_script("20260222_create_plan_step_dependencies"))));
  return {};
}

Result<PlanStore> PlanStore::open(const std::string& db_path) {
  auto pool = QM_TRY(db::open_store_pool(db_path, ensure_plans_table));
  return PlanStore(std::move(pool));
}

Result<db::PooledConnection> PlanStore::conn() const { return pool_->acquire(); }

// Times are whole seconds, so plans made within the same second tie on created_at; the id breaks
// the tie and keeps pages from overlapping. SQLite takes a negative limit as no limit.
Result<std::vector<PlanItem>> PlanStore::list_plans(std::string_view user_id, std::int64_t limit,
                                                 std::int64_t offset) const {
  auto c = QM_TRY(conn());
  static const std::string sql =
      kSelectPlans + "WHERE plans.user_id = ? ORDER BY plans.created_at DESC, plans.id DESC LIMIT ? OFFSET ?";
  Statement* st = QM_TRY(c->prepare_cached(sql));
  st->bind_all(user_id, limit, offset);
  return db::collect_rows<PlanItem>(*st, read_plan_item);
}

// The result may hold plans with nothing open, because the query tests that a step's status is
// text and not what it says. A done plan with steps [{"status":"done"}] is returned, while one
// with ["a"] is left out unless its id is in also_ids. Callers must still look at the steps.
Result<std::vector<PlanItem>> PlanStore::list_plans_maybe_open(std::string_view user_id,
                                                           const std::vector<std::int32_t>& also_ids,
                                                           std::int64_t limit, std::int64_t offset) const {
  auto c = QM_TRY(conn());
  // A done plan's steps are open only by a status of their own (a text
  // "status" field) or by a status the inbox stored for them (also_ids);
  // steps_json that is not JSON has no such step. The ids travel as one
  // bound JSON array.
  static const std::string sql =
      kSelectPlans +
      "WHERE plans.user_id = ? AND (plans.status != 'done' OR EXISTS (SELECT 1 FROM json_each(CASE WHEN "
      "json_valid(plans.steps_json) THEN plans.steps_json ELSE '[]' END) AS step WHERE step.type = 'object' AND "
      "json_type(step.value, '$.status') = 'text') OR plans.id IN (SELECT value FROM json_each(?))) "
      "ORDER BY plans.created_at DESC, plans.id DESC LIMIT ? OFFSET ?";
  Statement* st = QM_TRY(c->prepare_cached(sql));
  // Ids 4 and 7 travel as "[4,7]"; an empty list becomes "[]", which matches no plan.
  st->bind_all(user_id, json(also_ids).dump(), limit, offset);
  return db::collect_rows<PlanItem>(*st, read_plan_item);
}

Result<std::vector<PlanStepDependencyRow>> PlanStore::list_step_dependencies_for_plans(
    const std::vector<std::int32_t>& plan_ids) const {
  // With no ids the condition stays false and the query returns no rows. Three ids give "plan_id
  // IN (?, ?, ?)".
  std::string condition = "1=0";
  if (!plan_ids.empty()) {
    condition = "plan_id IN (?";
    for (std::size_t i = 1; i < plan_ids.size(); ++i) condition += ", ?";
    condition += ")";
  }
  auto c = QM_TRY(conn());
  // The text changes with the number of ids, so the statement is prepared for this call alone and
  // not cached.
  Statement st = QM_TRY(c->prepare(
      "SELECT id, plan_id, user_id, step_ref, depends_on_ref, created_at, updated_at FROM plan_step_dependencies "
      "WHERE " +
      condition + " ORDER BY plan_id ASC, step_ref ASC, depends_on_ref ASC"));
  // SQLite numbers parameters from 1, so the id at index 0 goes to parameter 1.
  for (std::size_t i = 0; i < plan_ids.size(); ++i) st.bind(static_cast<int>(i + 1), plan_ids[i]);
  std::vector<PlanStepDependencyRow> out;
  while (QM_TRY(st.step())) {
    PlanStepDependencyRow edge;
    edge.id = QM_TRY(db::column_row_id(st, 0));
    edge.plan_id = QM_TRY(db::column_row_id(st, 1));
    edge.user_id = st.column_text(2);
    edge.step_ref = st.column_text(3);
    edge.depends_on_ref = st.column_text(4);
    edge.created_at = st.column_int64(5);
    edge.updated_at = st.column_int64(6);
    out.push_back(std::move(edge));
  }
  return out;
}

Result<std::uint64_t> PlanStore::clear_plans(std::string_view user_id) const {
  return pool_->write([&](Connection& c) -> Result<std::uint64_t> {
    bool has_plans = false;
    {
      Statement* st = QM_TRY(c.prepare_cached("SELECT id FROM plans WHERE user_id = ? LIMIT 1"));
      st->bind(1, user_id);
      has_plans = QM_TRY(st->step());
      // The probe stops at its first row; the reset ends that read before the deletes begin.
      st->reset();
    }
    if (has_plans) {
      // A subquery rather than an id list: no bound-parameter limit on many plans.
      Statement* st = QM_TRY(c.prepare_cached(
          "DELETE FROM plan_step_dependencies WHERE plan_id IN (SELECT id FROM plans WHERE user_id = ?)"));
      // Edges go before plans because the subquery finds them through the plans; the other way
      // round it would match nothing.
      st->bind(1, user_id);
      QM_TRY(st->run());
    }
    Statement* st = QM_TRY(c.prepare_cached("DELETE FROM plans WHERE user_id = ?"));
    st->bind(1, user_id);
    QM_TRY(st->run());
    // Read at once, since the orphan delete below would replace the count. Clearing 3 plans with 5
    // edges returns 3.
    const auto removed = static_cast<std::uint64_t>(c.changes());
    // Edges of the user's whose plan is already gone (a plan removed by hand,
    // an interrupted older delete) would otherwise outlive every clear.
    Statement* orphans = QM_TRY(c.prepare_cached(
        "DELETE FROM plan_step_dependencies WHERE user_id = ? AND plan_id NOT IN (SELECT id FROM plans)"));
    // The subquery covers the plans of all users, so an edge whose plan still exists under someone
    // else is kept.
    orphans->bind(1, user_id);
    QM_TRY(orphans->run());
    return removed;
  });
}

// Without an ORDER BY, neither the order nor which users fall within the limit is defined.
Result<std::vector<std::string>> PlanStore::list_user_ids(std::int64_t limit) const {
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached("SELECT DISTINCT user_id FROM plans LIMIT ?"));
  st->bind(1, limit);
  std::vector<std::string> out;
  while (QM_TRY(st->step())) out.push_back(st->column_text(0));
  return out;
}

Result<PlanItem> PlanStore::create_plan(std::string_view user_id, std::string_view title, std::string_view goal,
                                        const std::optional<json>& steps, std::string_view status) const {
  const std::int64_t now = now_ts();
  // One write: two creates of one title cannot both insert, and the plan
  // never exists without its edges.
  return pool_->write([&](Connection& c) -> Result<PlanItem> {
    // An existing plan comes back unchanged: the goal, steps and status passed in are then
    // ignored.
    if (auto existing = QM_TRY(titled_plan(c, user_id, title))) return std::move(*existing);
    if (steps) {
      Statement* st = QM_TRY(c.prepare_cached(
          "INSERT INTO plans (user_id, title, goal, steps_json, status, created_at, updated_at) VALUES (?, ?, ?, ?, "
          "?, ?, ?)"));
      st->bind_all(user_id, title, goal, steps_text(*steps), status, now, now);
      QM_TRY(st->run());
    } else {
      Statement* st = QM_TRY(c.prepare_cached(
          "INSERT INTO plans (user_id, title, goal, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)"));
      st->bind_all(user_id, title, goal, status, now, now);
      QM_TRY(st->run());
    }
    const std::int32_t id = QM_TRY(db::inserted_row_id(c));
    // Read back from the table so the result shows what was stored, including any characters
    // steps_text replaced.
    PlanItem created = QM_TRY(load_plan(c, user_id, id));
    QM_TRY(sync_plan_step_dependencies(c, user_id, id, steps ? &*steps : nullptr));
    return created;
  });
}

Result<PlanItem> PlanStore::get_plan(std::string_view user_id, std::int32_t id) const {
  auto c = QM_TRY(conn());
  return load_plan(*c, user_id, id);
}

Result<std::optional<PlanItem>> PlanStore::find_titled_plan(std::string_view user_id, std::string_view title) const {
  auto c = QM_TRY(conn());
  return titled_plan(*c, user_id, title);
}

// Not limited to one user: the owner is in the result's user_id. An unknown id gives none, where
// get_plan gives an error.
Result<std::optional<PlanItem>> PlanStore::find_plan(std::int32_t id) const {
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached(kSelectPlans + "WHERE plans.id = ? LIMIT 1"));
  st->bind(1, id);
  return first_plan(*st);
}

// Unset fields keep their values, and the set ones share a single timestamp. An empty change
// writes nothing, leaves updated_at alone and returns the plan as it is.
Result<PlanItem> PlanStore::update_plan(std::string_view user_id, std::int32_t id, const PlanChange& change) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](Connection& c) -> Result<PlanItem> {
    if (change.title) QM_TRY(update_column(c, "title", *change.title, now, id, user_id));
    if (change.goal) QM_TRY(update_column(c, "goal", *change.goal, now, id, user_id));
    if (change.steps) {
      QM_TRY(update_column(c, "steps_json", steps_text(*change.steps), now, id, user_id));
      Statement* st =
          QM_TRY(c.prepare_cached("SELECT plans.user_id FROM plans WHERE plans.id = ? AND plans.user_id = ? LIMIT 1"));
      st->bind_all(id, user_id);
      // The update above may have matched no row; stopping here keeps edges from being written for
      // a plan the user does not have.
      if (!QM_TRY(st->step())) return Error::refusal(std::string(kRecordNotFound));
      // Copied before the reset, which ends the life of the column text SQLite holds.
      const std::string owner = st->column_text(0);
      st->reset();
      QM_TRY(sync_plan_step_dependencies(c, owner, id, &*change.steps));
    }
    if (change.status) QM_TRY(update_column(c, "status", *change.status, now, id, user_id));
    return load_plan(c, user_id, id);
  });
}

Result<bool> PlanStore::delete_plan(std::string_view user_id, std::int32_t id) const {
  return pool_->write([&](Connection& c) -> Result<bool> {
    Statement* st = QM_TRY(c.prepare_cached("DELETE FROM plans WHERE plans.id = ? AND plans.user_id = ?"));
    st->bind_all(id, user_id);
    QM_TRY(st->run());
    // Edges are deleted by plan id alone, so this check is what keeps a user from removing the
    // edges of another user's plan. A missing or foreign plan returns false, not an error.
    const bool deleted = c.changes() > 0;
    if (deleted) {
      Statement* edges = QM_TRY(c.prepare_cached("DELETE FROM plan_step_dependencies WHERE plan_id = ?"));
      edges->bind(1, id);
      QM_TRY(edges->run());
    }
    return deleted;
  });
}

}  // namespace qm::planning
