/*
 * Turns the current row of a finance query into a record, with one reader for each kind of row.
 * The readers take columns by position, so a query must select them in the order of the struct's
 * fields, starting at column 0. Ids go through conversions that can fail, and the first failure
 * ends the reader, so a caller gets a whole record or an error. No reader steps the statement: the
 * caller must already stand on a row.
 */
#include "finance/records.h"
#include "finance/store_rows.h"

namespace qm::finance::rows {

using db::column_optional_row_id;
using db::column_row_id;

// Needs 15 columns, 0 to 14. The last four, 11 to 14, follow the same order that intents_final in
// schema.cpp requires of the table.
Result<PaymentIntent> intent(const db::Statement& st) {
  PaymentIntent r;
  r.id = QM_TRY(column_row_id(st, 0));
  r.user_id = st.column_text(1);
  r.contact_id = QM_TRY(column_row_id(st, 2));
  r.deal_id = QM_TRY(column_row_id(st, 3));
  r.todo_id = QM_TRY(column_row_id(st, 4));
  r.status = st.column_text(5);
  r.amount_minor = st.column_int64(6);
  r.currency = st.column_text(7);
  r.due_at = st.column_optional_int64(8);
  r.origin_ref = st.column_text(9);
  r.policy_ref = st.column_optional_text(10);
  // Evidence is optional, unlike the contact, deal and to-do ids above, which an intent must have.
  r.evidence_id = QM_TRY(column_optional_row_id(st, 11));
  r.audit_chain_id = st.column_optional_text(12);
  r.created_at = st.column_int64(13);
  r.updated_at = st.column_int64(14);
  return r;
}

// Needs 16 columns, 0 to 15. Unlike an intent, a settlement has no updated_at, so created_at comes
// last.
Result<SettlementEvent> settlement(const db::Statement& st) {
  SettlementEvent r;
  r.id = QM_TRY(column_row_id(st, 0));
  r.user_id = st.column_text(1);
  r.intent_id = QM_TRY(column_row_id(st, 2));
  r.contact_id = QM_TRY(column_row_id(st, 3));
  r.deal_id = QM_TRY(column_row_id(st, 4));
  r.todo_id = QM_TRY(column_row_id(st, 5));
  r.tx_signature = st.column_optional_text(6);
  r.slot = st.column_optional_int64(7);
  // Absent while the transfer is not confirmed; reading it as a plain integer would lose that
  // difference.
  r.confirmed_at = st.column_optional_int64(8);
  r.amount_minor = st.column_int64(9);
  r.fee_amount_minor = st.column_optional_int64(10);
  r.status = st.column_text(11);
  r.raw_payload = st.column_optional_text(12);
  r.evidence_id = QM_TRY(column_optional_row_id(st, 13));
  r.audit_chain_id = st.column_optional_text(14);
  r.created_at = st.column_int64(15);
  return r;
}

Result<EvidenceRecord> evidence(const db::Statement& st) {
  EvidenceRecord r;
  r.id = QM_TRY(column_row_id(st, 0));
  r.user_id = st.column_text(1);
  r.entity_type = st.column_text(2);
  r.entity_id = QM_TRY(column_row_id(st, 3));
  r.artifact_refs = st.column_optional_text(4);
  r.attestation = st.column_optional_text(5);
  r.captured_by = st.column_optional_text(6);
  r.captured_at = st.column_int64(7);
  r.created_at = st.column_int64(8);
  return r;
}

// The before and after snapshots are handed out as the stored text; they are not parsed here, so
// malformed JSON would not fail the read.
Result<AuditEvent> audit(const db::Statement& st) {
  AuditEvent r;
  r.id = QM_TRY(column_row_id(st, 0));
  r.user_id = st.column_text(1);
  r.audit_chain_id = st.column_text(2);
  r.entity_type = st.column_text(3);
  r.entity_id = QM_TRY(column_row_id(st, 4));
  r.action = st.column_text(5);
  r.actor = st.column_optional_text(6);
  r.reason = st.column_optional_text(7);
  r.before_json = st.column_optional_text(8);
  r.after_json = st.column_optional_text(9);
  r.created_at = st.column_int64(10);
  return r;
}

Result<ExternalSettlementException> exception(const db::Statement& st) {
  ExternalSettlementException r;
  r.id = QM_TRY(column_row_id(st, 0));
  r.user_id = st.column_text(1);
  r.request_ref = st.column_optional_text(2);
  r.tx_signature = st.column_optional_text(3);
  // An unknown amount must stay apart from an amount of 0, hence the optional read.
  r.amount_minor = st.column_optional_int64(4);
  r.reason_code = st.column_text(5);
  r.raw_payload = st.column_optional_text(6);
  r.status = st.column_text(7);
  r.suggested_intent_id = QM_TRY(column_optional_row_id(st, 8));
  r.created_at = st.column_int64(9);
  r.updated_at = st.column_int64(10);
  return r;
}

Result<StatementLine> statement_line(const db::Statement& st) {
  StatementLine r;
  r.id = QM_TRY(column_row_id(st, 0));
  r.user_id = st.column_text(1);
  r.source_format = st.column_text(2);
  r.source_ref = st.column_optional_text(3);
  r.line_ref = st.column_optional_text(4);
  r.posted_at = st.column_optional_int64(5);
  r.description = st.column_optional_text(6);
  r.amount_minor = st.column_int64(7);
  r.currency = st.column_text(8);
  r.tx_signature = st.column_optional_text(9);
  r.status = st.column_text(10);
  // The two matched ids are read independently, so a line can name an intent without naming a
  // settlement.
  r.matched_intent_id = QM_TRY(column_optional_row_id(st, 11));
  r.matched_settlement_id = QM_TRY(column_optional_row_id(st, 12));
  r.raw_payload = st.column_optional_text(13);
  r.line_hash = st.column_text(14);
  r.created_at = st.column_int64(15);
  r.updated_at = st.column_int64(16);
  return r;
}

}  // namespace qm::finance::rows
