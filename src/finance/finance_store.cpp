/*
 * Finds the finance database path in the configuration and reads settlement events from that
 * store. resolve_finance_db_path() yields a path or none, FinanceStore::open() builds a store on a
 * connection pool, and each listing takes a connection from that pool. The listing first probes
 * the schema and then runs one query that fits it.
 */
#include "finance/finance_store.h"

#include "core/text.h"

namespace qm::finance {
namespace {

// Keeps SQL NULL apart from a stored 0.
std::optional<std::int32_t> optional_int32(const db::Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return static_cast<std::int32_t>(st.column_int64(col));
}

}  // namespace

// A missing level or one of the wrong type means no path, not an error. For
// tools.finance.sqlite_path " /x/f.db " the result is "/x/f.db".
std::optional<std::string> resolve_finance_db_path(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto tools = document.find("tools");
  if (tools == document.end() || !tools->is_object()) return std::nullopt;
  const auto finance = tools->find("finance");
  if (finance == tools->end() || !finance->is_object()) return std::nullopt;
  const auto path = finance->find("sqlite_path");
  if (path == finance->end() || !path->is_string()) return std::nullopt;
  // The type check above must come first, since get_ref() throws on a value that is not a string.
  // The view points into the document, so the result is copied out.
  const std::string_view trimmed = text::trim(path->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<FinanceStore> FinanceStore::open(const std::string& db_path) {
  auto pool = QM_TRY(db::open_store_pool(db_path, nullptr));
  return FinanceStore(std::move(pool));
}

Result<std::vector<SettlementEvent>> FinanceStore::list_settlements_by_origin(std::string_view user_id,
                                                                              const SettlementOrigin& origin,
                                                                              std::int64_t limit) const {
  auto c = QM_TRY(pool_->acquire());
  // The shared migration runner can stop before the evidence column (or the
  // whole ledger) exists: no ledger means no settlements, no column no evidence.
  std::string evidence = "evidence_id";
  // LIMIT 0 makes SQLite resolve the table and column without returning a row.
  if (auto probe = c->exec("SELECT evidence_id FROM settlement_events LIMIT 0"); !probe) {
    const std::string& why = probe.error().message();
    if (why.find("no such table") != std::string::npos) return std::vector<SettlementEvent>();
    // The cases are told apart by SQLite's message text. Any other failure is passed on, so it is
    // not mistaken for an empty ledger.
    if (why.find("no such column") == std::string::npos) return Error::runtime(why);
    // Selecting the literal NULL keeps eleven columns, so index 10 stays valid and evidence_id
    // reads as none.
    evidence = "NULL";
  }
  // An absent filter is bound as NULL and matches every row.
  db::Statement* st = QM_TRY(c->prepare_cached(
      "SELECT id, intent_id, contact_id, deal_id, todo_id, status, amount_minor, tx_signature, confirmed_at, "
      "created_at, " + evidence + " FROM settlement_events WHERE user_id = ?1 AND (?2 IS NULL OR intent_id = ?2) "
      "AND (?3 IS NULL OR deal_id = ?3) AND (?4 IS NULL OR todo_id = ?4) ORDER BY created_at DESC LIMIT ?5"));
  st->bind_all(user_id, origin.intent_id, origin.deal_id, origin.todo_id, limit);
  std::vector<SettlementEvent> out;
  while (QM_TRY(st->step())) {
    // Columns are read by their position in the SELECT, so a change to that list must be matched
    // here.
    SettlementEvent e;
    e.id = static_cast<std::int32_t>(st->column_int64(0));
    e.intent_id = static_cast<std::int32_t>(st->column_int64(1));
    e.contact_id = static_cast<std::int32_t>(st->column_int64(2));
    e.deal_id = optional_int32(*st, 3);
    e.todo_id = optional_int32(*st, 4);
    e.status = st->column_text(5);
    e.amount_minor = st->column_int64(6);
    e.tx_signature = st->column_optional_text(7);
    e.confirmed_at = st->column_optional_int64(8);
    e.created_at = st->column_int64(9);
    e.evidence_id = optional_int32(*st, 10);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qm::finance
