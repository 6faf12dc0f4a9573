// The answer records of the CRM contact and deal routes and of the CRM
// maintenance tick; the deletion answer is shared with the reminders.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "contacts/financial_summary.h"
#include "contacts/records.h"
#include "core/record_fields.h"
#include "core/ui_event.h"
#include "dealflow/records.h"

namespace qm::daemon::routes {

// GET /crm/contacts, GET /crm/followups_due
struct ContactsResponse {
  std::vector<contacts::Contact> contacts;
};
template <class F>
void each_field(const ContactsResponse& r, F&& f) {
  f("contacts", r.contacts);
}

// A contact created or changed.
struct CrmContactMutationResponse {
  std::string status;
  contacts::Contact contact;
};
template <class F>
void each_field(const CrmContactMutationResponse& r, F&& f) {
  f("status", r.status);
  f("contact", r.contact);
}

// A contact, deal or reminder deletion; `deleted` false when nothing was there.
struct CrmDeleteResponse {
  std::string status;
  std::int32_t id = 0;
  bool deleted = false;
};
template <class F>
void each_field(const CrmDeleteResponse& r, F&& f) {
  f("status", r.status);
  f("id", r.id);
  f("deleted", r.deleted);
}

struct CrmContactFinancialSummaryResponse {
  std::string status;
  contacts::ContactFinancialSummary summary;
};
template <class F>
void each_field(const CrmContactFinancialSummaryResponse& r, F&& f) {
  f("status", r.status);
  f("summary", r.summary);
}

struct CrmContactNotesResponse {
  std::vector<contacts::ContactNote> notes;
};
template <class F>
void each_field(const CrmContactNotesResponse& r, F&& f) {
  f("notes", r.notes);
}

struct CrmContactNoteMutationResponse {
  std::string status;
  contacts::ContactNote note;
};
template <class F>
void each_field(const CrmContactNoteMutationResponse& r, F&& f) {
  f("status", r.status);
  f("note", r.note);
}

// A contact or deal note deletion.
struct CrmNoteDeleteResponse {
  std::string status;
  std::int32_t note_id = 0;
  bool deleted = false;
};
template <class F>
void each_field(const CrmNoteDeleteResponse& r, F&& f) {
  f("status", r.status);
  f("note_id", r.note_id);
  f("deleted", r.deleted);
}

// GET /crm/deals, GET /crm/stale_deals
struct DealsResponse {
  std::vector<dealflow::Deal> deals;
};
template <class F>
void each_field(const DealsResponse& r, F&& f) {
  f("deals", r.deals);
}

// A deal created, changed, moved or cloned.
struct CrmDealMutationResponse {
  std::string status;
  dealflow::Deal deal;
};
template <class F>
void each_field(const CrmDealMutationResponse& r, F&& f) {
  f("status", r.status);
  f("deal", r.deal);
}

// The deal's contact roles (not the contacts themselves).
struct CrmDealContactsResponse {
  std::vector<dealflow::DealContactRole> contacts;
};
template <class F>
void each_field(const CrmDealContactsResponse& r, F&& f) {
  f("contacts", r.contacts);
}

struct CrmAttachDealContactResponse {
  std::string status;
  dealflow::DealContactRole contact;
};
template <class F>
void each_field(const CrmAttachDealContactResponse& r, F&& f) {
  f("status", r.status);
  f("contact", r.contact);
}

struct CrmDealNotesResponse {
  std::vector<dealflow::DealNote> notes;
};
template <class F>
void each_field(const CrmDealNotesResponse& r, F&& f) {
  f("notes", r.notes);
}

struct CrmDealNoteMutationResponse {
  std::string status;
  dealflow::DealNote note;
};
template <class F>
void each_field(const CrmDealNoteMutationResponse& r, F&& f) {
  f("status", r.status);
  f("note", r.note);
}

// `events`: the UI events the tick sent, stale deals first.
struct CrmSchedulerTickResponse {
  std::string status;
  std::uint64_t stale_count = 0;
  std::uint64_t followups_scheduled = 0;
  std::vector<UiEvent> events;
};
template <class F>
void each_field(const CrmSchedulerTickResponse& r, F&& f) {
  f("status", r.status);
  f("stale_count", r.stale_count);
  f("followups_scheduled", r.followups_scheduled);
  f("events", r.events);
}

}  // namespace qm::daemon::routes
