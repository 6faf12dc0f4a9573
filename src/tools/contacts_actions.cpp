// Merge, touchpoints and timeline, follow-ups, to-do links and summaries of
// the contacts tool.
#include "tools/contacts_actions.h"

#include <algorithm>

#include "contacts/statements.h"
#include "contacts/validation.h"
#include "db/store_files.h"
#include "scheduler/scheduling_store.h"
#include "tools/contacts_tool.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"

namespace qm::tools::contacts_actions {
namespace {

using contacts::Contact;
using nlohmann::json;

constexpr std::int64_t kSummaryReadLimit = 300;
// Both limits count the user's rows across every contact, because financial_summary filters by
// contact only after the read.
constexpr std::int64_t kIntentReadLimit = 2000;
constexpr std::int64_t kSettlementReadLimit = 4000;
// In seconds this default puts the next follow-up 48 * 3600 = 172800 after now.
constexpr std::int64_t kDefaultSlaHours = 48;
constexpr std::int64_t kMergeTodoLimit = 10000;

// An empty optional becomes JSON null, so the key stays in the result and a reader can tell "no
// value" from a renamed or dropped field.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// A linked to-do item of the user, read through the to-do store.
Result<void> check_todo_owner(const qm::todo::TodoStore& todos, std::int32_t todo_id, const std::string& user_id) {
  // The item is looked up by its id alone, so the comparison below is what ties it to the calling
  // user. A failed lookup returns the store's own error.
  const auto item = QM_TRY(todos.get_item(todo_id));
  if (item.user_id != user_id) return Error::refusal("Todo does not belong to user");
  return {};
}

// A linked deal of the user, read in the deal store's file.
Result<void> check_deal_owner(const ContactsTool& tool, std::optional<std::int32_t> deal_id, const std::string& user_id) {
  // The deal link is optional: without an id the check passes and the deal store is not opened at
  // all.
  if (!deal_id) return {};
  auto conn = QM_TRY(QM_TRY(tool.get_deal_store())->conn());
  if (QM_TRY(contacts::sql::deal_owner(*conn, *deal_id)) != user_id) return Error::refusal("Deal not found for user");
  return {};
}

// The summaries take `id` whenever the call has it, `contact_id` only without
// it; none is the call's refusal (QM_TRY_ARG).
Result<std::int32_t> summary_contact_id(const json& args) {
  // The choice rests on whether `id` is present, not on whether it can be read: an `id` that
  // id_arg cannot read is refused even when a usable `contact_id` stands beside it.
  const auto id = arg(args, "id") ? id_arg(args, "id") : id_arg(args, "contact_id");
  if (!id) return Error::refusal("Missing id/contact_id");
  return *id;
}

// Starting from json::array() makes an empty list come out as [] rather than null.
json contacts_json(const std::vector<Contact>& contacts) {
  json out = json::array();
  for (const auto& c : contacts) out.push_back(c);
  return out;
}

}  // namespace

// Builds {"status": "ok", key: value}. The result is a plain object, so callers may add further
// fields such as "count" before they return it.
json ok_with(const char* key, json value) {
  json out = {{"status", "ok"}};
  out[key] = std::move(value);
  return out;
}

// Reads by id alone and then compares the owner, so actions that take a contact id from the
// arguments must pass through here before they show or change the contact. Another user's contact
// is answered as not found.
Result<Contact> owned_contact(const contacts::ContactStore& store, std::int32_t id, const std::string& user_id) {
  Contact c = QM_TRY(store.get_contact(id));
  if (c.user_id != user_id) return Error::refusal("Contact not found for user");
  return c;
}

// The primary contact is the one that stays linked: to-do items of the duplicate end up pointing
// at primary_contact_id. Swapping the two ids reverses which record they follow.
Result<json> merge(const Call& call) {
  const auto primary_id = id_arg(call.args, "primary_contact_id");
  if (!primary_id) return invalid_args("Missing primary_contact_id");
  const auto duplicate_id = id_arg(call.args, "duplicate_contact_id");
  if (!duplicate_id) return invalid_args("Missing duplicate_contact_id");
  if (*primary_id == *duplicate_id) return invalid_args("Cannot merge same contact");
  // Opened before the merge, so a to-do store that cannot be opened ends the call while the
  // contacts are still unchanged.
  const auto todos = QM_TRY(call.tool.get_todo_store());
  // Re-points the to-do items of the contacts' file in the same write.
  Contact merged = QM_TRY(call.store.merge_contacts(call.user_id, *primary_id, *duplicate_id));
  // Items kept in a to-do file of their own are re-pointed there.
  if (!db::same_file(todos->path(), call.store.path())) {
    for (const auto& item : QM_TRY(todos->list_by_contact(call.user_id, *duplicate_id, kMergeTodoLimit))) {
      // set_links takes the contact and the deal together, so the item's own deal_id is handed
      // back to keep that link as it was.
      QM_TRY(todos->set_links(item.id, *primary_id, item.deal_id));
    }
  }
  return ok_with("contact", std::move(merged));
}

// The arguments are read first, then the contact, the to-do item and the deal are each checked
// against the user, and only then is the row written. A refusal at any of these steps leaves no
// touchpoint behind.
Result<json> log_touchpoint(const Call& call) {
  const auto contact_id = id_arg(call.args, "contact_id");
  if (!contact_id) return invalid_args("Missing contact_id");
  contacts::NewTouchpoint row;
  row.kind = string_arg(call.args, "kind").value_or("note");
  const auto summary = string_arg(call.args, "summary");
  if (!summary) return invalid_args("Missing summary");
  row.summary = *summary;
  row.deal_id = id_arg(call.args, "deal_id");
  row.source_todo_id = id_arg(call.args, "todo_id");
  row.details = string_arg(call.args, "details");
  // Read as no time at all, a time the tool cannot read would be logged as now.
  const auto occurred_at = QM_TRY_ARG(time_arg(call.args, "occurred_at"));

  const Contact contact = QM_TRY(owned_contact(call.store, *contact_id, call.user_id));
  if (row.source_todo_id) {
    const auto todos = QM_TRY(call.tool.get_todo_store());
    QM_TRY(check_todo_owner(*todos, *row.source_todo_id, call.user_id));
  }
  // One clock reading serves both times, so a touchpoint logged without occurred_at has
  // occurred_at equal to created_at.
  const std::int64_t now = contacts::now_ts();
  row.user_id = call.user_id;
  row.contact_id = contact.id;
  row.occurred_at = occurred_at.value_or(now);
  row.created_at = now;

  QM_TRY(check_deal_owner(call.tool, row.deal_id, call.user_id));
  return ok_with("touchpoint", QM_TRY(call.store.log_touchpoint(row)));
}

// Merges two sources into one list: touchpoints and to-do items are each read with call.limit, so
// a limit of 50 can give up to 100 entries. Both kinds carry their time under "at", which the sort
// relies on, and "source_type" tells them apart.
Result<json> list_timeline(const Call& call) {
  const auto contact_id = id_arg(call.args, "contact_id");
  if (!contact_id) return invalid_args("Missing contact_id");
  const auto touchpoints = QM_TRY(call.store.list_touchpoints(call.user_id, *contact_id, call.limit));
  const auto todos = QM_TRY(call.tool.get_todo_store());
  const auto items = QM_TRY(todos->list_by_contact(call.user_id, *contact_id, call.limit));

  std::vector<json> entries;
  entries.reserve(touchpoints.size() + items.size());
  for (const auto& t : touchpoints) {
    entries.push_back({{"at", t.occurred_at},
                       {"deal_id", or_null(t.deal_id)},
                       {"details", or_null(t.details)},
                       {"id", t.id},
                       {"kind", t.kind},
                       {"source_type", "touchpoint"},
                       {"summary", t.summary},
                       {"todo_id", or_null(t.source_todo_id)}});
  }
  for (const auto& item : items) {
    // A to-do item is placed by its last update, not its creation, so editing an old item moves it
    // up the timeline.
    entries.push_back({{"at", item.updated_at},
                       {"completed_at", or_null(item.completed_at)},
                       {"deal_id", or_null(item.deal_id)},
                       {"id", item.id},
                       {"notes", or_null(item.notes)},
                       {"source_type", "todo"},
                       {"title", item.title}});
  }
  // Stable: a touchpoint stays ahead of a to-do item of the same second.
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    // Greater-than puts the newest entry first: times 100, 300, 200 come out as 300, 200, 100.
    return a["at"].get<std::int64_t>() > b["at"].get<std::int64_t>();
  });
  return ok_with("timeline", json(std::move(entries)));
}

Result<json> link_todo_to_contact(const Call& call) {
  const auto todo_id = id_arg(call.args, "todo_id");
  if (!todo_id) return invalid_args("Missing todo_id");
  const auto contact_id = id_arg(call.args, "contact_id");
  if (!contact_id) return invalid_args("Missing contact_id");
  const auto deal_id = id_arg(call.args, "deal_id");

  // All three records must belong to the user before set_links runs, since the link joins rows
  // that may live in different stores.
  const Contact contact = QM_TRY(owned_contact(call.store, *contact_id, call.user_id));
  const auto todos = QM_TRY(call.tool.get_todo_store());
  QM_TRY(check_todo_owner(*todos, *todo_id, call.user_id));
  QM_TRY(check_deal_owner(call.tool, deal_id, call.user_id));
  return ok_with("item", QM_TRY(todos->set_links(*todo_id, contact.id, deal_id)));
}

Result<json> list_followups_due(const Call& call) {
  const auto due = QM_TRY(call.store.list_followups_due(call.user_id, contacts::now_ts(), call.limit));
  json out = ok_with("contacts", contacts_json(due));
  // Counts the contacts returned, so it cannot show how many more are due beyond the limit.
  out["count"] = due.size();
  return out;
}

Result<json> schedule_followups(const Call& call) {
  const std::int64_t now = contacts::now_ts();
  std::int64_t sla_hours = int64_arg(call.args, "sla_hours").value_or(kDefaultSlaHours);
  // The shortest SLA is one hour: 1 stays 1, while 0 and negative values are raised to 1, so the
  // new due time always lies after now.
  if (sla_hours < 2) sla_hours = 1;
  const auto due = QM_TRY(call.store.list_followups_due(call.user_id, now, call.limit));
  // Held at the end of the range rather than wrapping for absurd SLAs.
  const std::int64_t next = scheduler::saturating_add(now, scheduler::saturating_mul(sla_hours, 3600));

  std::vector<Contact> scheduled;
  // The contact the store returns is kept, so the events and the "scheduled" list below show the
  // due time as stored. The first write that fails ends the action with its error, before any
  // event is built.
  for (const auto& c : due) scheduled.push_back(QM_TRY(call.store.set_followup_due_at(c.id, next)));
  json events = json::array();
  for (const auto& c : scheduled) {
    events.push_back({{"contact_id", c.id},
                      {"event_type", "followup_scheduled"},
                      {"scheduled_for", or_null(c.followup_due_at)},
                      {"sla_hours", sla_hours},
                      {"timestamp", now},
                      {"user_id", c.user_id}});
  }
  json out = ok_with("events", std::move(events));
  out["count"] = scheduled.size();
  out["scheduled"] = contacts_json(scheduled);
  return out;
}

Result<json> contact_summary(const Call& call) {
  const std::int32_t id = QM_TRY_ARG(summary_contact_id(call.args));
  const Contact contact = QM_TRY(owned_contact(call.store, id, call.user_id));
  const auto todos = QM_TRY(call.tool.get_todo_store());
  const auto items = QM_TRY(todos->list_by_contact(call.user_id, id, kSummaryReadLimit));
  const auto touchpoints = QM_TRY(call.store.list_touchpoints(call.user_id, id, kSummaryReadLimit));

  std::size_t open = 0;
  std::optional<std::int64_t> latest_todo, latest_touchpoint;
  for (const auto& item : items) {
    // An item counts as open until it has a completed_at. Since open never exceeds items.size(),
    // the subtraction for completed_todos cannot wrap below zero.
    if (!item.completed_at) ++open;
    // The first item seeds the maximum with its own time, so 100, 300, 200 gives 300, and with no
    // items the value stays empty and is reported as null.
    latest_todo = std::max(latest_todo.value_or(item.updated_at), item.updated_at);
  }
  for (const auto& t : touchpoints) {
    latest_touchpoint = std::max(latest_touchpoint.value_or(t.occurred_at), t.occurred_at);
  }
  std::string state = "unset";
  // A follow-up due exactly now is already "due"; only a later time is "scheduled", and a contact
  // without a due time stays "unset".
  if (contact.followup_due_at) state = *contact.followup_due_at > contacts::now_ts() ? "scheduled" : "due";

  return ok_with("summary", {{"company", or_null(contact.company)},
                             {"completed_todos", items.size() - open},
                             {"contact_id", contact.id},
                             {"followup_due_at", or_null(contact.followup_due_at)},
                             {"followup_state", state},
                             {"is_decision_maker", or_null(contact.is_decision_maker)},
                             {"job_title", or_null(contact.job_title)},
                             {"last_contacted_at", or_null(contact.last_contacted_at)},
                             {"latest_todo_at", or_null(latest_todo)},
                             {"latest_touchpoint_at", or_null(latest_touchpoint)},
                             {"name", contact.full_name},
                             {"open_todos", open},
                             {"touchpoint_count", touchpoints.size()}});
}

Result<json> financial_summary(const Call& call) {
  const std::int32_t id = QM_TRY_ARG(summary_contact_id(call.args));
  const Contact contact = QM_TRY(owned_contact(call.store, id, call.user_id));
  auto c = QM_TRY(QM_TRY(call.tool.get_finance_store())->conn());
  const auto intents = QM_TRY(contacts::sql::list_payment_intents(*c, call.user_id, kIntentReadLimit));
  const auto settlements = QM_TRY(contacts::sql::list_settlements(*c, call.user_id, kSettlementReadLimit));

  std::int64_t intent_count = 0, open_intents = 0, intent_total = 0;
  for (const auto& i : intents) {
    if (i.contact_id != contact.id) continue;
    ++intent_count;
    intent_total = scheduler::saturating_add(intent_total, i.amount_minor);
    // Failed, confirmed and cancelled are the closed states; any other status, including one added
    // later, counts as open.
    if (i.status != "failed" && i.status != "confirmed" && i.status != "cancelled") ++open_intents;
  }
  std::int64_t settlement_count = 0, collected = 0;
  std::optional<std::int64_t> last_settlement;
  for (const auto& s : settlements) {
    if (s.contact_id != contact.id) continue;
    // Counted before the status test, so settlement_count covers settlements in every state while
    // the collected sum and last date cover confirmed ones only.
    ++settlement_count;
    if (s.status != "confirmed") continue;
    collected = scheduler::saturating_add(collected, s.amount_minor);
    // A confirmed settlement without a confirmation time falls back to its creation time, so it
    // still takes part in last_settlement_at.
    const std::int64_t at = s.confirmed_at.value_or(s.created_at);
    last_settlement = std::max(last_settlement.value_or(at), at);
  }
  // Held at zero when more was collected than intended: a total of 8000 with 6000 collected leaves
  // 2000, with 9000 collected it leaves 0. Amounts are in minor units.
  const std::int64_t outstanding = intent_total > collected ? intent_total - collected : 0;

  return ok_with("summary", {{"collected_minor", collected},
                             {"contact_id", contact.id},
                             {"intent_count", intent_count},
                             {"intent_total_minor", intent_total},
                             {"last_settlement_at", or_null(last_settlement)},
                             {"open_intents", open_intents},
                             {"outstanding_minor", outstanding},
                             {"settlement_count", settlement_count}});
}

}  // namespace qm::tools::contacts_actions
