// The finance ledger's records as the store hands them out, and their JSON
// forms: every field always present, an absent value as null. With
// nlohmann::ordered_json the keys keep the declared order (audit snapshots,
// response bodies); with nlohmann::json they sort (tool results).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dealflow/records.h"

namespace qm::finance {

struct PaymentIntent {
  std::int32_t id = 0;
  std::string user_id;
  std::int32_t contact_id = 0;
  std::int32_t deal_id = 0;
  std::int32_t todo_id = 0;
  std::string status;
  std::int64_t amount_minor = 0;
  std::string currency;
  std::optional<std::int64_t> due_at;
  std::string origin_ref;
  std::optional<std::string> policy_ref;
  std::optional<std::int32_t> evidence_id;
  std::optional<std::string> audit_chain_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// What a creator gives for a new intent; the store sets status, chain and times.
struct NewPaymentIntent {
  std::string user_id;
  std::int32_t contact_id = 0;
  std::int32_t deal_id = 0;
  std::int32_t todo_id = 0;
  std::int64_t amount_minor = 0;
  std::string currency;
  std::optional<std::int64_t> due_at;
  std::string origin_ref;
  std::optional<std::string> policy_ref;
  std::optional<std::int32_t> evidence_id;
  std::optional<std::string> audit_chain_id;
};

struct SettlementEvent {
  std::int32_t id = 0;
  std::string user_id;
  std::int32_t intent_id = 0;
  std::int32_t contact_id = 0;
  std::int32_t deal_id = 0;
  std::int32_t todo_id = 0;
  std::optional<std::string> tx_signature;
  std::optional<std::int64_t> slot;
  std::optional<std::int64_t> confirmed_at;
  std::int64_t amount_minor = 0;
  std::optional<std::int64_t> fee_amount_minor;
  std::string status;
  std::optional<std::string> raw_payload;
  std::optional<std::int32_t> evidence_id;
  std::optional<std::string> audit_chain_id;
  std::int64_t created_at = 0;
};

// A settlement counts with its amount unless it failed or was reversed.
inline bool counts_as_settled(const SettlementEvent& s) { return s.status != "failed" && s.status != "reversed"; }

// One observation of a transfer paying an intent.
struct SettlementEventInput {
  std::string user_id;
  std::int32_t intent_id = 0;
  std::int32_t contact_id = 0;
  std::int32_t deal_id = 0;
  std::int32_t todo_id = 0;
  std::optional<std::string> tx_signature;
  std::optional<std::int64_t> slot;
  std::optional<std::int64_t> confirmed_at;
  std::int64_t amount_minor = 0;
  std::optional<std::int64_t> fee_amount_minor;
  std::string status;
  std::optional<std::string> raw_payload;
  std::optional<std::int32_t> evidence_id;
  std::optional<std::string> audit_chain_id;
};

struct EvidenceRecord {
  std::int32_t id = 0;
  std::string user_id;
  std::string entity_type;
  std::int32_t entity_id = 0;
  std::optional<std::string> artifact_refs;
  std::optional<std::string> attestation;
  std::optional<std::string> captured_by;
  std::int64_t captured_at = 0;
  std::int64_t created_at = 0;
};

struct AuditEvent {
  std::int32_t id = 0;
  std::string user_id;
  std::string audit_chain_id;
  std::string entity_type;
  std::int32_t entity_id = 0;
  std::string action;
  std::optional<std::string> actor;
  std::optional<std::string> reason;
  std::optional<std::string> before_json;
  std::optional<std::string> after_json;
  std::int64_t created_at = 0;
};

// What an audit event records; the store stamps the time.
struct NewAuditEvent {
  std::string user_id;
  std::string audit_chain_id;
  std::string entity_type;
  std::int32_t entity_id = 0;
  std::string action;
  std::optional<std::string> actor;
  std::optional<std::string> reason;
  std::optional<std::string> before_json;
  std::optional<std::string> after_json;
};

struct AuditChainContinuityReport {
  std::string audit_chain_id;
  std::uint64_t event_count = 0;
  bool is_contiguous = false;
  std::vector<std::string> issues;
};

struct StatementLine {
  std::int32_t id = 0;
  std::string user_id;
  std::string source_format;
  std::optional<std::string> source_ref;
  std::optional<std::string> line_ref;
  std::optional<std::int64_t> posted_at;
  std::optional<std::string> description;
  std::int64_t amount_minor = 0;
  std::string currency;
  std::optional<std::string> tx_signature;
  std::string status;
  std::optional<std::int32_t> matched_intent_id;
  std::optional<std::int32_t> matched_settlement_id;
  std::optional<std::string> raw_payload;
  std::string line_hash;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The values of one statement line to store (times are set by the store).
struct NewStatementLine {
  std::string user_id;
  std::string source_format;
  std::optional<std::string> source_ref;
  std::optional<std::string> line_ref;
  std::optional<std::int64_t> posted_at;
  std::optional<std::string> description;
  std::int64_t amount_minor = 0;
  std::string currency;
  std::optional<std::string> tx_signature;
  std::string status = "unmatched";
  std::optional<std::int32_t> matched_intent_id;
  std::optional<std::int32_t> matched_settlement_id;
  std::optional<std::string> raw_payload;
  std::string line_hash;
};

struct ExternalSettlementException {
  std::int32_t id = 0;
  std::string user_id;
  std::optional<std::string> request_ref;
  std::optional<std::string> tx_signature;
  std::optional<std::int64_t> amount_minor;
  std::string reason_code;
  std::optional<std::string> raw_payload;
  std::string status;
  std::optional<std::int32_t> suggested_intent_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

namespace detail {
using dealflow::detail::opt;
}  // namespace detail

template <class J>
void to_json(J& j, const PaymentIntent& r) {
  using detail::opt;
  j = J::object();
  j["id"] = r.id;
  j["user_id"] = r.user_id;
  j["contact_id"] = r.contact_id;
  j["deal_id"] = r.deal_id;
  j["todo_id"] = r.todo_id;
  j["status"] = r.status;
  j["amount_minor"] = r.amount_minor;
  j["currency"] = r.currency;
  j["due_at"] = opt<J>(r.due_at);
  j["origin_ref"] = r.origin_ref;
  j["policy_ref"] = opt<J>(r.policy_ref);
  j["evidence_id"] = opt<J>(r.evidence_id);
  j["audit_chain_id"] = opt<J>(r.audit_chain_id);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
}

template <class J>
void to_json(J& j, const SettlementEvent& r) {
  using detail::opt;
  j = J::object();
  j["id"] = r.id;
  j["user_id"] = r.user_id;
  j["intent_id"] = r.intent_id;
  j["contact_id"] = r.contact_id;
  j["deal_id"] = r.deal_id;
  j["todo_id"] = r.todo_id;
  j["tx_signature"] = opt<J>(r.tx_signature);
  j["slot"] = opt<J>(r.slot);
  j["confirmed_at"] = opt<J>(r.confirmed_at);
  j["amount_minor"] = r.amount_minor;
  j["fee_amount_minor"] = opt<J>(r.fee_amount_minor);
  j["status"] = r.status;
  j["raw_payload"] = opt<J>(r.raw_payload);
  j["evidence_id"] = opt<J>(r.evidence_id);
  j["audit_chain_id"] = opt<J>(r.audit_chain_id);
  j["created_at"] = r.created_at;
}

template <class J>
void to_json(J& j, const EvidenceRecord& r) {
  using detail::opt;
  j = J::object();
  j["id"] = r.id;
  j["user_id"] = r.user_id;
  j["entity_type"] = r.entity_type;
  j["entity_id"] = r.entity_id;
  j["artifact_refs"] = opt<J>(r.artifact_refs);
  j["attestation"] = opt<J>(r.attestation);
  j["captured_by"] = opt<J>(r.captured_by);
  j["captured_at"] = r.captured_at;
  j["created_at"] = r.created_at;
}

template <class J>
void to_json(J& j, const AuditEvent& r) {
  using detail::opt;
  j = J::object();
  j["id"] = r.id;
  j["user_id"] = r.user_id;
  j["audit_chain_id"] = r.audit_chain_id;
  j["entity_type"] = r.entity_type;
  j["entity_id"] = r.entity_id;
  j["action"] = r.action;
  j["actor"] = opt<J>(r.actor);
  j["reason"] = opt<J>(r.reason);
  j["before_json"] = opt<J>(r.before_json);
  j["after_json"] = opt<J>(r.after_json);
  j["created_at"] = r.created_at;
}

template <class J>
void to_json(J& j, const AuditChainContinuityReport& r) {
  j = J::object();
  j["audit_chain_id"] = r.audit_chain_id;
  j["event_count"] = r.event_count;
  j["is_contiguous"] = r.is_contiguous;
  j["issues"] = r.issues;
}

template <class J>
void to_json(J& j, const StatementLine& r) {
  using detail::opt;
  j = J::object();
  j["id"] = r.id;
  j["user_id"] = r.user_id;
  j["source_format"] = r.source_format;
  j["source_ref"] = opt<J>(r.source_ref);
  j["line_ref"] = opt<J>(r.line_ref);
  j["posted_at"] = opt<J>(r.posted_at);
  j["description"] = opt<J>(r.description);
  j["amount_minor"] = r.amount_minor;
  j["currency"] = r.currency;
  j["tx_signature"] = opt<J>(r.tx_signature);
  j["status"] = r.status;
  j["matched_intent_id"] = opt<J>(r.matched_intent_id);
  j["matched_settlement_id"] = opt<J>(r.matched_settlement_id);
  j["raw_payload"] = opt<J>(r.raw_payload);
  j["line_hash"] = r.line_hash;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
}

template <class J>
void to_json(J& j, const ExternalSettlementException& r) {
  using detail::opt;
  j = J::object();
  j["id"] = r.id;
  j["user_id"] = r.user_id;
  j["request_ref"] = opt<J>(r.request_ref);
  j["tx_signature"] = opt<J>(r.tx_signature);
  j["amount_minor"] = opt<J>(r.amount_minor);
  j["reason_code"] = r.reason_code;
  j["raw_payload"] = opt<J>(r.raw_payload);
  j["status"] = r.status;
  j["suggested_intent_id"] = opt<J>(r.suggested_intent_id);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
}

// The compact JSON text of a record in declared key order (audit snapshots).
template <class R>
std::string snapshot(const R& record) {
  nlohmann::ordered_json j;
  to_json(j, record);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Whole Unix seconds; 0 before 1970.
inline std::int64_t now_ts() { return dealflow::now_ts(); }

}  // namespace qm::finance
