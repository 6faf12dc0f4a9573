// The contact store as the CRM maintenance job's contact source.
#pragma once
#include <memory>
#include <string>

#include "jobs/crm_maintenance_job.h"

namespace qm::jobs {

// Opens the contact store in its file under the configuration stored in the
// daemon's database.
Result<std::shared_ptr<CrmContactSource>> open_crm_contact_source(const std::string& daemon_db);

}  // namespace qm::jobs
