// The payment flows the finance routes drive across the finance store and
// the settlement effects: intent proposals and decisions, submission with
// its settlement, an intent's settlement standing, observed transfers
// matched to their intents, the replay of a settlement whose linkage was
// lost, statement imports and evidence. The callers read the request and
// check the owner; these keep the rules.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "finance/records.h"
#include "finance/settlement_effects.h"
#include "finance/statement_readers.h"
#include "finance/store.h"

namespace qm::finance {

// The evidence record "daemon payment intent proposal" for the to-do item of
// `draft`, then the intent it supports, whose origin ("todo:<id>") and
// evidence are set here.
Result<PaymentIntent> propose_payment_intent(const FinanceStore& store, NewPaymentIntent draft);

// The audited move to `target` by the caller; an actor the request claims is
// kept in an audit row of its own beside the move, so it never passes for
// the decider.
Result<PaymentIntent> decide_payment_intent(const FinanceStore& store, std::int32_t intent_id, std::string_view target,
                                            const std::string& decider, const std::optional<std::string>& reason,
                                            const std::optional<std::string>& claimed_actor);

// A submission: the intent moves to "submitted", then the settlement of the
// transfer is stored (confirmed when `confirmed_at` is given) and its
// effects follow. A refusal is the text to answer with: no transaction
// signature, or a settlement that could not be stored although the transfer
// happened (queued as a "linkage_persistence_failed" exception for replay).
struct Submission {
  std::optional<std::string> tx_signature;
  std::optional<std::int64_t> slot;
  std::optional<std::int64_t> confirmed_at;
  std::optional<std::int64_t> fee_amount_minor;
  std::string memo_uuid;
};
struct SubmitOutcome {
  PaymentIntent intent;
  std::optional<SettlementEvent> settlement;
  std::optional<std::string> refusal;
};
Result<SubmitOutcome> submit_payment_intent(const FinanceStore& store, const SettlementEffects& effects,
                                            const std::string& user_id, std::int32_t intent_id,
                                            const Submission& submission);

// What the settlements counted so far (newest first) make of an intent.
struct SettlementStanding {
  std::int64_t total_settled_minor = 0;
  std::int64_t remaining_minor = 0;
  std::int64_t overpaid_minor = 0;
  bool partial_settled = false;
  std::string latest_status;  // "partial_settled", else the newest settlement's, else the intent's
};
SettlementStanding settlement_standing(const PaymentIntent& intent, const std::vector<SettlementEvent>& settlements);

// One transfer seen on the rail or reported from outside, matched to the
// intent its request-to-pay reference names. Without a usable reference, or
// for an intent of another user, it is queued as an exception instead; an
// amount other than the intent's is stored and queued as an underpayment or
// overpayment beside it.
struct ObservedTransfer {
  std::string user_id;
  std::optional<std::string> request_ref;
  std::string tx_signature;  // trimmed, never empty
  std::optional<std::int64_t> slot;
  std::optional<std::int64_t> confirmed_at;
  std::optional<std::int64_t> amount_minor;
  std::optional<std::int64_t> fee_amount_minor;
};
struct MatchOutcome {
  enum class Kind { queued, queue_refused, failed, recorded } kind;
  std::string reason;  // the queued reason code
  std::optional<ExternalSettlementException> exception;
  std::optional<Error> error;
  std::optional<PaymentIntent> intent;
  std::optional<SettlementEvent> settlement;
  bool amount_exception_queued = false;
};
// `trigger` names the route in the timeline event; `close_warning` is logged
// when the automatic close check fails.
MatchOutcome match_observed_transfer(const FinanceStore& store, const SettlementEffects& effects,
                                     const ObservedTransfer& transfer, std::string_view trigger,
                                     std::string_view close_warning);

// A watcher's batch of observed transfers, each matched in turn; one with a
// blank signature is counted invalid and not matched. A queued amount
// exception counts beside the transfer's own outcome.
struct InboundWatch {
  std::uint64_t matched = 0;
  std::uint64_t queued_exceptions = 0;
  std::uint64_t invalid = 0;
};
InboundWatch watch_inbound_transfers(const FinanceStore& store, const SettlementEffects& effects,
                                     std::vector<ObservedTransfer> transfers);

// Stores the settlement a submission lost, from what its exception kept (the
// intent: the one asked for, else the exception's suggestion, its request
// reference or its payload). None when it was stored; else the text to
// answer with.
std::optional<std::string> replay_lost_linkage(const FinanceStore& store, const UiEventSender& events,
                                               const std::string& user_id, const ExternalSettlementException& exception,
                                               std::optional<std::int32_t> asked_intent_id);

// An exception moved to `status` by the user. Marked "matched", one whose
// linkage was lost has its settlement replayed first, and a refused replay
// (the text to answer with) leaves the exception as it was.
struct ExceptionTriage {
  std::optional<ExternalSettlementException> exception;
  std::optional<std::string> refusal;
};
Result<ExceptionTriage> triage_settlement_exception(const FinanceStore& store, const UiEventSender& events,
                                                    const std::string& user_id, std::int32_t exception_id,
                                                    std::string_view status,
                                                    std::optional<std::int32_t> suggested_intent_id);

// The lines given, else those read from the raw statement (neither: an
// error), stored in one transaction, with the exception of each partial or
// unmatched line kept in step.
struct StatementImport {
  std::vector<StatementLine> lines;
  std::uint64_t matched = 0;
  std::uint64_t partial_match = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t queued_exceptions = 0;
};
Result<StatementImport> import_statement(const FinanceStore& store, const std::string& user_id,
                                         std::string_view source_format, const std::optional<std::string>& source_ref,
                                         std::vector<StatementLineImportRecord> lines,
                                         const std::optional<std::string>& raw_statement);

// A new evidence record attached to the user's intent or settlement.
struct EvidenceAttachment {
  EvidenceRecord evidence;
  std::optional<PaymentIntent> intent;
  std::optional<SettlementEvent> settlement;
};
enum class EvidenceTarget { intent, settlement };
Result<EvidenceAttachment> attach_evidence(const FinanceStore& store, const std::string& user_id,
                                           EvidenceTarget target, std::int32_t target_id,
                                           const std::optional<std::string>& artifact_refs,
                                           const std::optional<std::string>& attestation,
                                           const std::optional<std::string>& captured_by);

}  // namespace qm::finance
