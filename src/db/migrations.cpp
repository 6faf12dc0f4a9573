/*
 * Brings a database's schema up to date and gives the stores small helpers for their own schema
 * repairs and row clean-up. The runner reduces the migration list to one script per version,
 * removes the versions recorded in the bookkeeping table and runs the rest in version order,
 * recording each in the same transaction as its script. The resilient wrapper then reads the text
 * of a failure to decide whether it counts as success, so the runner's wording and that check must
 * change together. The helpers likewise tell expected engine errors from real ones by their
 * message text.
 */
#include "db/migrations.h"
#include "db/probe.h"

#include <map>
#include <set>
#include <sqlite3.h>

#include "db/migration_scripts.h"
#include "db/row_id.h"

namespace qm::db {

// The list is built on the first call and lives until the process ends, so the references and
// pointers into it that callers keep stay valid.
const std::vector<Migration>& migration_set() {
  using namespace scripts;
  // The order matters only among entries that share a version, where the last one wins: of the
  // three under 20260202 only the wake-up script runs. A new migration therefore needs a version
  // of its own, or it displaces the one before it.
  static const std::vector<Migration> kSet = {
      {"20250129_create_memory", kCreateMemoryUp, kCreateMemoryDown},
      {"20260130_create_reminders", kCreateRemindersUp, kCreateRemindersDown},
      {"20260202_create_plans", kCreatePlansUp, kCreatePlansDown},
      {"20260202_create_todos", kCreateTodosUp, kCreateTodosDown},
      {"20260202_create_wakeup", kCreateWakeupUp, kCreateWakeupDown},
      {"20260203_create_tasks", kCreateTasksUp, kCreateTasksDown},
      {"20260221_create_inbox_item_states", kCreateInboxStatesUp, kCreateInboxStatesDown},
      {"20260222_add_todo_dependency_refs", kAddTodoDependencyRefsUp, kAddTodoDependencyRefsDown},
      {"20260222_add_todo_estimates", kAddTodoEstimatesUp, kAddTodoEstimatesDown},
      {"20260222_create_plan_step_dependencies", kCreatePlanStepDepsUp, kCreatePlanStepDepsDown},
      {"20260223_add_todo_crm_links", kAddTodoCrmLinksUp, kAddTodoCrmLinksDown},
      {"20260223_create_contacts", kCreateContactsUp, kCreateContactsDown},
      {"20260223_create_dealflow", kCreateDealflowUp, kCreateDealflowDown},
      {"20260224_add_deal_owner", kAddDealOwnerUp, kAddDealOwnerDown},
      {"20260224_create_deal_notes", kCreateDealNotesUp, kCreateDealNotesDown},
      {"20260225_add_contact_format_validation", kContactFormatValidationUp, kContactFormatValidationDown},
      {"20260226_add_contact_profile_fields", kContactProfileFieldsUp, kContactProfileFieldsDown},
      {"20260226_dedupe_deal_contact_roles", kDedupeDealContactRolesUp, kDedupeDealContactRolesDown},
      {"20260227_create_contact_notes", kCreateContactNotesUp, kCreateContactNotesDown},
      {"20260227_create_todo_results_and_requires_result", kCreateTodoResultsUp, kCreateTodoResultsDown},
      {"20260228_add_todo_dod", kAddTodoDodUp, kAddTodoDodDown},
      {"20260301_create_agentic_finance_core", kFinanceCoreUp, kFinanceCoreDown},
      {"20260302_add_deal_story_points_and_size", kDealStoryPointsUp, kDealStoryPointsDown},
      {"20260303_add_capacity_commitment_override", kCapacityCommitmentOverrideUp, kCapacityCommitmentOverrideDown},
      {"20260304_add_todo_due_at", kAddTodoDueAtUp, kAddTodoDueAtDown},
      {"20260305_add_finance_evidence_audit", kFinanceEvidenceAuditUp, kFinanceEvidenceAuditDown},
      {"20260306_enforce_audit_events_append_only", kAuditEventsAppendOnlyUp, kAuditEventsAppendOnlyDown},
      {"20260307_enforce_single_primary_deal_contact", kSinglePrimaryDealContactUp, kSinglePrimaryDealContactDown},
      {"20260308_add_requested_status_to_payment_intents", kRequestedStatusUp, kRequestedStatusDown},
      {"20260308_create_external_settlement_exceptions", kExternalSettlementExceptionsUp,
       kExternalSettlementExceptionsDown},
      {"20260309_add_finance_integrity_triggers", kFinanceIntegrityTriggersUp, kFinanceIntegrityTriggersDown},
      {"20260310_fix_ledger_projection_event_fk", kFixLedgerProjectionFkUp, kFixLedgerProjectionFkDown},
      {"20260311_add_ledger_projection_balance_trigger", kLedgerBalanceTriggerUp, kLedgerBalanceTriggerDown},
      {"20260312_create_statement_lines", kCreateStatementLinesUp, kCreateStatementLinesDown},
      {"20260313_create_agent_job_events", kCreateAgentJobEventsUp, kCreateAgentJobEventsDown},
      {"20260313_create_agent_job_runs", kCreateAgentJobRunsUp, kCreateAgentJobRunsDown},
      {"20260313_create_agent_jobs", kCreateAgentJobsUp, kCreateAgentJobsDown},
      {"20260314_create_llm_budgeting_core", kCreateLlmBudgetingUp, kCreateLlmBudgetingDown},
      {"20260320_record_work_creators", kRecordWorkCreatorsUp, kRecordWorkCreatorsDown, true, true},
      {"20260322_add_crm_list_indexes", kCrmListIndexesUp, kCrmListIndexesDown, true, true},
  };
  return kSet;
}

// Takes the full name, not the version, so it also finds scripts that the runner passes over in
// favour of a later one with the same version. An unknown name gives nullopt.
std::optional<std::string_view> migration_up_script(std::string_view name) {
  for (const auto& m : migration_set()) {
    if (m.name == name) return m.up;
  }
  return std::nullopt;
}

// "20260202_create_plans" gives "20260202", and "2026-02-02_x" would give the same. A name without
// an underscore is used whole, less its dashes.
std::string migration_version(std::string_view name) {
  std::string version(name.substr(0, name.find('_')));
  std::erase(version, '-');
  return version;
}

namespace {

// The runner asks this again under the write lock, since its first list may be out of date by
// then.
Result<bool> version_recorded(Connection& conn, const std::string& version) {
  Statement st = QM_TRY(conn.prepare("SELECT 1 FROM " + std::string(kMigrationsTable) + " WHERE version = ?"));
  st.bind(1, version);
  return st.step();
}

}  // namespace

Result<std::vector<std::string>> run_pending_migrations(Connection& conn, const std::vector<Migration>& set) {
  const std::string table(kMigrationsTable);
  QM_TRY(conn.exec("CREATE TABLE IF NOT EXISTS " + table +
                   " (version VARCHAR(50) PRIMARY KEY NOT NULL, run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)"));
  std::set<std::string> applied;
  {
    // The block ends this statement before the first write transaction begins.
    Statement st = QM_TRY(conn.prepare("SELECT version FROM " + table));
    while (QM_TRY(st.step())) applied.insert(st.column_text(0));
  }
  // By version, the later migration of a shared version replacing the earlier.
  std::map<std::string, const Migration*> pending;
  // The map sorts versions as text, which is date order as long as they are all eight digits. It
  // holds pointers into the caller's list, which must stay unchanged during the run.
  for (const auto& m : set) pending[migration_version(m.name)] = &m;
  // Only the version is compared, not the name: a migration added under a version that a database
  // already records will not run there.
  for (const auto& v : applied) pending.erase(v);

  std::vector<std::string> done;
  for (const auto& [version, m] : pending) {
    // Every migration of the set runs in its own transaction. Another
    // connection, of this process or another, may have run it since the list
    // was read: under the write lock the record says so for sure.
    Transaction tx = QM_TRY(Transaction::immediate(conn));
    if (QM_TRY(version_recorded(conn, version))) {
      // Nothing was written; the commit ends the transaction and gives up the write lock. The
      // version is left out of the result because this call did not apply it.
      QM_TRY(tx.commit());
      continue;
    }
    // A plain batch stops at its first error, so scripts that add to tables run statement by
    // statement: if scheduled_tasks is missing, its ALTER is passed over and those for the other
    // two tables still run.
    auto up = m->adds_to_tables ? exec_each(conn, m->up, {"duplicate column name", "no such table"}) : conn.exec(m->up);
    if (!up) {
      // migration_failure_tolerated() searches for this wording and the migration's name.
      return Error::runtime("Failed to run " + std::string(m->name) + " with: " + up.error().message());
    }
    {
      // Script and record share one transaction, so a version is never recorded without its
      // changes. run_on takes its default, the current UTC time.
      Statement ins = QM_TRY(conn.prepare("INSERT INTO " + table + " (version) VALUES (?)"));
      ins.bind(1, version);
      QM_TRY(ins.run());
    }
    QM_TRY(tx.commit());
    done.push_back(version);
  }
  return done;
}

// Both the migration's name and the expected engine message must be in the text, so the same error
// from another migration still counts as a failure. "Failed to run 20260304_add_todo_due_at with:
// duplicate column name: due_at" passes under either tolerance.
bool migration_failure_tolerated(std::string_view text, MigrationTolerance tolerance) {
  auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  if (has("Failed to run 20260304_add_todo_due_at") &&
      (has("no such table: todo_items") || has("duplicate column name: due_at"))) {
    return true;
  }
  return tolerance == MigrationTolerance::Standard && has("Failed to run 20260302_add_deal_story_points_and_size") &&
         (has("duplicate column name: t_shirt_size") || has("duplicate column name: story_points"));
}

Result<void> run_pending_migrations_resilient(Connection& conn, MigrationTolerance tolerance) {
  auto ran = run_pending_migrations(conn, migration_set());
  if (ran) return {};
  const std::string& text = ran.error().message();
  if (migration_failure_tolerated(text, tolerance)) return {};
  return Error::runtime(text);
}

namespace {

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The statements of a script, split where the engine sees a complete one.
std::vector<std::string> statements(std::string_view sql) {
  // A semicolon inside a string or a trigger body does not end a statement, and sqlite3_complete()
  // knows the difference: a CREATE TRIGGER stays whole up to its END;.
  std::vector<std::string> out;
  std::string current;
  for (char c : sql) {
    current += c;
    if (c == ';' && sqlite3_complete(current.c_str())) {
      out.push_back(std::move(current));
      // A moved-from string has no certain content, so it is cleared before reuse.
      current.clear();
    }
  }
  // A last statement without a semicolon is kept; trailing blanks are not.
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(std::move(current));
  return out;
}

}  // namespace

// Errors that contain one of the tolerated texts are skipped; the first other error ends the loop,
// with the earlier statements already run. An empty list tolerates nothing.
Result<void> exec_each(Connection& conn, std::string_view sql, std::initializer_list<std::string_view> tolerated) {
  for (const std::string& statement : statements(sql)) {
    auto r = conn.exec(statement);
    if (r) continue;
    bool dropped = false;
    for (auto word : tolerated) dropped = dropped || has(r.error().message(), word);
    if (!dropped) return r;
  }
  return {};
}

Result<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view type) {
  // LIMIT 0 reads no rows, but SQLite must still resolve the column name, so a missing column
  // shows as an error. A missing table gives a different message and is returned as a failure.
  const std::string probe = "SELECT " + std::string(column) + " FROM " + std::string(table) + " LIMIT 0";
  const std::string add =
      "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(type);
  // probe_then passes over another writer adding it first.
  return probe_then(conn, probe, "no such column", add);
}

// Runs the fix only if the probe fails with the expected text; any other failure is returned and
// nothing is changed.
Result<void> probe_then(Connection& conn, std::string_view probe, std::string_view missing, std::string_view fix) {
  auto r = conn.exec(probe);
  if (r) return {};
  const std::string& why = r.error().message();
  if (why.find(missing) == std::string::npos) return Error::runtime(why);
  auto fixed = conn.exec(fix);
  // Another connection, maybe of another process, may have made the same fix
  // between the probe and ours.
  if (!fixed && conn.exec(probe)) return {};
  return fixed;
}

// Builds a UNION of the given column over the tables that have rows, or an empty string if none
// has; callers must handle the empty case, as it is not a query.
Result<std::string> naming_rows_query(Connection& conn, std::string_view column,
                                      std::initializer_list<std::string_view> tables) {
  std::string out;
  for (std::string_view table : tables) {
    if (!QM_TRY(any_row_on_optional_table(conn, "SELECT 1 FROM " + std::string(table) + " LIMIT 1"))) continue;
    if (!out.empty()) out += " UNION ";
    out += "SELECT " + std::string(column) + " FROM " + std::string(table);
  }
  return out;
}

// Deletes the user's rows except those whose id appears in a naming table. With rows 1, 2 and 3
// and only 2 named, it removes two and keeps {2}. The named ids are not narrowed to this user, so
// a reference from anyone's row keeps a row.
Result<KeptRows> clear_user_rows_but_named(Connection& conn, std::string_view table, std::string_view user_id,
                                           std::string_view column, std::initializer_list<std::string_view> naming) {
  const std::string named = QM_TRY(naming_rows_query(conn, column, naming));
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE user_id = ?";
  // Without named ids the condition is left out, and all of the user's rows go.
  if (!named.empty()) sql += " AND id NOT IN (" + named + ")";
  auto st = QM_TRY(conn.prepare(sql));
  st.bind(1, user_id);
  QM_TRY(st.run());
  KeptRows out;
  out.removed = static_cast<std::uint64_t>(conn.changes());
  // Read after the delete, so it lists what the table still holds for the user.
  out.kept = QM_TRY(user_row_ids(conn, table, user_id));
  return out;
}

Result<std::vector<std::int32_t>> user_row_ids(Connection& conn, std::string_view table, std::string_view user_id) {
  auto st = QM_TRY(conn.prepare("SELECT id FROM " + std::string(table) + " WHERE user_id = ? ORDER BY id"));
  st.bind(1, user_id);
  return collect_rows<std::int32_t>(st, [](const Statement& row) { return column_row_id(row, 0); });
}

}  // namespace qm::db
