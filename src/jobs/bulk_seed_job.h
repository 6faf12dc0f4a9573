// The bulk CRM and finance seeding run of the job workers: for each index a
// contact, a deal with the contact as its primary, a to-do item linked to
// both and, for the receivable and the payable side, an evidence record, a
// submitted payment intent and its confirmed settlement (which the finance
// store projects into the ledger). No model is involved.
#pragma once
#include <cstdint>
#include <string>

#include "core/error.h"

namespace qm::jobs {

// Opens the contacts, deal, to-do and finance stores at their configured
// paths under the configuration stored in `db_path` (else `db_path`), writes
// `count` indexes and returns "Created {} contacts, {} deals, {} deal-contact
// links, {} AR/AP intents, {} confirmed settlements, and {} general ledger
// projection rows." The first failing write ends the run with its error;
// what was written before it stays. A later run for the same user takes
// over the contacts, deals and open to-do items of an earlier one, skips the
// finance sides it completed and finishes the ones it left part-way, and
// counts only the finance records it writes itself.
Result<std::string> run_bulk_crm_finance_seed_job(const std::string& user_id, const std::string& db_path,
                                                  std::uint32_t count);

}  // namespace qm::jobs
