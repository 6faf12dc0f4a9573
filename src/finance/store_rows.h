// Column lists and row readers shared by the finance store's sources.
#pragma once
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/connection.h"
#include "db/row_id.h"
#include "finance/records.h"

namespace qm::finance::rows {

inline constexpr std::string_view kIntentColumns =
    "id, user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, due_at, origin_ref, policy_ref, "
    "evidence_id, audit_chain_id, created_at, updated_at";
inline constexpr std::string_view kSettlementColumns =
    "id, user_id, intent_id, contact_id, deal_id, todo_id, tx_signature, slot, confirmed_at, amount_minor, "
    "fee_amount_minor, status, raw_payload, evidence_id, audit_chain_id, created_at";
inline constexpr std::string_view kEvidenceColumns =
    "id, user_id, entity_type, entity_id, artifact_refs, attestation, captured_by, captured_at, created_at";
inline constexpr std::string_view kAuditColumns =
    "id, user_id, audit_chain_id, entity_type, entity_id, action, actor, reason, before_json, after_json, created_at";
inline constexpr std::string_view kExceptionColumns =
    "id, user_id, request_ref, tx_signature, amount_minor, reason_code, raw_payload, status, suggested_intent_id, "
    "created_at, updated_at";
inline constexpr std::string_view kStatementLineColumns =
    "id, user_id, source_format, source_ref, line_ref, posted_at, description, amount_minor, currency, tx_signature, "
    "status, matched_intent_id, matched_settlement_id, raw_payload, line_hash, created_at, updated_at";

// Statement texts glued from a column list.
inline std::string sql(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string out(a);
  out += b;
  out += c;
  return out;
}

// Every row of a stepped statement through its reader; a refused row ends it.
template <class Row, class Read>
Result<std::vector<Row>> collect(db::Statement& st, Read read) {
  return db::collect_rows<Row>(st, read);
}

// A transaction of its own, or a savepoint inside the caller's.
class Atomic {
 public:
  static Result<Atomic> begin(db::Connection& c) {
    if (c.in_transaction()) {
      QM_TRY(c.exec("SAVEPOINT finance_posting"));
      return Atomic(c, true);
    }
    QM_TRY(c.exec("BEGIN IMMEDIATE"));
    return Atomic(c, false);
  }
  Atomic(Atomic&& o) noexcept : c_(o.c_), nested_(o.nested_), open_(o.open_) { o.open_ = false; }
  ~Atomic() {
    if (!open_) return;
    if (nested_) {
      (void)c_->exec("ROLLBACK TO finance_posting");
      (void)c_->exec("RELEASE finance_posting");
    } else {
      (void)c_->exec("ROLLBACK");
    }
  }
  Result<void> commit() {
    open_ = false;
    return c_->exec(nested_ ? "RELEASE finance_posting" : "COMMIT");
  }

 private:
  Atomic(db::Connection& c, bool nested) : c_(&c), nested_(nested) {}
  db::Connection* c_;
  bool nested_;
  bool open_ = true;
};

// Runs the bound insert and reads back (through `read_back`, given the
// connection and the id) the row it made, as one transaction: a new id beyond
// 32 bits is refused and the row undone, never kept nor handed back.
template <class ReadBack>
auto insert_row(db::Connection& c, db::Statement& insert, ReadBack read_back)
    -> std::invoke_result_t<ReadBack&, db::Connection&, std::int32_t> {
  auto tx = QM_TRY(Atomic::begin(c));
  QM_TRY(insert.run());
  auto row = QM_TRY(read_back(c, QM_TRY(db::inserted_row_id(c))));
  QM_TRY(tx.commit());
  return row;
}

// A row whose ids lie beyond 32 bits is refused (db/row_id.h).
Result<PaymentIntent> intent(const db::Statement& st);
Result<SettlementEvent> settlement(const db::Statement& st);
Result<EvidenceRecord> evidence(const db::Statement& st);
Result<AuditEvent> audit(const db::Statement& st);
Result<ExternalSettlementException> exception(const db::Statement& st);
Result<StatementLine> statement_line(const db::Statement& st);

}  // namespace qm::finance::rows
