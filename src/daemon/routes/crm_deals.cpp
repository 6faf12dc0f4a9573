// The CRM deal routes: list, stale list, create with the intake check,
// update, delete, stage move, clone, notes and contact roles.
#include <algorithm>
#include <limits>

#include "config/config.h"
#include "core/text.h"
#include "daemon/routes/crm_common.h"
#include "daemon/routes/crm.h"
#include "daemon/routes/operations.h"
#include "daemon/responses.h"
#include "dealflow/store_rows.h"
#include "logging/logging.h"
#include "todo/store.h"
#include "capacity/intake.h"
#include "capacity/rules.h"
#include "tools/dealflow_tool.h"

namespace qm::daemon::routes {

using dealflow::Deal;
using nlohmann::ordered_json;

namespace {

// For the reads that return a whole vector, where the number of records is known before the first
// is written. The plain deal page streams its rows instead.
http::HttpResponse deals_answer(const Result<std::vector<Deal>>& listed) {
  if (!listed) return error_response(500, listed.error());
  return crm::list_answer<DealsResponse>(*listed);
}

// Caps the unsigned offset at the largest signed value before the cast, as 2^63 or more would
// otherwise come out negative. A missing offset takes the record's default.
std::int64_t page_offset(const std::optional<std::uint64_t>& offset) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(offset.value_or(CrmListQuery::default_offset), std::numeric_limits<std::int64_t>::max()));
}

// A deal event: the payload carries deal_id and origin_ref beside `extra`,
// keys sorted.
UiEvent deal_event(std::string type, const std::string& user_id, std::string tool, std::string status,
                   std::int32_t deal_id, nlohmann::json extra = nlohmann::json::object()) {
  // `extra` is a copy, so the caller's object is untouched, and a deal_id or origin_ref already in
  // it is overwritten. It must be an object, since indexing another JSON value, such as an array,
  // by key throws. Deal 7 with {"title":"Roof"} gives deal_id 7, origin_ref "deal:7" and title
  // "Roof".
  extra["deal_id"] = deal_id;
  extra["origin_ref"] = crm::deal_ref(deal_id);
  return UiEvent{std::move(type), user_id, std::move(tool), std::move(status), crm::sorted(extra), dealflow::now_ts()};
}

// For failures the intake carries on from: the caller of the route never sees them, so the log
// line with the id is their only trace.
void warn(std::string_view message, const Error& error, const char* id_field, std::int32_t id) {
  logging::warn(crm::kLogTarget, message, {{"error", error.display()}, {id_field, std::to_string(id)}});
}

// The capacity check of a deal asked in with intake; an admitted lead moves
// on to "qualified". Returns the deal as it stands afterwards.
Deal run_intake(const AppState& state, const CrmServices& services, const dealflow::DealflowStore& store,
                const CrmCreateDealRequest& request, Deal deal) {
  // Sent before anything is checked, so listeners learn that intake was asked for even when no
  // capacity service answers.
  crm::send_event(state, deal_event("deal_intake_requested", deal.user_id, "dealflow", deal.stage, deal.id,
                                    {{"title", deal.title}}));
  // Capacity is optional. Without the service the deal goes back as it was created.
  if (!services.deal_capacity) return deal;
  auto capacity = services.deal_capacity(config::stored_store_files(state.db_path));
  // Two cases: the opening failed, or it succeeded with an empty handle. Either way the deal is
  // already stored, so creation goes on without a check.
  if (!capacity || !*capacity) return deal;

  // Settled once, because the evaluation and the verdict below must speak of the same owner.
  const std::string owner = capacity::effective_owner(deal, request.user_id);
  using R = CrmCreateDealRequest;
  // One reading of the clock gives both ends of the window, so its length is not affected by the
  // time spent between the two lines.
  const std::int64_t now = dealflow::now_ts();
  tools::DealCapacity::Request ask;
  ask.user_id = request.user_id;
  ask.deal_id = deal.id;
  ask.owner_id = owner;
  ask.window_start = now;
  ask.window_end = capacity::saturating_add(now, capacity::kTwoWeeksSeconds);
  // Passed on as the request has it, whereas the two money amounts below are filled with the
  // record's defaults when absent.
  ask.required_story_points_new_job = request.required_story_points_new_job;
  ask.required_upfront_cost_minor =
      request.required_upfront_cost_minor.value_or(R::default_required_upfront_cost_minor);
  ask.current_cash_minor = request.current_cash_minor.value_or(R::default_current_cash_minor);
  // A failed evaluation does not undo the creation: it is logged and the deal keeps the stage it
  // was created with.
  auto evaluated = (*capacity)->evaluate_deal_capacity(ask);
  if (!evaluated) {
    warn("Capacity evaluation failed during intake", evaluated.error(), "deal_id", deal.id);
    return deal;
  }

  // judge_intake returns what is to be said and whether the deal is admitted; sending the events
  // and moving the stage happen here. The verdict is not const because its notices and admission
  // are moved out below.
  capacity::IntakeVerdict verdict = capacity::judge_intake(evaluated->result, evaluated->blocker_codes,
                                                           evaluated->recommended_action, owner,
                                                           request.intake_urgency);
  // The notices go out before the admission is looked at, so a deal that is turned down still
  // reports why it was judged so.
  for (auto& notice : verdict.notices) {
    crm::send_event(state, deal_event(std::move(notice.type), deal.user_id, "capacity", std::move(notice.status),
                                      deal.id, std::move(notice.extra)));
  }
  if (!verdict.admission) return deal;
  // Only a deal still at "lead" is moved. One created at another stage keeps it, so intake cannot
  // pull a deal back to "qualified".
  if (deal.stage == "lead") {
    auto moved = store.move_deal_stage(deal.id, "qualified");
    if (moved) {
      deal = std::move(moved).value();
    } else {
      // The admission stands even if the move fails: the deal stays at "lead" and the event below
      // is still sent.
      warn("Failed to auto-admit intake deal", moved.error(), "deal_id", deal.id);
    }
  }
  // The stage is added after the move so that the event tells where the deal really stands:
  // "qualified" when the move worked, "lead" when it did not.
  nlohmann::json extra = std::move(*verdict.admission);
  extra["stage"] = deal.stage;
  crm::send_event(state, deal_event("deal_capacity_admitted", deal.user_id, "capacity", deal.stage, deal.id, extra));
  return deal;
}

}  // namespace

// Serves two listings. With a contact_id it reads that contact's deals as a vector; otherwise it
// streams a page of the user's deals. The query's stage goes to the second only, while lifecycle,
// limit and offset go to both.
http::HttpResponse crm_deals(AppState state, const http::Headers&, CrmListQuery query) {
  const auto limit = static_cast<std::int64_t>(bounded_size(query.limit, CrmListQuery::default_limit, crm::kMaxPage));
  const std::int64_t offset = page_offset(query.offset);
  // A lifecycle word the lists do not know is the caller's mistake.
  if (auto known = dealflow::rows::lifecycle_condition(query.lifecycle); !known) {
    return error_response(400, known.error());
  }
  // The lifecycle word has passed by now, so a read that fails below is answered as the server's
  // trouble, with 500, and not as the caller's.
  QM_CRM_FOUND(store, crm::open_deals(state));
  if (query.contact_id) {
    return deals_answer(store.list_contact_deals(query.user_id, *query.contact_id, query.lifecycle, limit, offset));
  }
  return crm::list_answer_while_read<DealsResponse>(limit, [&](const auto& add) {
    return store.each_deal_of_page(query.user_id, query.stage, query.lifecycle, limit, offset, add);
  });
}

http::HttpResponse crm_stale_deals(AppState state, const http::Headers&, CrmListQuery query) {
  const auto limit = static_cast<std::int64_t>(bounded_size(query.limit, CrmListQuery::default_limit, crm::kMaxPage));
  // At least one day: a request for 0 is treated as 1. Larger values pass unchanged.
  const std::int64_t days =
      std::max<std::int64_t>(query.stale_after_days.value_or(CrmListQuery::default_stale_after_days), 1);
  QM_CRM_FOUND(store, crm::open_deals(state));
  return deals_answer(store.list_stale_deals(query.user_id, days, limit));
}

// The order of events matters to listeners: with intake, "deal_intake_requested", any capacity
// notices and "deal_capacity_admitted" all come before "deal_created". That last event therefore
// carries the stage the deal ended up in, not the one it was stored with.
http::HttpResponse crm_deal_create(AppState state, const http::Headers&, CrmCreateDealRequest request,
                                   const CrmServices& services) {
  const std::string_view title = text::trim(request.title);
  if (title.empty()) return error_response(400, "Deal title is required");
  QM_CRM_FOUND(store, crm::open_deals(state));
  // The fields are copied, not moved: `title` is a view into the request, and run_intake reads the
  // request again afterwards.
  dealflow::DealFields fields;
  fields.account_name = request.account_name;
  fields.stage = request.stage;
  fields.owner = request.owner;
  fields.value_cents = request.value_cents;
  fields.confidence_bps = request.confidence_bps;
  fields.t_shirt_size = request.t_shirt_size;
  fields.story_points = request.story_points;
  fields.expected_close_at = request.expected_close_at;
  fields.risk_level = request.risk_level;
  fields.notes = request.notes;
  auto created = store.create_deal(request.user_id, title, fields);
  if (!created) return error_response(400, created.error());
  Deal deal = std::move(created).value();

  if (request.deal_intake_requested.value_or(CrmCreateDealRequest::default_deal_intake_requested)) {
    // The deal is moved in and comes back either unchanged or as the record after its stage move,
    // so the event and the answer below agree on its stage.
    deal = run_intake(state, services, store, request, std::move(deal));
  }
  // The lifecycle is derived from the stage at this point. The answer below moves the deal away,
  // so the event has to be built first.
  crm::send_event(state, deal_event("deal_created", deal.user_id, "dealflow", deal.stage, deal.id,
                                    {{"title", deal.title}, {"lifecycle", deal_lifecycle_state(deal.stage)}}));
  return respond(CrmDealMutationResponse{"ok", std::move(deal)});
}

// Changes the title, account name, value and sizing. The stage is left out, as crm_move_deal_stage
// handles it and reports both ends of the move. The store's update takes no user id, so the
// ownership check must come first.
http::HttpResponse crm_update_deal(AppState state, const http::Headers&, CrmUpdateDealRequest request) {
  QM_CRM_FOUND(store, crm::open_deals(state));
  QM_CRM_OWNED(crm::owned_deal(store, request.id, request.user_id));
  dealflow::DealFields fields;
  fields.title = request.title;
  fields.account_name = request.account_name;
  fields.value_cents = request.value_cents;
  fields.t_shirt_size = request.t_shirt_size;
  fields.story_points = request.story_points;
  auto updated = store.update_deal(request.id, fields);
  if (!updated) return error_response(400, updated.error());
  // A deal without a value reports null, so the key is in the event either way.
  const nlohmann::json value = updated->value_cents ? nlohmann::json(*updated->value_cents) : nlohmann::json();
  crm::send_event(state, deal_event("deal_updated", updated->user_id, "dealflow", "updated", updated->id,
                                    {{"value_cents", value}}));
  return respond(CrmDealMutationResponse{"ok", std::move(updated).value()});
}

// One write transaction takes the deal with its notes, roles and capacity
// evaluations and unlinks every one of the user's to-do items from it. A
// deal that payments or another user's capacity evaluations name is refused
// with 409: its intents, settlements and ledger rows, and the other user's
// evaluations, are history that deleting a deal must not erase.
http::HttpResponse crm_deal_delete(AppState state, const http::Headers&, CrmDeleteDealRequest request) {
  QM_CRM_FOUND(store, crm::open_deals(state));
  // Must precede everything below, because the to-do items in a separate file are unlinked before
  // the deal itself is deleted.
  QM_CRM_OWNED(crm::owned_deal(store, request.id, request.user_id));

  // Opening the to-do store makes its table complete (its link columns); a
  // store that does not open leaves the items as they are. Items kept in
  // another file cannot share the deal's transaction: they are unlinked
  // there first (one statement), and only when the deletion is not refused.
  const db::StoreFiles files = config::stored_store_files(state.db_path);
  auto todos = todo::TodoStore::open(files.todo);
  // Stays empty when the to-do store did not open or keeps its items in another file; delete_deal
  // is then handed an empty function.
  std::function<Result<void>(db::Connection&)> unlink;
  if (todos && db::same_file(files.todo, files.deals)) {
    unlink = [&](db::Connection& conn) -> Result<void> {
      QM_TRY(todo::unlink_deal_items(conn, request.user_id, request.id, dealflow::now_ts()));
      return {};
    };
  } else if (todos) {
    // In the finance and capacity files, wherever they are.
    auto kept = dealflow::deal_kept_records_refusal(files, request.id, request.user_id);
    // Here the lookup itself failed, so it is unknown whether the deal may go; the handler stops
    // before either file is changed.
    if (!kept) return error_response(500, kept.error());
    // A value in `*kept` is the reason to refuse. The items then keep their links, and delete_deal
    // below is left to give the refusal.
    if (!*kept) (void)todos->unlink_deal(request.user_id, request.id);
  }

  auto deleted = store.delete_deal(request.user_id, request.id, unlink, files);
  if (!deleted) {
    // Tells a refusal for kept history, 409, from a failure of the store, 500; the text is the
    // store's in both cases.
    const bool refused = dealflow::is_kept_records_refusal(deleted.error());
    return error_response(refused ? 409 : 500, deleted.error().display());
  }
  // No record comes back from a deletion, so the ids are the request's. A deletion that found
  // nothing is reported as "noop" and answered with 200.
  crm::send_event(state, deal_event("deal_deleted", request.user_id, "dealflow", *deleted ? "deleted" : "noop",
                                    request.id, {{"deleted", *deleted}}));

  return respond(CrmDeleteResponse{"ok", request.id, *deleted});
}

http::HttpResponse crm_move_deal_stage(AppState state, const http::Headers&, CrmMoveDealStageRequest request) {
  QM_CRM_FOUND(store, crm::open_deals(state));
  // The record is kept here, unlike in the other writes, since its old stage is needed for the
  // event once the move has overwritten it.
  QM_CRM_FOUND(stored, crm::owned_deal(store, request.id, request.user_id));
  auto moved = store.move_deal_stage(request.id, request.stage);
  if (!moved) return error_response(400, moved.error());
  // Both ends come from stored records: the old stage from the lookup, the new one from what the
  // store returned, not from the request's text. The lifecycles are worked out from the same two
  // stages.
  crm::send_event(state, deal_event("deal_stage_changed", moved->user_id, "dealflow", moved->stage, moved->id,
                                    {{"from_stage", stored.stage},
                                     {"to_stage", moved->stage},
                                     {"previous_lifecycle", deal_lifecycle_state(stored.stage)},
                                     {"next_lifecycle", deal_lifecycle_state(moved->stage)}}));
  return respond(CrmDealMutationResponse{"ok", std::move(moved).value()});
}

http::HttpResponse crm_clone_deal(AppState state, const http::Headers&, CrmCloneDealRequest request) {
  QM_CRM_FOUND(store, crm::open_deals(state));
  QM_CRM_OWNED(crm::owned_deal(store, request.id, request.user_id));
  auto cloned = store.clone_deal(request.id, request.title, request.owner);
  if (!cloned) return error_response(400, cloned.error());
  // The event belongs to the copy and points back to its source. Cloning deal 12 into deal 40
  // gives deal_id 40, origin_ref "deal:40", source_deal_id 12 and source_origin_ref "deal:12".
  crm::send_event(state, deal_event("deal_cloned", cloned->user_id, "dealflow", "created", cloned->id,
                                    {{"source_deal_id", request.id},
                                     {"source_origin_ref", crm::deal_ref(request.id)},
                                     {"lifecycle", deal_lifecycle_state(cloned->stage)}}));
  return respond(CrmDealMutationResponse{"ok", std::move(cloned).value()});
}

http::HttpResponse crm_deal_notes(AppState state, const http::Headers&, CrmDealNotesQuery query) {
  const auto limit =
      static_cast<std::int64_t>(bounded_size(query.limit, CrmDealNotesQuery::default_limit, crm::kMaxPage));
  QM_CRM_FOUND(store, crm::open_deals(state));
  // Turns a missing or foreign deal into 404 or 403, where the read alone is only checked for
  // failure.
  QM_CRM_OWNED(crm::owned_deal(store, query.deal_id, query.user_id));
  auto notes = store.list_deal_notes(query.deal_id, query.user_id, limit);
  if (!notes) return error_response(500, notes.error());
  return respond(CrmDealNotesResponse{std::move(notes).value()});
}

// Checks the deal's owner before writing, which the contact note route leaves to its store call.
http::HttpResponse crm_create_deal_note(AppState state, const http::Headers&, CrmCreateDealNoteRequest request) {
  QM_CRM_FOUND(store, crm::open_deals(state));
  QM_CRM_OWNED(crm::owned_deal(store, request.deal_id, request.user_id));
  auto note = store.add_deal_note(request.deal_id, request.user_id, request.body, request.author);
  if (!note) return error_response(400, note.error());
  return respond(CrmDealNoteMutationResponse{"ok", std::move(note).value()});
}

// The request names only the note, so there is no deal to look up; the user id goes to the store
// with the note id and a refusal answers 400.
http::HttpResponse crm_update_deal_note(AppState state, const http::Headers&, CrmUpdateDealNoteRequest request) {
  QM_CRM_FOUND(store, crm::open_deals(state));
  auto note = store.update_deal_note(request.note_id, request.user_id, request.body, request.author);
  if (!note) return error_response(400, note.error());
  return respond(CrmDealNoteMutationResponse{"ok", std::move(note).value()});
}

http::HttpResponse crm_delete_deal_note(AppState state, const http::Headers&, CrmDeleteDealNoteRequest request) {
  QM_CRM_FOUND(store, crm::open_deals(state));
  return crm::note_deleted(request.note_id, store.delete_deal_note(request.note_id, request.user_id));
}

// The store's list takes neither a user nor a limit. The ownership check is therefore what guards
// it, and the page size is applied afterwards.
http::HttpResponse crm_deal_contacts(AppState state, const http::Headers&, CrmDealContactsQuery query) {
  const std::size_t limit = bounded_size(query.limit, CrmDealContactsQuery::default_limit, crm::kMaxPage);
  QM_CRM_FOUND(store, crm::open_deals(state));
  QM_CRM_OWNED(crm::owned_deal(store, query.deal_id, query.user_id));
  auto roles = store.list_deal_contacts(query.deal_id);
  if (!roles) return error_response(500, roles.error());
  // The guard lets resize only shorten the list: 600 roles under a limit of 500 keep the first
  // 500, while 3 roles stay 3 and are not padded with empty ones.
  if (roles->size() > limit) roles->resize(limit);
  return respond(CrmDealContactsResponse{std::move(roles).value()});
}

// Both ends of the link must be the user's own. They are checked in two stores, as deals and
// contacts may lie in different files, and the deal's refusal wins when both would fail.
http::HttpResponse crm_attach_contact_to_deal(AppState state, const http::Headers&,
                                              CrmAttachDealContactRequest request) {
  QM_CRM_FOUND(deals, crm::open_deals(state));
  QM_CRM_FOUND(deal, crm::owned_deal(deals, request.deal_id, request.user_id));
  QM_CRM_FOUND(contacts, crm::open_contacts(state));
  QM_CRM_FOUND(contact, crm::owned_contact(contacts, request.contact_id, request.user_id));
  // A missing role and one of blanks alone both end up empty and take the record's default. `role`
  // is a view into the request, which outlives the call.
  const std::string_view role = request.role ? text::trim(*request.role) : std::string_view();
  auto attached = deals.attach_contact_to_deal(request.deal_id, request.contact_id,
                                               role.empty() ? CrmAttachDealContactRequest::default_role : role);
  if (!attached) return error_response(400, attached.error());

  // Copies the values out of the stored link, including the role actually written, before the
  // answer moves that link away.
  const nlohmann::json payload = {{"deal_id", attached->deal_id},
                                  {"contact_id", attached->contact_id},
                                  {"role", attached->role},
                                  {"origin_ref", crm::deal_ref(attached->deal_id)}};
  crm::send_event(state, UiEvent{"deal_contact_attached", request.user_id, "dealflow", "updated", crm::sorted(payload),
                                 dealflow::now_ts()});
  return respond(CrmAttachDealContactResponse{"ok", std::move(attached).value()});
}

}  // namespace qm::daemon::routes
