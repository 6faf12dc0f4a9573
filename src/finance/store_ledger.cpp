// Settlement events, the ledger projection, cash figures, external settlement
// exceptions and statement lines.
#include <limits>

#include "core/text.h"
#include "finance/fsm.h"
#include "finance/statement.h"
#include "finance/store.h"
#include "finance/store_rows.h"

namespace qm::finance {
namespace {

using db::Connection;
using db::Statement;
using rows::Atomic;
using rows::collect;
using rows::insert_row;
using rows::sql;

// Caps how many payload-bearing events of other intents the memo check parses, newest first. A
// matching memo older than that many rows is not looked at.
constexpr std::int64_t kMemoScanLimit = 5000;
// A floor, not a ceiling, on the rows cash_figures loads: a query limit of 500 is raised to 10000,
// while 20000 stays 20000.
constexpr std::int64_t kCashScanMinimum = 10000;

// Looks up by id alone, without a user filter, so it is meant for ids the caller has just inserted
// or already resolved for the right user.
Result<SettlementEvent> read_settlement(Connection& c, std::int32_t id) {
  auto st = QM_TRY(c.prepare(sql("SELECT ", rows::kSettlementColumns, " FROM settlement_events WHERE id = ? LIMIT 1")));
  st.bind(1, id);
  return db::found_row<SettlementEvent>(st, rows::settlement, kRecordNotFound);
}

// Filters by owner as well as id, so another user's exception gives the same kRecordNotFound as an
// id that does not exist. update_external_settlement_exception compares against that message.
Result<ExternalSettlementException> read_exception(Connection& c, std::string_view user_id, std::int32_t id) {
  auto st = QM_TRY(c.prepare(sql("SELECT ", rows::kExceptionColumns,
                                 " FROM external_settlement_exceptions WHERE id = ? AND user_id = ? LIMIT 1")));
  st.bind_all(id, user_id);
  return db::found_row<ExternalSettlementException>(st, rows::exception, kRecordNotFound);
}

// Decides when the amount is locked: check_settlement_event refuses a replay that changes the
// amount of an event in one of these two states.
bool is_final(std::string_view status) { return status == "confirmed" || status == "cancelled"; }

// One transfer pays one intent, whoever's: a signature or memo that any user
// already recorded for another intent is refused. The refusal names the
// other intent only when it is the caller's own.
Error transfer_conflict(std::string_view kind, std::string_view user_id, const db::Statement& row) {
  // Reads by position, so each query that feeds this must select intent_id, id and user_id as its
  // first three columns. For the caller's own row the text becomes, for example,
  // "tx_signature_conflict: tx_signature already linked to intent #12 (event #40)".
  if (row.column_text(2) != user_id) {
    return Error::refusal(std::string(kind) + "_conflict: the transfer is already recorded");
  }
  return Error::refusal(std::string(kind) + "_conflict: " + std::string(kind) + " already linked to intent #" +
                        std::to_string(row.column_int64(0)) + " (event #" + std::to_string(row.column_int64(1)) + ")");
}

}  // namespace

// --- Settlements ---

Result<std::optional<SettlementEvent>> FinanceStore::replay_target(Connection& c,
                                                                   const SettlementEventInput& in) const {
  // Without a signature there is nothing to recognise a replay by, so such input is always handled
  // as a new event. The signature is matched within the same intent only; use on another intent is
  // the conflict check's business.
  if (!in.tx_signature) return std::optional<SettlementEvent>();
  auto st = QM_TRY(c.prepare(sql("SELECT ", rows::kSettlementColumns,
                                 " FROM settlement_events WHERE intent_id = ? AND tx_signature = ? LIMIT 1")));
  st.bind_all(in.intent_id, *in.tx_signature);
  return db::first_row<SettlementEvent>(st, rows::settlement);
}

// Validates without writing. It refuses on missing evidence, then intent ownership, then linked
// records, then reuse of the transfer elsewhere, and last on the status transition. A replay is
// judged against its own stored event, a new event against the latest event of the intent.
Result<void> FinanceStore::check_settlement_event(const SettlementEventInput& in) const {
  if (!in.evidence_id) return Error::refusal("evidence_id is required for settlement event recording");
  auto c = QM_TRY(conn());
  {
    Statement* st = QM_TRY(c->prepare_cached("SELECT 1 FROM payment_intents WHERE id = ? AND user_id = ? LIMIT 1"));
    st->bind_all(in.intent_id, in.user_id);
    const bool owned = QM_TRY(st->step());
    // The statement comes from the connection's cache and is shared with later calls, so it is
    // reset before either return path instead of being left on a row.
    st->reset();
    if (!owned) return Error::refusal("Intent does not belong to user");
  }
  QM_TRY(check_crm_links(c.get(), in.user_id, in.contact_id, in.deal_id, in.todo_id));
  if (in.tx_signature) {
    // The caller's own row first, so its refusal can name it.
    auto st = QM_TRY(c->prepare(
        "SELECT intent_id, id, user_id FROM settlement_events WHERE tx_signature = ? AND intent_id <> ? "
        "ORDER BY user_id = ? DESC, id DESC LIMIT 1"));
    // The third value feeds the ORDER BY: user_id = ? is 1 for the caller's rows and 0 for others,
    // so descending order puts the caller's own conflict first.
    st.bind_all(*in.tx_signature, in.intent_id, in.user_id);
    if (QM_TRY(st.step())) return transfer_conflict("tx_signature", in.user_id, st);
  }
  // The same memo under a different signature still means the same transfer. The memo sits inside
  // the raw payload, so it cannot be matched in SQL; each candidate payload is parsed and compared
  // here.
  if (const auto memo = extract_memo_uuid(in.raw_payload)) {
    auto st = QM_TRY(c->prepare(
        "SELECT intent_id, id, user_id, raw_payload FROM settlement_events WHERE raw_payload IS NOT NULL "
        "AND intent_id <> ? ORDER BY id DESC LIMIT ?"));
    st.bind_all(in.intent_id, kMemoScanLimit);
    while (QM_TRY(st.step())) {
      // Column 3 is raw_payload, placed after the three columns transfer_conflict expects. The
      // newest matching event is the one reported.
      if (extract_memo_uuid(st.column_optional_text(3)) == memo) return transfer_conflict("memo_uuid", in.user_id, st);
    }
  }
  // A replay updates a stored row, so its new status must be reachable from that row's status.
  // Later events of the same intent play no part, which is why this branch returns before the
  // latest-event query.
  if (const auto existing = QM_TRY(replay_target(c.get(), in))) {
    const auto status = fsm::normalize_settlement_status(in.status);
    if (!status) return Error::refusal("Unsupported settlement status");
    if (!fsm::can_append_settlement_transition(std::string_view(existing->status), *status)) {
      return Error::refusal("Invalid settlement transition: " + existing->status + " -> " + *status);
    }
    // The ledger projection posts an event's amount once and is not rewritten afterwards, so a
    // changed amount on a confirmed event would leave the event and its ledger rows disagreeing.
    if (is_final(existing->status) && in.amount_minor != existing->amount_minor) {
      return Error::refusal("Settlement amount cannot change once " + existing->status);
    }
    return {};
  }
  auto st = QM_TRY(c->prepare("SELECT status FROM settlement_events WHERE intent_id = ? ORDER BY id DESC LIMIT 1"));
  st.bind(1, in.intent_id);
  std::optional<std::string> previous;
  if (QM_TRY(st.step())) previous = st.column_text(0);
  // The view points into previous, which has to stay alive and unmodified until the transition
  // check is done. An intent with no events passes nullopt, the starting state.
  const std::optional<std::string_view> prev = previous ? std::optional<std::string_view>(*previous) : std::nullopt;
  if (!fsm::can_append_settlement_transition(prev, in.status)) {
    return Error::refusal("Invalid settlement transition: " + previous.value_or("<none>") + " -> " + in.status);
  }
  return {};
}

// Inserts a new event, or updates the stored one when the intent and signature are already known.
// Both paths write through the same check, then audit, then offer the stored row to the ledger
// projection. Callers get the row as read back from the database, not an echo of their input.
Result<SettlementEvent> FinanceStore::record_settlement_event(const SettlementEventInput& in) const {
  if (!in.evidence_id) return Error::refusal("evidence_id is required for settlement event recording");
  const std::int64_t now = now_ts();
  std::string chain;
  // Picks the audit chain in order of preference: the caller's id, the intent's own chain, then a
  // name built from the intent id, such as "intent:7". A failed intent lookup also lands on the
  // built name; check_settlement_event below is what refuses an intent the user does not own.
  if (in.audit_chain_id) {
    chain = *in.audit_chain_id;
  } else if (auto intent = get_user_payment_intent(in.user_id, in.intent_id); intent && intent->audit_chain_id) {
    chain = *intent->audit_chain_id;
  } else {
    chain = "intent:" + std::to_string(in.intent_id);
  }
  QM_TRY(check_settlement_event(in));
  auto c = QM_TRY(conn());
  // The check does not hand back the row it found, so the lookup is repeated here to choose
  // between insert and update.
  const auto existing = QM_TRY(replay_target(c.get(), in));
  if (!existing) {
    // Stored as the canonical word the check accepted.
    const std::string status = fsm::normalize_settlement_status(in.status).value_or(in.status);
    auto st = QM_TRY(c->prepare(
        "INSERT INTO settlement_events (user_id, intent_id, contact_id, deal_id, todo_id, tx_signature, slot, "
        "confirmed_at, amount_minor, fee_amount_minor, status, raw_payload, evidence_id, audit_chain_id, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    st.bind_all(in.user_id, in.intent_id, in.contact_id, in.deal_id, in.todo_id, in.tx_signature, in.slot,
                in.confirmed_at, in.amount_minor, in.fee_amount_minor, status, in.raw_payload, in.evidence_id, chain,
                now);
    // Reading the row back supplies the new id, which the audit entry and the ledger group name
    // both need.
    const SettlementEvent stored = QM_TRY(insert_row(c.get(), st, read_settlement));
    QM_TRY(log_audit_event({in.user_id, stored.audit_chain_id.value_or("intent:unknown"), "settlement_event",
                            stored.id, "settlement_" + stored.status, "agent", "settlement event recorded",
                            std::nullopt, snapshot(stored)}));
    QM_TRY(project_confirmed_settlement_if_needed(c.get(), stored));
    return stored;
  }
  const auto normalised = fsm::normalize_settlement_status(in.status);
  if (!normalised) return Error::refusal("Unsupported settlement status");
  const std::string& status = *normalised;
  // A replay that brings nothing new returns the stored row without an update, audit entry or
  // projection. Passing any of the optional fields, even with an unchanged value, counts as
  // something new. A differing evidence id or audit chain alone does not.
  if (status == existing->status && !in.slot && !in.confirmed_at && !in.fee_amount_minor && !in.raw_payload &&
      in.amount_minor == existing->amount_minor) {
    return *existing;
  }
  auto st = QM_TRY(c->prepare(
      "UPDATE settlement_events SET status = ?, slot = ?, confirmed_at = ?, amount_minor = ?, fee_amount_minor = ?, "
      "raw_payload = ?, evidence_id = ?, audit_chain_id = ? WHERE id = ?"));
  // Slot, confirmation time, fee and payload keep their stored value when the replay omits them,
  // so a sparse replay cannot erase them. Amount, evidence and audit chain are always overwritten.
  st.bind_all(status, in.slot ? in.slot : existing->slot, in.confirmed_at ? in.confirmed_at : existing->confirmed_at,
              in.amount_minor, in.fee_amount_minor ? in.fee_amount_minor : existing->fee_amount_minor,
              in.raw_payload ? in.raw_payload : existing->raw_payload, in.evidence_id, chain, existing->id);
  QM_TRY(st.run());
  const SettlementEvent updated = QM_TRY(read_settlement(c.get(), existing->id));
  // Only a status change is audited here; a replay that just fills in a slot or fee updates the
  // row without an audit entry.
  if (updated.status != existing->status) {
    QM_TRY(log_audit_event({in.user_id, updated.audit_chain_id.value_or("intent:unknown"), "settlement_event",
                            updated.id, "settlement_" + updated.status, "agent", "settlement replay status transition",
                            snapshot(*existing), snapshot(updated)}));
  }
  // This is where an event first stored in an earlier state reaches the ledger once a replay
  // confirms it. For one already posted the call finds its entries and does nothing.
  QM_TRY(project_confirmed_settlement_if_needed(c.get(), updated));
  return updated;
}

Result<std::vector<SettlementEvent>> FinanceStore::list_settlements_by_origin(std::string_view user_id,
                                                                              std::optional<std::int32_t> deal_id,
                                                                              std::optional<std::int32_t> todo_id,
                                                                              std::optional<std::int32_t> intent_id,
                                                                              std::int64_t limit) const {
  auto c = QM_TRY(conn());
  std::string q = sql("SELECT ", rows::kSettlementColumns, " FROM settlement_events WHERE user_id = ?");
  if (deal_id) q += " AND deal_id = ?";
  if (todo_id) q += " AND todo_id = ?";
  if (intent_id) q += " AND intent_id = ?";
  q += " ORDER BY created_at DESC LIMIT ?";
  auto st = QM_TRY(c->prepare(q));
  int i = 1;
  st.bind(i++, user_id);
  for (const auto& id : {deal_id, todo_id, intent_id}) {
    if (id) st.bind(i++, *id);
  }
  st.bind(i, limit);
  return collect<SettlementEvent>(st, rows::settlement);
}

// Posts a confirmed event as a balanced pair: cash is debited and the receivable credited by the
// same amount. An event of 5000 gives debit 5000 on treasury_cash_onchain and credit 5000 on
// ar_trade_receivable. The fee is not posted.
Result<void> FinanceStore::project_confirmed_settlement_if_needed(Connection& c, const SettlementEvent& s) const {
  if (s.status != "confirmed") return {};
  // Both ledger rows and their audit entry are written before the single commit at the end. An
  // error on the way returns without reaching it, so half a pair is not committed.
  auto tx = QM_TRY(Atomic::begin(c));
  {
    auto st = QM_TRY(c.prepare("SELECT COUNT(*) FROM ledger_projection_entries WHERE event_id = ?"));
    st.bind(1, s.id);
    QM_TRY(st.step());
    // Makes the projection repeatable: existing entries for the event mean it was posted before,
    // and a second pair would double the cash. Nothing has been written at this point, so leaving
    // without a commit loses nothing.
    if (st.column_int64(0) > 0) return {};
  }
  const std::int64_t now = now_ts();
  // The ledger date is the confirmation time if known; otherwise the entry is dated when it is
  // projected.
  const std::int64_t posted = s.confirmed_at.value_or(now);
  const std::string group = "settlement:" + std::to_string(s.id);
  auto row = QM_TRY(c.prepare(
      "INSERT INTO ledger_projection_entries (user_id, entry_group_id, event_id, account_code, debit_minor, "
      "credit_minor, posted_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
  row.bind_all(s.user_id, group, s.id, "treasury_cash_onchain", s.amount_minor, std::int64_t{0}, posted, now);
  QM_TRY(row.run());
  // The same prepared insert serves both halves of the pair, so it is reset before new values are
  // bound.
  row.reset();
  row.bind_all(s.user_id, group, s.id, "ar_trade_receivable", std::int64_t{0}, s.amount_minor, posted, now);
  QM_TRY(row.run());
  nlohmann::json document{
      {"entry_group_id", group},
      {"event_id", s.id},
      {"posted_at", posted},
      {"rows",
       {{{"account_code", "treasury_cash_onchain"}, {"credit_minor", 0}, {"debit_minor", s.amount_minor}},
        {{"account_code", "ar_trade_receivable"}, {"credit_minor", s.amount_minor}, {"debit_minor", 0}}}}};
  auto audit = QM_TRY(c.prepare(
      "INSERT INTO audit_events (user_id, audit_chain_id, entity_type, entity_id, action, actor, reason, "
      "before_json, after_json, created_at) VALUES (?, ?, 'settlement_event', ?, 'ledger_projection_posted', "
      "'projection_worker', 'projection generated from confirmed settlement', NULL, ?, ?)"));
  audit.bind_all(s.user_id, s.audit_chain_id.value_or("settlement:untracked"), s.id, document.dump(), now);
  QM_TRY(audit.run());
  return tx.commit();
}

// Sums confirmed settlements inside the window and tests whether the resulting cash covers the
// upfront cost. With inflow 1000, fees 30 and current cash 500, the net change is 970 and
// available cash 1470, so a required cost of 1400 passes.
Result<CashFigures> FinanceStore::cash_figures(const CashQuery& q) const {
  // The row limit applies before the status and window tests below, so unconfirmed and
  // out-of-window events use it up too. Rows arrive newest first by creation time.
  const auto events = QM_TRY(list_settlements_by_origin(q.user_id, q.deal_id, std::nullopt, std::nullopt,
                                                        q.limit > kCashScanMinimum ? q.limit : kCashScanMinimum));
  CashFigures f;
  f.window_start = q.window_start;
  f.window_end = q.window_end;
  f.baseline_cash_minor = q.current_cash_minor;
  f.required_upfront_cost_minor = q.required_upfront_cost_minor;
  // Signed overflow is undefined in C++, so each addition goes through the checked builtin, and a
  // total that does not fit fails the query instead of producing a wrong figure.
  const auto add = [](std::int64_t a, std::int64_t b) -> Result<std::int64_t> {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return Error::runtime("Cash figures out of range");
    return out;
  };
  for (const auto& e : events) {
    if (e.status != "confirmed") continue;
    // An event without a confirmation time is placed by its creation time. Both window ends are
    // inclusive.
    const std::int64_t at = e.confirmed_at.value_or(e.created_at);
    if (at < q.window_start || at > q.window_end) continue;
    ++f.confirmed_settlement_count;
    f.confirmed_inflow_minor = QM_TRY(add(f.confirmed_inflow_minor, e.amount_minor));
    // Missing, zero and negative fees are skipped, so the fee total never drops below zero. That
    // keeps its negation further down within range.
    if (e.fee_amount_minor && *e.fee_amount_minor > 0) {
      f.confirmed_fee_minor = QM_TRY(add(f.confirmed_fee_minor, *e.fee_amount_minor));
    }
  }
  f.net_cash_change_minor = QM_TRY(add(f.confirmed_inflow_minor, -f.confirmed_fee_minor));
  f.available_cash_minor = QM_TRY(add(f.net_cash_change_minor, q.current_cash_minor));
  f.cash_pass = f.available_cash_minor >= q.required_upfront_cost_minor;
  return f;
}

// --- External settlement exceptions ---

Result<ExternalSettlementException> FinanceStore::record_external_settlement_exception(
    std::string_view user_id, const std::optional<std::string>& request_ref,
    const std::optional<std::string>& tx_signature, std::optional<std::int64_t> amount_minor,
    std::string_view reason_code, const std::optional<std::string>& raw_payload,
    std::optional<std::int32_t> suggested_intent_id) const {
  const std::int64_t now = now_ts();
  auto c = QM_TRY(conn());
  // The status is fixed in the SQL, so a new exception starts as 'unmatched'. Creation and update
  // times share one timestamp.
  auto st = QM_TRY(c->prepare(
      "INSERT INTO external_settlement_exceptions (user_id, request_ref, tx_signature, amount_minor, reason_code, "
      "raw_payload, status, suggested_intent_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'unmatched', ?, ?, ?)"));
  st.bind_all(user_id, request_ref, tx_signature, amount_minor, reason_code, raw_payload, suggested_intent_id, now,
              now);
  const auto stored = QM_TRY(insert_row(c.get(), st, [&](Connection& conn, std::int32_t id) {
    return read_exception(conn, user_id, id);
  }));
  QM_TRY(log_audit_event({std::string(user_id), "exception:" + std::to_string(stored.id),
                          "external_settlement_exception", stored.id, "settlement_exception_queued", "agent",
                          std::string(reason_code), std::nullopt, snapshot(stored)}));
  return stored;
}

Result<ExternalSettlementException> FinanceStore::update_external_settlement_exception(
    std::string_view user_id, std::int32_t id, std::string_view status,
    std::optional<std::int32_t> suggested_intent_id) const {
  // Surrounding whitespace is dropped before the comparison, and the trimmed word is what gets
  // stored.
  const std::string word(text::trim(status));
  if (word != "matched" && word != "ignored" && word != "partial_match" && word != "unmatched") {
    return Error::refusal("Unsupported external settlement exception status");
  }
  // The earlier state is read only for the audit entry. A missing row is tolerated here because
  // the update below reports it; any other read error stops the call before anything changes.
  std::optional<ExternalSettlementException> before;
  {
    auto c = QM_TRY(conn());
    auto read = read_exception(c.get(), user_id, id);
    if (read) {
      before = *read;
    } else if (read.error().message() != kRecordNotFound) {
      return read.error();
    }
  }
  ExternalSettlementException after;
  {
    auto c = QM_TRY(conn());
    auto st = QM_TRY(c->prepare(
        "UPDATE external_settlement_exceptions SET status = ?, suggested_intent_id = ?, updated_at = ? "
        "WHERE id = ? AND user_id = ?"));
    // The suggested intent is overwritten, not merged: passing nullopt clears an existing
    // suggestion.
    st.bind_all(word, suggested_intent_id, now_ts(), id, user_id);
    QM_TRY(st.run());
    // No changed row means the id is unknown or belongs to another user, and both get the same
    // refusal.
    if (c->changes() == 0) return Error::refusal("External settlement exception not found");
    after = QM_TRY(read_exception(c.get(), user_id, id));
  }
  QM_TRY(log_audit_event({std::string(user_id), "exception:" + std::to_string(id), "external_settlement_exception", id,
                          "settlement_exception_status_updated", "operator", "exception triage status update",
                          before ? std::optional<std::string>(snapshot(*before)) : std::nullopt, snapshot(after)}));
  return after;
}

Result<ExternalSettlementException> FinanceStore::get_external_settlement_exception(std::string_view user_id,
                                                                                    std::int32_t id) const {
  auto c = QM_TRY(conn());
  return read_exception(c.get(), user_id, id);
}

Result<std::optional<ExternalSettlementException>> FinanceStore::sync_statement_line_exception(
    std::string_view user_id, std::int32_t line_id) const {
  auto c = QM_TRY(conn());
  StatementLine line;
  {
    auto st = QM_TRY(c->prepare(
        sql("SELECT ", rows::kStatementLineColumns, " FROM statement_lines WHERE id = ? AND user_id = ? LIMIT 1")));
    st.bind_all(line_id, user_id);
    line = QM_TRY(db::found_row<StatementLine>(st, rows::statement_line, "Statement line not found"));
  }
  // This reference, for example "statement_line:17", is the only tie between a line and its
  // exception. Changing its format would cut existing exceptions off from their lines and queue
  // new ones.
  const std::string ref = "statement_line:" + std::to_string(line.id);
  std::optional<ExternalSettlementException> existing;
  {
    auto st = QM_TRY(c->prepare(sql("SELECT ", rows::kExceptionColumns,
                                    " FROM external_settlement_exceptions WHERE user_id = ? AND request_ref = ? "
                                    "ORDER BY id DESC LIMIT 1")));
    st.bind_all(user_id, ref);
    existing = QM_TRY(db::first_row<ExternalSettlementException>(st, rows::exception));
  }
  using Out = std::optional<ExternalSettlementException>;
  // Lines still needing attention must have an exception: one is created if absent, otherwise the
  // newest is brought in line. That refresh happens on each sync, even when nothing differs, and
  // so adds an audit entry each time.
  if (line.status == "unmatched" || line.status == "partial_match") {
    if (!existing) {
      return Out(QM_TRY(record_external_settlement_exception(user_id, ref, line.tx_signature, line.amount_minor,
                                                             classify_statement_line_exception_reason(line),
                                                             line.raw_payload, line.matched_intent_id)));
    }
    return Out(QM_TRY(update_external_settlement_exception(user_id, existing->id, line.status, line.matched_intent_id)));
  }
  // A settled line closes an exception but never opens one. When status and intent already agree,
  // the stored row is returned untouched, which avoids a needless audit entry. A line in any other
  // status leaves its exception as it is.
  if (line.status == "matched" || line.status == "ignored") {
    if (!existing) return Out();
    if (existing->status == line.status && existing->suggested_intent_id == line.matched_intent_id) return existing;
    return Out(QM_TRY(update_external_settlement_exception(user_id, existing->id, line.status, line.matched_intent_id)));
  }
  return Out();
}

// --- Statement lines ---

Result<std::optional<StatementLine>> FinanceStore::find_statement_line_by_hash(std::string_view user_id,
                                                                               std::string_view line_hash) const {
  auto c = QM_TRY(conn());
  auto st = QM_TRY(c->prepare(
      sql("SELECT ", rows::kStatementLineColumns, " FROM statement_lines WHERE user_id = ? AND line_hash = ? LIMIT 1")));
  st.bind_all(user_id, line_hash);
  // An unknown hash gives an empty optional, not an error, so a caller can tell a line it has not
  // stored yet from a failed query.
  return db::first_row<StatementLine>(st, rows::statement_line);
}

Result<StatementLine> FinanceStore::get_statement_line(std::string_view user_id, std::int32_t id) const {
  auto c = QM_TRY(conn());
  auto st = QM_TRY(c->prepare(
      sql("SELECT ", rows::kStatementLineColumns, " FROM statement_lines WHERE id = ? AND user_id = ? LIMIT 1")));
  st.bind_all(id, user_id);
  return db::found_row<StatementLine>(st, rows::statement_line, "Statement line not found");
}

Result<std::optional<SettlementEvent>> FinanceStore::latest_settlement_by_signature(
    std::string_view user_id, std::string_view tx_signature) const {
  auto c = QM_TRY(conn());
  auto st = QM_TRY(c->prepare(sql("SELECT ", rows::kSettlementColumns,
                                  " FROM settlement_events WHERE user_id = ? AND tx_signature = ? "
                                  "ORDER BY created_at DESC, id DESC LIMIT 1")));
  // The id breaks ties between events created at the same timestamp, so the later insert wins.
  st.bind_all(user_id, tx_signature);
  return db::first_row<SettlementEvent>(st, rows::settlement);
}

// Returns at most two intents, the most recently updated first. Two results mean "at least two
// match", so the size shows whether a match is unique but is no total.
Result<std::vector<PaymentIntent>> FinanceStore::intents_matching_amount(std::string_view user_id,
                                                                         std::int64_t amount_minor,
                                                                         std::string_view currency) const {
  auto c = QM_TRY(conn());
  auto st = QM_TRY(c->prepare(sql("SELECT ", rows::kIntentColumns,
                                  " FROM payment_intents WHERE user_id = ? AND amount_minor = ? AND currency = ? "
                                  "AND status <> 'cancelled' ORDER BY updated_at DESC LIMIT 2")));
  st.bind_all(user_id, amount_minor, currency);
  return collect<PaymentIntent>(st, rows::intent);
}

// Stores the line exactly as given, with the status and matches already decided by the caller. It
// does not look for an earlier line with the same hash; find_statement_line_by_hash does that.
Result<StatementLine> FinanceStore::insert_statement_line(const NewStatementLine& l) const {
  const std::int64_t now = now_ts();
  auto c = QM_TRY(conn());
  auto st = QM_TRY(c->prepare(
      "INSERT INTO statement_lines (user_id, source_format, source_ref, line_ref, posted_at, description, "
      "amount_minor, currency, tx_signature, status, matched_intent_id, matched_settlement_id, raw_payload, line_hash, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  st.bind_all(l.user_id, l.source_format, l.source_ref, l.line_ref, l.posted_at, l.description, l.amount_minor,
              l.currency, l.tx_signature, l.status, l.matched_intent_id, l.matched_settlement_id, l.raw_payload,
              l.line_hash, now, now);
  return insert_row(c.get(), st, [](Connection& conn, std::int32_t id) -> Result<StatementLine> {
    auto back = QM_TRY(conn.prepare(sql("SELECT ", rows::kStatementLineColumns, " FROM statement_lines WHERE id = ?")));
    back.bind(1, id);
    return db::found_row<StatementLine>(back, rows::statement_line, kRecordNotFound);
  });
}

namespace {

// A column in another table that holds ids of the table being cleared. Names are spliced into SQL
// text, so they must stay literals from the list below and never come from input.
struct NamedBy {
  const char* table;
  const char* column;
};
struct ClearedTable {
  const char* table;
  std::vector<NamedBy> named_by;  // the columns whose rows keep a row here
};

// Children before the rows they reference; the audit log stays.
const std::vector<ClearedTable>& cleared_tables() {
  // The order matters: each table comes after those listed in its named_by, so by the time it is
  // cleared its referencing rows that could go are gone. A new table or reference has to be placed
  // with that in mind.
  static const std::vector<ClearedTable> tables = {
      {"ledger_projection_entries", {}},
      {"statement_lines", {}},
      {"external_settlement_exceptions", {}},
      {"settlement_events", {{"ledger_projection_entries", "event_id"}, {"statement_lines", "matched_settlement_id"}}},
      {"payment_intents",
       {{"settlement_events", "intent_id"},
        {"external_settlement_exceptions", "suggested_intent_id"},
        {"statement_lines", "matched_intent_id"}}},
      {"evidence_records", {{"payment_intents", "evidence_id"}, {"settlement_events", "evidence_id"}}},
      {"treasury_wallets", {}},
  };
  return tables;
}

}  // namespace

// Deletes the user's rows table by table in one transaction and reports how many went and how many
// stayed. A row that a remaining row still names is kept, whoever owns that remaining row. Keeping
// carries upward: a kept settlement event also keeps its intent and its evidence.
Result<FinanceStore::ClearedFinance> FinanceStore::clear_user_data(std::string_view user_id) const {
  auto c = QM_TRY(conn());
  auto tx = QM_TRY(db::Transaction::immediate(c.get()));
  ClearedFinance out;
  for (const ClearedTable& t : cleared_tables()) {
    std::string sql = std::string("DELETE FROM ") + t.table + " WHERE user_id = ?";
    // Each reference adds a clause such as AND id NOT IN (SELECT event_id FROM
    // ledger_projection_entries WHERE event_id IS NOT NULL). The NULL filter is essential: one
    // NULL in the set makes NOT IN never true, and nothing would be deleted.
    for (const NamedBy& n : t.named_by) {
      sql += std::string(" AND id NOT IN (SELECT ") + n.column + " FROM " + n.table + " WHERE " + n.column +
             " IS NOT NULL)";
    }
    auto st = QM_TRY(c->prepare(sql));
    st.bind(1, user_id);
    QM_TRY(st.run());
    // changes() reports on the latest statement only, so it is read right after each delete,
    // before the next one runs.
    out.removed += static_cast<std::uint64_t>(c->changes());
  }
  // Counting waits until all deletes are done and runs before the commit, so the kept figure
  // describes the same state the transaction leaves behind.
  for (const ClearedTable& t : cleared_tables()) {
    auto left = QM_TRY(c->prepare(std::string("SELECT count(*) FROM ") + t.table + " WHERE user_id = ?"));
    left.bind(1, user_id);
    QM_TRY(left.step());
    out.kept += static_cast<std::uint64_t>(left.column_int64(0));
  }
  QM_TRY(tx.commit());
  return out;
}

}  // namespace qm::finance
