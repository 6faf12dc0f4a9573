/*
 * Adapts the contact store to the CrmContactSource interface. The open function opens the store on
 * the given path and hands back a shared source that owns it; later calls go to that same store.
 */
#include "daemon/jobs/crm_contact_source.h"

#include "contacts/store.h"

namespace qm::daemon::jobs {
namespace {

class StoreContactSource final : public CrmContactSource {
 public:
  explicit StoreContactSource(contacts::ContactStore store) : store_(std::move(store)) {}

  Result<std::vector<std::string>> list_user_ids(std::int64_t limit) override { return store_.list_user_ids(limit); }
  Result<std::vector<CrmContact>> list_followups_due(const std::string& user_id, std::int64_t now,
                                                     std::int64_t limit) override {
    std::vector<CrmContact> out;
    // Only the id is passed on. An error from the store returns before the loop starts.
    for (const auto& c : QM_TRY(store_.list_followups_due(user_id, now, limit))) out.push_back({c.id});
    return out;
  }
  Result<void> set_followup_due_at(std::int32_t contact_id, std::int64_t at) override {
    // Callers learn only whether the update succeeded.
    QM_TRY(store_.set_followup_due_at(contact_id, at));
    return {};
  }

 private:
  contacts::ContactStore store_;
};

}  // namespace

Result<std::shared_ptr<CrmContactSource>> open_crm_contact_source(const std::string& db_path) {
  return std::shared_ptr<CrmContactSource>(
      std::make_shared<StoreContactSource>(QM_TRY(contacts::ContactStore::open(db_path))));
}

}  // namespace qm::daemon::jobs
