// The CRM contact and deal routes: contacts, their notes and follow-ups,
// deals with their notes, contact roles and stage moves, the financial
// summary of a contact and the on-demand CRM maintenance tick. Every handler
// takes the state, the headers and the decoded record, after the token check
// of guard_route, and answers JSON.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/records.h"
#include "db/store_files.h"

namespace qm::tools {
class DealCapacity;
}

namespace qm::daemon::routes {

// What the CRM routes reach beyond the handler state. The capacity opener
// opens the capacity store for the deal intake check in its file; while it is
// empty (no capacity store in the program) the check is skipped.
struct CrmServices {
  std::function<Result<std::shared_ptr<tools::DealCapacity>>(const db::StoreFiles& files)> deal_capacity;
};

// "closed" for closed_won and closed_lost (trimmed, ASCII case folded), "open"
// for any other text.
std::string_view deal_lifecycle_state(std::string_view stage);

// Contacts
http::HttpResponse crm_contacts(AppState state, const http::Headers& headers, CrmListQuery query);
http::HttpResponse crm_followups_due(AppState state, const http::Headers& headers, CrmListQuery query);
http::HttpResponse crm_contact_create(AppState state, const http::Headers& headers, CrmCreateContactRequest request);
http::HttpResponse crm_contact_update(AppState state, const http::Headers& headers, CrmUpdateContactRequest request);
http::HttpResponse crm_contact_delete(AppState state, const http::Headers& headers, CrmDeleteContactRequest request);
http::HttpResponse crm_contact_financial_summary(AppState state, const http::Headers& headers,
                                                 CrmContactFinancialSummaryQuery query);
http::HttpResponse crm_contact_notes(AppState state, const http::Headers& headers, CrmContactNotesQuery query);
http::HttpResponse crm_create_contact_note(AppState state, const http::Headers& headers,
                                           CrmCreateContactNoteRequest request);
http::HttpResponse crm_update_contact_note(AppState state, const http::Headers& headers,
                                           CrmUpdateContactNoteRequest request);
http::HttpResponse crm_delete_contact_note(AppState state, const http::Headers& headers,
                                           CrmDeleteContactNoteRequest request);

// Deals
http::HttpResponse crm_deals(AppState state, const http::Headers& headers, CrmListQuery query);
http::HttpResponse crm_stale_deals(AppState state, const http::Headers& headers, CrmListQuery query);
http::HttpResponse crm_deal_create(AppState state, const http::Headers& headers, CrmCreateDealRequest request,
                                   const CrmServices& services = {});
http::HttpResponse crm_update_deal(AppState state, const http::Headers& headers, CrmUpdateDealRequest request);
http::HttpResponse crm_deal_delete(AppState state, const http::Headers& headers, CrmDeleteDealRequest request);
http::HttpResponse crm_move_deal_stage(AppState state, const http::Headers& headers, CrmMoveDealStageRequest request);
http::HttpResponse crm_clone_deal(AppState state, const http::Headers& headers, CrmCloneDealRequest request);
http::HttpResponse crm_deal_notes(AppState state, const http::Headers& headers, CrmDealNotesQuery query);
http::HttpResponse crm_create_deal_note(AppState state, const http::Headers& headers, CrmCreateDealNoteRequest request);
http::HttpResponse crm_update_deal_note(AppState state, const http::Headers& headers, CrmUpdateDealNoteRequest request);
http::HttpResponse crm_delete_deal_note(AppState state, const http::Headers& headers, CrmDeleteDealNoteRequest request);
http::HttpResponse crm_deal_contacts(AppState state, const http::Headers& headers, CrmDealContactsQuery query);
http::HttpResponse crm_attach_contact_to_deal(AppState state, const http::Headers& headers,
                                              CrmAttachDealContactRequest request);

// CRM maintenance for one user, on demand
http::HttpResponse crm_scheduler_tick(AppState state, const http::Headers& headers, CrmSchedulerTickRequest request);


}  // namespace qm::daemon::routes
