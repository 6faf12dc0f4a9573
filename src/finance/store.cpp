// Opening, payment intents, evidence and the audit log.
#include "finance/store.h"

#include "db/store_files.h"

#include <map>
#include <set>

#include "core/json_text.h"
#include "core/text.h"
#include "dealflow/records.h"
#include "finance/fsm.h"
#include "finance/schema.h"
#include "finance/store_rows.h"

namespace qm::finance {
namespace {

using db::Connection;
using db::Statement;
using rows::collect;
using rows::insert_row;
using rows::sql;

// The lookup goes by id alone, with no owner check. Callers also use it to re-read after an
// UPDATE: an UPDATE that matches no row does not fail by itself, so the kRecordNotFound from this
// read is what reports an unknown id.
Result<PaymentIntent> read_intent(Connection& c, std::int32_t id) {
  auto st = QM_TRY(c.prepare(sql("SELECT ", rows::kIntentColumns, " FROM payment_intents WHERE id = ? LIMIT 1")));
  st.bind(1, id);
  return db::found_row<PaymentIntent>(st, rows::intent, kRecordNotFound);
}

// Takes the connection and the time from its caller and returns the row as stored, read back by
// its new id. The ten bound values must stay in the order of the column list.
Result<AuditEvent> insert_audit(Connection& c, const NewAuditEvent& e, std::int64_t now) {
  auto st = QM_TRY(c.prepare(
      "INSERT INTO audit_events (user_id, audit_chain_id, entity_type, entity_id, action, actor, reason, "
      "before_json, after_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  st.bind_all(e.user_id, e.audit_chain_id, e.entity_type, e.entity_id, e.action, e.actor, e.reason, e.before_json,
              e.after_json, now);
  return insert_row(c, st, [](Connection& conn, std::int32_t id) -> Result<AuditEvent> {
    auto back = QM_TRY(conn.prepare(sql("SELECT ", rows::kAuditColumns, " FROM audit_events WHERE id = ?")));
    back.bind(1, id);
    return db::found_row<AuditEvent>(back, rows::audit, kRecordNotFound);
  });
}

}  // namespace

// The links are tested in the order contact, deal, to-do item, and the first that fails decides
// the message: with a foreign contact and a foreign deal, only the contact is reported.
Result<void> check_crm_links(Connection& c, std::string_view user_id, std::int32_t contact_id, std::int32_t deal_id,
                             std::int32_t todo_id) {
  struct Link {
    const char* query;
    std::int32_t id;
    const char* refusal;
  };
  const Link links[] = {
      {"SELECT 1 FROM contacts WHERE id = ? AND user_id = ? LIMIT 1", contact_id, "Contact does not belong to user"},
      {"SELECT 1 FROM deals WHERE id = ? AND user_id = ? LIMIT 1", deal_id, "Deal does not belong to user"},
      {"SELECT 1 FROM todo_items WHERE id = ? AND user_id = ? LIMIT 1", todo_id, "Todo does not belong to user"},
  };
  for (const Link& link : links) {
    Statement* st = QM_TRY(c.prepare_cached(link.query));
    st->bind_all(link.id, user_id);
    const bool owned = QM_TRY(st->step());
    // The cached statement outlives this call, so it is reset before the refusal below can return;
    // left on its row, it would keep its read open on the connection. The step result is saved
    // first for that reason.
    st->reset();
    if (!owned) return Error::refusal(link.refusal);
  }
  return {};
}

Result<FinanceStore> FinanceStore::open(const std::string& db_path) {
  return FinanceStore(QM_TRY(db::open_store_pool(db_path, ensure_finance_tables)));
}

Result<db::PooledConnection> FinanceStore::conn() const { return pool_->acquire(); }

// --- Payment intents ---

Result<PaymentIntent> FinanceStore::create_payment_intent(const NewPaymentIntent& in) const {
  if (!in.evidence_id) return Error::refusal("evidence_id is required for payment intent creation");
  // One reading of the clock serves created_at, updated_at and the generated chain id, so the
  // three agree.
  const std::int64_t now = now_ts();
  // Trimming only decides whether the given chain is blank; a chain that is kept is stored with
  // its spaces. For user u1 at time 1700000000, a chain of two spaces becomes
  // "intent:u1:1700000000". The generated id has no intent id in it, because the row does not
  // exist yet.
  const std::string chain = in.audit_chain_id && !text::trim(*in.audit_chain_id).empty()
                                ? *in.audit_chain_id
                                : "intent:" + in.user_id + ":" + std::to_string(now);
  std::string currency(text::trim(in.currency));
  if (currency.empty()) return Error::refusal("currency must be non-empty");
  // Raises ASCII letters only, whatever the locale: " usd " was trimmed to "usd" and becomes
  // "USD". Other characters pass unchanged, and no length or currency list is enforced here.
  for (char& ch : currency) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  PaymentIntent created;
  {
    // The connection lives only inside this block. log_audit_event takes one of its own from the
    // pool, so keeping this one until then would make a single call hold two at once.
    auto c = QM_TRY(conn());
    QM_TRY(check_crm_links(c.get(), in.user_id, in.contact_id, in.deal_id, in.todo_id));
    auto st = QM_TRY(c->prepare(
        "INSERT INTO payment_intents (user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, due_at, "
        "origin_ref, policy_ref, evidence_id, audit_chain_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 'draft', ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    st.bind_all(in.user_id, in.contact_id, in.deal_id, in.todo_id, in.amount_minor, currency, in.due_at,
                in.origin_ref, in.policy_ref, in.evidence_id, chain, now, now);
    // The intent is read back rather than built from the input, so the audit snapshot and the
    // returned value show what the table holds, including the new id.
    created = QM_TRY(insert_row(c.get(), st, read_intent));
  }
  // There is no before snapshot because the intent did not exist; the after snapshot is the one
  // the next event of this intent is compared with by verify_audit_chain_continuity.
  QM_TRY(log_audit_event({in.user_id, created.audit_chain_id.value_or("intent:unknown"), "payment_intent", created.id,
                          "payment_intent_proposed", "agent", "intent created", std::nullopt, snapshot(created)}));
  return created;
}

Result<PaymentIntent> FinanceStore::get_payment_intent(std::int32_t id) const {
  auto c = QM_TRY(conn());
  return read_intent(c.get(), id);
}

Result<PaymentIntent> FinanceStore::get_user_payment_intent(std::string_view user_id, std::int32_t id) const {
  auto c = QM_TRY(conn());
  auto st = QM_TRY(
      c->prepare(sql("SELECT ", rows::kIntentColumns, " FROM payment_intents WHERE id = ? AND user_id = ? LIMIT 1")));
  st.bind_all(id, user_id);
  return db::found_row<PaymentIntent>(st, rows::intent, kRecordNotFound);
}

Result<std::vector<PaymentIntent>> FinanceStore::list_payment_intents(std::string_view user_id,
                                                                      std::int64_t limit) const {
  auto c = QM_TRY(conn());
  auto st = QM_TRY(c->prepare(
      sql("SELECT ", rows::kIntentColumns, " FROM payment_intents WHERE user_id = ? ORDER BY updated_at DESC LIMIT ?")));
  st.bind_all(user_id, limit);
  return collect<PaymentIntent>(st, rows::intent);
}

// Reads the intent, checks the move against that state, writes the status, reads the row again and
// audits both snapshots. No user is passed in, so ownership is for the caller to settle
// beforehand.
Result<PaymentIntent> FinanceStore::update_payment_intent_status_with_audit(
    std::int32_t id, std::string_view status, std::string_view actor, const std::optional<std::string>& reason) const {
  // The target is normalized first, so the "draft" test, the state machine and the stored column
  // all work on one spelling.
  const auto target = fsm::normalize_payment_intent_status(status);
  if (!target) return Error::refusal("Unsupported intent status");
  const std::int64_t now = now_ts();
  // The result is kept instead of returned on failure. For an id with no row the checks are
  // skipped, the UPDATE changes nothing, and read_intent then ends the call with "Record not
  // found" before any audit event is written.
  auto current = get_payment_intent(id);
  std::optional<PaymentIntent> before;
  if (current) {
    before = *current;
    if (!before->evidence_id && *target != "draft") {
      return Error::refusal("evidence_id is required for payment intent status transition");
    }
    const auto stored = fsm::normalize_payment_intent_status(before->status);
    // A stored status that cannot be recognised is a runtime error, not a refusal, since the fault
    // lies in the row and not in the caller's request.
    if (!stored) return Error::runtime("Unsupported current intent status");
    if (!fsm::can_transition_payment_intent(*stored, *target)) {
      return Error::refusal("Invalid payment intent transition: " + before->status + " -> " + *target);
    }
  }
  PaymentIntent after;
  {
    auto c = QM_TRY(conn());
    auto st = QM_TRY(c->prepare("UPDATE payment_intents SET status = ?, updated_at = ? WHERE id = ?"));
    st.bind_all(*target, now, id);
    QM_TRY(st.run());
    after = QM_TRY(read_intent(c.get(), id));
  }
  // The action is built from the stored status, so a move to "draft" is logged as
  // "payment_intent_draft". The before snapshot was taken ahead of the UPDATE and can no longer be
  // read from the table at this point.
  QM_TRY(log_audit_event({after.user_id, after.audit_chain_id.value_or("intent:unknown"), "payment_intent", after.id,
                          "payment_intent_" + after.status, std::string(actor),
                          reason.value_or("status transition"),
                          before ? std::optional<std::string>(snapshot(*before)) : std::nullopt, snapshot(after)}));
  return after;
}

Result<PaymentIntent> FinanceStore::update_payment_intent_status(std::int32_t id, std::string_view status) const {
  return update_payment_intent_status_with_audit(id, status, "agent", std::nullopt);
}

// Here user_id only files the audit event; the reads and the UPDATE go by intent id alone. Status
// and evidence rules are not consulted, and evidence already linked is replaced.
Result<PaymentIntent> FinanceStore::attach_evidence_to_intent(std::string_view user_id, std::int32_t intent_id,
                                                              std::int32_t evidence_id) const {
  auto before = get_payment_intent(intent_id);
  PaymentIntent after;
  {
    auto c = QM_TRY(conn());
    // Moving updated_at also brings the intent to the front of list_payment_intents, although its
    // status is unchanged.
    auto st = QM_TRY(c->prepare("UPDATE payment_intents SET evidence_id = ?, updated_at = ? WHERE id = ?"));
    st.bind_all(evidence_id, now_ts(), intent_id);
    QM_TRY(st.run());
    after = QM_TRY(read_intent(c.get(), intent_id));
  }
  QM_TRY(log_audit_event({std::string(user_id), after.audit_chain_id.value_or("intent:unknown"), "payment_intent",
                          intent_id, "evidence_attached", "agent", "evidence linked to intent",
                          before ? std::optional<std::string>(snapshot(*before)) : std::nullopt, snapshot(after)}));
  return after;
}

// --- Evidence and audit ---

Result<EvidenceRecord> FinanceStore::create_evidence_record(std::string_view user_id, std::string_view entity_type,
                                                            std::int32_t entity_id,
                                                            const std::optional<std::string>& artifact_refs,
                                                            const std::optional<std::string>& attestation,
                                                            const std::optional<std::string>& captured_by) const {
  // Capture and creation share one time. The entity type and id are stored as given, with no
  // lookup here of the record they name, and no audit event is logged.
  const std::int64_t now = now_ts();
  auto c = QM_TRY(conn());
  auto st = QM_TRY(c->prepare(
      "INSERT INTO evidence_records (user_id, entity_type, entity_id, artifact_refs, attestation, captured_by, "
      "captured_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
  st.bind_all(user_id, entity_type, entity_id, artifact_refs, attestation, captured_by, now, now);
  return insert_row(c.get(), st, [](Connection& conn, std::int32_t id) -> Result<EvidenceRecord> {
    auto back = QM_TRY(conn.prepare(sql("SELECT ", rows::kEvidenceColumns, " FROM evidence_records WHERE id = ?")));
    back.bind(1, id);
    return db::found_row<EvidenceRecord>(back, rows::evidence, kRecordNotFound);
  });
}

// Acquires its own connection, so a caller should release the one it holds first, as the methods
// above do by closing their block.
Result<AuditEvent> FinanceStore::log_audit_event(const NewAuditEvent& event) const {
  auto c = QM_TRY(conn());
  return insert_audit(c.get(), event, now_ts());
}

Result<SettlementEvent> FinanceStore::attach_evidence_to_settlement(std::string_view user_id,
                                                                    std::int32_t settlement_id,
                                                                    std::int32_t evidence_id) const {
  SettlementEvent after;
  {
    auto c = QM_TRY(conn());
    // The user is part of both the UPDATE and the read after it. For another user's settlement the
    // first changes nothing and the second finds nothing, so the call ends before the audit event.
    auto st = QM_TRY(c->prepare("UPDATE settlement_events SET evidence_id = ? WHERE id = ? AND user_id = ?"));
    st.bind_all(evidence_id, settlement_id, user_id);
    QM_TRY(st.run());
    auto back = QM_TRY(c->prepare(
        sql("SELECT ", rows::kSettlementColumns, " FROM settlement_events WHERE id = ? AND user_id = ? LIMIT 1")));
    back.bind_all(settlement_id, user_id);
    after = QM_TRY(db::found_row<SettlementEvent>(back, rows::settlement, kRecordNotFound));
  }
  // The earlier state is not read, so the event has no before snapshot, and the continuity check
  // has no link to compare between it and the event before.
  QM_TRY(log_audit_event({std::string(user_id), after.audit_chain_id.value_or("intent:unknown"), "settlement_event",
                          settlement_id, "evidence_attached", "agent", "evidence linked to settlement", std::nullopt,
                          snapshot(after)}));
  return after;
}

Result<std::vector<AuditEvent>> FinanceStore::get_audit_history(std::string_view user_id, std::int64_t limit,
                                                                const AuditHistoryFilter& filter) const {
  auto c = QM_TRY(conn());
  // Every query below is this head, an optional condition and the tail, so values bind in that
  // order: user first, limit last. The id in the tail orders events that share a created_at.
  const std::string head = sql("SELECT ", rows::kAuditColumns, " FROM audit_events WHERE user_id = ?");
  const std::string tail = " ORDER BY created_at DESC, id DESC LIMIT ?";
  // The type strings passed in must equal the entity_type written when events are logged, such as
  // "payment_intent" and "settlement_event" in this file; a different spelling would find nothing
  // and raise no error.
  auto by_entity = [&](std::string_view type, std::int32_t id) -> Result<std::vector<AuditEvent>> {
    auto st = QM_TRY(c->prepare(head + " AND entity_type = ? AND entity_id = ?" + tail));
    st.bind_all(user_id, type, id, limit);
    return collect<AuditEvent>(st, rows::audit);
  };
  if (filter.intent_id) return by_entity("payment_intent", *filter.intent_id);
  if (filter.settlement_id) return by_entity("settlement_event", *filter.settlement_id);
  if (filter.exception_id) return by_entity("external_settlement_exception", *filter.exception_id);
  // Audit events carry no deal id, so the deal is resolved through the chains of its intents.
  // Events of other records on those chains, such as settlements, therefore come back as well.
  if (filter.deal_id) {
    std::set<std::string> chains;
    {
      auto st = QM_TRY(c->prepare(
          "SELECT DISTINCT audit_chain_id FROM payment_intents WHERE user_id = ? AND deal_id = ? "
          "AND audit_chain_id IS NOT NULL"));
      st.bind_all(user_id, *filter.deal_id);
      while (QM_TRY(st.step())) chains.insert(st.column_text(0));
    }
    // A deal without chains has no history. Returning here keeps an empty IN list out of the
    // query.
    if (chains.empty()) return std::vector<AuditEvent>{};
    std::string in = " AND audit_chain_id IN (";
    // Adds one placeholder per chain, so three chains give "(?, ?, ?)"; the chain texts are bound,
    // never joined into the SQL.
    for (std::size_t i = 0; i < chains.size(); ++i) in += i ? ", ?" : "?";
    in += ")";
    auto st = QM_TRY(c->prepare(head + in + tail));
    // The index runs on across the parts: with three chains the user is 1, the chains are 2 to 4
    // and the limit is 5.
    int i = 1;
    st.bind(i++, user_id);
    for (const auto& chain : chains) st.bind(i++, chain);
    st.bind(i, limit);
    return collect<AuditEvent>(st, rows::audit);
  }
  auto st = QM_TRY(c->prepare(head + tail));
  st.bind_all(user_id, limit);
  return collect<AuditEvent>(st, rows::audit);
}

Result<AuditChainContinuityReport> FinanceStore::verify_audit_chain_continuity(std::string_view user_id,
                                                                               std::string_view chain) const {
  std::vector<AuditEvent> events;
  {
    auto c = QM_TRY(conn());
    // Oldest first, with id settling equal times. Both passes below take their neighbours from
    // this order.
    auto st = QM_TRY(c->prepare(sql("SELECT ", rows::kAuditColumns,
                                    " FROM audit_events WHERE user_id = ? AND audit_chain_id = ? "
                                    "ORDER BY created_at ASC, id ASC")));
    st.bind_all(user_id, chain);
    events = QM_TRY(collect<AuditEvent>(st, rows::audit));
  }
  AuditChainContinuityReport report{std::string(chain), events.size(), false, {}};
  if (events.empty()) {
    // An empty chain counts as a break: the report keeps the false it was built with.
    report.issues.push_back("missing_audit_events");
    return report;
  }
  // One chain can hold several records (an intent and its settlements):
  // only events of the same record are neighbours.
  using Entity = std::pair<std::string, std::int32_t>;
  // Holds the latest event seen for each record. The pointers lead into events, which must not
  // grow or be reordered while they are in use.
  std::map<Entity, const AuditEvent*> previous;
  std::vector<std::string> time_and_link, lifecycle, transitions;
  for (const auto& e : events) {
    const Entity key{e.entity_type, e.entity_id};
    if (auto it = previous.find(key); it != previous.end()) {
      const AuditEvent& p = *it->second;
      const std::string pair = std::to_string(p.id) + ":" + std::to_string(e.id);
      if (e.created_at < p.created_at) time_and_link.push_back("timestamp_regression:" + pair);
      // Compares the snapshots as exact text, and only when both exist. If event 12 ends with
      // evidence 7 and event 15 of the same intent starts with evidence 9, a change went unlogged
      // between them and "state_link_mismatch:12:15" is added. Text that differs only in key order
      // or spacing is a mismatch too.
      if (p.after_json && e.before_json && *p.after_json != *e.before_json) {
        time_and_link.push_back("state_link_mismatch:" + pair);
      }
    }
    // Moves on even after a mismatch, so one break is reported once and not again for each later
    // event.
    previous[key] = &e;
  }
  std::map<std::int32_t, std::vector<std::string>> statuses;
  for (const auto& e : events) {
    if (e.entity_type != "payment_intent" || !e.after_json) continue;
    auto parsed = json_text::parse(*e.after_json);
    // A snapshot that is not valid JSON ends the whole check with an error, while one without a
    // text status is merely skipped.
    if (!parsed.ok()) return Error::runtime_from(parsed.error());
    const nlohmann::json doc = std::move(parsed).value();
    if (!doc.is_object() || !doc.contains("status") || !doc["status"].is_string()) continue;
    const std::string word = doc["status"].get<std::string>();
    const auto status = fsm::normalize_payment_intent_status(word);
    // An unknown status is reported and left out of the list, so the known statuses on either side
    // of it are then tested as a direct move.
    if (!status) {
      lifecycle.push_back("invalid_lifecycle_status:" + word);
      continue;
    }
    auto& list = statuses[e.entity_id];
    // Repeats in a row collapse, because events such as "evidence_attached" record an unchanged
    // status. Draft, draft and then another status leaves one move to test, not a draft to draft
    // step.
    if (list.empty() || list.back() != *status) list.push_back(*status);
  }
  for (const auto& [intent, list] : statuses) {
    // Starts at the second status, so an intent with a single recorded status has no move to test.
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (!fsm::can_transition_payment_intent(list[i - 1], list[i])) {
        transitions.push_back("fsm_invalid_transition:" + list[i - 1] + "->" + list[i]);
      }
    }
  }
  // Issues are grouped by kind in this fixed order, not by the time of the events.
  for (auto* part : {&time_and_link, &lifecycle, &transitions}) {
    report.issues.insert(report.issues.end(), part->begin(), part->end());
  }
  report.is_contiguous = report.issues.empty();
  return report;
}

Result<AuditChainContinuityReport> FinanceStore::verify_intent_audit_chain_continuity(std::string_view user_id,
                                                                                      std::int32_t intent_id) const {
  const PaymentIntent intent = QM_TRY(get_payment_intent(intent_id));
  // get_payment_intent does not look at the owner, so the comparison is made here, before the
  // chain is read.
  if (intent.user_id != user_id) return Error::refusal("Intent does not belong to user");
  if (!intent.audit_chain_id) return Error::runtime("Intent audit chain is missing");
  // The whole chain is checked, so a break in another record on the same chain also makes this
  // intent's report not contiguous.
  return verify_audit_chain_continuity(user_id, *intent.audit_chain_id);
}

}  // namespace qm::finance
