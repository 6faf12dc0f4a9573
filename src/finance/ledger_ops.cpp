/*
 * Imports bank statement lines into the ledger, links them to intents or settlements, and serves
 * the listings and manual corrections around them. An import runs in one transaction: each record
 * is normalised, hashed, looked up by that hash and, when new, matched and inserted. Manual
 * reconciliation checks that the linked rows belong to the user, updates the line and logs both
 * its old and new state. The work goes through connections taken from the finance store, and rows
 * are turned into records by shared row readers.
 */
#include "finance/ledger_ops.h"

#include <limits>

#include "core/text.h"
#include "db/connection.h"
#include "finance/statement.h"
#include "finance/store_rows.h"

namespace qm::finance {

using finance::ExternalSettlementException;
using finance::StatementLine;

namespace {

// Both parts enter the SQL exactly as written, so callers pass fixed column lists and clauses and
// bind the values as parameters.
std::string select_from(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// Blank text becomes absent, so an empty field and a missing one are stored, hashed and filtered
// alike.
std::optional<std::string> trimmed_text(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The view borrows the optional's string, so that string must outlive every use of the result.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// The user's rows of a table, newest first; a status that is not blank
// must equal the row's exactly.
template <class R>
Result<std::vector<R>> list_by_status(const finance::FinanceStore& store, std::string_view columns,
                                      std::string_view table, Result<R> (*row)(const db::Statement&), std::string_view user_id,
                                      const std::optional<std::string>& status, std::int64_t limit) {
  // A blank status turns into NULL here, which makes the "?2 IS NULL" branch true and lists rows
  // of every status. The parameters are numbered because the second one appears twice in the
  // query.
  const auto filter = trimmed_text(status);
  auto c = QM_TRY(store.conn());
  auto st = QM_TRY(c->prepare(select_from(columns, "FROM " + std::string(table) +
                                                       " WHERE user_id = ?1 AND (?2 IS NULL OR status = ?2) "
                                                       "ORDER BY created_at DESC, id DESC LIMIT ?3")));
  st.bind_all(user_id, filter, limit);
  return rows::collect<R>(st, row);
}

// The search is limited to the user, so two users can hold the same line. Should several rows
// share a hash, the lowest id is returned.
Result<std::optional<StatementLine>> line_by_hash(db::Connection& c, std::string_view user_id,
                                                  std::string_view hash) {
  auto st = QM_TRY(c.prepare(
      select_from(rows::kStatementLineColumns, "FROM statement_lines WHERE user_id = ? AND line_hash = ? ORDER BY id LIMIT 1")));
  st.bind_all(user_id, hash);
  return db::first_row<StatementLine>(st, rows::statement_line);
}

// A line of another user gives the same error as a line that does not exist; the caller supplies
// its wording.
Result<StatementLine> line_by_id(db::Connection& c, std::string_view user_id, std::int32_t id,
                                 std::string_view missing) {
  auto st = QM_TRY(c.prepare(select_from(rows::kStatementLineColumns, "FROM statement_lines WHERE id = ? AND user_id = ?")));
  st.bind_all(id, user_id);
  return db::found_row<StatementLine>(st, rows::statement_line, missing);
}

// The match of one new line: a settlement of the user carrying its
// signature, else the user's intent its request-to-pay reference names, else
// the one open intent of its amount and currency.
struct LineMatch {
  // A signature match fills both ids, a reference or amount match fills intent_id alone, and no
  // match leaves both absent.
  std::optional<std::int32_t> intent_id;
  std::optional<std::int32_t> settlement_id;
};

Result<LineMatch> match_line(db::Connection& c, std::string_view user_id, std::int64_t amount_minor,
                             std::string_view currency, const std::optional<std::string>& description,
                             const std::optional<std::string>& tx_signature,
                             const std::optional<std::string>& raw_payload) {
  LineMatch m;
  // The signature is tried first, as the only evidence here that points to a recorded settlement.
  // If several events carry it, the newest decides.
  if (tx_signature) {
    auto st = QM_TRY(c.prepare(
        "SELECT id, intent_id FROM settlement_events WHERE user_id = ? AND tx_signature = ? "
        "ORDER BY created_at DESC, id DESC LIMIT 1"));
    st.bind_all(user_id, *tx_signature);
    if (QM_TRY(st.step())) {
      m.settlement_id = QM_TRY(db::column_row_id(st, 0));
      m.intent_id = QM_TRY(db::column_row_id(st, 1));
      return m;
    }
  }
  // A reference that is missing, cannot be parsed or names an intent the user does not own is no
  // error; the search goes on to the amount.
  if (const auto ref = finance::extract_request_ref_from_statement(description, raw_payload)) {
    if (const auto id = finance::parse_request_to_pay_intent_id(*ref)) {
      auto st = QM_TRY(c.prepare("SELECT id FROM payment_intents WHERE id = ? AND user_id = ?"));
      st.bind_all(*id, user_id);
      if (QM_TRY(st.step())) {
        m.intent_id = *id;
        return m;
      }
    }
  }
  // Two rows are enough to tell a unique candidate from an ambiguous one, hence LIMIT 2. With one
  // intent of 5000 in the line's currency the line is linked to it; with two, neither is chosen
  // and the line stays unmatched. Only cancelled intents are left out, so a confirmed one still
  // counts as a candidate.
  auto st = QM_TRY(c.prepare(
      "SELECT id FROM payment_intents WHERE user_id = ? AND amount_minor = ? AND currency = ? "
      "AND status <> 'cancelled' ORDER BY updated_at DESC LIMIT 2"));
  st.bind_all(user_id, amount_minor, currency);
  std::vector<std::int32_t> candidates;
  while (QM_TRY(st.step())) candidates.push_back(QM_TRY(db::column_row_id(st, 0)));
  if (candidates.size() == 1) m.intent_id = candidates.front();
  return m;
}

// Must run inside the caller's transaction. Lookup, matching and insert share its connection, so a
// record repeated within one import finds the row inserted for its first occurrence.
Result<StatementLine> import_one(db::Connection& c, std::string_view user_id, const std::string& format,
                                 const std::optional<std::string>& source_ref, const finance::StatementLineImportRecord& r,
                                 std::int64_t now) {
  const std::string currency = QM_TRY(finance::normalize_statement_currency(r.currency));
  const auto line_ref = trimmed_text(r.line_ref);
  const auto description = trimmed_text(r.description);
  const auto tx_signature = trimmed_text(r.tx_signature);
  const auto raw_payload = trimmed_text(r.raw_payload);
  // The hash is built from the normalised values, so " rent " and "rent" give the same line.
  // Changing any of these normalisation steps changes the hashes, and lines already stored would
  // no longer be recognised as repeats. The views point into the locals above, which live to the
  // end of the function.
  const std::string hash = finance::compute_statement_line_hash(finance::StatementLineKey{
      user_id, format, view(source_ref), view(line_ref), r.posted_at, view(description), r.amount_minor, currency,
      view(tx_signature), view(raw_payload)});
  // A repeat returns before any matching, so a stored line keeps the status and links it has,
  // including those set by manual reconciliation.
  if (auto stored = QM_TRY(line_by_hash(c, user_id, hash))) return std::move(*stored);

  const LineMatch m = QM_TRY(match_line(c, user_id, r.amount_minor, currency, description, tx_signature, raw_payload));
  // Only a settlement makes a line "matched"; an intent without one gives "partial_match", whether
  // it came from the reference or the amount.
  const char* status = m.settlement_id ? "matched" : (m.intent_id ? "partial_match" : "unmatched");
  auto st = QM_TRY(c.prepare(
      "INSERT INTO statement_lines (user_id, source_format, source_ref, line_ref, posted_at, description, "
      "amount_minor, currency, tx_signature, status, matched_intent_id, matched_settlement_id, raw_payload, "
      "line_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  st.bind_all(user_id, format, source_ref, line_ref, r.posted_at, description, r.amount_minor, currency,
               tx_signature, status, m.intent_id, m.settlement_id, raw_payload, hash, now, now);
  QM_TRY(st.run());
  // The inserted row id belongs to the connection, so it must be read before another insert runs
  // on it. Reading the row back returns the line as stored.
  return line_by_id(c, user_id, QM_TRY(db::inserted_row_id(c)), finance::kRecordNotFound);
}

}  // namespace

Result<std::vector<StatementLine>> import_statement_lines(const finance::FinanceStore& store, std::string_view user_id,
                                                          std::string_view source_format,
                                                          const std::optional<std::string>& source_ref,
                                                          const std::vector<finance::StatementLineImportRecord>& records) {
  const std::string format = QM_TRY(finance::normalize_statement_source_format(source_format));
  const auto ref = trimmed_text(source_ref);
  auto c = QM_TRY(store.conn());
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can add
  // the same line between the hash lookup and the insert.
  auto tx = QM_TRY(db::Transaction::immediate(c.get()));
  // All new lines of one import share this time. Listings sort by created_at and then id, both
  // descending, so within an import the last inserted line comes first.
  const std::int64_t now = finance::now_ts();
  std::vector<StatementLine> out;
  out.reserve(records.size());
  for (const auto& record : records) {
    auto line = import_one(c.get(), user_id, format, ref, record, now);
    // The transaction rolls back when it goes out of scope uncommitted.
    if (!line.ok()) return Error::runtime_from(line.error());
    out.push_back(std::move(line).value());
  }
  QM_TRY(tx.commit());
  return out;
}

Result<std::vector<StatementLine>> list_statement_lines(const finance::FinanceStore& store, std::string_view user_id,
                                                        const std::optional<std::string>& status, std::int64_t limit) {
  return list_by_status<StatementLine>(store, rows::kStatementLineColumns, "statement_lines", rows::statement_line,
                                       user_id, status, limit);
}

Result<StatementLine> reconcile_statement_line(const finance::FinanceStore& store, std::string_view user_id,
                                               std::int32_t line_id, std::string_view status,
                                               std::optional<std::int32_t> matched_intent_id,
                                               std::optional<std::int32_t> matched_settlement_id,
                                               const std::optional<std::string>& actor,
                                               const std::optional<std::string>& reason) {
  const std::string word(text::trim(status));
  // The word is trimmed but not lowered: " matched " is accepted, "Matched" is refused.
  if (word != "matched" && word != "ignored" && word != "unmatched" && word != "partial_match") {
    return Error::refusal("Unsupported statement line status");
  }
  auto c = QM_TRY(store.conn());
  // Read before the update because the audit event needs the old state; this also refuses an
  // unknown line before anything is written.
  const StatementLine before = QM_TRY(line_by_id(c.get(), user_id, line_id, "Statement line not found"));
  // Checks that a row to be linked belongs to the user. The table name is joined into the SQL, so
  // it must be a fixed name such as those passed below; the id is bound.
  auto owned = [&](const char* table, std::int32_t id, const char* refusal) -> Result<void> {
    auto st = QM_TRY(c->prepare(std::string("SELECT 1 FROM ") + table + " WHERE id = ? AND user_id = ?"));
    st.bind_all(id, user_id);
    if (!QM_TRY(st.step())) return Error::refusal(refusal);
    return {};
  };
  if (matched_intent_id) QM_TRY(owned("payment_intents", *matched_intent_id, "Matched intent does not belong to user"));
  if (matched_settlement_id) {
    QM_TRY(owned("settlement_events", *matched_settlement_id, "Matched settlement does not belong to user"));
  }
  {
    // The inner block ends the update statement's life before the same connection reads the line
    // back.
    auto st = QM_TRY(c->prepare(
        "UPDATE statement_lines SET status = ?, matched_intent_id = ?, matched_settlement_id = ?, updated_at = ? "
        "WHERE id = ? AND user_id = ?"));
    st.bind_all(word, matched_intent_id, matched_settlement_id, finance::now_ts(), line_id, user_id);
    QM_TRY(st.run());
  }
  StatementLine after = QM_TRY(line_by_id(c.get(), user_id, line_id, finance::kRecordNotFound));
  QM_TRY(store.log_audit_event(finance::NewAuditEvent{std::string(user_id),
                                                     "statement_line:" + std::to_string(line_id), "statement_line",
                                                     line_id, "statement_line_reconciled", actor, reason,
                                                     finance::snapshot(before), finance::snapshot(after)}));
  return after;
}

Result<std::vector<ExternalSettlementException>> list_external_settlement_exceptions(
    const finance::FinanceStore& store, std::string_view user_id, const std::optional<std::string>& status,
    std::int64_t limit) {
  return list_by_status<ExternalSettlementException>(store, rows::kExceptionColumns, "external_settlement_exceptions",
                                                     rows::exception, user_id, status, limit);
}

Result<std::vector<finance::AuditEvent>> intent_approval_steps(const finance::FinanceStore& store,
                                                               std::string_view user_id,
                                                               std::string_view audit_chain_id, std::int64_t limit) {
  auto c = QM_TRY(store.conn());
  // Ascending order with a limit keeps the oldest steps: of 15 events and a limit of 10, the
  // latest five are left out. The id settles the order of events with equal times.
  auto st = QM_TRY(c->prepare(select_from(rows::kAuditColumns,
                                          "FROM audit_events WHERE user_id = ? AND audit_chain_id = ? "
                                          "AND entity_type = 'payment_intent' ORDER BY created_at ASC, id ASC LIMIT ?")));
  st.bind_all(user_id, audit_chain_id, limit);
  return rows::collect<finance::AuditEvent>(st, rows::audit);
}

Result<finance::SettlementEvent> get_settlement_event(const finance::FinanceStore& store, std::int32_t id) {
  auto c = QM_TRY(store.conn());
  auto st = QM_TRY(c->prepare(select_from(rows::kSettlementColumns, "FROM settlement_events WHERE id = ?")));
  st.bind(1, id);
  return db::found_row<SettlementEvent>(st, rows::settlement, finance::kRecordNotFound);
}

}  // namespace qm::finance
