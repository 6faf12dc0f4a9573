/*
 * Publishes a settlement that is already stored and, when it is confirmed, tries to move its deal
 * to closed_won. follow_stored_settlement joins the two steps: the timeline event goes out first,
 * then the close check opens the deal, to-do and finance stores and gathers blocker codes. An
 * empty blocker list moves the stage and announces the change; a non-empty one leaves the stage
 * alone and announces the codes. No state is kept between calls, so each confirmation judges the
 * deal afresh from the stores.
 */
#include "finance/settlement_effects.h"

#include <nlohmann/json.hpp>

#include "capacity/reevaluation.h"
#include "core/record_fields.h"
#include "core/text.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "logging/logging.h"
#include "todo/store.h"

namespace qm::finance {

using nlohmann::ordered_json;

namespace {

// Logged as the daemon's own messages, as they were when the routes ran this.
constexpr std::string_view kTarget = "quillmote_bot::daemon";

// Row limit handed to each of the three list reads of the close check, so that one call does not
// load without bound.
constexpr std::int64_t kCloseCheckRows = 5000;

std::string deal_origin_ref(std::int32_t deal_id) { return "deal:" + std::to_string(deal_id); }

// "closed" for a won or lost stage, in any case and with blanks around it; "open" otherwise.
std::string lifecycle_of(std::string_view stage) {
  // The comparison needs the cleaned copy: " Closed_Won " becomes "closed_won" and yields
  // "closed".
  const std::string s = text::ascii_lower(text::trim(stage));
  return s == "closed_won" || s == "closed_lost" ? "closed" : "open";
}

}  // namespace

void emit_finance_settlement_timeline_event(const UiEventSender& events, std::string_view user_id,
                                            const finance::PaymentIntent& intent,
                                            const finance::SettlementEvent& settlement, std::string_view trigger) {
  // Keys in alphabetical order, as every finance payload.
  ordered_json payload = ordered_json::object();
  // ordered_json keeps insertion order, so a new key has to be inserted at its alphabetical place.
  payload["amount_minor"] = settlement.amount_minor;
  payload["confirmed_at"] = json_value<ordered_json>(settlement.confirmed_at);
  payload["contact_id"] = intent.contact_id;
  payload["deal_id"] = intent.deal_id;
  payload["intent_id"] = intent.id;
  payload["origin_ref"] = intent.origin_ref;
  payload["settlement_event_id"] = settlement.id;
  payload["todo_id"] = intent.todo_id;
  payload["trigger"] = trigger;
  payload["tx_signature"] = json_value<ordered_json>(settlement.tx_signature);
  (void)events.send(UiEvent{"finance_settlement_timeline", std::string(user_id), "finance",
                                           settlement.status, std::move(payload), finance::now_ts()});
}

Result<bool> try_auto_close_deal_after_finance_confirmation(const db::StoreFiles& files, const UiEventSender& events,
                                                            std::string_view user_id, std::int32_t deal_id) {
  // All three stores open before anything acts, so a file that cannot be opened ends the call
  // before the capacity signal is given.
  const auto deals = QM_TRY(dealflow::DealflowStore::open(files.deals));
  const auto todos = QM_TRY(todo::TodoStore::open(files.todo));
  const auto finance = QM_TRY(finance::FinanceStore::open(files.finance));

  // A confirmed payment is a capacity signal; its failure never stops the close check.
  if (auto re = capacity::reevaluate_deal_capacity_on_signal(files, events, std::string(user_id), deal_id,
                                                  "finance_settlement_confirmed");
      !re.ok()) {
    logging::warn(kTarget, "capacity re-evaluation failed on settlement confirmation",
                  {{"error", re.error().display()}, {"deal_id", std::to_string(deal_id)}});
  }

  // Read after the capacity re-evaluation, so the checks below see the deal as it stands once that
  // call is done.
  const dealflow::Deal deal = QM_TRY(deals.get_deal(deal_id));
  // A deal of another user and one already closed both end in a plain false without an event, so a
  // repeated confirmation does not announce the close again.
  if (deal.user_id != user_id) return false;
  if (deal.stage == "closed_won" || deal.stage == "closed_lost") return false;

  // Each check stops at its first hit, so a code appears at most once, but a later check still
  // runs after an earlier one has blocked. The event thus carries the reasons of all three
  // together.
  ordered_json blockers = ordered_json::array();
  const auto items = QM_TRY(todos.list_by_deal(user_id, deal_id, kCloseCheckRows));
  for (const auto& item : items) {
    if (item.requires_result && !item.completed_at) {
      blockers.push_back("required_todos_incomplete");
      break;
    }
  }
  // Listed for the whole user, so the loop below has to pick out the intents of this deal.
  const auto intents = QM_TRY(finance.list_payment_intents(user_id, kCloseCheckRows));
  const auto settlements =
      QM_TRY(finance.list_settlements_by_origin(user_id, deal_id, std::nullopt, std::nullopt, kCloseCheckRows));
  for (const auto& s : settlements) {
    if (s.status == "failed") {
      blockers.push_back("failed_settlement_present");
      break;
    }
  }
  for (const auto& intent : intents) {
    if (intent.deal_id != deal_id) continue;
    // Each intent is weighed on its own: for 10000, counted settlements of 6000 and 4000 reach the
    // amount, while 6000 and 3999 leave it open. A surplus on one intent does not make up for
    // another.
    std::int64_t counted = 0;
    for (const auto& s : settlements) {
      if (s.intent_id == intent.id && counts_as_settled(s)) counted += s.amount_minor;
    }
    if (counted < intent.amount_minor) {
      blockers.push_back("remaining_balance");
      break;
    }
  }

  if (!blockers.empty()) {
    ordered_json payload = {{"blocker_codes", std::move(blockers)},
                            {"deal_id", deal.id},
                            {"origin_ref", deal_origin_ref(deal.id)},
                            {"stage", deal.stage},
                            {"trigger", "finance_settlement_confirmed"}};
    (void)events.send(
        UiEvent{"deal_close_blocked", deal.user_id, "dealflow", "blocked", std::move(payload), finance::now_ts()});
    return false;
  }

  // `deal` keeps the values read before the move and `closed` holds the deal returned by it; the
  // event needs both for its from and to stages.
  const dealflow::Deal closed = QM_TRY(deals.move_deal_stage(deal_id, "closed_won"));
  ordered_json payload = {{"deal_id", closed.id},
                          {"from_stage", deal.stage},
                          {"next_lifecycle", lifecycle_of(closed.stage)},
                          {"origin_ref", deal_origin_ref(closed.id)},
                          {"previous_lifecycle", lifecycle_of(deal.stage)},
                          {"to_stage", closed.stage},
                          {"trigger", "finance_settlement_confirmed"}};
  (void)events.send(
      UiEvent{"deal_stage_changed", closed.user_id, "dealflow", closed.stage, std::move(payload), finance::now_ts()});
  return true;
}

void follow_stored_settlement(const SettlementEffects& effects, const std::string& user_id,
                              const PaymentIntent& intent, const SettlementEvent& settlement,
                              std::string_view trigger, std::string_view close_warning) {
  emit_finance_settlement_timeline_event(effects.events, user_id, intent, settlement, trigger);
  // Any other status, "failed" included, ends with the timeline event.
  if (settlement.status != "confirmed") return;
  auto closed = try_auto_close_deal_after_finance_confirmation(effects.files, effects.events, user_id, intent.deal_id);
  // The settlement is already stored, so an error of the close is not handed back. A false result,
  // blocked or already closed, is not logged.
  if (!closed.ok()) {
    logging::warn(kTarget, close_warning,
                  {{"error", closed.error().display()},
                   {"deal_id", std::to_string(intent.deal_id)},
                   {"intent_id", std::to_string(intent.id)}});
  }
}

}  // namespace qm::finance
