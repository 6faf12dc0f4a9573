// The deal tool's payment actions over the real finance store.
#include <gtest/gtest.h>

#include "finance_env.h"
#include "tools/deal_finance.h"

namespace qm::test {
namespace {

using nlohmann::json;

// Deals, to-do items and payments in the one file the finance rows refer across.
json shared_config() {
  const json at = {{"sqlite_path", finance_env().db_path("shared.db")}};
  return {{"tools", {{"dealflow", at}, {"todo", at}, {"finance", at}}}};
}

TEST(DealFinance, ProposalFromBillingTermsThenSettlementStatus) {
  const auto& store = shared_store();
  const std::string user = test_user();
  tools::DealflowTool tool(tools::finance_store_for_deals());
  ASSERT_TRUE(tool.configure(shared_config()).ok());
  // Adds the user to every request and returns the tool's answer. A failure is recorded with the
  // request's text and gives a null value instead of ending the test.
  const auto run = [&](json args) {
    args["user_id"] = user;
    auto r = tool.execute(args);
    EXPECT_TRUE(r.ok()) << args.dump() << ": " << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : json();
  };
  const CrmLinks links = crm_links(user);
  run({{"action", "attach_contact"}, {"deal_id", links.deal_id}, {"contact_id", links.contact_id}, {"role", "primary"}});
  run({{"action", "link_todo_to_deal"}, {"deal_id", links.deal_id}, {"todo_id", links.todo_id}});
  // The proposal below names no currency, so it has to come from these terms, where "usdc" becomes
  // "USDC". The milestone is written "M1" here and "m1" in the request, and the two are matched
  // regardless of case.
  run({{"action", "set_deal_billing_terms"}, {"deal_id", links.deal_id},
       {"pricing_terms", {{"currency", "usdc"}, {"milestones", json::array({{{"ref", "M1"}}})}}}});

  json status = run({{"action", "get_deal_settlement_status"}, {"id", links.deal_id}})["summary"];
  EXPECT_EQ(status["overall_status"], "no_intents");

  const json proposal = run({{"action", "create_payment_intent_from_deal"}, {"deal_id", links.deal_id},
                             {"amount_minor", 150000}, {"milestone_ref", "m1"}});
  EXPECT_EQ(proposal["intent"]["status"], "approval_required");
  EXPECT_EQ(proposal["intent"]["currency"], "USDC");
  // The origin combines deal and milestone: for deal 7 it would be "deal:7:milestone:m1".
  EXPECT_EQ(proposal["intent"]["origin_ref"], "deal:" + std::to_string(links.deal_id) + ":milestone:m1");
  EXPECT_EQ(proposal["evidence"]["entity_type"], "deal");
  const std::int32_t intent_id = proposal["intent"]["id"];
  const auto intent = ok(store.get_payment_intent(intent_id));
  // Reads the intent back from the store, so the link to the evidence is proved to be saved and
  // not just present in the answer. The contact, deal and to-do ids for the settlement are taken
  // from this row.
  EXPECT_EQ(intent.evidence_id, proposal["evidence"]["id"].get<std::int32_t>());
  // The same milestone again is refused by the store's origin rule.
  tools::DealflowTool again(tools::finance_store_for_deals());
  ASSERT_TRUE(again.configure(shared_config()).ok());
  // The blanks around " m1 " are trimmed, so the origin is the same and the different amount does
  // not help. Calls execute directly because run would count the expected refusal as a failure.
  auto second = again.execute({{"action", "create_payment_intent_from_deal"}, {"user_id", user},
                               {"deal_id", links.deal_id}, {"amount_minor", 10}, {"milestone_ref", " m1 "}});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("UNIQUE constraint failed"), std::string::npos);

  // The whole amount is submitted but has no confirmation time yet.
  finance::SettlementEventInput in{user, intent_id, intent.contact_id, intent.deal_id, intent.todo_id, "sig-deal",
                                   std::nullopt, std::nullopt, 150000, std::nullopt, "submitted", std::nullopt,
                                   intent.evidence_id, std::nullopt};
  ok(store.record_settlement_event(in));
  status = run({{"action", "get_deal_settlement_status"}, {"id", links.deal_id}})["summary"];
  EXPECT_EQ(status["overall_status"], "in_flight");
  EXPECT_EQ(status["remaining_minor"], 150000);  // submitted money is not paid yet
  EXPECT_EQ(status["submitted_minor"], 150000);

  // Records the same payment again under the same signature, now confirmed. Only confirmed money
  // lowers the remainder: 150000 - 0 before, 150000 - 150000 = 0 now.
  in.status = "confirmed";
  in.confirmed_at = 1700000000;
  ok(store.record_settlement_event(in));
  status = run({{"action", "get_deal_settlement_status"}, {"id", links.deal_id}})["summary"];
  EXPECT_EQ(status["confirmed_minor"], 150000);
  EXPECT_EQ(status["remaining_minor"], 0);
  EXPECT_EQ(status["latest_settlement_status"], "confirmed");
  EXPECT_EQ(status["overall_status"], "pending");  // the intent itself is still approval_required
}

}  // namespace
}  // namespace qm::test
