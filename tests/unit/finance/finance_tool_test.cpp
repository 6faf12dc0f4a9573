// The finance tool: its definition, argument reading and every action.
#include <gtest/gtest.h>

#include "finance_env.h"
#include "support/tool_refusal.h"
#include "tools/finance_tool.h"

namespace qm::test {
namespace {

using namespace qm::finance;
using nlohmann::json;

// gtest builds a new fixture for each test, so each gets its own user and its own contact, deal
// and to-do item. The members are initialised before the constructor body runs, and links comes
// after user because it is created from it.
class FinanceToolTest : public ::testing::Test {
 protected:
  FinanceToolTest() {
    (void)shared_store();
    EXPECT_TRUE(tool.configure({{"tools", {{"finance", {{"sqlite_path", finance_env().db_path("shared.db")}}}}}}).ok());
  }
  // Fills in the test's user only when the request has none, so a test can pass a malformed or
  // different user_id.
  Result<json> run(json args) const {
    if (!args.contains("user_id")) args["user_id"] = user;
    return tool.execute(std::move(args));
  }
  // Expects success and the "ok" status. On an error it records the failure with the request's
  // text and returns a null value.
  json ok_run(json args) const {
    auto r = run(args);
    if (!r.ok()) {
      ADD_FAILURE() << args.dump() << ": " << r.error().display();
      return {};
    }
    EXPECT_EQ((*r)["status"], "ok");
    return *r;
  }
  // Yields "<ok>" if the request succeeds after all, so a comparison with the expected error fails
  // readably.
  std::string error_of(json args) const { return error_text(run(std::move(args))); }
  // Refused unrun, as a module refuses (invalid_args).
  std::string refusal_of(json args) const { return refusal_text(run(std::move(args))); }
  // Writes straight to the store, since the tool offers no action to create an intent. The
  // evidence comes first because the intent refers to its id. Another owner gets contact, deal and
  // to-do rows of their own, so nothing is linked across users.
  PaymentIntent intent(const std::string& owner, const std::string& origin, std::int64_t amount = 1000) {
    const auto& store = shared_store();
    const CrmLinks l = owner == user ? links : crm_links(owner);
    const auto e = ok(store.create_evidence_record(owner, "deal", l.deal_id, "r", "a", "agent"));
    return ok(store.create_payment_intent(
        {owner, l.contact_id, l.deal_id, l.todo_id, amount, "USD", std::nullopt, origin, std::nullopt, e.id, std::nullopt}));
  }
  // Records a settlement for the full amount of the intent, copying its links and evidence. The
  // optional values are the confirmation time and the fee, both left out for money that is merely
  // submitted.
  SettlementEvent settle(const PaymentIntent& i, const std::string& status, std::optional<std::int64_t> at = {},
                         std::optional<std::int64_t> fee = {}) {
    SettlementEventInput in{i.user_id, i.id, i.contact_id, i.deal_id, i.todo_id, std::nullopt, std::nullopt, at,
                            i.amount_minor, fee, status, std::nullopt, i.evidence_id, std::nullopt};
    return ok(shared_store().record_settlement_event(in));
  }

  tools::FinanceTool tool;
  std::string user = test_user();
  CrmLinks links = crm_links(user);
};

TEST_F(FinanceToolTest, DefinitionAndDispatch) {
  EXPECT_EQ(tool.name(), "finance");
  EXPECT_EQ(tool.description(),
            "Manage agentic on-chain finance intents and settlement events linked to contact/deal/todo context.");
  const json p = tool.parameters();
  EXPECT_EQ(p["required"], json::array({"action", "user_id"}));
  // Comparing arrays fixes the order of the actions too.
  EXPECT_EQ(p["properties"]["action"]["enum"],
            json::array({"approve_payment_intent", "submit_payment_intent", "attach_evidence", "get_audit_history",
                         "get_settlement_status", "get_cash_capacity", "list_settlements_by_origin",
                         "list_payment_intents"}));
  EXPECT_EQ(p["properties"].size(), 22u);
  // An empty JSON Schema accepts any value. The evidence tests rely on that when they pass an
  // object, null and a plain number.
  EXPECT_EQ(p["properties"]["evidence_bundle"], json::object());

  // Calls the tool directly, because run() would add the missing user. In the next line a number
  // is refused as if it were absent rather than turned into text.
  EXPECT_EQ(refusal_text(tool.execute({{"action", "list_payment_intents"}})), "Missing user_id");
  EXPECT_EQ(refusal_of({{"action", "list_payment_intents"}, {"user_id", 7}}), "Missing user_id");
  // Actions are matched exactly: other capitals with an invisible character, a singular form and
  // an empty word are all unknown, and so is creating an intent, which the store can do but the
  // tool does not offer.
  for (const char* word : {"List_payment\u200b_intents", "list_payment_intent", "", "create_payment_intent"}) {
    EXPECT_EQ(refusal_of({{"action", word}}), "Unknown finance action") << word;
  }
  EXPECT_EQ(refusal_of({{"user_id", user}}), "Unknown finance action");
}

TEST_F(FinanceToolTest, TheAgentCannotApproveOrSubmit) {
  const PaymentIntent i = intent(user, "mine");
  // Both actions are listed in the definition, yet they are refused even with a valid intent and
  // complete arguments.
  for (const char* action : {"approve_payment_intent", "submit_payment_intent"}) {
    EXPECT_EQ(refusal_of({{"action", action}, {"intent_id", i.id}, {"tx_signature", "s"}, {"confirmed_at", 5}}),
              "Payment intents are approved and submitted by the user through the finance approval routes");
  }
  // The refusal must leave no trace: the intent keeps its status and no settlement has been
  // written.
  EXPECT_EQ(ok(shared_store().get_payment_intent(i.id)).status, "draft");
  EXPECT_TRUE(ok(shared_store().list_settlements_by_origin(user, std::nullopt, std::nullopt, i.id, -1)).empty());
}

TEST_F(FinanceToolTest, IntentsAndSettlementStatus) {
  const PaymentIntent a = intent(user, "a"), b = intent(user, "b");
  EXPECT_EQ(ok_run({{"action", "list_payment_intents"}})["intents"].size(), 2u);
  // Zero is a real limit and gives no rows; it does not fall back to the default.
  EXPECT_EQ(ok_run({{"action", "list_payment_intents"}, {"limit", 0}})["intents"].size(), 0u);
  // 10.0 is a JSON floating-point number, not an integer, so it is ignored just like a negative
  // number or text.
  for (const json& limit : {json(10.0), json(-1), json("1")}) {  // the default 50
    EXPECT_EQ(ok_run({{"action", "list_payment_intents"}, {"limit", limit}})["intents"].size(), 2u) << limit;
  }
  EXPECT_EQ(ok_run({{"action", "list_payment_intents"}, {"limit", 1}})["intents"].size(), 1u);

  json r = ok_run({{"action", "get_settlement_status"}, {"intent_id", a.id}});
  // With no settlements to look at, the latest status is that of the intent itself.
  EXPECT_EQ(r["latest_status"], "draft");
  EXPECT_EQ(r["intent"]["origin_ref"], "a");
  EXPECT_EQ(r["settlements"], json::array());
  settle(a, "submitted");
  settle(a, "failed");
  r = ok_run({{"action", "get_settlement_status"}, {"intent_id", a.id}, {"limit", 0}});
  // Two settlements exist by now, but a limit of 0 fetches none of them, so the status falls back
  // to the intent's own "draft".
  EXPECT_EQ(r["latest_status"], "draft");
  EXPECT_EQ(ok_run({{"action", "get_settlement_status"}, {"intent_id", a.id}})["settlements"].size(), 2u);

  // The other user's name is derived from this test's user, so it does not collide with users of
  // other tests in the shared file.
  const PaymentIntent foreign = intent("someone else " + user, "f");
  EXPECT_EQ(error_of({{"action", "get_settlement_status"}, {"intent_id", foreign.id}}), "Intent does not belong to user");
  EXPECT_EQ(refusal_of({{"action", "get_settlement_status"}}), "Missing intent_id");
  EXPECT_EQ(refusal_of({{"action", "get_settlement_status"}, {"intent_id", "5"}}), "Missing intent_id");
  // An id beyond 32 bits is not narrowed onto another row.
  EXPECT_EQ(refusal_of({{"action", "get_settlement_status"}, {"intent_id", 4294967296LL + b.id}}), "Missing intent_id");
  // Zero is a valid integer, so it passes the argument check and fails at the lookup instead.
  EXPECT_EQ(error_of({{"action", "get_settlement_status"}, {"intent_id", 0}}), "Record not found");
}

TEST_F(FinanceToolTest, EvidenceAttachmentAndAuditHistory) {
  const PaymentIntent i = intent(user, "ev");
  // Both ids are given and the intent takes precedence, so the answer holds no settlement event.
  // The actor is a number, not text, and is replaced by the default "agent".
  json r = ok_run({{"action", "attach_evidence"}, {"intent_id", i.id}, {"settlement_id", 1},
                   {"evidence_bundle", {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}}, {"actor", 42}});
  // The bundle is stored as compact JSON text with the keys sorted at every level: z was given
  // before a but is written after it.
  EXPECT_EQ(r["evidence"]["artifact_refs"], R"({"a":{"b":null,"y":true},"z":1})");
  EXPECT_EQ(r["evidence"]["captured_by"], "agent");
  EXPECT_EQ(r["evidence"]["attestation"], "manual evidence attachment");
  EXPECT_EQ(r["evidence"]["entity_type"], "payment_intent");
  EXPECT_EQ(r["intent"]["evidence_id"], r["evidence"]["id"]);
  EXPECT_FALSE(r.contains("settlement_event"));

  const SettlementEvent s = settle(i, "submitted");
  r = ok_run({{"action", "attach_evidence"}, {"settlement_id", s.id}, {"evidence_bundle", nullptr},
              {"actor", "ops"}, {"reason", "receipt"}});
  // An explicit null is a bundle of its own and is stored as the text "null". Leaving the key out
  // is what gets refused below.
  EXPECT_EQ(r["evidence"]["artifact_refs"], "null");
  EXPECT_EQ(r["evidence"]["captured_by"], "ops");
  EXPECT_EQ(r["settlement_event"]["evidence_id"], r["evidence"]["id"]);

  EXPECT_EQ(refusal_of({{"action", "attach_evidence"}, {"intent_id", i.id}}), "Missing evidence_bundle");
  EXPECT_EQ(refusal_of({{"action", "attach_evidence"}, {"evidence_bundle", 1}}), "Missing intent_id or settlement_id");
  const PaymentIntent foreign = intent("other " + user, "fx");
  EXPECT_EQ(error_of({{"action", "attach_evidence"}, {"intent_id", foreign.id}, {"evidence_bundle", 1}}),
            "Intent does not belong to user");
  // An unknown settlement is found out at the lookup, so this is an ordinary error and not a
  // refusal of the arguments.
  EXPECT_EQ(error_of({{"action", "attach_evidence"}, {"settlement_id", 987654}, {"evidence_bundle", 1}}),
            "Record not found");

  // Once an intent is named, the unrelated deal_id does not narrow the result.
  const json intent_events = ok_run({{"action", "get_audit_history"}, {"intent_id", i.id}, {"deal_id", 123}})["events"];
  ASSERT_EQ(intent_events.size(), 2u);
  // The newest event comes first: the attachment, then the creation, which has no earlier state
  // and so a null before_json.
  EXPECT_EQ(intent_events[0]["action"], "evidence_attached");
  EXPECT_EQ(intent_events[0]["reason"], "evidence linked to intent");
  EXPECT_TRUE(intent_events[0]["before_json"].is_string());
  EXPECT_EQ(intent_events[1]["before_json"], nullptr);
  EXPECT_EQ(ok_run({{"action", "get_audit_history"}, {"settlement_id", s.id}})["events"].size(), 2u);
  // The deal gathers both histories: two events of the intent and two of the settlement make four.
  // The refused attachments above added none.
  EXPECT_EQ(ok_run({{"action", "get_audit_history"}, {"deal_id", links.deal_id}})["events"].size(), 4u);
  EXPECT_EQ(ok_run({{"action", "get_audit_history"}, {"deal_id", links.deal_id + 100000}})["events"], json::array());
  EXPECT_EQ(ok_run({{"action", "get_audit_history"}, {"limit", 0}})["events"], json::array());
}

TEST_F(FinanceToolTest, SettlementListingAndCashCapacity) {
  // Taken once, so that the settlement times below and the window checks share one reference
  // point.
  const std::int64_t now = finance::now_ts();
  const PaymentIntent a = intent(user, "ca", 1000), b = intent(user, "cb", 500), c = intent(user, "cc", 70);
  settle(a, "confirmed", now - 10, 5);
  // 40 days back, while the default window covers 2,592,000 seconds, which is 30 days.
  settle(b, "confirmed", now - 40 * 86400);  // outside the default window
  settle(c, "submitted");

  EXPECT_EQ(ok_run({{"action", "list_settlements_by_origin"}})["settlements"].size(), 3u);
  EXPECT_EQ(ok_run({{"action", "list_settlements_by_origin"}, {"intent_id", a.id}, {"deal_id", links.deal_id}})
                ["settlements"].size(), 1u);
  // The filters are combined: the intent matches but the deal does not, so nothing is listed. The
  // audit history above treats its ids differently.
  EXPECT_EQ(ok_run({{"action", "list_settlements_by_origin"}, {"intent_id", a.id}, {"deal_id", links.deal_id + 1}})
                ["settlements"].size(), 0u);
  EXPECT_EQ(ok_run({{"action", "list_settlements_by_origin"}, {"limit", 2}})["settlements"].size(), 2u);

  json r = ok_run({{"action", "get_cash_capacity"}, {"limit", 1}});
  EXPECT_EQ(r["confirmed_settlement_count"], 1);
  EXPECT_EQ(r["confirmed_inflow_minor"], 1000);
  EXPECT_EQ(r["confirmed_fee_minor"], 5);
  // Inside the window lies one confirmed settlement: 1000 less the fee of 5 is 995. The submitted
  // 70 is not counted.
  EXPECT_EQ(r["net_cash_change_minor"], 995);
  EXPECT_EQ(r["available_cash_minor"], 995);
  EXPECT_EQ(r["baseline_cash_minor"], 0);
  EXPECT_EQ(r["cash_pass"], true);
  // The tool reads the clock after this test did, so the end may be later than now but not
  // earlier.
  EXPECT_GE(r["window_end"].get<std::int64_t>(), now);
  EXPECT_EQ(r["window_end"].get<std::int64_t>() - r["window_start"].get<std::int64_t>(), 2592000);

  // A window from 0 takes in both confirmed payments: 1000 + 500 = 1500, less the fee of 5 is
  // 1495, plus the 5 in hand is 1500. The required 1501 is one unit too much, so the check fails.
  r = ok_run({{"action", "get_cash_capacity"}, {"window_start", 0}, {"window_end", now}, {"current_cash_minor", 5},
              {"required_upfront_cost_minor", 1501}});
  EXPECT_EQ(r["confirmed_inflow_minor"], 1500);
  EXPECT_EQ(r["available_cash_minor"], 1500);
  EXPECT_EQ(r["cash_pass"], false);
  // A window that ends before it starts is accepted and simply contains nothing.
  r = ok_run({{"action", "get_cash_capacity"}, {"window_start", now}, {"window_end", 0}});
  EXPECT_EQ(r["confirmed_settlement_count"], 0);
  // The window's times as written: an ISO 8601 time is that time, anything
  // else but Unix seconds is refused rather than read as the default window.
  r = ok_run({{"action", "get_cash_capacity"}, {"window_start", "1970-01-01T00:00:00Z"},
              {"window_end", "2031-01-02T05:34:05+02:30"}});
  EXPECT_EQ(r["window_start"], 0);
  // 05:34:05 at an offset of +02:30 is 03:04:05 UTC, so ignoring the offset would give a value
  // 9000 seconds larger.
  EXPECT_EQ(r["window_end"], 1925089445);
  EXPECT_EQ(r["confirmed_inflow_minor"], 1500);
  for (const char* key : {"window_start", "window_end"}) {
    // A date without a time, a phrase, a fraction and a boolean. In particular, false is not read
    // as 0.
    for (const json& given : {json("2031-01-02"), json("last month"), json(1.5), json(false)}) {
      EXPECT_EQ(refusal_of({{"action", "get_cash_capacity"}, {key, given}}),
                std::string(key) + " must be Unix seconds or an ISO 8601 time with its UTC offset")
          << key << " " << given.dump();
    }
  }
  r = ok_run({{"action", "get_cash_capacity"}, {"user_id", "nobody " + user}, {"current_cash_minor", 500},
              {"required_upfront_cost_minor", 500}});
  // This user has no settlements, so 500 is available against 500 required: an exact match is
  // enough.
  EXPECT_EQ(r["cash_pass"], true);
}

TEST(FinanceToolConfig, BlankPathClearsAndAnOpenStoreStays) {
  tools::FinanceTool tool;
  // Calling finance_env() for the path also sets up the private root and the key before any store
  // is opened.
  ASSERT_TRUE(tool.configure({{"tools", {{"finance", {{"sqlite_path", finance_env().db_path("tool-a.db")}}}}}}).ok());
  // A blank path is accepted as a setting, not refused, and the tool can be given a new path
  // afterwards.
  ASSERT_TRUE(tool.configure({{"tools", {{"finance", {{"sqlite_path", "  "}}}}}}).ok());
  ASSERT_TRUE(tool.configure({{"tools", {{"finance", {{"sqlite_path", finance_env().db_path("tool-b.db")}}}}}}).ok());
  // An unknown action still opens the store (and its file) first.
  EXPECT_EQ(refusal_text(tool.execute({{"action", "nope"}, {"user_id", "u"}})), "Unknown finance action");
  // The file shows that the path configured last before the first use is the one that was opened.
  EXPECT_TRUE(std::filesystem::exists(finance_env().db_path("tool-b.db")));
  ASSERT_TRUE(tool.configure({{"tools", {{"finance", {{"sqlite_path", finance_env().db_path("tool-c.db")}}}}}}).ok());
  // Configuring still succeeds once the store is open, but the tool keeps the store it has, so the
  // new path has no effect.
  EXPECT_EQ(tool.get_store().value()->path(), finance_env().db_path("tool-b.db"));
}

}  // namespace
}  // namespace qm::test
