// Records of the finance routes (intents, settlements, statements, evidence,
// audit). The policy layer answers every /crm/finance/ path before reading.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/requests/reading.h"

namespace qm::daemon {

// POST /crm/finance/intents
struct CrmCreatePaymentIntentRequest {
  std::string user_id;
  std::int32_t todo_id = 0;
  std::optional<std::int32_t> contact_id;
  std::optional<std::int32_t> deal_id;
  std::int64_t amount_minor = 0;
  std::optional<std::string> currency;
  std::optional<std::int64_t> due_at;
  std::optional<std::string> policy_ref;
  // What the route uses for an absent field.
  static constexpr std::string_view default_currency = "USDC";
};

// POST /crm/finance/intents/approve, /approve_with_reason, /reject, /submit
struct CrmPaymentIntentMutationRequest {
  std::string user_id;
  std::int32_t intent_id = 0;
  std::optional<std::string> decision_reason;
  std::optional<std::string> decision_actor;
  std::optional<std::string> tx_signature;
  std::optional<std::int64_t> slot;
  std::optional<std::int64_t> confirmed_at;
  std::optional<std::int64_t> fee_amount_minor;
};

// POST /crm/finance/intents/request_to_pay
struct CrmPaymentIntentRequestToPayRequest {
  std::string user_id;
  std::int32_t intent_id = 0;
};

// One element of `transfers`
struct CrmFinanceInboundObservedTransfer {
  std::optional<std::string> request_ref;
  std::string tx_signature;
  std::optional<std::int64_t> slot;
  std::optional<std::int64_t> confirmed_at;
  std::optional<std::int64_t> amount_minor;
  std::optional<std::int64_t> fee_amount_minor;
};

// POST /crm/finance/settlements/watch_inbound
struct CrmFinanceWatchInboundSettlementsRequest {
  std::string user_id;
  std::vector<CrmFinanceInboundObservedTransfer> transfers;
};

// POST /crm/finance/settlements/reconcile_external
struct CrmFinanceReconcileExternalSettlementRequest {
  std::string user_id;
  std::string request_ref;
  std::string tx_signature;
  std::optional<std::int64_t> slot;
  std::optional<std::int64_t> confirmed_at;
  std::optional<std::int64_t> amount_minor;
  std::optional<std::int64_t> fee_amount_minor;
};

// POST /crm/finance/settlements/exceptions/update
struct CrmFinanceUpdateSettlementExceptionRequest {
  std::string user_id;
  std::int32_t exception_id = 0;
  std::string status;
  std::optional<std::int32_t> suggested_intent_id;
};

// One element of `lines`
struct CrmFinanceStatementLineImportLine {
  std::optional<std::string> line_ref;
  std::optional<std::int64_t> posted_at;
  std::optional<std::string> description;
  std::int64_t amount_minor = 0;
  std::string currency;
  std::optional<std::string> tx_signature;
  std::optional<std::string> raw_payload;
};

// POST /crm/finance/statement_lines/import
struct CrmFinanceImportStatementLinesRequest {
  std::string user_id;
  std::string source_format;
  std::optional<std::string> source_ref;
  std::optional<std::string> raw_statement;
  std::vector<CrmFinanceStatementLineImportLine> lines;
};

// POST /crm/finance/statement_lines/reconcile
struct CrmFinanceReconcileStatementLineRequest {
  std::string user_id;
  std::int32_t line_id = 0;
  std::string status;
  std::optional<std::int32_t> matched_intent_id;
  std::optional<std::int32_t> matched_settlement_id;
  std::optional<std::string> actor;
  std::optional<std::string> reason;
};

// POST /crm/finance/evidence/attach
struct CrmFinanceAttachEvidenceRequest {
  std::string user_id;
  std::optional<std::int32_t> intent_id;
  std::optional<std::int32_t> settlement_id;
  std::optional<std::string> artifact_refs;
  std::optional<std::string> attestation;
  std::optional<std::string> captured_by;
};

// GET /crm/finance/intents
struct CrmFinanceIntentsQuery {
  std::string user_id;
  std::optional<std::int64_t> limit;  // signed: a negative one is no bound
  // What the route uses for an absent field.
  static constexpr std::int64_t default_limit = 100;
};

// GET /crm/finance/approval_chain
struct CrmFinanceApprovalChainQuery {
  std::string user_id;
  std::int32_t intent_id = 0;
  std::optional<std::int64_t> limit;  // signed: a negative one is no bound
  // What the route uses for an absent field.
  static constexpr std::int64_t default_limit = 200;
};

// GET /crm/finance/settlements
struct CrmFinanceSettlementsQuery {
  std::string user_id;
  std::optional<std::int32_t> deal_id;
  std::optional<std::int32_t> todo_id;
  std::optional<std::int32_t> intent_id;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 100;
};

// GET /crm/finance/settlements/status
struct CrmFinanceSettlementStatusQuery {
  std::string user_id;
  std::int32_t intent_id = 0;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 100;
};

// GET /crm/finance/settlements/exceptions
struct CrmFinanceSettlementExceptionsQuery {
  std::string user_id;
  std::optional<std::string> status;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 100;
};

// GET /crm/finance/statement_lines
struct CrmFinanceStatementLinesQuery {
  std::string user_id;
  std::optional<std::string> status;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 100;
};

// GET /crm/finance/audit_history
struct CrmFinanceAuditHistoryQuery {
  std::string user_id;
  std::optional<std::int32_t> deal_id;
  std::optional<std::int32_t> intent_id;
  std::optional<std::int32_t> settlement_id;
  std::optional<std::int32_t> exception_id;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 200;
};

// GET /crm/finance/audit_chain/verify
struct CrmFinanceAuditChainVerifyQuery {
  std::string user_id;
  std::int32_t intent_id = 0;
};

const Schema& schema_for(const CrmCreatePaymentIntentRequest*);
const Schema& schema_for(const CrmPaymentIntentMutationRequest*);
const Schema& schema_for(const CrmPaymentIntentRequestToPayRequest*);
const Schema& schema_for(const CrmFinanceInboundObservedTransfer*);
const Schema& schema_for(const CrmFinanceWatchInboundSettlementsRequest*);
const Schema& schema_for(const CrmFinanceReconcileExternalSettlementRequest*);
const Schema& schema_for(const CrmFinanceUpdateSettlementExceptionRequest*);
const Schema& schema_for(const CrmFinanceStatementLineImportLine*);
const Schema& schema_for(const CrmFinanceImportStatementLinesRequest*);
const Schema& schema_for(const CrmFinanceReconcileStatementLineRequest*);
const Schema& schema_for(const CrmFinanceAttachEvidenceRequest*);
const Schema& schema_for(const CrmFinanceIntentsQuery*);
const Schema& schema_for(const CrmFinanceApprovalChainQuery*);
const Schema& schema_for(const CrmFinanceSettlementsQuery*);
const Schema& schema_for(const CrmFinanceSettlementStatusQuery*);
const Schema& schema_for(const CrmFinanceSettlementExceptionsQuery*);
const Schema& schema_for(const CrmFinanceStatementLinesQuery*);
const Schema& schema_for(const CrmFinanceAuditHistoryQuery*);
const Schema& schema_for(const CrmFinanceAuditChainVerifyQuery*);

}  // namespace qm::daemon
