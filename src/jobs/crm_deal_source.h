// The CRM maintenance job's view of the deal store.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "jobs/crm_maintenance_job.h"

namespace qm::jobs {

// Opens the deal store at every call, in its file under the configuration
// stored in the daemon's database.
Result<std::shared_ptr<CrmDealSource>> open_crm_deal_source(const std::string& daemon_db);

}  // namespace qm::jobs
