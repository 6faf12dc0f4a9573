// Records of the CRM contact, note and deal routes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/requests/reading.h"
#include "dealflow/fsm.h"

namespace qm::daemon {

// POST /crm/contacts/create, POST /crm/contact/create
struct CrmCreateContactRequest {
  std::string user_id;
  std::string full_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> company;
  std::optional<std::string> job_title;
  std::optional<bool> is_decision_maker;
  std::optional<std::string> notes;
  std::optional<std::int64_t> followup_due_at;
};

// POST /crm/contacts/update, POST /crm/contact/update
struct CrmUpdateContactRequest {
  std::string user_id;
  std::int32_t id = 0;
  std::optional<std::string> full_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> company;
  std::optional<std::string> job_title;
  std::optional<bool> is_decision_maker;
};

// POST /crm/contacts/delete, POST /crm/contact/delete
struct CrmDeleteContactRequest {
  std::string user_id;
  std::int32_t id = 0;
};

// POST /crm/contacts/notes
struct CrmCreateContactNoteRequest {
  std::string user_id;
  std::int32_t contact_id = 0;
  std::string body;
  std::optional<std::string> author;
};

// POST /crm/contacts/notes/update
struct CrmUpdateContactNoteRequest {
  std::string user_id;
  std::int32_t note_id = 0;
  std::string body;
  std::optional<std::string> author;
};

// POST /crm/contacts/notes/delete
struct CrmDeleteContactNoteRequest {
  std::string user_id;
  std::int32_t note_id = 0;
};

// POST /crm/deals/notes
struct CrmCreateDealNoteRequest {
  std::string user_id;
  std::int32_t deal_id = 0;
  std::string body;
  std::optional<std::string> author;
};

// POST /crm/deals/notes/update
struct CrmUpdateDealNoteRequest {
  std::string user_id;
  std::int32_t note_id = 0;
  std::string body;
  std::optional<std::string> author;
};

// POST /crm/deals/notes/delete
struct CrmDeleteDealNoteRequest {
  std::string user_id;
  std::int32_t note_id = 0;
};

// POST /crm/deals/create, POST /crm/deal/create
struct CrmCreateDealRequest {
  std::string user_id;
  std::string title;
  std::optional<std::string> account_name;
  std::optional<std::string> stage;
  std::optional<std::string> owner;
  std::optional<std::int64_t> value_cents;
  std::optional<std::int32_t> confidence_bps;
  std::optional<std::string> t_shirt_size;
  std::optional<std::int32_t> story_points;
  std::optional<std::int64_t> expected_close_at;
  std::optional<std::string> risk_level;
  std::optional<std::string> notes;
  std::optional<bool> deal_intake_requested;
  std::optional<double> required_story_points_new_job;
  std::optional<std::int64_t> required_upfront_cost_minor;
  std::optional<std::int64_t> current_cash_minor;
  std::optional<std::string> intake_urgency;
  // What the route uses for an absent field.
  static constexpr std::string_view default_stage = dealflow::kNewDealStage;
  static constexpr bool default_deal_intake_requested = false;
  static constexpr std::int64_t default_required_upfront_cost_minor = 0;
  static constexpr std::int64_t default_current_cash_minor = 0;
};

// POST /crm/deals/update, POST /crm/deal/update
struct CrmUpdateDealRequest {
  std::string user_id;
  std::int32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> account_name;
  std::optional<std::int64_t> value_cents;
  std::optional<std::string> t_shirt_size;
  std::optional<std::int32_t> story_points;
};

// POST /crm/deals/delete, POST /crm/deal/delete
struct CrmDeleteDealRequest {
  std::string user_id;
  std::int32_t id = 0;
};

// POST /crm/deals/move_stage, POST /crm/deal/move_stage
struct CrmMoveDealStageRequest {
  std::string user_id;
  std::int32_t id = 0;
  std::string stage;
};

// POST /crm/deals/clone, POST /crm/deal/clone
struct CrmCloneDealRequest {
  std::string user_id;
  std::int32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> owner;
};

// POST /crm/deals/contacts
struct CrmAttachDealContactRequest {
  std::string user_id;
  std::int32_t deal_id = 0;
  std::int32_t contact_id = 0;
  std::optional<std::string> role;
  // What the route uses for an absent or blank field.
  static constexpr std::string_view default_role = "participant";
};

// GET /crm/contacts, /crm/deals, /crm/stale_deals, /crm/followups_due
struct CrmListQuery {
  std::string user_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> stage;
  std::optional<std::string> lifecycle;
  std::optional<std::int32_t> contact_id;
  std::optional<std::int64_t> stale_after_days;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 200;
  static constexpr std::uint64_t default_offset = 0;
  static constexpr std::int64_t default_stale_after_days = 14;
};

// GET /crm/contacts/notes
struct CrmContactNotesQuery {
  std::string user_id;
  std::int32_t contact_id = 0;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 50;
};

// GET /crm/deals/notes
struct CrmDealNotesQuery {
  std::string user_id;
  std::int32_t deal_id = 0;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 50;
};

// GET /crm/contacts/financial_summary; `id` stands in when `contact_id` is none
struct CrmContactFinancialSummaryQuery {
  std::string user_id;
  std::optional<std::int32_t> contact_id;
  std::optional<std::int32_t> id;
};

// GET /crm/deals/contacts
struct CrmDealContactsQuery {
  std::string user_id;
  std::int32_t deal_id = 0;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 200;
};

const Schema& schema_for(const CrmCreateContactRequest*);
const Schema& schema_for(const CrmUpdateContactRequest*);
const Schema& schema_for(const CrmDeleteContactRequest*);
const Schema& schema_for(const CrmCreateContactNoteRequest*);
const Schema& schema_for(const CrmUpdateContactNoteRequest*);
const Schema& schema_for(const CrmDeleteContactNoteRequest*);
const Schema& schema_for(const CrmCreateDealNoteRequest*);
const Schema& schema_for(const CrmUpdateDealNoteRequest*);
const Schema& schema_for(const CrmDeleteDealNoteRequest*);
const Schema& schema_for(const CrmCreateDealRequest*);
const Schema& schema_for(const CrmUpdateDealRequest*);
const Schema& schema_for(const CrmDeleteDealRequest*);
const Schema& schema_for(const CrmMoveDealStageRequest*);
const Schema& schema_for(const CrmCloneDealRequest*);
const Schema& schema_for(const CrmAttachDealContactRequest*);
const Schema& schema_for(const CrmListQuery*);
const Schema& schema_for(const CrmContactNotesQuery*);
const Schema& schema_for(const CrmDealNotesQuery*);
const Schema& schema_for(const CrmContactFinancialSummaryQuery*);
const Schema& schema_for(const CrmDealContactsQuery*);

}  // namespace qm::daemon
