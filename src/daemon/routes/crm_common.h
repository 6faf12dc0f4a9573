// What the CRM route handlers share: the answer helpers, the UI event send,
// the ownership lookups and the search-index seam.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "contacts/store.h"
#include "core/json_writer.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/routes/crm_answers.h"
#include "daemon/responses.h"
#include "dealflow/store.h"

namespace qm::daemon::routes::crm {

inline constexpr std::string_view kLogTarget = "quillmote_bot::daemon";
inline constexpr std::string_view kForeignDeal = "Deal does not belong to user";
inline constexpr std::string_view kForeignContact = "Contact does not belong to user";
// The largest page of the contact, deal, note and deal-contact lists (the
// default sizes are the records').
inline constexpr std::uint64_t kMaxPage = 500;

// The key of a list answer record's one member.
template <class Answer>
std::string_view list_key() {
  static const std::string_view key = [] {
    std::string_view k;
    each_field(Answer{}, [&k](std::string_view name, const auto&) { k = name; });
    return k;
  }();
  return key;
}

// {key: [records...]} of the list record Answer, written straight from the
// records (JsonWriter) as they come: add each, then answer.
class ListAnswer {
 public:
  ListAnswer(std::string_view key, std::size_t expected) : expected_(expected) {
    out_.begin_object().key(key).begin_array();
  }
  template <class R>
  void add(const R& r) {
    out_.record(r);
    // Room for the rest at the size of the first, so the text is not copied
    // as it grows (room not yet written is not made resident); no more than
    // kAhead, as the first may be large.
    if (++count_ == 1) out_.reserve(std::min(out_.size() * expected_, out_.size() + kAhead) + 16);
  }
  http::HttpResponse answer() {
    out_.end_array().end_object();
    return http::HttpResponse::json(200, std::move(out_).take());
  }

 private:
  static constexpr std::size_t kAhead = 32 << 20;  // what the answer budget of all holds
  JsonWriter out_;
  std::size_t expected_;
  std::size_t count_ = 0;
};
template <class Answer, class R>
http::HttpResponse list_answer(const std::vector<R>& records) {
  ListAnswer list(list_key<Answer>(), records.size());
  for (const R& r : records) list.add(r);
  return list.answer();
}
// The same, written while a store reads its rows: `read(add)` hands each
// record to add and answers the read's result; a failed read answers 500.
template <class Answer, class Read>
http::HttpResponse list_answer_while_read(std::int64_t limit, const Read& read) {
  ListAnswer list(list_key<Answer>(), static_cast<std::size_t>(limit));
  if (const auto listed = read([&](const auto& record) { list.add(record); }); !listed) {
    return error_response(500, listed.error());
  }
  return list.answer();
}
// {"status":"ok","note_id":..,"deleted":..}, or 400 with the store's refusal.
http::HttpResponse note_deleted(std::int32_t note_id, const Result<bool>& deleted);

// Sends on the state's channel; nobody listening is not an error.
void send_event(const AppState& state, UiEvent event);
// The object with its keys in ascending byte order.
nlohmann::ordered_json sorted(const nlohmann::json& object);
// "deal:{id}" / "contact:{id}"
std::string deal_ref(std::int32_t id);
std::string contact_ref(std::int32_t id);

// The record or the answer that refuses it: 404 when the lookup fails, 403
// when another user owns it. A store that does not open answers 500. Each
// store opens in its own file under the stored configuration.
template <class T>
using Found = std::variant<T, http::HttpResponse>;
Found<dealflow::DealflowStore> open_deals(const AppState& state);
Found<contacts::ContactStore> open_contacts(const AppState& state);
Found<dealflow::Deal> owned_deal(const dealflow::DealflowStore& store, std::int32_t id, const std::string& user_id);
Found<contacts::Contact> owned_contact(const contacts::ContactStore& store, std::int32_t id,
                                       const std::string& user_id);
// The same check for a write, reading only the owner (a contact's notes may
// be megabytes): the owner's user id.
Found<std::string> owned_contact_id(const contacts::ContactStore& store, std::int32_t id, const std::string& user_id);

}  // namespace qm::daemon::routes::crm

// Returns the refusal of an ownership lookup, if any; the record read for
// it is not kept (a large one would otherwise be held while the write it
// guards waits for its turn).
#define QM_CRM_OWNED(expr)                                                       \
  if (auto owned_found = (expr); auto* owned_refused = std::get_if<http::HttpResponse>(&owned_found)) { \
    return std::move(*owned_refused);                                            \
  }

// Unwraps a Found<T> into `var`, or returns its refusal.
#define QM_CRM_FOUND(var, expr)                                                 \
  auto var##_found = (expr);                                                    \
  if (auto* var##_refused = std::get_if<http::HttpResponse>(&var##_found)) {    \
    return std::move(*var##_refused);                                           \
  }                                                                             \
  auto var = std::get<0>(std::move(var##_found))
