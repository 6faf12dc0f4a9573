// Recognises a free-text request for a batch of linked CRM and finance
// sample records ("create 10 contacts with deals and an AR ledger") and the
// number of records it asks for. Pure; used by the chat hand-off rule and by
// the job workers, which run such a job through the seeding workflow.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::agent_jobs {

inline constexpr std::uint32_t kMaxBulkSeedCount = 50;

// The requested count, clamped to 1..50, or none when the text is no such
// request: it must mention contacts, deals and a finance word (AR, AP,
// accounts receivable/payable, ledger) and hold "create|generate|build|insert
// <digits> [up to three words] contact(s)". Never fails.
std::optional<std::uint32_t> parse_bulk_crm_finance_seed_count(std::string_view text);

}  // namespace qm::agent_jobs
