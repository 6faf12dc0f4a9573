// The CRM contact routes: lists, create, update, delete, notes and the
// financial summary.
#include <algorithm>
#include <limits>

#include "contacts/financial_summary.h"
#include "contacts/statements.h"
#include "contacts/validation.h"
#include "core/text.h"
#include "daemon/routes/crm_common.h"
#include "daemon/routes/crm.h"
#include "daemon/routes/finance_support.h"
#include "daemon/routes/operations.h"
#include "daemon/responses.h"

namespace qm::daemon::routes {

using contacts::Contact;
using nlohmann::ordered_json;

// Writes one page of the user's contacts straight into the answer: the store hands each row to
// `add`, which turns it into JSON at once, so the page is never gathered as a vector of records.
// The status is chosen only after the read ends, so a read that fails halfway throws the partial
// text away and answers 500.
http::HttpResponse crm_contacts(AppState state, const http::Headers&, CrmListQuery query) {
  const auto limit = static_cast<std::int64_t>(bounded_size(query.limit, CrmListQuery::default_limit, crm::kMaxPage));
  // The query's offset is unsigned and the store's is signed. Capping it first keeps the cast from
  // turning negative: 9223372036854775808 becomes 9223372036854775807, a page past the end, not a
  // negative offset.
  const auto offset = static_cast<std::int64_t>(
      std::min<std::uint64_t>(query.offset.value_or(CrmListQuery::default_offset),
                              std::numeric_limits<std::int64_t>::max()));
  // The macro declares `store`, or returns the refusal from this handler. The lambda below borrows
  // `store` and the query by reference, which holds because the read finishes before the handler
  // returns.
  QM_CRM_FOUND(store, crm::open_contacts(state));
  return crm::list_answer_while_read<ContactsResponse>(
      limit, [&](const auto& add) { return store.each_contact_of_page(query.user_id, limit, offset, add); });
}

// Takes the user and the limit from the query but not the offset: a caller gets at most `limit`
// due contacts and cannot page further.
http::HttpResponse crm_followups_due(AppState state, const http::Headers&, CrmListQuery query) {
  const auto limit = static_cast<std::int64_t>(bounded_size(query.limit, CrmListQuery::default_limit, crm::kMaxPage));
  // Read once, so that a single moment decides for the whole listing which follow-ups are due.
  const std::int64_t now = contacts::now_ts();
  QM_CRM_FOUND(store, crm::open_contacts(state));
  return crm::list_answer_while_read<ContactsResponse>(
      limit, [&](const auto& add) { return store.each_followup_due(query.user_id, now, limit, add); });
}

http::HttpResponse crm_contact_create(AppState state, const http::Headers&, CrmCreateContactRequest request) {
  // `name` is a view into request.full_name, so that string must stay untouched until the row has
  // its own copy; the other texts can be moved. "  Ann " is stored as "Ann", and a name of blanks
  // alone is refused before the store is opened.
  const std::string_view name = text::trim(request.full_name);
  if (name.empty()) return error_response(400, "Contact full_name is required");
  QM_CRM_FOUND(store, crm::open_contacts(state));
  contacts::NewContact row;
  row.user_id = request.user_id;
  row.full_name = std::string(name);
  row.email = std::move(request.email);
  row.phone = std::move(request.phone);
  row.company = std::move(request.company);
  row.job_title = std::move(request.job_title);
  row.is_decision_maker = request.is_decision_maker;
  row.notes = std::move(request.notes);
  row.followup_due_at = request.followup_due_at;
  // The user's own request: the address and number are the user's words.
  row.address_filed_by = contacts::AddressFiler::User;
  auto created = store.create_contact(std::move(row));
  if (!created) return error_response(400, created.error());

  // Built from the stored record and not from the request. A contact without a company still
  // carries the key, with null, so listeners find the same keys each time.
  nlohmann::json payload = {{"company", created->company ? nlohmann::json(*created->company) : nlohmann::json()},
                            {"contact_id", created->id},
                            {"full_name", created->full_name},
                            {"origin_ref", crm::contact_ref(created->id)}};
  // Sent only once the store has the contact, and before the answer below moves the record out of
  // `created`.
  crm::send_event(state, UiEvent{"contact_created", created->user_id, "contacts", "created", crm::sorted(payload),
                                 contacts::now_ts()});
  return respond(CrmContactMutationResponse{"ok", std::move(created).value()});
}

// The store's update is given the contact's id and no user id, so the ownership lookup ahead of it
// is what keeps users to their own contacts. It must stay before the write.
http::HttpResponse crm_contact_update(AppState state, const http::Headers&, CrmUpdateContactRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  QM_CRM_OWNED(crm::owned_contact_id(store, request.id, request.user_id));
  contacts::sql::ContactChange change;
  change.full_name = std::move(request.full_name);
  change.email = std::move(request.email);
  change.phone = std::move(request.phone);
  change.company = std::move(request.company);
  change.job_title = std::move(request.job_title);
  change.is_decision_maker = request.is_decision_maker;
  auto updated = store.update_contact(request.id, std::move(change), contacts::AddressFiler::User);
  if (!updated) return error_response(500, updated.error());

  // An absent text becomes JSON null and its key stays in the payload. The decision-maker flag is
  // no string, so it gets the same treatment inline.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json payload = {
      {"company", text_or_null(updated->company)},
      {"contact_id", updated->id},
      {"email", text_or_null(updated->email)},
      {"is_decision_maker", updated->is_decision_maker ? nlohmann::json(*updated->is_decision_maker) : nlohmann::json()},
      {"job_title", text_or_null(updated->job_title)},
      {"origin_ref", crm::contact_ref(updated->id)},
      {"phone", text_or_null(updated->phone)}};
  crm::send_event(state, UiEvent{"contact_updated", updated->user_id, "contacts", "updated", crm::sorted(payload),
                                 contacts::now_ts()});
  return respond(CrmContactMutationResponse{"ok", std::move(updated).value()});
}

http::HttpResponse crm_contact_delete(AppState state, const http::Headers&, CrmDeleteContactRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  QM_CRM_OWNED(crm::owned_contact_id(store, request.id, request.user_id));
  auto deleted = store.delete_contact(request.user_id, request.id);
  if (!deleted) {
    // A contact the store insists on keeping is a conflict the caller can act on, hence 409; other
    // failures are 500. The store's own text goes out in both cases.
    return error_response(contacts::is_kept_contact_refusal(deleted.error()) ? 409 : 500, deleted.error().display());
  }

  // ordered_json keeps keys as they are inserted, and these go in already ascending, so no sorting
  // pass follows. A new key has to be added at its alphabetical place.
  ordered_json payload = ordered_json::object();
  payload["contact_id"] = request.id;
  payload["deleted"] = *deleted;
  payload["origin_ref"] = crm::contact_ref(request.id);
  // When the store reports that nothing was deleted, the event still goes out, as "noop", and the
  // answer is a 200 with deleted false.
  crm::send_event(state, UiEvent{"contact_deleted", request.user_id, "contacts", *deleted ? "deleted" : "noop",
                                 std::move(payload), contacts::now_ts()});

  return respond(CrmDeleteResponse{"ok", request.id, *deleted});
}

// The payments are read where the finance store keeps them.
http::HttpResponse crm_contact_financial_summary(AppState state, const http::Headers&,
                                                 CrmContactFinancialSummaryQuery query) {
  // contact_id wins whenever it is present, even if it is unusable: contact_id 0 with id 5 chooses
  // 0 and is refused with 422, and id is not tried.
  const std::optional<std::int32_t> chosen = query.contact_id ? query.contact_id : query.id;
  if (!chosen || *chosen <= 0) return error_response(422, "contact_id (or id) is required");
  const std::int32_t contact_id = *chosen;
  QM_CRM_FOUND(store, crm::open_contacts(state));
  // The ownership check belongs to the contact store, while the payments come over the finance
  // store's connection, so it is settled before finance is opened.
  QM_CRM_OWNED(crm::owned_contact_id(store, contact_id, query.user_id));

  auto finance = finance_routes::open_finance(state);
  // The refusal has to be looked at before `store` is dereferenced below.
  if (finance.refusal) return std::move(*finance.refusal);
  auto conn = finance.store->conn();
  if (!conn) return error_response(500, conn.error());
  // The first star unwraps the result, the second the handle inside it. `finance` stays alive
  // until the handler returns, so its connection outlasts the summary.
  auto summary = contacts::contact_financial_summary(**conn, query.user_id, contact_id);
  if (!summary) return error_response(500, summary.error());
  return respond(CrmContactFinancialSummaryResponse{"ok", std::move(summary).value()});
}

// The ownership lookup runs before the read, so a contact that is missing or someone else's is
// answered with 404 or 403 and not with a list of notes.
http::HttpResponse crm_contact_notes(AppState state, const http::Headers&, CrmContactNotesQuery query) {
  const auto limit =
      static_cast<std::int64_t>(bounded_size(query.limit, CrmContactNotesQuery::default_limit, crm::kMaxPage));
  QM_CRM_FOUND(store, crm::open_contacts(state));
  QM_CRM_OWNED(crm::owned_contact_id(store, query.contact_id, query.user_id));
  auto notes = store.list_contact_notes(query.user_id, query.contact_id, limit);
  if (!notes) return error_response(500, notes.error());
  return respond(CrmContactNotesResponse{std::move(notes).value()});
}

// There is no ownership lookup here: the user id goes into the store call with the contact id, and
// whatever the store refuses is answered with 400.
http::HttpResponse crm_create_contact_note(AppState state, const http::Headers&, CrmCreateContactNoteRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  auto note = store.add_contact_note(request.user_id, request.contact_id, request.body, request.author);
  if (!note) return error_response(400, note.error());
  return respond(CrmContactNoteMutationResponse{"ok", std::move(note).value()});
}

// The note is named by its own id together with the user id; the request's contact is not
// consulted. No UI event is sent for note changes.
http::HttpResponse crm_update_contact_note(AppState state, const http::Headers&, CrmUpdateContactNoteRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  auto note = store.update_contact_note(request.user_id, request.note_id, request.body, request.author);
  if (!note) return error_response(400, note.error());
  return respond(CrmContactNoteMutationResponse{"ok", std::move(note).value()});
}

// Hands the store's result on whole, so note_deleted alone decides between the answer and the
// refusal.
http::HttpResponse crm_delete_contact_note(AppState state, const http::Headers&, CrmDeleteContactNoteRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  return crm::note_deleted(request.note_id, store.delete_contact_note(request.user_id, request.note_id));
}

}  // namespace qm::daemon::routes
