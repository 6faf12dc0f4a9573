// Health, execution plan, close readiness, settlement status, payment intents
// and capacity admission, over stand-ins for the finance and capacity stores.
#include <gtest/gtest.h>

#include "support/tool_refusal.h"
#include "tool_fixture.h"

namespace qm::test {
namespace {

using nlohmann::json;
using Intent = tools::DealFinance::Intent;
using Settlement = tools::DealFinance::Settlement;

class DealAnalyses : public DealflowToolTest {
 protected:
  // Writes updated_at straight into the table, counted back from the current time, so a test can
  // make a deal old without waiting. A negative number of seconds puts the time in the future.
  void age(std::int32_t id, std::int64_t seconds) {
    exec_sql(*tool->get_store().value(), "UPDATE deals SET updated_at = " +
                                             std::to_string(dealflow::now_ts() - seconds) +
                                             " WHERE id = " + std::to_string(id));
  }
  json health(std::int32_t id) { return ok_run({{"action", "get_deal_health"}, {"id", id}})["health"]; }
  // Keeps the steps in the order the plan gives them, so comparing the result checks the order as
  // well as the titles.
  std::vector<std::string> step_titles(std::int32_t id) {
    std::vector<std::string> out;
    const json plan = ok_run({{"action", "generate_deal_execution_plan"}, {"id", id}});
    for (const auto& s : plan["plan"]["suggested_steps"]) out.push_back(s["title"]);
    return out;
  }
  json readiness(std::int32_t id) { return ok_run({{"action", "evaluate_close_readiness"}, {"id", id}})["readiness"]; }
  json summary(std::int32_t id) { return ok_run({{"action", "get_deal_settlement_status"}, {"id", id}})["summary"]; }
  // Collects the blocker codes in answer order; comparing with a one-element vector therefore also
  // proves that no other blocker was raised.
  std::vector<std::string> codes(const json& r) {
    std::vector<std::string> out;
    for (const auto& b : r["blockers"]) out.push_back(b["code"]);
    return out;
  }
};

TEST_F(DealAnalyses, HealthClassifiesByStageStalenessAndOpenItems) {
  const std::int32_t lost = deal("h lost", "lost");
  // A year without an update would be far past the stale limit, but a lost deal reads as closed
  // whatever its age.
  age(lost, 365 * 86400);
  EXPECT_EQ(health(lost)["status"], "closed");
  const std::int32_t d = deal("h open");
  // 1209600 is exactly 14 times 86400, so this pins the limit as inclusive: a deal becomes at risk
  // on reaching 14 whole days.
  age(d, 1209600);
  EXPECT_EQ(health(d)["status"], "at_risk");
  EXPECT_EQ(health(d)["stale_days"], 14);
  const std::int32_t done = todo("done", d, true);
  (void)done;
  age(d, 1209000);
  EXPECT_EQ(health(d)["status"], "needs_next_action");
  todo("open", d);
  // 90000 seconds is 25 hours, which counts as one stale day because only whole days are counted.
  age(d, 90000);
  const json h = health(d);
  EXPECT_EQ(h["status"], "healthy");
  EXPECT_EQ(h["stale_days"], 1);
  EXPECT_EQ(h["open_todos"], 1);
  // An update time one hour ahead of the clock must give zero stale days, not a negative number.
  age(d, -3600);
  EXPECT_EQ(health(d)["stale_days"], 0);
  // The deal exists, but under another user id it is reported as not found for that user.
  EXPECT_EQ(error_of({{"action", "get_deal_health"}, {"user_id", "x"}, {"id", d}}), "Deal not found for user");
}

TEST_F(DealAnalyses, ExecutionPlanSuggestsStepsInOrder) {
  const std::int32_t bare = deal("p bare", "proposal");
  EXPECT_EQ(step_titles(bare), (std::vector<std::string>{"Attach key contact(s)", "Create next-action todo",
                                                         "Log stakeholder touchpoint"}));
  const std::int32_t d = deal("p busy", "negotiation");
  ok_run({{"action", "attach_contact"}, {"deal_id", d},
          {"contact_id", add_contact(*tool->get_store().value(), user, "Seven")}, {"role", "primary"}});
  todo("next", d);
  EXPECT_EQ(step_titles(d), (std::vector<std::string>{"Log stakeholder touchpoint"}));
  const std::int32_t q = deal("p qual", "qualified");
  ok_run({{"action", "attach_contact"}, {"deal_id", q}, {"contact_id", add_contact(*tool->get_store().value(), user, "Q")}});
  todo("next q", q);
  EXPECT_EQ(step_titles(q), (std::vector<std::string>{"Maintain current execution cadence"}));
  const json plan = ok_run({{"action", "generate_deal_execution_plan"}, {"deal_id", d}})["plan"];
  // A find result of 0 means the text starts with "contact:". The role follows in brackets,
  // checked on the next line.
  EXPECT_EQ(plan["linked_contact_roles"][0].get<std::string>().find("contact:"), 0u);
  EXPECT_NE(plan["linked_contact_roles"][0].get<std::string>().find(" (primary)"), std::string::npos);
  EXPECT_EQ(plan["open_todos"][0]["title"], "next");
  EXPECT_EQ(plan["owner"], "agent");
  EXPECT_EQ(ok_run({{"action", "generate_deal_execution_plan"}, {"id", deal("p none", "lead")}})["plan"]["risk_level"],
            "medium");
}

TEST_F(DealAnalyses, CloseReadinessBlocksOnItemsPaymentsAndLoss) {
  const std::int32_t d = deal("r", "negotiation");
  // The stage matters at the end of this test: from contract the automatic close can reach
  // closed_won, while from proposal the same move is refused.
  ok_run({{"action", "move_stage"}, {"id", d}, {"stage", "contract"}});
  json r = readiness(d);
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["required_todo_count"], 0);
  EXPECT_EQ(r["intent_count"], 0);

  const std::int32_t item = todo("deliver", d);  // linked to the deal, so a result is required
  todo("done", d, true);
  r = readiness(d);
  EXPECT_EQ(codes(r), std::vector<std::string>{"required_todos_incomplete"});
  // The blocker names just the open item, while the required count includes the completed one,
  // hence 2.
  EXPECT_EQ(r["blockers"][0]["todo_ids"], json::array({item}));
  EXPECT_EQ(r["required_todo_count"], 2);
  ASSERT_TRUE(todos().set_completed(item, true).ok());

  // Intent 1 asks for 10000 and the two confirmed settlements add up to 4000 + 6000, which covers
  // it exactly.
  finance->intents = {{1, d, "confirmed", 10000, {}}, {2, d + 1000, "draft", 5, {}}};
  finance->settlements = {{10, 1, "confirmed", 4000, std::nullopt, 1}, {11, 1, "confirmed", 6000, std::nullopt, 2}};
  r = readiness(d);
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["intent_count"], 1);  // the other deal's intent is not counted
  // The intent is still fully covered, yet one failed settlement is enough to block the close.
  finance->settlements.push_back({12, 1, "failed", 5000, std::nullopt, 3});
  EXPECT_EQ(codes(readiness(d)), std::vector<std::string>{"failed_settlements_present"});
  // A reversed settlement does not count as paid: 10000 - 4000 leaves 6000 open. Replacing the
  // whole list also drops the failed row, so the balance is the only blocker.
  finance->settlements = {{10, 1, "confirmed", 4000, std::nullopt, 1}, {11, 1, "reversed", 6000, std::nullopt, 2}};
  r = readiness(d);
  EXPECT_EQ(codes(r), std::vector<std::string>{"remaining_balance_open"});
  EXPECT_EQ(r["blockers"][0]["intents"][0]["settled_minor"], 4000);
  EXPECT_EQ(r["blockers"][0]["intents"][0]["remaining_minor"], 6000);
  // An intent of amount 0 has no balance left to pay, which isolates the other rule: an intent
  // without a confirmed settlement blocks by itself.
  finance->intents = {{3, d, "approved", 0, {}}};
  finance->settlements.clear();
  EXPECT_EQ(codes(readiness(d)), std::vector<std::string>{"required_settlements_unconfirmed"});

  // Being blocked is a normal answer with its own event, not an error, so callers must read the
  // event to learn whether the deal closed.
  json closed = ok_run({{"action", "auto_close_deal_if_ready"}, {"id", d}});
  EXPECT_EQ(closed["event"], "deal_close_blocked");
  finance->intents.clear();
  closed = ok_run({{"action", "auto_close_deal_if_ready"}, {"id", d}});
  EXPECT_EQ(closed["event"], "deal_closed_won");
  EXPECT_EQ(closed["deal"]["stage"], "closed_won");
  // Running the action again on a won deal succeeds and reports already_closed, so a repeated call
  // does no harm.
  closed = ok_run({{"action", "auto_close_deal_if_ready"}, {"id", d}});
  EXPECT_EQ(closed["event"], "deal_ready_to_close");
  EXPECT_EQ(closed["already_closed"], true);

  // Automatic closing still obeys the stage transitions. Nothing blocks this deal, but proposal
  // cannot go straight to closed_won, and that comes back as an error instead of a blocked event.
  EXPECT_EQ(error_of({{"action", "auto_close_deal_if_ready"}, {"id", deal("r prop", "proposal")}}),
            "Invalid deal stage transition: proposal -> closed_won");
  const std::int32_t lost = deal("r lost", "lost");
  EXPECT_EQ(codes(readiness(lost)), std::vector<std::string>{"deal_already_closed_lost"});
}

TEST_F(DealAnalyses, SettlementStatusFollowsTheRules) {
  const std::int32_t d = deal("s");
  json s = summary(d);
  EXPECT_EQ(s["overall_status"], "no_intents");
  EXPECT_EQ(s["latest_settlement_status"], "none");
  // No intent exists for this settlement, yet it is summed and moves the overall status from
  // no_intents to in_flight.
  finance->settlements = {{1, 99, "submitted", 700, std::nullopt, 5}};
  s = summary(d);
  EXPECT_EQ(s["overall_status"], "in_flight");
  EXPECT_EQ(s["overpaid_minor"], 0);  // a submitted payment is not paid yet
  EXPECT_EQ(s["settled_non_failed_minor"], 700);

  // Only confirmed money settles an intent: a submitted payment in full leaves it open.
  finance->intents = {{6, d, "submitted", 1000, {}}};
  finance->settlements = {{1, 6, "submitted", 1000, std::nullopt, 5}};
  s = summary(d);
  EXPECT_EQ(s["partial_intent_count"], 0);
  EXPECT_EQ(s["remaining_minor"], 1000);
  EXPECT_EQ(s["overall_status"], "in_flight");
  // Only the 600 confirmed counts against the 1000, so 400 remains and the intent is partial. The
  // submitted 400 would otherwise have closed it.
  finance->settlements = {{1, 6, "submitted", 400, std::nullopt, 5}, {2, 6, "confirmed", 600, std::nullopt, 6}};
  s = summary(d);
  EXPECT_EQ(s["partial_intent_count"], 1);
  EXPECT_EQ(s["remaining_minor"], 400);

  finance->intents = {{7, d, "confirmed", 10000, {}}};
  finance->settlements = {{1, 7, "confirmed", 10000, std::nullopt, 5}};
  s = summary(d);
  EXPECT_EQ(s["overall_status"], "settled");
  EXPECT_EQ(s["open_intents"], 0);
  // Only the intent's own status changes here. Although paid in full, it counts as open again
  // until it is confirmed, and the overall status goes back to pending.
  finance->intents[0].status = "submitted";
  s = summary(d);
  EXPECT_EQ(s["open_intents"], 1);
  EXPECT_EQ(s["overall_status"], "pending");
  // 4000 confirmed of 10000 leaves 6000, and the partial payment now outranks pending.
  finance->settlements = {{1, 7, "confirmed", 4000, std::nullopt, 5}};
  s = summary(d);
  EXPECT_EQ(s["overall_status"], "partial_settled");
  EXPECT_EQ(s["remaining_minor"], 6000);
  // A failed settlement puts the deal at risk even beside a confirmed one. Its 300 goes into
  // failed_minor and stays out of the non-failed sum, which remains 4000.
  finance->settlements.push_back({2, 7, "failed", 300, std::nullopt, 6});
  s = summary(d);
  EXPECT_EQ(s["overall_status"], "at_risk");
  EXPECT_EQ(s["failed_minor"], 300);
  EXPECT_EQ(s["settled_non_failed_minor"], 4000);
  finance->intents = {{8, d, "cancelled", 5000, {}}};
  // The first row has 100 in its optional field and 500 in its last; the second has only 200. The
  // second is the latest, so the optional value goes before the last one where it is set: 200
  // beats 100, whereas 500 would have beaten 200.
  finance->settlements = {{1, 0, "confirmed", 1, 100, 500}, {2, 0, "reversed", 1, std::nullopt, 200}};
  s = summary(d);
  EXPECT_EQ(s["open_intents"], 1);
  EXPECT_EQ(s["latest_settlement_status"], "reversed");
  EXPECT_EQ(s["confirmed_minor"], 1);

  // The two amounts add up to one more than a signed 64-bit integer can hold. The action must
  // report this instead of wrapping round to a negative total.
  finance->intents = {{1, d, "confirmed", INT64_MAX, {}}, {2, d, "confirmed", 1, {}}};
  EXPECT_EQ(error_of({{"action", "get_deal_settlement_status"}, {"id", d}}), "Amount sum out of range");
}

TEST_F(DealAnalyses, PaymentIntentsNeedTermsOnePrimaryEvidenceAndApprovalAboveTheThreshold) {
  const std::int32_t d = deal("pi");
  // Builds a valid base call and lays the extra members over it. Passing {} gives a null json,
  // which update() would reject by throwing, so the type check leaves the base as it is.
  auto intent = [&](json extra) {
    json args = {{"action", "create_payment_intent_from_deal"}, {"deal_id", d}, {"amount_minor", 500}};
    if (extra.is_object()) args.update(extra);
    return args;
  };
  // From here each refusal is cured by the next setup step, so the sequence also fixes the order
  // of the checks: amount, terms, milestone, primary contact, then evidence.
  EXPECT_EQ(refused({{"action", "create_payment_intent_from_deal"}, {"deal_id", d}}), "Missing amount_minor");
  EXPECT_EQ(refused(intent({{"amount_minor", 0}})), "amount_minor must be greater than 0");
  EXPECT_EQ(refused(intent({})), "Deal billing terms are required before creating payment intents");
  // Billing terms are kept as a deal note with this prefix. A note whose JSON does not parse
  // counts as having no terms.
  ok_run({{"action", "add_note"}, {"deal_id", d}, {"body", "billing_terms:{not json"}});
  EXPECT_EQ(refused(intent({})), "Deal billing terms are required before creating payment intents");
  // The blanks and the capital M are deliberate input: below, "m1" matches this milestone and the
  // intent gets the currency as "EUR".
  ok_run({{"action", "set_deal_billing_terms"}, {"deal_id", d},
          {"pricing_terms", {{"currency", " EUR "}, {"milestones", json::array({{{"ref", " M1 "}}})}}}});
  EXPECT_EQ(refused(intent({{"milestone_ref", "m2"}})), "milestone_ref is not present in deal billing terms");
  EXPECT_EQ(refused(intent({})),
            "Deal has no primary contact. Attach exactly one primary contact before creating a payment intent");
  const std::int32_t primary = add_contact(*tool->get_store().value(), user, "Payer");
  ok_run({{"action", "attach_contact"}, {"deal_id", d}, {"contact_id", primary}, {"role", "primary"}});
  // The id after the primary's is certain to differ from it, so this shows that a contact named in
  // the call may only repeat the primary one.
  EXPECT_EQ(refused(intent({{"contact_id", primary + 1}})),
            "contact_id must match the deal primary contact for payment intents");
  EXPECT_EQ(refused(intent({})),
            "No deal todo found for milestone evidence; provide todo_id or create a linked todo first");
  const std::int32_t foreign = todos().create_item("someone-else", "x", std::nullopt, std::nullopt)->id;
  EXPECT_EQ(error_of(intent({{"todo_id", foreign}})), "Todo does not belong to user");
  const std::int32_t kickoff = todo("Kickoff", d);
  const std::int32_t m1 = todo("Deliver m1 build", d);
  todo("newest", d);

  json r = ok_run(intent({{"milestone_ref", "m1"}}));
  EXPECT_EQ(r["todo_id"], m1);
  EXPECT_EQ(r["origin_ref"], "deal:" + std::to_string(d) + ":milestone:m1");
  EXPECT_EQ(finance->created.back().currency, "EUR");
  EXPECT_EQ(finance->created.back().contact_id, primary);
  EXPECT_EQ(finance->created.back().evidence_id, 71);
  // 500 is below the threshold of 100000, so the intent goes straight to approved.
  EXPECT_EQ(r["policy_decision"]["approval_required"], false);
  EXPECT_EQ(finance->status_changes.back().second, "approved");

  // At or above the threshold approval is required whatever the policy says.
  r = ok_run(intent({{"amount_minor", 5000000}, {"policy_ref", "  Auto_Approve "}, {"todo_id", kickoff},
                     {"currency", "USD"}}));
  EXPECT_EQ(r["policy_decision"]["approval_required"], true);
  // The policy reference comes back trimmed but with its letter case kept.
  EXPECT_EQ(r["policy_decision"]["policy_ref"], "Auto_Approve");
  EXPECT_EQ(r["policy_decision"]["threshold_minor"], 100000);
  EXPECT_EQ(finance->status_changes.back().second, "approval_required");
  EXPECT_EQ(finance->created.back().currency, "USD");
  EXPECT_EQ(r["origin_ref"], "deal:" + std::to_string(d) + ":todo:" + std::to_string(kickoff));
  // Below the threshold the policy can still demand approval, even for an amount of 1.
  EXPECT_EQ(ok_run(intent({{"amount_minor", 1}, {"policy_ref", "approval_required"}}))["policy_decision"]["approval_required"], true);
  // This pair pins the threshold as inclusive: 99999 passes without approval and 100000 needs it.
  EXPECT_EQ(ok_run(intent({{"amount_minor", 99999}}))["policy_decision"]["approval_required"], false);
  EXPECT_EQ(ok_run(intent({{"amount_minor", 100000}}))["policy_decision"]["approval_required"], true);

  // Without a finance store nothing can be proposed.
  const tools::DealflowTool bare;
  ASSERT_TRUE(bare.configure(config()).ok());
  // Called directly, so the user id must be put in by hand. The local variable hides the fixture's
  // refused helper for the rest of the test.
  auto refused = bare.execute(intent({{"user_id", user}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Finance store unavailable");
  // Readiness and settlement status then see a deal without payments.
  auto status = bare.execute({{"action", "get_deal_settlement_status"}, {"user_id", user}, {"id", d}});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["summary"]["overall_status"], "no_intents");
}

TEST_F(DealAnalyses, CapacityActionsReadTheVerdictFromTheBlockerCodes) {
  const std::int32_t d = deal("cap");
  // A blank owner is treated as not given and becomes the default owner.
  json r = ok_run({{"action", "evaluate_deal_capacity"}, {"deal_id", d}, {"owner_id", "   "},
                   {"required_story_points_new_job", 3}});
  EXPECT_EQ(r["owner_id"], "human:default");
  EXPECT_EQ(r["admissible"], true);
  // Refers into the list of recorded requests, so it is read before the next call adds to that
  // list.
  const auto& req = capacity->requests.back();
  // With no window in the call, the tool asks about a span of 1209600 seconds, which is 14 days.
  EXPECT_EQ(req.window_end - req.window_start, 1209600);
  EXPECT_EQ(req.required_story_points_new_job, 3.0);
  // A number written as text is not read as a number. The optional field is left empty and the
  // call goes on, where a bad time would be refused.
  ok_run({{"action", "evaluate_deal_capacity"}, {"deal_id", d}, {"required_story_points_new_job", "3"}});
  EXPECT_EQ(capacity->requests.back().required_story_points_new_job, std::nullopt);

  // The codes arrive as one comma-separated text. Entries are trimmed and blank ones dropped,
  // leaving cash and risk.
  capacity->codes = "cash, ,risk";
  r = ok_run({{"action", "list_capacity_blockers"}, {"id", d}, {"owner_id", " ann "}});
  EXPECT_EQ(r["blocker_codes"], json::array({"cash", "risk"}));
  EXPECT_EQ(r["owner_id"], "ann");
  EXPECT_EQ(r["recommended_action"], "block");
  r = ok_run({{"action", "admit_deal_if_capacity_allows"}, {"deal_id", d}});
  EXPECT_EQ(r["event"], "deal_capacity_blocked");
  // Nothing but blanks and a comma yields no codes, so the deal is admitted. Testing the raw text
  // for emptiness would have blocked it.
  capacity->codes = " , ";
  r = ok_run({{"action", "admit_deal_if_capacity_allows"}, {"deal_id", d}});
  EXPECT_EQ(r["event"], "deal_capacity_admitted");
  EXPECT_EQ(r["deal"]["stage"], "qualified");
  // Admission moves an early deal forward to qualified but never pulls back one that is already at
  // proposal.
  EXPECT_EQ(ok_run({{"action", "admit_deal_if_capacity_allows"}, {"deal_id", deal("cap p", "proposal")}})["deal"]["stage"],
            "proposal");

  const tools::DealflowTool bare;
  ASSERT_TRUE(bare.configure(config()).ok());
  auto refused = bare.execute({{"action", "evaluate_deal_capacity"}, {"user_id", user}, {"deal_id", d}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Capacity store unavailable");
}

// A payment intent's due time and a capacity window are Unix seconds or ISO
// 8601 times with their offsets, in the call as the tool reads it and in the
// action; any other value is refused before anything is written or evaluated.
TEST_F(DealAnalyses, TheirTimesAreUnixSecondsOrIsoTimesAndAnyOtherIsRefused) {
  constexpr std::int64_t kAt = 1797695694;  // 2026-12-19T15:54:54Z
  const json iso = "2026-12-19T16:54:54+01:00";
  // Only the time keys are converted: 16:54:54 at +01:00 is 15:54:54 UTC, which is kAt. The same
  // text under amount_minor stays as it came.
  EXPECT_EQ(tool->canonical_call({{"action", "Create_Payment_Intent_From_Deal"}, {"due_at", iso}, {"window_start", iso},
                                  {"window_end", iso}, {"expected_close_at", iso}, {"amount_minor", iso}}),
            json({{"action", "create_payment_intent_from_deal"}, {"due_at", kAt}, {"window_start", kAt},
                  {"window_end", kAt}, {"expected_close_at", kAt}, {"amount_minor", iso}}));

  const std::int32_t d = deal("timed");
  ok_run({{"action", "set_deal_billing_terms"}, {"deal_id", d}, {"pricing_terms", {{"currency", "EUR"}}}});
  ok_run({{"action", "attach_contact"}, {"deal_id", d}, {"contact_id", add_contact(*tool->get_store().value(), user, "Payer")},
          {"role", "primary"}});
  todo("Deliver", d);
  const json intent = {{"action", "create_payment_intent_from_deal"}, {"deal_id", d}, {"amount_minor", 500}};
  const json capacity_check = {{"action", "evaluate_deal_capacity"}, {"deal_id", d}};
  // Words, a time without its offset, a fraction written as text, and a boolean: each stands for a
  // way a value can fail to be a time.
  for (const json& unreadable : {json("next week"), json("2026-12-19T15:54:54"), json("1797695694.0"), json(false)}) {
    SCOPED_TRACE(unreadable.dump());
    for (const auto& [call, key] : {std::pair{intent, "due_at"}, {capacity_check, "window_start"}, {capacity_check, "window_end"}}) {
      json args = call;
      args[key] = unreadable;
      EXPECT_EQ(refusal_text(run(args)), std::string(key) + " must be Unix seconds or an ISO 8601 time with its UTC offset");
    }
  }
  // Checked after all the refused calls together: none of them reached either store, so the time
  // is read before any work is done.
  EXPECT_TRUE(finance->created.empty());
  EXPECT_TRUE(capacity->requests.empty());

  json args = intent;
  // Blanks around the text, a space in place of the T and an offset without a colon are all
  // accepted. 10:54:54 at -0500 is again kAt.
  args["due_at"] = " 2026-12-19 10:54:54-0500 ";
  ok_run(args);
  ASSERT_EQ(finance->created.size(), 1u);
  EXPECT_EQ(finance->created.back().due_at, kAt);
  args = capacity_check;
  args["window_start"] = "2026-12-19T15:54:54Z";
  // The two ends of a window may come in different forms, one as text and the other as a number.
  args["window_end"] = kAt + 60;
  ok_run(args);
  ASSERT_EQ(capacity->requests.size(), 1u);
  EXPECT_EQ(capacity->requests.back().window_start, kAt);
  EXPECT_EQ(capacity->requests.back().window_end, kAt + 60);
}

}  // namespace
}  // namespace qm::test
