// The CRM routes' shared steps, the on-demand CRM maintenance tick and the
// route table rows of the CRM contact and deal routes.
#include "config/config.h"
#include "core/text.h"
#include "daemon/routes/crm_common.h"
#include "daemon/routes/crm.h"
#include "jobs/crm_contact_source.h"
#include "jobs/crm_deal_source.h"
#include "jobs/crm_maintenance_job.h"
#include "daemon/routes/operations.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"
#include "logging/logging.h"

namespace qm::daemon::routes {

namespace crm {

using nlohmann::ordered_json;

// The test on deleted asks whether the call succeeded, not whether a note was removed. A
// successful call that removed nothing still answers "ok", with its deleted field false.
http::HttpResponse note_deleted(std::int32_t note_id, const Result<bool>& deleted) {
  if (!deleted) return error_response(400, deleted.error());
  return respond(CrmNoteDeleteResponse{"ok", note_id, *deleted});
}

// The result of the send is dropped on purpose: an event that could not be delivered does not fail
// the route that raised it.
void send_event(const AppState& state, UiEvent event) { (void)state.ui_event_sender.send(std::move(event)); }

// nlohmann::json iterates an object in key order and ordered_json keeps insertion order, so
// copying one into the other fixes the sorted order: {"b":1,"a":2} comes out as a, then b. A null
// value gives an empty object.
ordered_json sorted(const nlohmann::json& object) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : object.items()) out[key] = ordered_json(value);
  return out;
}

// The prefix keeps records of different kinds with the same number apart, as in deal:7 and
// contact:7.
std::string deal_ref(std::int32_t id) { return "deal:" + std::to_string(id); }
std::string contact_ref(std::int32_t id) { return "contact:" + std::to_string(id); }

// Found carries either the opened store or a finished error response, so a handler can return the
// failure as it stands.
Found<dealflow::DealflowStore> open_deals(const AppState& state) {
  auto store = dealflow::DealflowStore::open(config::stored_store_file(state.db_path, db::Store::Deals));
  if (!store) return error_response(500, store.error());
  return std::move(store).value();
}

Found<contacts::ContactStore> open_contacts(const AppState& state) {
  auto store = contacts::ContactStore::open(config::stored_store_file(state.db_path, db::Store::Contacts));
  if (!store) return error_response(500, store.error());
  return std::move(store).value();
}

// Any failed lookup answers 404, and ownership is compared only once a deal is in hand. Callers
// get the deal itself only when it belongs to user_id.
Found<dealflow::Deal> owned_deal(const dealflow::DealflowStore& store, std::int32_t id, const std::string& user_id) {
  auto deal = store.get_deal(id);
  if (!deal) return error_response(404, deal.error());
  if (deal->user_id != user_id) return error_response(403, std::string(kForeignDeal));
  return std::move(deal).value();
}

namespace {

// 404 for a lookup that failed, 403 for another user's record.
template <class T>
Found<T> owned_by(Result<T> found, const std::string& owner, const std::string& user_id) {
  // This test must come first: after a failed lookup the owner is an empty string, which would
  // otherwise give 403, or match an empty user_id.
  if (!found) return error_response(404, found.error());
  if (owner != user_id) return error_response(403, std::string(kForeignContact));
  return std::move(found).value();
}

}  // namespace

Found<contacts::Contact> owned_contact(const contacts::ContactStore& store, std::int32_t id,
                                       const std::string& user_id) {
  auto contact = store.get_contact(id);
  // The owner is copied out before the contact is moved into owned_by, since a reference into the
  // contact would then refer to a moved-from string.
  const std::string owner = contact ? contact->user_id : std::string();
  return owned_by(std::move(contact), owner, user_id);
}

// Does the same check as owned_contact but asks the store only for the owner. On success the
// string returned is that owner, equal to user_id, and not the contact's id.
Found<std::string> owned_contact_id(const contacts::ContactStore& store, std::int32_t id, const std::string& user_id) {
  auto owner = store.contact_owner(id);
  const std::string who = owner ? *owner : std::string();
  return owned_by(std::move(owner), who, user_id);
}

}  // namespace crm

std::string_view deal_lifecycle_state(std::string_view stage) {
  // " Closed_Won " becomes "closed_won" and gives "closed", while "won" gives "open". Both results
  // are string literals, so the returned view stays valid after word is gone.
  const std::string word = text::ascii_lower(text::trim(stage));
  return word == "closed_won" || word == "closed_lost" ? "closed" : "open";
}

namespace {

constexpr std::uint64_t kTickMaxLimit = 500;

}  // namespace

// One pass of the CRM maintenance job for one user, with the job's own
// pieces: both lists are read before anything changes, every stale deal is
// reported (the job's once-per-period memory is its own), and a follow-up is
// announced only when its new time was stored.
http::HttpResponse crm_scheduler_tick(AppState state, const http::Headers&, CrmSchedulerTickRequest request) {
  using R = CrmSchedulerTickRequest;
  // The same limit goes to each list separately, so stale deals do not use up room meant for
  // follow-ups.
  const auto limit = static_cast<std::int64_t>(bounded_size(request.limit, R::default_limit, kTickMaxLimit));
  // Zero or negative days and hours are raised to 1.
  const std::int64_t days = std::max<std::int64_t>(request.stale_after_days.value_or(R::default_stale_after_days), 1);
  const std::int64_t sla_hours = std::max<std::int64_t>(request.sla_hours.value_or(R::default_sla_hours), 1);
  // The clock is read once, so the due check, the events and the new follow-up time all work from
  // the same moment.
  const std::int64_t now = dealflow::now_ts();
  const std::int64_t scheduled_for = jobs::next_followup_at(now, sla_hours);

  auto deals = jobs::open_crm_deal_source(state.db_path);
  if (!deals) return error_response(500, deals.error());
  auto contacts = jobs::open_crm_contact_source(state.db_path);
  if (!contacts) return error_response(500, contacts.error());
  auto stale = (*deals)->list_stale_deals(request.user_id, days, limit);
  if (!stale) return error_response(500, stale.error());
  auto due = (*contacts)->list_followups_due(request.user_id, now, limit);
  if (!due) return error_response(500, due.error());

  // stale_count is the size of the list after the limit, so it can be lower than the number of
  // stale deals stored. The follow-up count stays 0 until rescheduling is done.
  CrmSchedulerTickResponse answer{"ok", stale->size(), 0, {}};
  for (const auto& deal : *stale) {
    UiEvent event = jobs::stale_deal_event(request.user_id, deal, days, now);
    // The answer takes its copy before the event is moved into the sender; in the other order it
    // would store a moved-from event.
    answer.events.push_back(event);
    crm::send_event(state, std::move(event));
  }
  auto scheduled = jobs::reschedule_followups(**contacts, request.user_id, *due, scheduled_for, sla_hours, now);
  // Counts the events returned, not the contacts due: with 5 due and 3 new times stored, the
  // answer says 3.
  answer.followups_scheduled = scheduled.size();
  for (auto& event : scheduled) {
    answer.events.push_back(event);
    crm::send_event(state, std::move(event));
  }
  return respond(answer);
}

}  // namespace qm::daemon::routes
