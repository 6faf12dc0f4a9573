/*
 * Brings a database to the finance schema this code expects, whatever state it starts in. That
 * state is read from the database itself, from its tables, columns, foreign keys, triggers and
 * indexes, not from a version number. ensure_finance_tables returns early when every check passes;
 * otherwise it runs the migration scripts in date order and leaves out a table rebuild whose
 * result is already there.
 */
#include "finance/schema.h"

#include <array>
#include <initializer_list>
#include <string>

#include "db/migrations.h"
#include "db/probe.h"
#include "todo/store.h"

namespace qm::finance {
namespace {

using db::Connection;
using db::exec_each;

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

constexpr std::array<std::string_view, 10> kProbes{
    "treasury_wallets", "payment_intents", "settlement_events", "evidence_records", "audit_events",
    "external_settlement_exceptions", "statement_lines", "capacity_snapshots", "working_profiles", "focus_cycles"};

// A trigger added by a later script must be listed here too; otherwise complete() says yes on an
// older database and the script is not run there.
constexpr std::array<std::string_view, 12> kTriggers{
    "audit_events_prevent_update",
    "audit_events_prevent_delete",
    "payment_intents_required_refs_insert",
    "payment_intents_required_refs_update",
    "settlement_events_required_refs_insert",
    "settlement_events_required_refs_update",
    "payment_intents_status_fsm_update",
    "settlement_events_status_fsm_insert",
    "settlement_events_status_fsm_update",
    "ledger_projection_group_balance_after_insert",
    "ledger_projection_group_balance_after_update",
    "ledger_projection_group_balance_after_delete"};

constexpr std::array<std::string_view, 3> kLateIndexes{"payment_intents_audit_chain_required_idx",
                                                       "settlement_events_audit_chain_required_idx",
                                                       "ledger_projection_entries_event_account_idx"};

// A missing table gives an empty string, which the callers read as "not final" rather than as an
// error.
Result<std::string> table_sql(Connection& conn, std::string_view table) {
  auto st = QM_TRY(conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?"));
  st.bind(1, table);
  if (!QM_TRY(st.step())) return std::string();
  return st.column_text(0);
}

Result<std::vector<std::string>> columns(Connection& conn, std::string_view table) {
  auto st = QM_TRY(conn.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid"));
  st.bind(1, table);
  std::vector<std::string> out;
  while (QM_TRY(st.step())) out.push_back(st.column_text(0));
  return out;
}

// With a total of 15 and a tail of four names, i starts at 11 and columns 11 to 14 are compared.
// The size check comes first and keeps the index in range; the tail must not be longer than total.
bool ends_with_columns(const std::vector<std::string>& cols, std::initializer_list<std::string_view> tail,
                       std::size_t total) {
  if (cols.size() != total) return false;
  std::size_t i = total - tail.size();
  for (auto name : tail) {
    if (cols[i++] != name) return false;
  }
  return true;
}

// The literal is sought in the CREATE text because column info shows no constraints. The order
// matters as well: SQLite appends columns added by ALTER TABLE, so they would sit after
// updated_at.
Result<bool> intents_final(Connection& conn) {
  const std::string sql = QM_TRY(table_sql(conn, "payment_intents"));
  const auto cols = QM_TRY(columns(conn, "payment_intents"));
  return has(sql, "'requested'") && ends_with_columns(cols, {"evidence_id", "audit_chain_id", "created_at", "updated_at"}, 15);
}

Result<bool> settlements_final(Connection& conn) {
  const auto cols = QM_TRY(columns(conn, "settlement_events"));
  return ends_with_columns(cols, {"evidence_id", "audit_chain_id", "created_at"}, 16);
}

Result<bool> ledger_final(Connection& conn) {
  // "table" is quoted because it is an SQL keyword. Without the table or a foreign key there are
  // no rows, and the answer stays false.
  auto st = QM_TRY(conn.prepare("SELECT \"table\" FROM pragma_foreign_key_list('ledger_projection_entries')"));
  bool ok = false;
  while (QM_TRY(st.step())) ok = st.column_text(0) == "settlement_events";
  return ok;
}

Result<bool> guards_present(Connection& conn) {
  auto st = QM_TRY(conn.prepare("SELECT name FROM sqlite_master WHERE type IN ('trigger', 'index')"));
  std::size_t found = 0;
  while (QM_TRY(st.step())) {
    const std::string name = st.column_text(0);
    for (auto t : kTriggers) found += t == name;
    for (auto i : kLateIndexes) found += i == name;
  }
  // The two lists share no name, so a full set gives 12 + 3 = 15.
  return found == kTriggers.size() + kLateIndexes.size();
}

Result<bool> complete(Connection& conn) {
  for (auto table : kProbes) {
    auto probe = conn.exec("SELECT 1 FROM " + std::string(table) + " LIMIT 1");
    if (!probe) {
      // Only a missing table means "not complete". Another failure, such as a locked database, is
      // returned so that it does not start the migrations.
      if (has(probe.error().message(), "no such table")) return false;
      return Error::runtime_from(probe.error());
    }
  }
  return QM_TRY(intents_final(conn)) && QM_TRY(settlements_final(conn)) && QM_TRY(ledger_final(conn)) &&
         QM_TRY(guards_present(conn));
}

// A table rebuild: one transaction, foreign keys off around it (the pragma
// has no effect inside a transaction), and the keys checked before commit.
Result<void> rebuild(Connection& conn, std::string_view script, std::initializer_list<std::string_view> tables) {
  // With keys on, dropping a table first deletes its rows, which can cascade or fail. The caller
  // must hold no open transaction, or this has no effect.
  QM_TRY(conn.exec("PRAGMA foreign_keys=OFF"));
  // A lambda, so that an early return from any step still reaches the line that turns the keys on
  // again.
  auto run = [&]() -> Result<void> {
    auto tx = QM_TRY(db::Transaction::immediate(conn));
    QM_TRY(exec_each(conn, script, {}));
    for (auto table : tables) {
      auto check = QM_TRY(conn.prepare("SELECT \"table\", rowid, parent FROM pragma_foreign_key_check(?)"));
      check.bind(1, table);
      // One row is one broken reference, and the first is enough to leave before the commit.
      if (QM_TRY(check.step())) {
        return Error::runtime("foreign key check failed after rebuilding " + check.column_text(0) + ": row " +
                              std::to_string(check.column_int64(1)) + " references a missing " + check.column_text(2));
      }
    }
    return tx.commit();
  };
  auto done = run();
  auto on = conn.exec("PRAGMA foreign_keys=ON");
  // The rebuild's own error goes first; failing to restore the keys is reported only after a
  // successful rebuild.
  if (!done) return done;
  return on;
}

std::string_view script(std::string_view name) { return db::migration_up_script(name).value_or(""); }

}  // namespace

Result<void> ensure_finance_tables(Connection& conn) {
  // The payment rows refer to to-do items, whose table only the to-do store
  // makes: without it no row of this file could even be removed.
  QM_TRY(todo::ensure_todo_table(conn));
  if (QM_TRY(complete(conn))) return {};
  QM_TRY(exec_each(conn, script("20260301_create_agentic_finance_core"), {}));
  QM_TRY(exec_each(conn, script("20260305_add_finance_evidence_audit"), {"duplicate column name", "already exists"}));
  QM_TRY(exec_each(conn, script("20260306_enforce_audit_events_append_only"), {"already exists"}));
  // Both tables are rebuilt if either is not final. This has to precede the integrity triggers,
  // because SQLite drops a table's triggers and indexes along with the table.
  if (!QM_TRY(intents_final(conn)) || !QM_TRY(settlements_final(conn))) {
    QM_TRY(rebuild(conn, script("20260308_add_requested_status_to_payment_intents"),
                   {"payment_intents", "settlement_events"}));
  }
  QM_TRY(exec_each(conn, script("20260308_create_external_settlement_exceptions"), {"already exists"}));
  QM_TRY(exec_each(conn, script("20260309_add_finance_integrity_triggers"), {"already exists"}));
  // Likewise placed before the balance triggers. No transaction spans the whole sequence: after a
  // failure, earlier steps stay, and the next call goes through the scripts again.
  if (!QM_TRY(ledger_final(conn))) {
    QM_TRY(rebuild(conn, script("20260310_fix_ledger_projection_event_fk"), {"ledger_projection_entries"}));
  }
  QM_TRY(exec_each(conn, script("20260311_add_ledger_projection_balance_trigger"), {"already exists"}));
  QM_TRY(exec_each(conn, script("20260312_create_statement_lines"), {"already exists", "duplicate"}));
  return {};
}

}  // namespace qm::finance
