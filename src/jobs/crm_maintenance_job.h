// CRM maintenance: each run announces every user's stale open deals and
// pushes each due contact follow-up forward by the service-level period,
// announcing it. A stale deal is announced once per stale period (again only
// when it stays untouched that long, or once it changed and went stale anew).
// The contact and deal stores are reached through the narrow interfaces
// below, opened afresh at every run; a run visits the stores it has openers for.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ui_event.h"
#include "jobs/agent_facade.h"
#include "jobs/job_settings.h"
#include "interfaces/scheduler.h"

namespace qm::jobs {

struct CrmDeal {
  std::int32_t id = 0;
  std::string stage;
  std::int64_t updated_at = 0;
};

struct CrmContact {
  std::int32_t id = 0;
};

class CrmDealSource {
 public:
  virtual ~CrmDealSource() = default;
  virtual Result<std::vector<std::string>> list_user_ids(std::int64_t limit) = 0;
  // Open deals (not closed_won / closed_lost) untouched for `days` days, oldest first.
  virtual Result<std::vector<CrmDeal>> list_stale_deals(const std::string& user_id, std::int64_t days,
                                                        std::int64_t limit) = 0;
};

class CrmContactSource {
 public:
  virtual ~CrmContactSource() = default;
  virtual Result<std::vector<std::string>> list_user_ids(std::int64_t limit) = 0;
  // Unmerged contacts whose follow-up is set and at most `now`, earliest first.
  virtual Result<std::vector<CrmContact>> list_followups_due(const std::string& user_id, std::int64_t now,
                                                             std::int64_t limit) = 0;
  virtual Result<void> set_followup_due_at(std::int32_t contact_id, std::int64_t at) = 0;
};

// Opens the stores on the database path: deals first, then contacts.
struct CrmStoreOpeners {
  std::function<Result<std::shared_ptr<CrmDealSource>>(const std::string& db_path)> deals;
  std::function<Result<std::shared_ptr<CrmContactSource>>(const std::string& db_path)> contacts;
};

inline constexpr std::int64_t kCrmUserIdLimit = 1000;

// The pieces of one CRM pass that the job and the on-demand tick share.
// "deal_stale_detected" for one stale deal of `user`.
UiEvent stale_deal_event(const std::string& user, const CrmDeal& deal, std::int64_t stale_after_days, std::int64_t now);
// now + sla_hours (at least 1) hours, saturating.
std::int64_t next_followup_at(std::int64_t now, std::int64_t sla_hours);
// Stores `scheduled_for` as each due contact's next follow-up; the
// "followup_scheduled" events (built, not sent) of the contacts whose write
// succeeded, in list order. A failed write is skipped.
std::vector<UiEvent> reschedule_followups(CrmContactSource& contacts, const std::string& user,
                                          const std::vector<CrmContact>& due, std::int64_t scheduled_for,
                                          std::int64_t sla_hours, std::int64_t now);

class CrmMaintenanceJob : public interfaces::ScheduledJob {
 public:
  // A store without an opener is left out of the run; with neither the run
  // does nothing.
  CrmMaintenanceJob(std::string db_path, std::chrono::seconds interval, UiEventSender ui_events,
                    CrmSettings settings, CrmStoreOpeners stores = {}, Clock clock = {});

  std::string_view name() const override { return "crm_maintenance"; }
  std::chrono::nanoseconds interval() const override { return interval_; }
  Result<void> run() override;

 private:
  struct Announced {
    std::int64_t updated_at = 0;
    std::int64_t at = 0;
  };
  void announce_stale_deals(CrmDealSource& deals, const std::string& user_id, std::int64_t now);

  std::string db_path_;
  std::chrono::nanoseconds interval_;
  UiEventSender ui_events_;
  CrmSettings settings_;
  CrmStoreOpeners stores_;
  Clock clock_;

  std::mutex mu_;
  std::map<std::pair<std::string, std::int32_t>, Announced> announced_;  // (user, deal id)
};

}  // namespace qm::jobs
