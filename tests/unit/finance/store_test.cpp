// The finance store over a real database: intents, evidence and audit,
// settlements and their ledger posting, exceptions, and the database's own
// guards against writers that bypass the store.
#include <gtest/gtest.h>

#include "finance/statement.h"
#include "finance_env.h"

namespace qm::test {
namespace {

using namespace qm::finance;
using nlohmann::json;

// Exercises the finance store through a fixture that holds one user, that user's CRM links and a
// reference to the store. Tests create an intent with fresh evidence, derive a matching settlement
// observation from it, then change one field at a time and check the result, the error text and
// the audit history. Raw SQL goes in beside the store to reach the triggers and constraints, and
// to count rows the store does not report. gtest builds a new fixture object for each test, while
// the store comes from shared_store(), so queries narrow by user or record id.
class FinanceStoreTest : public ::testing::Test {
 protected:
  const FinanceStore& store = shared_store();
  // Must stay declared above links, whose initializer reads it; members are initialized in
  // declaration order.
  std::string user = test_user();
  CrmLinks links = crm_links(user);

  // Inserts a new evidence record on each call, so two intents made by the helper below do not
  // share one.
  std::int32_t evidence() { return ok(store.create_evidence_record(user, "deal", links.deal_id, "ref", "att", "agent")).id; }
  // A test that needs several intents must pass distinct origins, because a second intent of the
  // same user with the same origin hits a UNIQUE constraint.
  PaymentIntent intent(std::int64_t amount = 10000, const std::string& origin = "o1", bool with_evidence = true) {
    // The fields are positional, so their order must follow NewPaymentIntent. The padded
    // lower-case currency is deliberate: it makes the store's normalizing to "USDC" visible. The
    // last null leaves the audit chain id for the store to generate.
    NewPaymentIntent in{user, links.contact_id, links.deal_id, links.todo_id, amount, " usdc ", std::nullopt, origin,
                        std::nullopt, with_evidence ? std::optional<std::int32_t>(evidence()) : std::nullopt,
                        std::nullopt};
    return ok(store.create_payment_intent(in));
  }
  // Copies links, amount and evidence from the intent, so the input agrees with it until a test
  // changes something. Without a signature, the observation is tied to its intent by id alone.
  SettlementEventInput observation(const PaymentIntent& i, const std::string& status,
                                   std::optional<std::string> sig = std::nullopt) {
    SettlementEventInput in;
    // Taken from the fixture, not from the intent. A test that observes another user's intent has
    // to overwrite this, or leaves it to provoke the ownership refusal.
    in.user_id = user;
    in.intent_id = i.id;
    in.contact_id = i.contact_id;
    in.deal_id = i.deal_id;
    in.todo_id = i.todo_id;
    in.tx_signature = std::move(sig);
    in.amount_minor = i.amount_minor;
    in.status = status;
    in.evidence_id = i.evidence_id;
    return in;
  }
  // Reads at most 100 events, newest first, so index 0 is the latest change.
  std::vector<AuditEvent> history(AuditHistoryFilter f = {}) { return ok(store.get_audit_history(user, 100, f)); }
  // Counts by settlement id: 0 before a posting, 2 after one, as one debit and one credit row.
  std::int64_t ledger_rows(std::int32_t settlement_id) {
    return count(store, "SELECT COUNT(*) FROM ledger_projection_entries WHERE event_id = " +
                            std::to_string(settlement_id));
  }
};

TEST_F(FinanceStoreTest, IntentIsCreatedInDraftWithItsChainAndProposalEvent) {
  const PaymentIntent i = intent();
  EXPECT_EQ(i.status, "draft");
  EXPECT_EQ(i.currency, "USDC");
  // With no chain id given, the store builds one from the user and the creation time.
  EXPECT_EQ(i.audit_chain_id, "intent:" + user + ":" + std::to_string(i.created_at));
  EXPECT_EQ(i.created_at, i.updated_at);
  const auto events = history({.intent_id = i.id});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "payment_intent_proposed");
  EXPECT_EQ(events[0].actor, "agent");
  EXPECT_EQ(events[0].reason, "intent created");
  // A creation has no earlier state, so only the after side is filled.
  EXPECT_EQ(events[0].before_json, std::nullopt);
  EXPECT_EQ(events[0].after_json, snapshot(i));
  // Pins the key order of the snapshot text. A default nlohmann::json object sorts its keys and
  // would not put id first, so changing how the snapshot is serialized can break this.
  EXPECT_TRUE(events[0].after_json->starts_with("{\"id\":" + std::to_string(i.id) + ",\"user_id\":"));

  NewPaymentIntent given{user, links.contact_id, links.deal_id, links.todo_id, 1, "eur", std::nullopt, "o2",
                         std::nullopt, evidence(), "  chain x "};
  // A chain id given by the caller is kept verbatim, outer spaces included, unlike the currency,
  // which is trimmed.
  EXPECT_EQ(ok(store.create_payment_intent(given)).audit_chain_id, "  chain x ");

  // Refusals, in the order of the checks; none writes an audit event.
  const auto before = history().size();
  // Starts from the accepted input and breaks it again for each refusal, so the error can be
  // traced to the fields changed here.
  NewPaymentIntent bad = given;
  bad.origin_ref = "o3";
  bad.evidence_id.reset();
  bad.currency = " ";
  // Evidence and currency are both bad at this point; getting the evidence message shows that
  // evidence is checked first.
  EXPECT_EQ(error_text(store.create_payment_intent(bad)), "evidence_id is required for payment intent creation");
  bad.evidence_id = evidence();
  EXPECT_EQ(error_text(store.create_payment_intent(bad)), "currency must be non-empty");
  bad.currency = "USD";
  bad.origin_ref = "o1";
  // This refusal comes from the database, not from a store check, so only the stable part of its
  // message is compared. "o1" was taken by the first intent.
  EXPECT_NE(error_text(store.create_payment_intent(bad)).find("UNIQUE constraint failed"), std::string::npos);
  bad.origin_ref = "o4";
  bad.amount_minor = -1;
  EXPECT_NE(error_text(store.create_payment_intent(bad)).find("CHECK constraint failed"), std::string::npos);
  // The evidence record made between the refusals adds no audit event either, so the count would
  // show an event from any of the four attempts.
  EXPECT_EQ(history().size(), before);
}

TEST_F(FinanceStoreTest, StatusUpdatesFollowTheMachineAndAreAudited) {
  const PaymentIntent i = intent();
  // Statuses go through aliases before the transition check: "ready" is stored as approved,
  // "broadcast" as submitted and "paid" as confirmed.
  EXPECT_EQ(ok(store.update_payment_intent_status(i.id, "ready")).status, "approved");
  // Repeating the current status is accepted and still audited, which is why four changes are
  // expected below although only three of them move the intent.
  const auto again = ok(store.update_payment_intent_status_with_audit(i.id, "approved", "user", "second look"));
  EXPECT_EQ(again.status, "approved");
  EXPECT_EQ(ok(store.update_payment_intent_status(i.id, "broadcast")).status, "submitted");
  EXPECT_EQ(ok(store.update_payment_intent_status(i.id, "paid")).status, "confirmed");

  struct Refusal {
    const char* status;
    const char* message;
  };
  // The first two names are not known statuses at all; the last two are known but cannot be
  // reached from confirmed. The two kinds give different messages.
  const Refusal refusals[] = {{"refund", "Unsupported intent status"},
                              {"", "Unsupported intent status"},
                              {"failed", "Invalid payment intent transition: confirmed -> failed"},
                              {"draft", "Invalid payment intent transition: confirmed -> draft"}};
  for (const auto& r : refusals) {
    EXPECT_EQ(error_text(store.update_payment_intent_status(i.id, r.status)), r.message) << r.status;
  }
  // None of the refusals above may have touched the stored row.
  EXPECT_EQ(ok(store.get_payment_intent(i.id)).status, "confirmed");
  // The status is valid here, so the missing row is what gets reported.
  EXPECT_EQ(error_text(store.update_payment_intent_status(987654, "approved")), "Record not found");

  const auto events = history({.intent_id = i.id});
  ASSERT_EQ(events.size(), 5u);  // proposed + four changes, newest first
  // By index: 0 confirmed, 1 submitted, 2 the repeated approval, 3 the first approval, 4 the
  // proposal.
  EXPECT_EQ(events[0].action, "payment_intent_confirmed");
  // The reason recorded when the plain update, without audit arguments, is used.
  EXPECT_EQ(events[0].reason, "status transition");
  EXPECT_EQ(events[2].action, "payment_intent_approved");
  EXPECT_EQ(events[2].actor, "user");
  EXPECT_EQ(events[2].reason, "second look");
  // Neighbouring events must join: the state after the first approval is, text for text, the state
  // before the repeated one.
  EXPECT_EQ(events[3].after_json, events[2].before_json);

  const auto report = ok(store.verify_intent_audit_chain_continuity(user, i.id));
  EXPECT_TRUE(report.is_contiguous) << json(report.issues).dump();
  EXPECT_EQ(report.event_count, 5u);
  // Ownership is checked before a report is given, so another user gets an error rather than an
  // empty report.
  EXPECT_EQ(error_text(store.verify_intent_audit_chain_continuity("someone else", i.id)),
            "Intent does not belong to user");
}

TEST_F(FinanceStoreTest, AnIntentWithoutEvidenceCannotMove) {
  const PaymentIntent i = intent();
  // Written around the store: the database refuses a row without evidence on any update.
  EXPECT_EQ(exec_error(store, "UPDATE payment_intents SET evidence_id = NULL WHERE id = " + std::to_string(i.id)),
            "payment_intents.evidence_id is required");
  // A chain id made only of spaces counts as missing.
  EXPECT_EQ(exec_error(store, "UPDATE payment_intents SET audit_chain_id = '   ' WHERE id = " + std::to_string(i.id)),
            "payment_intents.audit_chain_id is required");
  // A tab, by contrast, is written as a value. SQLite's trim() with one argument strips spaces
  // only, so spaces and other whitespace are different cases in SQL.
  exec(store, "UPDATE payment_intents SET audit_chain_id = char(9) WHERE id = " + std::to_string(i.id));
}

TEST_F(FinanceStoreTest, TriggersRefuseIllegalMovesMadeInSql) {
  const PaymentIntent i = intent();
  const std::string id = std::to_string(i.id);
  struct Case {
    const char* status;
    const char* error;  // null: allowed
  };
  // The cases run in order on one row, and each starts from the status the last allowed one left:
  // draft refuses confirmed and paid, approved refuses draft but takes requested, requested takes
  // confirmed, and confirmed refuses cancelled. Reordering them changes the expected results.
  const Case intent_moves[] = {{"confirmed", "invalid payment intent status transition"},
                               {"paid", "invalid payment intent status transition"},
                               {"approved", nullptr},
                               {"draft", "invalid payment intent status transition"},
                               {"requested", nullptr},
                               {"confirmed", nullptr},
                               {"cancelled", "invalid payment intent status transition"}};
  for (const auto& c : intent_moves) {
    const std::string err = exec_error(store, std::string("UPDATE payment_intents SET status = '") + c.status +
                                                  "' WHERE id = " + id);
    EXPECT_EQ(err, c.error ? c.error : "<ok>") << c.status;
  }

  // Adds a separate settlement row for the same intent on each call, so the trigger has to judge a
  // new row by the earlier ones. The evidence id can be dereferenced because intent() attaches
  // evidence by default.
  const auto insert = [&](const std::string& status) {
    return exec_error(store, "INSERT INTO settlement_events (user_id, intent_id, contact_id, deal_id, todo_id, "
                             "amount_minor, status, evidence_id, audit_chain_id, created_at) VALUES ('" +
                                 user + "', " + id + ", " + std::to_string(i.contact_id) + ", " +
                                 std::to_string(i.deal_id) + ", " + std::to_string(i.todo_id) + ", 5, '" + status +
                                 "', " + std::to_string(*i.evidence_id) + ", 'c', 1)");
  };
  // Unknown statuses get their own message, apart from known ones in the wrong order.
  EXPECT_EQ(insert("pending"), "invalid settlement status");
  // With no earlier settlement, failed is an allowed start. From failed, confirmed is refused but
  // submitted is allowed, and confirmed may then follow submitted.
  EXPECT_EQ(insert("failed"), "<ok>");
  EXPECT_EQ(insert("confirmed"), "invalid settlement status transition");
  EXPECT_EQ(insert("submitted"), "<ok>");
  EXPECT_EQ(insert("confirmed"), "<ok>");
  // A further confirmed row may follow a confirmed one, but submitted may not.
  EXPECT_EQ(insert("confirmed"), "<ok>");
  EXPECT_EQ(insert("submitted"), "invalid settlement status transition");
  // Picks the newest row by id, since every row inserted above has the same created_at of 1. That
  // row is confirmed.
  const std::string last = "(SELECT MAX(id) FROM settlement_events WHERE intent_id = " + id + ")";
  // The transition rule covers updates of a row as well as inserts.
  EXPECT_EQ(exec_error(store, "UPDATE settlement_events SET status = 'failed' WHERE id = " + last),
            "invalid settlement status transition");

  // Creating the intent wrote an audit event, so there is a row for the trigger to protect.
  EXPECT_EQ(exec_error(store, "UPDATE audit_events SET action = 'x' WHERE user_id = '" + user + "'"),
            "audit_events is append-only");
  EXPECT_EQ(exec_error(store, "DELETE FROM audit_events WHERE user_id = '" + user + "'"), "audit_events is append-only");
  // SQLite triggers fire per row, so a delete that matches nothing raises no error.
  EXPECT_EQ(exec_error(store, "DELETE FROM audit_events WHERE user_id = 'nobody at all'"), "<ok>");
}

TEST_F(FinanceStoreTest, LedgerGroupsMustBalance) {
  const PaymentIntent i = intent();
  // A submitted settlement gets no ledger rows from the store, which leaves this event's accounts
  // free for the rows inserted by hand.
  const SettlementEvent s = ok(store.record_settlement_event(observation(i, "submitted")));
  const auto row = [&](const std::string& group, const char* account, int debit, int credit) {
    return exec_error(store, "INSERT INTO ledger_projection_entries (user_id, entry_group_id, event_id, account_code, "
                             "debit_minor, credit_minor, posted_at, created_at) VALUES ('" +
                                 user + "', '" + group + "', " + std::to_string(s.id) + ", '" + account + "', " +
                                 std::to_string(debit) + ", " + std::to_string(credit) + ", 1, 1)");
  };
  const char* unbalanced = "ledger_projection_entries group must balance (sum debits = sum credits)";
  // A lone row passes although 10 is not 0; balance is enforced once the group has more than one
  // row. Otherwise no group could ever be started.
  EXPECT_EQ(row("g", "a", 10, 0), "<ok>");
  // The sums would be 10 and 9. The refused row is not kept, so account b can be inserted again on
  // the next line with 10.
  EXPECT_EQ(row("g", "b", 0, 9), unbalanced);
  EXPECT_EQ(row("g", "b", 0, 10), "<ok>");
  // The group would still balance at 15 and 15; it is the rule against one row holding both a
  // debit and a credit that stops this.
  EXPECT_EQ(row("g", "c", 5, 5), "CHECK constraint failed: debit_minor = 0 OR credit_minor = 0");
  EXPECT_EQ(row("g", "c", 0, 0), "<ok>");
  // A zero row keeps the balance, so what fails is the limit of one row per event and account.
  EXPECT_EQ(row("g", "a", 0, 0), "UNIQUE constraint failed: ledger_projection_entries.event_id, "
                                 "ledger_projection_entries.account_code");
  // Three rows (10, 10, 0): taking the credit away leaves two unbalanced rows.
  EXPECT_EQ(exec_error(store, "DELETE FROM ledger_projection_entries WHERE entry_group_id = 'g' AND account_code = 'b'"),
            unbalanced);
  // Dropping the zero row leaves 10 against 10, which still balances.
  EXPECT_EQ(exec_error(store, "DELETE FROM ledger_projection_entries WHERE entry_group_id = 'g' AND account_code = 'c'"),
            "<ok>");
}

TEST_F(FinanceStoreTest, ConfirmedSettlementIsPostedOnceInBalance) {
  const PaymentIntent i = intent(7000);
  auto in = observation(i, "submitted", "sig-1");
  const SettlementEvent first = ok(store.record_settlement_event(in));
  EXPECT_EQ(first.status, "submitted");
  // The settlement joins its intent's audit chain, so both histories can be read as one.
  EXPECT_EQ(first.audit_chain_id, i.audit_chain_id);
  EXPECT_EQ(ledger_rows(first.id), 0);
  // The same observation again writes nothing.
  EXPECT_EQ(ok(store.record_settlement_event(in)).id, first.id);
  EXPECT_EQ(history({.settlement_id = first.id}).size(), 1u);

  // "settled" is an alias stored as confirmed. With the same signature, the existing row is
  // advanced instead of a second one being added.
  in.status = "settled";
  // Also becomes posted_at of the ledger rows, checked below.
  in.confirmed_at = 1700000000;
  in.fee_amount_minor = 25;
  const SettlementEvent confirmed = ok(store.record_settlement_event(in));
  EXPECT_EQ(confirmed.id, first.id);
  EXPECT_EQ(confirmed.status, "confirmed");
  EXPECT_EQ(confirmed.confirmed_at, 1700000000);
  EXPECT_EQ(ledger_rows(first.id), 2);
  // Both rows share a group named after the settlement id. A difference of 0 means the debits
  // equal the credits.
  EXPECT_EQ(count(store, "SELECT SUM(debit_minor) - SUM(credit_minor) FROM ledger_projection_entries WHERE "
                         "entry_group_id = 'settlement:" + std::to_string(first.id) + "'"), 0);
  EXPECT_EQ(count(store, "SELECT SUM(debit_minor) FROM ledger_projection_entries WHERE event_id = " +
                             std::to_string(first.id) + " AND account_code = 'treasury_cash_onchain' AND posted_at = "
                             "1700000000"), 7000);  // the fee is not posted
  const auto events = history({.settlement_id = first.id});
  // Submission, confirmation and ledger posting; the repeated observation added none.
  ASSERT_EQ(events.size(), 3u);
  // Accepts either order of the two newest events, so the test does not depend on whether the
  // posting or the confirmation is listed first.
  EXPECT_EQ(events[0].action == "ledger_projection_posted" ? events[1].action : events[0].action,
            "settlement_confirmed");
  const auto posted = std::find_if(events.begin(), events.end(),
                                   [](const auto& e) { return e.action == "ledger_projection_posted"; });
  // Has to stop the test on failure, because the iterator is dereferenced next.
  ASSERT_NE(posted, events.end());
  EXPECT_EQ(posted->actor, "projection_worker");
  // Compared as exact text: the debit row comes before the credit row, and the keys in each object
  // are in alphabetical order.
  EXPECT_EQ(*posted->after_json,
            "{\"entry_group_id\":\"settlement:" + std::to_string(first.id) + "\",\"event_id\":" +
                std::to_string(first.id) + ",\"posted_at\":1700000000,\"rows\":[{\"account_code\":"
                "\"treasury_cash_onchain\",\"credit_minor\":0,\"debit_minor\":7000},{\"account_code\":"
                "\"ar_trade_receivable\",\"credit_minor\":7000,\"debit_minor\":0}]}");

  // Replays of the confirmed transfer: posted once, its amount fixed, no way back.
  in.slot = 99;
  // A replay may still fill in details such as the slot, without posting to the ledger again.
  EXPECT_EQ(ok(store.record_settlement_event(in)).slot, 99);
  EXPECT_EQ(ledger_rows(first.id), 2);
  in.amount_minor = 1;
  EXPECT_EQ(error_text(store.record_settlement_event(in)), "Settlement amount cannot change once confirmed");
  // The amount is restored so that the status is the only thing left to refuse.
  in.amount_minor = 7000;
  in.status = "failed";
  EXPECT_EQ(error_text(store.record_settlement_event(in)), "Invalid settlement transition: confirmed -> failed");
  in.status = "refund";
  EXPECT_EQ(error_text(store.record_settlement_event(in)), "Unsupported settlement status");
  // Calling the projection directly for a settlement that is already posted must succeed and add
  // nothing.
  ok(store.project_confirmed_settlement_if_needed(*store.conn().value(), confirmed));
  EXPECT_EQ(ledger_rows(first.id), 2);
}

TEST_F(FinanceStoreTest, RecordingRefusesWhatCannotFollow) {
  const PaymentIntent a = intent(100, "a");
  const PaymentIntent b = intent(100, "b");
  auto in = observation(a, "submitted", "shared-sig");
  in.raw_payload = R"({"memo_uuid":"m-1"})";
  const SettlementEvent s = ok(store.record_settlement_event(in));

  auto other = observation(b, "submitted", "shared-sig");
  // Within one user, the message names the intent and event that hold the signature; across users
  // it does not.
  const std::string conflict = "tx_signature_conflict: tx_signature already linked to intent #" +
                               std::to_string(a.id) + " (event #" + std::to_string(s.id) + ")";
  // The check and the recording must agree, so a caller can ask first without writing.
  EXPECT_EQ(error_text(store.check_settlement_event(other)), conflict);
  EXPECT_EQ(error_text(store.record_settlement_event(other)), conflict);
  // Without the signature, the memo is the only thing left to collide. The spaces around it are
  // trimmed before comparing.
  other.tx_signature.reset();
  other.raw_payload = R"({"memo_uuid":" m-1 "})";
  EXPECT_EQ(error_text(store.record_settlement_event(other)),
            "memo_uuid_conflict: memo_uuid already linked to intent #" + std::to_string(a.id) + " (event #" +
                std::to_string(s.id) + ")");
  other.raw_payload.reset();
  other.status = "refund";
  EXPECT_EQ(error_text(store.record_settlement_event(other)), "Invalid settlement transition: <none> -> refund");
  other.evidence_id.reset();
  // The status is still the bad "refund", so this message shows that evidence is checked before
  // the transition.
  EXPECT_EQ(error_text(store.record_settlement_event(other)), "evidence_id is required for settlement event recording");

  auto confirmed = observation(a, "confirmed");
  ok(store.record_settlement_event(confirmed));
  auto later = observation(a, "submitted");
  // This observation carries no signature, so the refusal comes from the intent's own settlement
  // history.
  EXPECT_EQ(error_text(store.record_settlement_event(later)), "Invalid settlement transition: confirmed -> submitted");
  later.status = "confirmed";
  ok(store.record_settlement_event(later));  // a second confirmed row may follow a confirmed one

  // Another user's transfers are not looked at.
  EXPECT_EQ(ok(store.list_settlements_by_origin("someone else", std::nullopt, std::nullopt, std::nullopt, -1)).size(), 0u);
  const auto mine = ok(store.list_settlements_by_origin(user, links.deal_id, links.todo_id, a.id, 2));
  EXPECT_EQ(mine.size(), 2u);
}

// One transfer pays one intent of one user: a signature or memo another user
// recorded is refused without naming that user's intent or event.
TEST_F(FinanceStoreTest, OneTransferCannotPayIntentsOfTwoUsers) {
  const PaymentIntent mine = intent(100, "mine");
  auto first = observation(mine, "confirmed", "chain-sig-1");
  first.raw_payload = R"({"memo_uuid":"memo-7"})";
  ok(store.record_settlement_event(first));

  const std::string stranger = user + "-stranger";
  const CrmLinks theirs = crm_links(stranger);
  const auto evidence = ok(store.create_evidence_record(stranger, "deal", theirs.deal_id, "ref", "att", "agent"));
  // The origin "mine" is already used by the first user's intent and is accepted here, so origins
  // need not be unique across users.
  const PaymentIntent other = ok(store.create_payment_intent(
      {stranger, theirs.contact_id, theirs.deal_id, theirs.todo_id, 100, "USD", std::nullopt, "mine", std::nullopt,
       evidence.id, std::nullopt}));
  // Either the signature or the memo is enough to identify a transfer: a reused signature, a fresh
  // signature with a reused memo, and a memo alone are all refused.
  struct Case {
    std::optional<std::string> sig;
    std::optional<std::string> payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"chain-sig-1", std::nullopt, "tx_signature_conflict: the transfer is already recorded"},
      {"chain-sig-2", R"({"memo_uuid":" memo-7 "})", "memo_uuid_conflict: the transfer is already recorded"},
      {std::nullopt, R"({"memo_uuid":"memo-7"})", "memo_uuid_conflict: the transfer is already recorded"},
  };
  for (const auto& c : cases) {
    SettlementEventInput in = observation(other, "confirmed", c.sig);
    // observation() filled in the fixture's user; without this the ownership check would be tested
    // instead of the transfer conflict.
    in.user_id = stranger;
    in.raw_payload = c.payload;
    EXPECT_EQ(error_text(store.check_settlement_event(in)), c.error);
    EXPECT_EQ(error_text(store.record_settlement_event(in)), c.error);
  }
  EXPECT_TRUE(ok(store.list_settlements_by_origin(stranger, std::nullopt, std::nullopt, std::nullopt, -1)).empty());
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM ledger_projection_entries WHERE user_id = '" + stranger + "'"), 0);
  // A signature of its own stands.
  SettlementEventInput fresh = observation(other, "confirmed", "chain-sig-3");
  fresh.user_id = stranger;
  ok(store.record_settlement_event(fresh));
}

// An intent and its settlements name the user's own records only; another
// user's reads as missing, and nothing is written.
TEST_F(FinanceStoreTest, IntentsAndSettlementsNameOnlyTheUsersOwnRecords) {
  const PaymentIntent mine = intent(100, "own");
  const std::string stranger = user + "-stranger";
  const CrmLinks theirs = crm_links(stranger);
  const auto evidence_id = evidence();
  // One link is swapped per case. An id that does not exist gives the same message as another
  // user's, so the error does not reveal which records exist.
  struct Case {
    std::string field;
    std::int32_t id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"contact", theirs.contact_id, "Contact does not belong to user"},
      {"deal", theirs.deal_id, "Deal does not belong to user"},
      {"todo", theirs.todo_id, "Todo does not belong to user"},
      {"deal", 999999, "Deal does not belong to user"},
  };
  // Counted after the setup above, so that only rows written by the refused calls could change the
  // totals.
  const std::int64_t intents_before = count(store, "SELECT COUNT(*) FROM payment_intents WHERE user_id = '" + user + "'");
  const std::int64_t audit_before = count(store, "SELECT COUNT(*) FROM audit_events WHERE user_id = '" + user + "'");
  for (const auto& c : cases) {
    NewPaymentIntent in{user, links.contact_id, links.deal_id, links.todo_id, 100, "USD", std::nullopt,
                        "foreign " + c.field, std::nullopt, evidence_id, std::nullopt};
    // The field and id are both in the signature because "deal" appears twice.
    SettlementEventInput seen = observation(mine, "submitted", "sig-" + c.field + std::to_string(c.id));
    // Puts the foreign id into both inputs, so creating an intent and recording a settlement are
    // held to the same rule.
    if (c.field == "contact") in.contact_id = seen.contact_id = c.id;
    if (c.field == "deal") in.deal_id = seen.deal_id = c.id;
    if (c.field == "todo") in.todo_id = seen.todo_id = c.id;
    EXPECT_EQ(error_text(store.create_payment_intent(in)), c.error) << c.field;
    EXPECT_EQ(error_text(store.record_settlement_event(seen)), c.error) << c.field;
  }
  // Another user's intent, under the caller's name.
  const auto their_evidence = ok(store.create_evidence_record(stranger, "deal", theirs.deal_id, "r", "a", "agent"));
  const PaymentIntent other = ok(store.create_payment_intent({stranger, theirs.contact_id, theirs.deal_id,
                                                              theirs.todo_id, 100, "USD", std::nullopt, "theirs",
                                                              std::nullopt, their_evidence.id, std::nullopt}));
  // The user is the fixture's and the links below are that user's own, which leaves the intent as
  // the only foreign record.
  SettlementEventInput stolen = observation(other, "submitted", "sig-stolen");
  stolen.contact_id = links.contact_id;
  stolen.deal_id = links.deal_id;
  stolen.todo_id = links.todo_id;
  EXPECT_EQ(error_text(store.check_settlement_event(stolen)), "Intent does not belong to user");
  EXPECT_EQ(error_text(store.record_settlement_event(stolen)), "Intent does not belong to user");

  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM payment_intents WHERE user_id = '" + user + "'"), intents_before);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM audit_events WHERE user_id = '" + user + "'"), audit_before);
  EXPECT_TRUE(ok(store.list_settlements_by_origin(user, std::nullopt, std::nullopt, std::nullopt, -1)).empty());
  // Counted by intent rather than by user, so a row stored under either name would show.
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM settlement_events WHERE intent_id = " + std::to_string(other.id)), 0);
}

TEST_F(FinanceStoreTest, EvidenceAttachesAndHistoryNarrowsByDeal) {
  const PaymentIntent i = intent();
  const auto e = ok(store.create_evidence_record(user, "payment_intent", i.id, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(e.artifact_refs, std::nullopt);
  EXPECT_EQ(e.captured_at, e.created_at);
  const auto linked = ok(store.attach_evidence_to_intent(user, i.id, e.id));
  EXPECT_EQ(linked.evidence_id, e.id);
  // Built from the copy of the intent taken before the attachment, so it still carries the older
  // evidence id.
  const SettlementEvent s = ok(store.record_settlement_event(observation(i, "submitted")));
  // A settlement of another user reads as missing rather than forbidden.
  EXPECT_EQ(error_text(store.attach_evidence_to_settlement("intruder", s.id, e.id)), "Record not found");
  // Recording a settlement with the older evidence does not undo what was attached to the intent.
  EXPECT_EQ(ok(store.get_payment_intent(i.id)).evidence_id, e.id);
  EXPECT_EQ(ok(store.attach_evidence_to_settlement(user, s.id, e.id)).evidence_id, e.id);

  const auto deal_events = history({.deal_id = links.deal_id});
  EXPECT_EQ(deal_events.size(), 4u);  // proposed, evidence, settlement, evidence: one chain
  // The intent filter keeps only events on the intent itself, the proposal and its evidence, and
  // leaves out the two on the settlement.
  EXPECT_EQ(history({.intent_id = i.id, .deal_id = links.deal_id}).size(), 2u);
  EXPECT_TRUE(history({.deal_id = 999999}).empty());
  // A limit of 0 yields no events, not an unlimited list.
  EXPECT_TRUE(ok(store.get_audit_history(user, 0, {})).empty());
}

TEST_F(FinanceStoreTest, ContinuityComparesNeighboursOfOneRecord) {
  const std::string chain = "chain-" + user;
  // Writes audit events directly, so that the chain can hold states the store's own transitions
  // would not produce.
  const auto log = [&](const char* type, int id, std::optional<std::string> before, std::optional<std::string> after) {
    return ok(store.log_audit_event({user, chain, type, id, "x", std::nullopt, std::nullopt, before, after})).id;
  };
  const auto e1 = log("payment_intent", 1, std::nullopt, R"({"status":"approved"})");
  log("settlement_event", 9, "{}", "{}");  // another record between the two intent events
  // Its before state matches the first intent event, not the settlement event in between, so no
  // broken link is reported. Only the move from approved back to draft is.
  const auto e3 = log("payment_intent", 1, R"({"status":"approved"})", R"({"status":"draft"})");
  auto report = ok(store.verify_audit_chain_continuity(user, chain));
  EXPECT_EQ(report.event_count, 3u);
  EXPECT_EQ(report.issues, std::vector<std::string>{"fsm_invalid_transition:approved->draft"});
  log("payment_intent", 1, R"({"status":"other"})", R"({"status":"Bogus"})");
  report = ok(store.verify_audit_chain_continuity(user, chain));
  // The new event starts from "other" while the previous one ended in draft, which breaks the
  // link. Issues come grouped by kind, links first and transitions last, and the expected id e3 +
  // 1 relies on the two events having consecutive ids.
  EXPECT_EQ(report.issues, (std::vector<std::string>{"state_link_mismatch:" + std::to_string(e3) + ":" +
                                                         std::to_string(e3 + 1),
                                                     "invalid_lifecycle_status:Bogus",
                                                     "fsm_invalid_transition:approved->draft"}));
  EXPECT_FALSE(report.is_contiguous);
  (void)e1;
  report = ok(store.verify_audit_chain_continuity(user, "no such chain"));
  // An empty chain counts as a failure; having no events to compare does not make it contiguous.
  EXPECT_EQ(report.issues, std::vector<std::string>{"missing_audit_events"});
  EXPECT_FALSE(report.is_contiguous);
}

TEST_F(FinanceStoreTest, CashFiguresCountConfirmedMoneyInTheWindow) {
  // Payments of 1000 and 500 are confirmed at times 100 and 200, at the two edges of the window,
  // and the third, of 300, is only submitted.
  const PaymentIntent a = intent(1000, "a"), b = intent(500, "b"), c = intent(300, "c");
  auto in = observation(a, "confirmed");
  in.confirmed_at = 100;
  in.fee_amount_minor = 10;
  ok(store.record_settlement_event(in));
  in = observation(b, "confirmed");
  in.confirmed_at = 200;
  in.fee_amount_minor = 0;
  ok(store.record_settlement_event(in));
  ok(store.record_settlement_event(observation(c, "submitted")));

  // Both window ends are inclusive, so the inflow is 1000 + 500 = 1500. Less the fee of 10 the net
  // change is 1490, and with the 50 given here 1540 is available, exactly the required cost.
  CashQuery q{user, std::nullopt, 100, 200, 50, 1540};
  auto f = ok(store.cash_figures(q));
  EXPECT_EQ(f.confirmed_settlement_count, 2u);
  EXPECT_EQ(f.confirmed_inflow_minor, 1500);
  EXPECT_EQ(f.confirmed_fee_minor, 10);
  EXPECT_EQ(f.net_cash_change_minor, 1490);
  EXPECT_EQ(f.available_cash_minor, 1540);
  EXPECT_TRUE(f.cash_pass);
  // One unit more than the available 1540 turns the pass into a failure, so equality is the limit.
  q.required_upfront_cost_minor = 1541;
  EXPECT_FALSE(ok(store.cash_figures(q)).cash_pass);
  // Moves the start just past the first payment, leaving only the 500.
  q.window_start = 101;
  EXPECT_EQ(ok(store.cash_figures(q)).confirmed_inflow_minor, 500);
  // The window now starts after its end at 200; that gives zero figures, not an error.
  q.window_start = 300;
  EXPECT_EQ(ok(store.cash_figures(q)).confirmed_settlement_count, 0u);
  q = {user, links.deal_id + 1, 0, 1000, 0, 0};
  EXPECT_EQ(ok(store.cash_figures(q)).confirmed_settlement_count, 0u);  // another deal
}

TEST_F(FinanceStoreTest, StatementLineExceptionsFollowTheirLine) {
  NewStatementLine l;
  l.user_id = user;
  l.source_format = "csv";
  l.description = "Wire fee";
  l.amount_minor = -250;
  l.currency = "USD";
  l.tx_signature = "line-sig-" + user;
  // Has to come after tx_signature is set, since it is dereferenced here. The hash identifies the
  // line: it finds the stored row below, and inserting the same line twice is refused.
  l.line_hash = compute_statement_line_hash({user, "csv", std::nullopt, std::nullopt, std::nullopt, "Wire fee", -250,
                                             "USD", *l.tx_signature, std::nullopt});
  const StatementLine line = ok(store.insert_statement_line(l));
  EXPECT_EQ(ok(store.find_statement_line_by_hash(user, l.line_hash))->id, line.id);
  EXPECT_NE(error_text(store.insert_statement_line(l)).find("UNIQUE constraint failed"), std::string::npos);

  const auto queued = ok(store.sync_statement_line_exception(user, line.id));
  ASSERT_TRUE(queued);
  // The reference is built from the line id, which ties the exception to its line across repeated
  // syncs.
  EXPECT_EQ(queued->request_ref, "statement_line:" + std::to_string(line.id));
  EXPECT_EQ(queued->reason_code, "bank_fee");
  EXPECT_EQ(queued->status, "unmatched");
  EXPECT_EQ(queued->amount_minor, -250);
  // Still unmatched: the same exception is triaged again, not a second one queued.
  EXPECT_EQ(ok(store.sync_statement_line_exception(user, line.id))->id, queued->id);
  EXPECT_EQ(history({.exception_id = queued->id}).size(), 2u);

  const PaymentIntent i = intent();
  // Matches the line directly in SQL, so the next sync has a changed line to follow.
  exec(store, "UPDATE statement_lines SET status = 'matched', matched_intent_id = " + std::to_string(i.id) +
                  " WHERE id = " + std::to_string(line.id));
  const auto matched = ok(store.sync_statement_line_exception(user, line.id));
  EXPECT_EQ(matched->status, "matched");
  // The exception takes over the intent the line was matched to.
  EXPECT_EQ(matched->suggested_intent_id, i.id);
  ok(store.sync_statement_line_exception(user, line.id));
  // Two syncs while unmatched wrote two events and the change to matched a third. Unlike an
  // unmatched line, a matched one is not triaged again.
  EXPECT_EQ(history({.exception_id = queued->id}).size(), 3u);  // unchanged: nothing written
  EXPECT_EQ(error_text(store.sync_statement_line_exception("intruder", line.id)), "Statement line not found");

  // The status is trimmed before the check. Passing no intent clears the earlier suggestion
  // instead of keeping it.
  EXPECT_EQ(ok(store.update_external_settlement_exception(user, queued->id, " ignored ", std::nullopt)).status,
            "ignored");
  EXPECT_EQ(ok(store.get_external_settlement_exception(user, queued->id)).suggested_intent_id, std::nullopt);
  // Matching is case-sensitive, so "Matched" is refused just like an unknown word.
  for (const char* bad : {"Matched", "resolved"}) {
    EXPECT_EQ(error_text(store.update_external_settlement_exception(user, queued->id, bad, std::nullopt)),
              "Unsupported external settlement exception status");
  }
  EXPECT_EQ(error_text(store.update_external_settlement_exception("intruder", queued->id, "matched", std::nullopt)),
            "External settlement exception not found");
  // Setting the queued exception to ignored does not free the signature: recording another
  // exception with it still hits a UNIQUE constraint.
  EXPECT_NE(error_text(store.record_external_settlement_exception(user, std::nullopt, l.tx_signature, std::nullopt,
                                                                   "inbound", std::nullopt, std::nullopt))
                .find("UNIQUE constraint failed"),
            std::string::npos);
}

TEST_F(FinanceStoreTest, ClearingAUserKeepsTheAuditLogAndOthers) {
  const PaymentIntent i = intent();
  // Confirmed, so that there are ledger rows for the clearing to remove.
  ok(store.record_settlement_event(observation(i, "confirmed")));
  const auto audit_before = history().size();
  ok(store.clear_user_data(user));
  EXPECT_TRUE(ok(store.list_payment_intents(user, -1)).empty());
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM ledger_projection_entries WHERE user_id = '" + user + "'"), 0);
  // The count must be unchanged in both directions: audit rows cannot be deleted, and the clearing
  // adds no event of its own.
  EXPECT_EQ(history().size(), audit_before);
}

}  // namespace
}  // namespace qm::test
