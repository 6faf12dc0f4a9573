// The finance ledger: payment intents and settlement events under their
// state machines, the evidence and the append-only audit trail of every
// money movement, the balanced ledger entry of each confirmed settlement,
// imported statement lines and the exceptions raised for unexplained money,
// in the shared encrypted database. Operations are blocking; callers on an
// event loop run them on the blocking pool. Reads by id alone do not check
// the owner unless they say so: callers compare `user_id`.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/pool.h"
#include "finance/records.h"

namespace qm::finance {

inline constexpr std::string_view kRecordNotFound = "Record not found";

// The one narrowing of an audit history: the first of these that is given.
struct AuditHistoryFilter {
  std::optional<std::int32_t> intent_id;
  std::optional<std::int32_t> settlement_id;
  std::optional<std::int32_t> exception_id;
  std::optional<std::int32_t> deal_id;
};

// The cash position of a window: confirmed settlements (by confirmation
// time, else recording time, both ends included) on top of a baseline.
struct CashQuery {
  std::string user_id;
  std::optional<std::int32_t> deal_id;  // only this deal's settlements
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int64_t current_cash_minor = 0;
  std::int64_t required_upfront_cost_minor = 0;
  std::int64_t limit = 10000;  // newest settlements examined, at least 10000
};

struct CashFigures {
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int64_t baseline_cash_minor = 0;
  std::int64_t confirmed_inflow_minor = 0;
  std::int64_t confirmed_fee_minor = 0;  // positive fees only
  std::int64_t net_cash_change_minor = 0;
  std::int64_t available_cash_minor = 0;
  std::int64_t required_upfront_cost_minor = 0;
  bool cash_pass = false;  // available >= required
  std::uint64_t confirmed_settlement_count = 0;
};

// A payment intent or settlement may name only the user's own contact,
// deal and to-do item (the tables share the finance store's file): another
// user's row is refused as one that does not exist would be, "Contact
// does not belong to user" and so on, on the caller's connection.
Result<void> check_crm_links(db::Connection& conn, std::string_view user_id, std::int32_t contact_id,
                             std::int32_t deal_id, std::int32_t todo_id);

class FinanceStore {
 public:
  // Creates the parent directory, runs the shared migrations and completes
  // the finance tables (finance/schema.h), then hands out the path's pool.
  static Result<FinanceStore> open(const std::string& db_path);

  // A keyed connection from the pool; handed back when dropped.
  Result<db::PooledConnection> conn() const;
  const std::string& path() const { return pool_->path(); }

  // --- Payment intents ---
  // Stored in "draft" with its evidence (required) and audit chain (the
  // given one unless blank, else "intent:<user>:<now>"), currency trimmed and
  // upper-cased; audited as "payment_intent_proposed". Its contact, deal and
  // to-do item must be the user's (check_crm_links).
  Result<PaymentIntent> create_payment_intent(const NewPaymentIntent& intent) const;
  Result<PaymentIntent> get_payment_intent(std::int32_t id) const;
  // The intent only when it belongs to the user; "Record not found" otherwise.
  Result<PaymentIntent> get_user_payment_intent(std::string_view user_id, std::int32_t id) const;
  // Most recently changed first; a negative limit lists all.
  Result<std::vector<PaymentIntent>> list_payment_intents(std::string_view user_id, std::int64_t limit) const;
  // Along the intent machine; evidence required for every target but "draft".
  Result<PaymentIntent> update_payment_intent_status_with_audit(std::int32_t id, std::string_view status,
                                                                std::string_view actor,
                                                                const std::optional<std::string>& reason) const;
  Result<PaymentIntent> update_payment_intent_status(std::int32_t id, std::string_view status) const;
  // Links the evidence and audits "evidence_attached"; callers check the owner.
  Result<PaymentIntent> attach_evidence_to_intent(std::string_view user_id, std::int32_t intent_id,
                                                  std::int32_t evidence_id) const;

  // --- Evidence and audit ---
  Result<EvidenceRecord> create_evidence_record(std::string_view user_id, std::string_view entity_type,
                                                std::int32_t entity_id, const std::optional<std::string>& artifact_refs,
                                                const std::optional<std::string>& attestation,
                                                const std::optional<std::string>& captured_by) const;
  Result<AuditEvent> log_audit_event(const NewAuditEvent& event) const;
  // Only a settlement of the user; another's behaves as missing.
  Result<SettlementEvent> attach_evidence_to_settlement(std::string_view user_id, std::int32_t settlement_id,
                                                        std::int32_t evidence_id) const;
  // The user's events, newest first, narrowed by the filter.
  Result<std::vector<AuditEvent>> get_audit_history(std::string_view user_id, std::int64_t limit,
                                                    const AuditHistoryFilter& filter) const;
  // Checks one chain of the user: neighbouring events of the same entity
  // must not go back in time and must link their snapshots; each intent's
  // recorded statuses must follow the intent machine.
  Result<AuditChainContinuityReport> verify_audit_chain_continuity(std::string_view user_id,
                                                                   std::string_view audit_chain_id) const;
  // The chain of one of the user's intents.
  Result<AuditChainContinuityReport> verify_intent_audit_chain_continuity(std::string_view user_id,
                                                                          std::int32_t intent_id) const;

  // --- Settlements and the ledger ---
  // The checks of recording that come before any write (evidence; the
  // intent, contact, deal and to-do item the user's own; a signature or memo
  // already used by another intent of any user, the status move, a final
  // settlement's amount), so a caller can validate before it changes anything
  // else. A transfer recorded for another user's intent is refused without
  // naming that intent.
  Result<void> check_settlement_event(const SettlementEventInput& input) const;
  // A new settlement, or a replay of the same transfer (same intent and
  // signature) that updates its row; audited, and posted to the ledger once
  // confirmed.
  Result<SettlementEvent> record_settlement_event(const SettlementEventInput& input) const;
  // The user's settlements, newest recorded first, matching each id given.
  Result<std::vector<SettlementEvent>> list_settlements_by_origin(std::string_view user_id,
                                                                  std::optional<std::int32_t> deal_id,
                                                                  std::optional<std::int32_t> todo_id,
                                                                  std::optional<std::int32_t> intent_id,
                                                                  std::int64_t limit) const;
  // Posts a confirmed settlement as a balanced pair of ledger rows with its
  // audit row, all in one transaction on the caller's connection; once only.
  Result<void> project_confirmed_settlement_if_needed(db::Connection& conn, const SettlementEvent& settlement) const;
  // The cash figures of a window, for the finance tool and the capacity check.
  Result<CashFigures> cash_figures(const CashQuery& query) const;

  // --- External settlement exceptions and statement lines ---
  Result<ExternalSettlementException> record_external_settlement_exception(
      std::string_view user_id, const std::optional<std::string>& request_ref,
      const std::optional<std::string>& tx_signature, std::optional<std::int64_t> amount_minor,
      std::string_view reason_code, const std::optional<std::string>& raw_payload,
      std::optional<std::int32_t> suggested_intent_id) const;
  // Triage: any of "unmatched", "partial_match", "matched", "ignored".
  Result<ExternalSettlementException> update_external_settlement_exception(
      std::string_view user_id, std::int32_t id, std::string_view status,
      std::optional<std::int32_t> suggested_intent_id) const;
  // Keeps the line's one exception in step with the line's status.
  Result<std::optional<ExternalSettlementException>> sync_statement_line_exception(std::string_view user_id,
                                                                                   std::int32_t line_id) const;
  Result<ExternalSettlementException> get_external_settlement_exception(std::string_view user_id,
                                                                        std::int32_t id) const;

  // What the statement import runs.
  Result<std::optional<StatementLine>> find_statement_line_by_hash(std::string_view user_id,
                                                                   std::string_view line_hash) const;
  Result<StatementLine> get_statement_line(std::string_view user_id, std::int32_t id) const;
  // The user's newest settlement carrying the signature.
  Result<std::optional<SettlementEvent>> latest_settlement_by_signature(std::string_view user_id,
                                                                        std::string_view tx_signature) const;
  // Up to two of the user's intents of that amount and currency that are not
  // cancelled, most recently changed first (one alone is a match).
  Result<std::vector<PaymentIntent>> intents_matching_amount(std::string_view user_id, std::int64_t amount_minor,
                                                             std::string_view currency) const;
  // Stored with created_at and updated_at now.
  Result<StatementLine> insert_statement_line(const NewStatementLine& line) const;

  // Deletes the user's rows of every finance table but the audit log, in one
  // transaction, but for those that rows left behind name (another user's,
  // or a kept row of the user's own): their foreign keys would refuse the
  // delete, and another user's rows are never removed or changed.
  struct ClearedFinance {
    std::uint64_t removed = 0;
    std::uint64_t kept = 0;  // the user's rows left because others name them
  };
  Result<ClearedFinance> clear_user_data(std::string_view user_id) const;

 private:
  explicit FinanceStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Result<std::optional<SettlementEvent>> replay_target(db::Connection& conn, const SettlementEventInput& input) const;
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::finance
