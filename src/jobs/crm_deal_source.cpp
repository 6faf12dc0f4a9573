/*
 * Presents the deal store to the CRM job through its small read interface. The opener resolves the
 * store's file from the daemon's database, opens it and hands it to an adapter that owns it from
 * then on, while a failed open or query is returned as the error.
 */
#include "jobs/crm_deal_source.h"

#include "config/config.h"
#include "dealflow/store.h"

namespace qm::jobs {
namespace {

class DealStoreSource final : public CrmDealSource {
 public:
  explicit DealStoreSource(dealflow::DealflowStore store) : store_(std::move(store)) {}

  Result<std::vector<std::string>> list_user_ids(std::int64_t limit) override { return store_.list_user_ids(limit); }

  Result<std::vector<CrmDeal>> list_stale_deals(const std::string& user_id, std::int64_t days,
                                                std::int64_t limit) override {
    std::vector<CrmDeal> out;
    for (auto& d : QM_TRY(store_.list_stale_deals(user_id, days, limit))) {
      // The stage can be moved out because the fetched list is dropped after the loop.
      out.push_back({d.id, std::move(d.stage), d.updated_at});
    }
    return out;
  }

 private:
  dealflow::DealflowStore store_;
};

}  // namespace

Result<std::shared_ptr<CrmDealSource>> open_crm_deal_source(const std::string& daemon_db) {
  auto store = QM_TRY(dealflow::DealflowStore::open(config::stored_store_file(daemon_db, db::Store::Deals)));
  return std::shared_ptr<CrmDealSource>(std::make_shared<DealStoreSource>(std::move(store)));
}

}  // namespace qm::jobs
