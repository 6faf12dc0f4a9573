/*
 * Adapts the contact store to the narrow interface the CRM job works with, so the job depends on
 * ids and results rather than on the store's own records. The opener moves an opened store into
 * the adapter, which then owns it until the last shared pointer is gone. Errors from opening,
 * listing or writing go back to the caller.
 */
#include "jobs/crm_contact_source.h"

#include "config/config.h"
#include "contacts/store.h"

namespace qm::jobs {
namespace {

class StoreContactSource final : public CrmContactSource {
 public:
  explicit StoreContactSource(contacts::ContactStore store) : store_(std::move(store)) {}

  Result<std::vector<std::string>> list_user_ids(std::int64_t limit) override { return store_.list_user_ids(limit); }
  Result<std::vector<CrmContact>> list_followups_due(const std::string& user_id, std::int64_t now,
                                                     std::int64_t limit) override {
    std::vector<CrmContact> out;
    // Just the id is carried over, since rescheduling needs nothing else of a contact.
    for (const auto& c : QM_TRY(store_.list_followups_due(user_id, now, limit))) out.push_back({c.id});
    return out;
  }
  Result<void> set_followup_due_at(std::int32_t contact_id, std::int64_t at) override {
    QM_TRY(store_.set_followup_due_at(contact_id, at));
    return {};
  }

 private:
  contacts::ContactStore store_;
};

}  // namespace

Result<std::shared_ptr<CrmContactSource>> open_crm_contact_source(const std::string& daemon_db) {
  auto store = QM_TRY(contacts::ContactStore::open(config::stored_store_file(daemon_db, db::Store::Contacts)));
  return std::shared_ptr<CrmContactSource>(std::make_shared<StoreContactSource>(std::move(store)));
}

}  // namespace qm::jobs
