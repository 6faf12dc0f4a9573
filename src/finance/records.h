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

#include "core/record_fields.h"
#include "dealflow/records.h"

namespace qm::finance {

// The field order is shared by three places: this struct, the column positions in records.cpp and
// the calls in each_field below. A new field has to be added to all three, and the compiler does
// not notice one left out. Amounts are whole integers in minor units, so sums need no rounding.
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
  // Empty until evidence is linked; 0 is not used as a marker for "none".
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
  // propose_payment_intent sets this and evidence_id itself, so a value from its caller does not
  // count there.
  std::string origin_ref;
  std::optional<std::string> policy_ref;
  std::optional<std::int32_t> evidence_id;
  std::optional<std::string> audit_chain_id;
};

// One intent can have several settlements. With 400 confirmed and 300 failed against an intent of
// 1000, counts_as_settled admits only the 400, which leaves 600 to pay.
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
  // Held apart from amount_minor; absent means that no fee was reported, which is not the same as
  // a fee of 0.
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
  // The same fields as SettlementEvent without id and created_at, which belong to the stored row.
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
  // Has no default, so the creator must set it. Once stored, an empty or unknown status would
  // count as settled, because counts_as_settled excludes just two names.
  std::string status;
  std::optional<std::string> raw_payload;
  std::optional<std::int32_t> evidence_id;
  std::optional<std::string> audit_chain_id;
};

// entity_type and entity_id together name what the evidence belongs to; the id alone is ambiguous,
// since an intent and a settlement may have the same number.
struct EvidenceRecord {
  std::int32_t id = 0;
  std::string user_id;
  std::string entity_type;
  std::int32_t entity_id = 0;
  std::optional<std::string> artifact_refs;
  std::optional<std::string> attestation;
  std::optional<std::string> captured_by;
  // The time of capture is kept separately from created_at, the time of the row itself.
  std::int64_t captured_at = 0;
  std::int64_t created_at = 0;
};

// Here the chain id is a plain string, whereas intents and settlements may lack one: an audit
// event cannot stand outside a chain.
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
  // Optional, so an event without a known actor is stored as such instead of under an invented
  // name.
  std::optional<std::string> actor;
  std::optional<std::string> reason;
  std::optional<std::string> before_json;
  std::optional<std::string> after_json;
};

// A result handed out about one chain, not a table row, so records.cpp has no reader for it.
struct AuditChainContinuityReport {
  std::string audit_chain_id;
  std::uint64_t event_count = 0;
  // Starts as false, so a report that nobody filled in does not pass for a good one.
  bool is_contiguous = false;
  std::vector<std::string> issues;
};

// Amount and currency are required, while the date, references, description and signature may be
// missing from a statement.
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
  // The default agrees with the two empty ids below; code that sets a match has to change the
  // status along with them.
  std::string status = "unmatched";
  std::optional<std::int32_t> matched_intent_id;
  std::optional<std::int32_t> matched_settlement_id;
  std::optional<std::string> raw_payload;
  std::string line_hash;
};

// Most of what describes the transfer is optional, because an exception is also queued when the
// reference is unusable or the amount is unknown. The reason code and status are plain strings and
// need a value.
struct ExternalSettlementException {
  std::int32_t id = 0;
  std::string user_id;
  std::optional<std::string> request_ref;
  std::optional<std::string> tx_signature;
  std::optional<std::int64_t> amount_minor;
  std::string reason_code;
  // Worth keeping whole: replay_lost_linkage can take the intent from it when neither the
  // suggestion nor the request reference gives one.
  std::optional<std::string> raw_payload;
  std::string status;
  std::optional<std::int32_t> suggested_intent_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Calls f with the name and value of each field in turn. The names are the JSON keys and the order
// of the calls is their declared order, so renaming or moving a line changes audit snapshots and
// response bodies. The input structs have no such function and cannot be turned into JSON this
// way.
template <class F>
void each_field(const PaymentIntent& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("contact_id", r.contact_id);
  f("deal_id", r.deal_id);
  f("todo_id", r.todo_id);
  f("status", r.status);
  f("amount_minor", r.amount_minor);
  f("currency", r.currency);
  f("due_at", r.due_at);
  f("origin_ref", r.origin_ref);
  f("policy_ref", r.policy_ref);
  f("evidence_id", r.evidence_id);
  f("audit_chain_id", r.audit_chain_id);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

// Being a template on the JSON type, it serves both the ordered and the sorted form. It lies in
// the record's own namespace so that nlohmann's argument-dependent lookup finds it.
template <class J>
void to_json(J& j, const PaymentIntent& r) {
  j = record_json<J>(r);
}

// The keys for contact, deal and to-do repeat those of the intent, so a settlement can be read
// without fetching its intent.
template <class F>
void each_field(const SettlementEvent& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("intent_id", r.intent_id);
  f("contact_id", r.contact_id);
  f("deal_id", r.deal_id);
  f("todo_id", r.todo_id);
  f("tx_signature", r.tx_signature);
  f("slot", r.slot);
  f("confirmed_at", r.confirmed_at);
  f("amount_minor", r.amount_minor);
  f("fee_amount_minor", r.fee_amount_minor);
  f("status", r.status);
  f("raw_payload", r.raw_payload);
  f("evidence_id", r.evidence_id);
  f("audit_chain_id", r.audit_chain_id);
  f("created_at", r.created_at);
}

template <class J>
void to_json(J& j, const SettlementEvent& r) {
  j = record_json<J>(r);
}

template <class F>
void each_field(const EvidenceRecord& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("entity_type", r.entity_type);
  f("entity_id", r.entity_id);
  f("artifact_refs", r.artifact_refs);
  f("attestation", r.attestation);
  f("captured_by", r.captured_by);
  f("captured_at", r.captured_at);
  f("created_at", r.created_at);
}

template <class J>
void to_json(J& j, const EvidenceRecord& r) {
  j = record_json<J>(r);
}

// before_json and after_json are passed as strings, so a snapshot shows up inside the event as
// quoted text, not as a nested object.
template <class F>
void each_field(const AuditEvent& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("audit_chain_id", r.audit_chain_id);
  f("entity_type", r.entity_type);
  f("entity_id", r.entity_id);
  f("action", r.action);
  f("actor", r.actor);
  f("reason", r.reason);
  f("before_json", r.before_json);
  f("after_json", r.after_json);
  f("created_at", r.created_at);
}

template <class J>
void to_json(J& j, const AuditEvent& r) {
  j = record_json<J>(r);
}

// issues is passed as a list, alongside the verdict it explains.
template <class F>
void each_field(const AuditChainContinuityReport& r, F&& f) {
  f("audit_chain_id", r.audit_chain_id);
  f("event_count", r.event_count);
  f("is_contiguous", r.is_contiguous);
  f("issues", r.issues);
}

template <class J>
void to_json(J& j, const AuditChainContinuityReport& r) {
  j = record_json<J>(r);
}

template <class F>
void each_field(const StatementLine& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("source_format", r.source_format);
  f("source_ref", r.source_ref);
  f("line_ref", r.line_ref);
  f("posted_at", r.posted_at);
  f("description", r.description);
  f("amount_minor", r.amount_minor);
  f("currency", r.currency);
  f("tx_signature", r.tx_signature);
  f("status", r.status);
  f("matched_intent_id", r.matched_intent_id);
  f("matched_settlement_id", r.matched_settlement_id);
  f("raw_payload", r.raw_payload);
  f("line_hash", r.line_hash);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

template <class J>
void to_json(J& j, const StatementLine& r) {
  j = record_json<J>(r);
}

// Passes the optionals themselves, without value_or, so an unknown amount does not turn into 0 on
// the way out.
template <class F>
void each_field(const ExternalSettlementException& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("request_ref", r.request_ref);
  f("tx_signature", r.tx_signature);
  f("amount_minor", r.amount_minor);
  f("reason_code", r.reason_code);
  f("raw_payload", r.raw_payload);
  f("status", r.status);
  f("suggested_intent_id", r.suggested_intent_id);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

template <class J>
void to_json(J& j, const ExternalSettlementException& r) {
  j = record_json<J>(r);
}

// The compact JSON text of a record in declared key order (audit snapshots).
template <class R>
std::string snapshot(const R& record) {
  // The ordered type matters here: plain nlohmann::json would sort the keys and change the text of
  // the snapshot.
  nlohmann::ordered_json j;
  to_json(j, record);
  // An indent of -1 puts everything on one line, and false leaves non-ASCII characters unescaped.
  // With replace, a byte that is not valid UTF-8 becomes U+FFFD; the default handler would throw,
  // and one bad description could stop an audit write.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Whole Unix seconds; 0 before 1970.
inline std::int64_t now_ts() { return dealflow::now_ts(); }

}  // namespace qm::finance
