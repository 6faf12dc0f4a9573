/*
 * Re-runs the admission check for deals and announces each outcome as a UI event. A signal about
 * one deal, one owner or a completed to-do item ends up in reevaluate_deal_capacity_on_signal,
 * which evaluates the deal, may move a lead to "qualified", and then announces.
 * admit_evaluated_deal takes an evaluation made earlier and does only the last two steps. Blocker
 * codes decide the outcome in both paths; the recommended action is just passed along. The event
 * has to follow the stage move, because it carries the stage the deal ended up in.
 */
#include "capacity/reevaluation.h"

#include "capacity/cash_source.h"
#include "capacity/intake.h"
#include "capacity/records.h"
#include "capacity/rules.h"
#include "capacity/store.h"
#include "core/text.h"
#include "dealflow/store.h"
#include "logging/logging.h"
#include "todo/store.h"

namespace qm::capacity {

namespace {

// Logged as the daemon's own messages, as they were when the routes ran this.
constexpr std::string_view kTarget = "quillmote_bot::daemon";

// The limit applies to the user's listing before closed deals and other owners' deals are skipped,
// so those use it up too.
constexpr std::int64_t kOwnerDealLimit = 2000;

bool ascii_equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

void announce_deal_admission(const UiEventSender& events, const std::string& user_id, std::int32_t deal_id,
                             const std::string& owner_id, const std::vector<std::string>& blockers,
                             const std::string& recommended_action, const std::string& stage,
                             std::string_view trigger) {
  const std::string origin = "deal:" + std::to_string(deal_id);
  // Keys in byte order, as every event payload.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so these statements must stay sorted by key. A blocked
  // payload starts with blocker_codes and has no stage; an admitted one has stage between
  // recommended_action and trigger.
  if (!blockers.empty()) payload["blocker_codes"] = blockers;
  payload["deal_id"] = deal_id;
  payload["origin_ref"] = origin;
  payload["owner_id"] = owner_id;
  payload["recommended_action"] = recommended_action;
  if (blockers.empty()) payload["stage"] = stage;
  payload["trigger"] = trigger;
  UiEvent event{blockers.empty() ? "deal_capacity_admitted" : "deal_capacity_blocked", user_id, "capacity",
                blockers.empty() ? stage : "blocked", std::move(payload), capacity::now_ts()};
  (void)events.send(std::move(event));
}

Result<RequestedAdmission> admit_evaluated_deal(const std::string& deals_file, const UiEventSender& events,
                                                const std::string& user_id, const std::string& owner_id,
                                                dealflow::Deal deal, const DealCapacityEvaluation& evaluation,
                                                std::string_view trigger) {
  // The deal is moved into the result here, so everything below reads out.deal, not the parameter.
  RequestedAdmission out{parse_capacity_blocker_codes(evaluation.blocker_codes), std::move(deal)};
  if (out.blockers.empty() && out.deal.stage == "lead") {
    const auto deals = QM_TRY(dealflow::DealflowStore::open(deals_file));
    // A failed open or move returns from here, before the announcement, so the caller gets the
    // error and no event goes out.
    out.deal = QM_TRY(deals.move_deal_stage(out.deal.id, "qualified"));
  }
  announce_deal_admission(events, user_id, out.deal.id, owner_id, out.blockers, evaluation.recommended_action,
                          out.deal.stage, trigger);
  return out;
}

Result<void> reevaluate_deal_capacity_on_signal(const db::StoreFiles& files, const UiEventSender& events,
                                                const std::string& user_id, std::int32_t deal_id,
                                                std::string_view trigger) {
  const auto store = QM_TRY(capacity::CapacityStore::open(files));
  const auto deals = QM_TRY(dealflow::DealflowStore::open(files.deals));
  dealflow::Deal deal = QM_TRY(deals.get_deal(deal_id));
  // The deal is fetched by id alone, so this comparison is what keeps one user's signal from
  // evaluating or moving another user's deal.
  if (deal.user_id != user_id) return {};
  const std::string owner = effective_owner(deal, user_id);
  const std::int64_t now = capacity::now_ts();
  capacity::DealCapacityRequest req;
  req.user_id = user_id;
  req.owner_id = owner;
  req.deal_id = deal.id;
  req.window_start = now;
  req.window_end = capacity::saturating_add(now, capacity::kTwoWeeksSeconds);
  if (deal.story_points) req.required_story_points_new_job = static_cast<double>(*deal.story_points);
  // A deal without a value asks for 0 upfront cost, so the cash check then passes with any balance
  // that is not negative.
  req.required_upfront_cost_minor = deal.value_cents.value_or(0);
  req.current_cash_minor = QM_TRY(capacity::current_cash_minor(std::nullopt, files.finance, user_id));
  const auto result = QM_TRY(store.evaluate_deal_capacity(req));
  const auto blockers = capacity::parse_capacity_blocker_codes(result.evaluation.blocker_codes);
  if (blockers.empty() && deal.stage == "lead") {
    // A lead that cannot move keeps its stage; the admission still goes out.
    if (auto moved = deals.move_deal_stage(deal.id, "qualified"); moved.ok()) deal = std::move(moved).value();
  }
  announce_deal_admission(events, user_id, deal.id, owner, blockers, result.evaluation.recommended_action, deal.stage,
                          trigger);
  return {};
}

void reevaluate_open_deals_for_owner_on_signal(const db::StoreFiles& files, const UiEventSender& events,
                                               const std::string& user_id, const std::string& owner_id,
                                               std::string_view trigger) {
  auto deals = dealflow::DealflowStore::open(files.deals);
  if (!deals.ok()) {
    logging::warn(kTarget, "failed to initialize deal store for capacity re-evaluation",
                  {{"error", deals.error().display()}});
    return;
  }
  auto listed = deals->list_deals(user_id, std::nullopt, kOwnerDealLimit);
  if (!listed.ok()) {
    logging::warn(kTarget, "failed to list deals for capacity re-evaluation", {{"error", listed.error().display()}});
    return;
  }
  for (const dealflow::Deal& deal : *listed) {
    if (deal.stage == "closed_won" || deal.stage == "closed_lost") continue;
    // Owners are compared after the fallback to the user, so a deal without a stored owner matches
    // a signal for the user's own id.
    if (!ascii_equal_ci(effective_owner(deal, user_id), owner_id)) continue;
    // Only the id is handed on: the deal is read again there, so a change made since the listing
    // is seen. One deal's failure does not stop the rest.
    if (auto done = reevaluate_deal_capacity_on_signal(files, events, user_id, deal.id, trigger); !done.ok()) {
      logging::warn(kTarget, "failed to re-evaluate deal capacity for owner signal",
                    {{"error", done.error().display()}, {"deal_id", std::to_string(deal.id)}, {"owner_id", owner_id}});
    }
  }
}

void reevaluate_deal_of_completed_todo(const db::StoreFiles& files, const UiEventSender& events,
                                       const std::string& user_id, std::int32_t todo_id) {
  auto todos = todo::TodoStore::open(files.todo);
  // A store that does not open, an item that cannot be read and an item without a deal all end
  // quietly; only a failed re-evaluation is logged.
  if (!todos.ok()) return;
  auto item = todos->get_item(todo_id);
  if (!item.ok() || !item->deal_id) return;
  if (auto done = reevaluate_deal_capacity_on_signal(files, events, user_id, *item->deal_id, "todo_completed");
      !done.ok()) {
    logging::warn(kTarget, "capacity re-evaluation failed on todo completion",
                  {{"error", done.error().display()},
                   {"deal_id", std::to_string(*item->deal_id)},
                   {"todo_id", std::to_string(todo_id)}});
  }
}

}  // namespace qm::capacity
