/*
 * Runs one CRM pass over the users found in the deal and contact stores, sending events for stale
 * deals and for follow-ups it has moved. Each run opens its stores, gathers the users, then
 * handles them one by one with a single clock reading. Memory of announced deals outlives the run
 * and is what keeps an untouched deal from being announced at each pass; it is kept in the job
 * object, not stored.
 */
#include "jobs/crm_maintenance_job.h"

#include <set>

#include "jobs/job_settings.h"
#include "scheduler/scheduling_store.h"

namespace qm::jobs {

UiEvent stale_deal_event(const std::string& user, const CrmDeal& deal, std::int64_t stale_after_days,
                         std::int64_t now) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["deal_id"] = deal.id;
  payload["last_updated_at"] = deal.updated_at;
  payload["stage"] = deal.stage;
  payload["stale_after_days"] = stale_after_days;
  return UiEvent{"deal_stale_detected", user, "dealflow", "stale", std::move(payload), now};
}

// With now = 1000 and 48 hours this gives 1000 + 172800 = 173800; 0 or negative hours count as
// one, giving 4600, so the follow-up doesn't stay due at once.
std::int64_t next_followup_at(std::int64_t now, std::int64_t sla_hours) {
  return scheduler::saturating_add(now, scheduler::saturating_mul(std::max<std::int64_t>(sla_hours, 1), 3600));
}

std::vector<UiEvent> reschedule_followups(CrmContactSource& contacts, const std::string& user,
                                          const std::vector<CrmContact>& due, std::int64_t scheduled_for,
                                          std::int64_t sla_hours, std::int64_t now) {
  std::vector<UiEvent> events;
  for (const auto& contact : due) {
    // Announcing a follow-up that was not stored would promise what the
    // contact does not show.
    if (!contacts.set_followup_due_at(contact.id, scheduled_for).ok()) continue;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["contact_id"] = contact.id;
    payload["scheduled_for"] = scheduled_for;
    payload["sla_hours"] = sla_hours;
    events.push_back(UiEvent{"followup_scheduled", user, "contacts", "scheduled", std::move(payload), now});
  }
  return events;
}

CrmMaintenanceJob::CrmMaintenanceJob(std::string db_path, std::chrono::seconds interval, UiEventSender ui_events,
                                     CrmSettings settings, CrmStoreOpeners stores, Clock clock)
    : db_path_(std::move(db_path)),
      interval_(interval_from_seconds(interval)),
      ui_events_(std::move(ui_events)),
      settings_(settings),
      stores_(std::move(stores)),
      clock_(clock ? std::move(clock) : Clock(scheduler::now_ts)) {}

Result<void> CrmMaintenanceJob::run() {
  if (!stores_.deals && !stores_.contacts) return {};
  // Held for the whole run, since overlapping runs would otherwise change the announced deals
  // together and could announce one twice.
  std::lock_guard lock(mu_);
  std::shared_ptr<CrmDealSource> deals;
  std::shared_ptr<CrmContactSource> contacts;
  // Both stores are opened before any work, so a failed open ends the run with nothing announced
  // or rescheduled.
  if (stores_.deals) deals = QM_TRY(stores_.deals(db_path_));
  if (stores_.contacts) contacts = QM_TRY(stores_.contacts(db_path_));

  // A set, so a user present in both stores is visited once.
  std::set<std::string> users;
  if (deals) {
    for (auto& u : QM_TRY(deals->list_user_ids(kCrmUserIdLimit))) users.insert(std::move(u));
  }
  if (contacts) {
    for (auto& u : QM_TRY(contacts->list_user_ids(kCrmUserIdLimit))) users.insert(std::move(u));
  }
  if (users.empty()) {
    announced_.clear();
    return {};
  }

  const std::int64_t now = clock_();
  const std::int64_t next_followup = next_followup_at(now, settings_.sla_hours);
  const auto limit = static_cast<std::int64_t>(settings_.limit);

  for (const auto& user : users) {
    if (deals) announce_stale_deals(*deals, user, now);
    if (!contacts) continue;

    auto due = contacts->list_followups_due(user, now, limit);
    // A failed listing skips this user's follow-ups and the run goes on with the next user.
    if (!due) continue;
    for (auto& event : reschedule_followups(*contacts, user, *due, next_followup, settings_.sla_hours, now)) {
      (void)ui_events_.send(std::move(event));
    }
  }
  return {};
}

void CrmMaintenanceJob::announce_stale_deals(CrmDealSource& deals, const std::string& user, std::int64_t now) {
  const std::int64_t days = std::max<std::int64_t>(settings_.stale_after_days, 1);
  const auto limit = static_cast<std::int64_t>(settings_.limit);
  auto stale = deals.list_stale_deals(user, days, limit);
  if (!stale) return;
  const std::int64_t period = scheduler::saturating_mul(days, 86400);

  // A list as long as the limit may have been cut off, so a deal missing from it proves nothing
  // and the memory is left alone.
  if (stale->size() < static_cast<std::size_t>(limit)) {
    // The whole stale list was seen: a deal missing from it changed or closed.
    std::set<std::int32_t> ids;
    for (const auto& d : *stale) ids.insert(d.id);
    // The map is ordered by user, then deal id, so starting at the smallest id walks just this
    // user's entries; erase returns the next one, which keeps the iterator valid.
    for (auto it = announced_.lower_bound({user, INT32_MIN}); it != announced_.end() && it->first.first == user;) {
      it = ids.contains(it->first.second) ? std::next(it) : announced_.erase(it);
    }
  }

  for (const auto& deal : *stale) {
    auto& seen = announced_[{user, deal.id}];
    // A new entry has at = 0 and counts as fresh. With 14 days the period is 1209600 seconds: a
    // deal announced at 1000000 stays quiet until 2209600 unless its updated_at changes.
    const bool fresh = seen.at == 0 || seen.updated_at != deal.updated_at;
    if (!fresh && scheduler::saturating_add(seen.at, period) > now) continue;
    // Zero is reserved for never announced, so a clock reading of 0 is stored as 1.
    seen = {deal.updated_at, now == 0 ? 1 : now};
    (void)ui_events_.send(stale_deal_event(user, deal, settings_.stale_after_days, now));
  }
}

}  // namespace qm::jobs
