// Column lists and row readers shared by the finance store's sources.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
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

// Every row of a stepped statement through its reader.
template <class Row, class Read>
Result<std::vector<Row>> collect(db::Statement& st, Read read) {
  std::vector<Row> out;
  while (QM_TRY(st.step())) out.push_back(read(st));
  return out;
}

PaymentIntent intent(const db::Statement& st);
SettlementEvent settlement(const db::Statement& st);
EvidenceRecord evidence(const db::Statement& st);
AuditEvent audit(const db::Statement& st);
ExternalSettlementException exception(const db::Statement& st);
StatementLine statement_line(const db::Statement& st);

}  // namespace qm::finance::rows
