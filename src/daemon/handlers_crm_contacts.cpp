// The CRM contact routes: lists, create, update, delete, notes and the
// financial summary.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "contacts/statements.h"
#include "contacts/validation.h"
#include "core/text.h"
#include "daemon/crm_common.h"
#include "daemon/crm_handlers.h"
#include "daemon/finance_route_support.h"
#include "daemon/operations_handlers.h"
#include "daemon/responses.h"

namespace qm::daemon {

using contacts::Contact;
using nlohmann::ordered_json;

namespace {

// Caps each of the two finance reads. Both cover all of the user's contacts and are narrowed to
// one contact afterwards.
constexpr std::int64_t kFinanceReadLimit = 5000;
// Limits only the listed settlements; the counts and totals use every settlement kept for the
// contact.
constexpr std::size_t kRecentSettlements = 8;

ordered_json note_list(const std::vector<contacts::ContactNote>& notes) {
  ordered_json out = ordered_json::array();
  for (const auto& n : notes) out.push_back(n);
  return out;
}

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Shared ending of the two list routes, so both answer a failed read with 500 and use the same
// body shape.
http::HttpResponse contacts_answer(const Result<std::vector<Contact>>& listed) {
  if (!listed) return error_response(500, listed.error().display());
  return crm::list_answer("contacts", *listed);
}

}  // namespace

http::HttpResponse crm_contacts(AppState state, const http::Headers&, CrmListQuery query) {
  const auto limit = static_cast<std::int64_t>(bounded_size(query.limit, CrmListQuery::default_limit, crm::kMaxPage));
  // The offset arrives unsigned. Capping it at the largest signed value keeps the cast from
  // turning a huge offset negative: 2^63 becomes 2^63-1.
  const auto offset = static_cast<std::int64_t>(
      std::min<std::uint64_t>(query.offset.value_or(CrmListQuery::default_offset),
                              std::numeric_limits<std::int64_t>::max()));
  QM_CRM_FOUND(store, crm::open_contacts(state));
  return contacts_answer(store.list_contacts_page(query.user_id, limit, offset));
}

http::HttpResponse crm_followups_due(AppState state, const http::Headers&, CrmListQuery query) {
  const auto limit = static_cast<std::int64_t>(bounded_size(query.limit, CrmListQuery::default_limit, crm::kMaxPage));
  // The due time is compared against this one clock reading, taken before the store is opened.
  const std::int64_t now = contacts::now_ts();
  QM_CRM_FOUND(store, crm::open_contacts(state));
  return contacts_answer(store.list_followups_due(query.user_id, now, limit));
}

http::HttpResponse crm_contact_create(AppState state, const http::Headers&, CrmCreateContactRequest request) {
  // A view into request.full_name, so that field must stay untouched until the row has taken its
  // copy below. The trimmed form is what gets stored: "  Ann " is saved as "Ann", and a name of
  // blanks is refused.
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
  auto created = store.create_contact(std::move(row));
  // A refusal by the store is answered as a bad request here, unlike in the update and delete
  // routes, which answer 500.
  if (!created) return error_response(400, created.error().display());

  // Built from the stored row rather than the request, whose fields have been moved away by now. A
  // missing company is sent as null, so listeners can rely on the key being there.
  nlohmann::json payload = {{"company", created->company ? nlohmann::json(*created->company) : nlohmann::json()},
                            {"contact_id", created->id},
                            {"full_name", created->full_name},
                            {"origin_ref", crm::contact_ref(created->id)}};
  crm::send_event(state, UiEvent{"contact_created", created->user_id, "contacts", "created", crm::sorted(payload),
                                 contacts::now_ts()});
  return crm::ok_with("contact", *created);
}

http::HttpResponse crm_contact_update(AppState state, const http::Headers&, CrmUpdateContactRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  // Fetched only to prove that the contact exists and belongs to the user, before anything is
  // changed. The row itself is not needed, hence the cast to void.
  QM_CRM_FOUND(stored, crm::owned_contact(store, request.id, request.user_id));
  (void)stored;
  // Carries over just these six fields; the contact id and the owner are not part of the change,
  // so an update cannot move a contact to another user.
  contacts::sql::ContactChange change;
  change.full_name = std::move(request.full_name);
  change.email = std::move(request.email);
  change.phone = std::move(request.phone);
  change.company = std::move(request.company);
  change.job_title = std::move(request.job_title);
  change.is_decision_maker = request.is_decision_maker;
  auto updated = store.update_contact(request.id, std::move(change));
  if (!updated) return error_response(500, updated.error().display());

  auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  // Reports the values as stored after the update, including fields the request left alone, so a
  // listener can replace its copy without reading the contact again.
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
  return crm::ok_with("contact", *updated);
}

http::HttpResponse crm_contact_delete(AppState state, const http::Headers&, CrmDeleteContactRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  QM_CRM_FOUND(stored, crm::owned_contact(store, request.id, request.user_id));
  (void)stored;
  auto deleted = store.delete_contact(request.user_id, request.id);
  if (!deleted) return error_response(500, deleted.error().display());

  ordered_json payload = ordered_json::object();
  payload["contact_id"] = request.id;
  // The store may report that nothing was removed. The event is then still sent, with the action
  // "noop", and the answer is still "ok" with deleted set to false.
  payload["deleted"] = *deleted;
  payload["origin_ref"] = crm::contact_ref(request.id);
  crm::send_event(state, UiEvent{"contact_deleted", request.user_id, "contacts", *deleted ? "deleted" : "noop",
                                 std::move(payload), contacts::now_ts()});

  ordered_json body = ordered_json::object();
  body["status"] = "ok";
  body["id"] = request.id;
  body["deleted"] = *deleted;
  return crm::json_answer(body);
}

namespace {

// Money of one currency, added with overflow checks: a total that does not
// fit is refused rather than wrapped or clamped.
struct CurrencyTotals {
  // Sums the amounts of all the contact's intents in this currency, cancelled and failed ones
  // included.
  std::int64_t intent_total = 0;
  // Sums confirmed settlements only.
  std::int64_t collected = 0;
};

Error out_of_range() { return Error::runtime("Financial summary total exceeds the 64-bit range"); }

// The builtin writes the wrapped sum into `total` even when it overflows, so after an error the
// total is unusable and the caller must stop, as both callers here do.
Result<void> checked_add(std::int64_t& total, std::int64_t amount) {
  if (__builtin_add_overflow(total, amount, &total)) return out_of_range();
  return {};
}

// What is still to be collected, never below 0.
Result<std::int64_t> outstanding(const CurrencyTotals& t) {
  std::int64_t diff = 0;
  // The subtraction is checked too, since amounts of opposite sign can overflow it. With 1000
  // asked and 400 collected the result is 600; with 1200 collected the difference is -200 and the
  // result is 0.
  if (__builtin_sub_overflow(t.intent_total, t.collected, &diff)) return out_of_range();
  return diff > 0 ? diff : 0;
}

// Missing optional values are written as null, so every listed settlement has the same keys.
ordered_json settlement_item(const contacts::sql::SettlementAmount& s) {
  ordered_json j = ordered_json::object();
  j["settlement_id"] = s.id;
  j["intent_id"] = s.intent_id;
  j["tx_signature"] = or_null(s.tx_signature);
  j["amount_minor"] = s.amount_minor;
  j["status"] = s.status;
  j["confirmed_at"] = or_null(s.confirmed_at);
  j["created_at"] = s.created_at;
  j["evidence_id"] = or_null(s.evidence_id);
  return j;
}

}  // namespace

// Totals are kept per currency: amounts of different currencies are never
// added into one figure. The top-level totals are those of the contact's one
// currency, and null when its records use several (see totals_by_currency).
http::HttpResponse crm_contact_financial_summary(AppState state, const http::Headers&,
                                                 CrmContactFinancialSummaryQuery query) {
  // Presence decides, not validity: contact_id wins over id whenever it is given. A contact_id of
  // 0 together with an id of 5 is therefore refused, not replaced by 5.
  const std::optional<std::int32_t> chosen = query.contact_id ? query.contact_id : query.id;
  if (!chosen || *chosen <= 0) return error_response(422, "contact_id (or id) is required");
  const std::int32_t contact_id = *chosen;
  QM_CRM_FOUND(store, crm::open_contacts(state));
  QM_CRM_FOUND(contact, crm::owned_contact(store, contact_id, query.user_id));
  (void)contact;

  // The payments are read where the finance store keeps them.
  auto finance = finance_routes::open_finance(state);
  // Either a refusal or an open store comes back, so this check must precede any use of `store`.
  if (finance.refusal) return std::move(*finance.refusal);
  auto conn = finance.store->conn();
  if (!conn) return error_response(500, conn.error().display());
  // Runs the contacts module's own queries over the finance store's connection. The contact's
  // ownership has been checked by this point, and the rows are limited to the same user.
  auto intents = contacts::sql::list_payment_intents(**conn, query.user_id, kFinanceReadLimit);
  if (!intents) return error_response(500, intents.error().display());
  auto settlements = contacts::sql::list_settlements(**conn, query.user_id, kFinanceReadLimit);
  if (!settlements) return error_response(500, settlements.error().display());

  // Settlements of every status are kept for the count and the recent list, while `settled` notes
  // only intents with a confirmed one. This pass has to come before the intent loop, which needs
  // `settled` to tell open intents. The rows are moved out, so the original list must not be read
  // again.
  std::vector<contacts::sql::SettlementAmount> kept;
  std::unordered_set<std::int32_t> settled;
  for (auto& s : *settlements) {
    if (s.contact_id != contact_id) continue;
    if (s.status == "confirmed") settled.insert(s.intent_id);
    kept.push_back(std::move(s));
  }

  // An ordered map, so the per-currency rows come out sorted by currency code whatever order the
  // records were read in.
  std::map<std::string, CurrencyTotals> totals;
  std::uint64_t intent_count = 0, open_intents = 0;
  for (const auto& i : *intents) {
    if (i.contact_id != contact_id) continue;
    ++intent_count;
    auto added = checked_add(totals[i.currency].intent_total, i.amount_minor);
    if (!added) return error_response(500, added.error().display());
    // An intent is open until it reaches a closing status or has a confirmed settlement. One still
    // marked "submitted" is not counted as open once a confirmed settlement refers to it.
    if (i.status != "confirmed" && i.status != "cancelled" && i.status != "failed" && !settled.contains(i.id)) {
      ++open_intents;
    }
  }
  std::optional<std::int64_t> last_settlement_at;
  for (const auto& s : kept) {
    if (s.status != "confirmed") continue;
    // This may add a currency that no intent uses. Such a row has an intent total of 0, and its
    // outstanding amount is held at 0 rather than going negative.
    auto added = checked_add(totals[s.currency].collected, s.amount_minor);
    if (!added) return error_response(500, added.error().display());
    // The creation time stands in when a confirmed settlement carries no confirmation time. The
    // latest of these times is reported, or null if nothing is confirmed.
    const std::int64_t at = s.confirmed_at.value_or(s.created_at);
    last_settlement_at = std::max(last_settlement_at.value_or(at), at);
  }

  // Newest first, by the same confirmed-or-created time. The stable sort keeps settlements with
  // equal times in the order they were read, so the cut to the recent ones is repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.confirmed_at.value_or(a.created_at) > b.confirmed_at.value_or(b.created_at);
  });
  ordered_json recent = ordered_json::array();
  for (std::size_t n = 0; n < kept.size() && n < kRecentSettlements; ++n) recent.push_back(settlement_item(kept[n]));

  ordered_json by_currency = ordered_json::array();
  for (const auto& [currency, t] : totals) {
    auto left = outstanding(t);
    if (!left) return error_response(500, left.error().display());
    ordered_json row = ordered_json::object();
    row["currency"] = currency;
    row["intent_total_minor"] = t.intent_total;
    row["collected_minor"] = t.collected;
    row["outstanding_minor"] = *left;
    by_currency.push_back(std::move(row));
  }
  const bool single = totals.size() <= 1;
  const ordered_json none(nullptr);
  // Picks a top-level figure. With no records it is 0, with one currency it is that currency's
  // value, and with several it is null: EUR 500 and USD 300 give null, and the reader has to use
  // the per-currency rows.
  auto only = [&](const char* key) { return single ? (totals.empty() ? ordered_json(0) : by_currency[0][key]) : none; };

  ordered_json summary = ordered_json::object();
  summary["contact_id"] = contact_id;
  summary["open_intents"] = open_intents;
  summary["intent_count"] = intent_count;
  // Counts all the contact's settlements that were read, whatever their status, so it can exceed
  // the length of the recent list.
  summary["settlement_count"] = kept.size();
  summary["intent_total_minor"] = only("intent_total_minor");
  summary["collected_minor"] = only("collected_minor");
  summary["outstanding_minor"] = only("outstanding_minor");
  summary["last_settlement_at"] = or_null(last_settlement_at);
  summary["recent_settlements"] = std::move(recent);
  // Has to come after the three `only` calls above, which read the first row of this array; once
  // moved from, it no longer holds it.
  summary["totals_by_currency"] = std::move(by_currency);
  return crm::ok_with("summary", std::move(summary));
}

http::HttpResponse crm_contact_notes(AppState state, const http::Headers&, CrmContactNotesQuery query) {
  const auto limit =
      static_cast<std::int64_t>(bounded_size(query.limit, CrmContactNotesQuery::default_limit, crm::kMaxPage));
  QM_CRM_FOUND(store, crm::open_contacts(state));
  // The ownership check comes first, so a contact of another user is not answered with an empty
  // list of notes.
  QM_CRM_FOUND(contact, crm::owned_contact(store, query.contact_id, query.user_id));
  (void)contact;
  auto notes = store.list_contact_notes(query.user_id, query.contact_id, limit);
  if (!notes) return error_response(500, notes.error().display());
  ordered_json body = ordered_json::object();
  body["notes"] = note_list(*notes);
  return crm::json_answer(body);
}

http::HttpResponse crm_create_contact_note(AppState state, const http::Headers&, CrmCreateContactNoteRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  auto note = store.add_contact_note(request.user_id, request.contact_id, request.body, request.author);
  // Text and ownership are not checked here; whatever the store rejects is answered as 400 with
  // its message.
  if (!note) return error_response(400, note.error().display());
  return crm::ok_with("note", *note);
}

http::HttpResponse crm_update_contact_note(AppState state, const http::Headers&, CrmUpdateContactNoteRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  auto note = store.update_contact_note(request.user_id, request.note_id, request.body, request.author);
  if (!note) return error_response(400, note.error().display());
  return crm::ok_with("note", *note);
}

http::HttpResponse crm_delete_contact_note(AppState state, const http::Headers&, CrmDeleteContactNoteRequest request) {
  QM_CRM_FOUND(store, crm::open_contacts(state));
  // The whole result is handed over, failure included, so note_deleted builds the answer in either
  // case.
  return crm::note_deleted(request.note_id, store.delete_contact_note(request.user_id, request.note_id));
}

}  // namespace qm::daemon
