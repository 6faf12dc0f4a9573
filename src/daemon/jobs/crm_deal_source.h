// The CRM maintenance job's view of the deal store.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "daemon/jobs/crm_maintenance_job.h"

namespace qm::daemon::jobs {

// Opens the deal store on the path at every call.
Result<std::shared_ptr<CrmDealSource>> open_crm_deal_source(const std::string& db_path);

}  // namespace qm::daemon::jobs
