// The contact records: contacts, touchpoints and contact notes as the rest of
// the system sees them, the values of a contact insert, and their JSON forms
// (every key always written, an absent value as null).
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/record_fields.h"

namespace qm::contacts {

// Who filed or last changed a contact's e-mail address and phone number:
// the user's own words (a request over the API, or a call of a turn of the
// user's words whose message holds each address and number it files) or
// the model's own work (any other call, and the seeding job). Only what the
// user's words filed binds a send the user asks for. Stored as "user" or
// "model"; a contact from before the mark was kept is the user's.
enum class AddressFiler : std::uint8_t { User, Model };

constexpr std::string_view filer_word(AddressFiler filer) { return filer == AddressFiler::User ? "user" : "model"; }

// Every field of a contact but the id, its texts of type Text: owned, or
// views into a row being read (valid until the read moves on, for lists
// written out while they are read).
template <class Text>
struct BasicContact {
  Text user_id;
  Text full_name;
  std::optional<Text> email;
  std::optional<Text> phone;
  std::optional<Text> company;
  std::optional<Text> job_title;
  std::optional<bool> is_decision_maker;
  std::optional<Text> notes;
  std::optional<std::int32_t> merged_into_id;
  std::optional<std::int64_t> last_contacted_at;
  std::optional<std::int64_t> followup_due_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Unless a caller says the user's words filed them, the model's.
  AddressFiler address_filed_by = AddressFiler::Model;

  bool operator==(const BasicContact&) const = default;
};

// One insert.
using NewContact = BasicContact<std::string>;

struct Contact : NewContact {
  std::int32_t id = 0;

  bool operator==(const Contact&) const = default;
};

struct ContactView : BasicContact<std::string_view> {
  std::int32_t id = 0;
};

// A touchpoint to insert; the id comes from the table.
struct NewTouchpoint {
  std::string user_id;
  std::int32_t contact_id = 0;
  std::optional<std::int32_t> deal_id;
  std::optional<std::int32_t> source_todo_id;
  std::string kind;
  std::string summary;
  std::optional<std::string> details;
  std::int64_t occurred_at = 0;
  std::int64_t created_at = 0;

  bool operator==(const NewTouchpoint&) const = default;
};

struct Touchpoint : NewTouchpoint {
  std::int32_t id = 0;

  bool operator==(const Touchpoint&) const = default;
};

struct ContactNote {
  std::int32_t id = 0;
  std::int32_t contact_id = 0;
  std::string user_id;
  std::string body;
  std::optional<std::string> author;
  std::int64_t created_at = 0;

  bool operator==(const ContactNote&) const = default;
};

// f(key, value) for each field of the contact (or its view), in its JSON
// order; to_json and JsonWriter::record both walk it.
template <class C, class F>
  requires std::same_as<C, Contact> || std::same_as<C, ContactView>
void each_field(const C& c, F&& f) {
  f("id", c.id);
  f("user_id", c.user_id);
  f("full_name", c.full_name);
  f("email", c.email);
  f("phone", c.phone);
  f("company", c.company);
  f("job_title", c.job_title);
  f("is_decision_maker", c.is_decision_maker);
  f("notes", c.notes);
  f("merged_into_id", c.merged_into_id);
  f("last_contacted_at", c.last_contacted_at);
  f("followup_due_at", c.followup_due_at);
  f("created_at", c.created_at);
  f("updated_at", c.updated_at);
}

// For nlohmann::json (keys sorted) and nlohmann::ordered_json (declared order).
// A tool's value (keys sorted) also says who filed the address, for the gate;
// the answers of the routes keep the record's own keys.
template <class J>
void to_json(J& j, const Contact& c) {
  j = record_json<J>(c);
  if constexpr (std::same_as<J, nlohmann::json>) j["address_filed_by"] = filer_word(c.address_filed_by);
}

template <class F>
void each_field(const Touchpoint& t, F&& f) {
  f("id", t.id);
  f("user_id", t.user_id);
  f("contact_id", t.contact_id);
  f("deal_id", t.deal_id);
  f("source_todo_id", t.source_todo_id);
  f("kind", t.kind);
  f("summary", t.summary);
  f("details", t.details);
  f("occurred_at", t.occurred_at);
  f("created_at", t.created_at);
}

template <class J>
void to_json(J& j, const Touchpoint& t) {
  j = record_json<J>(t);
}

template <class F>
void each_field(const ContactNote& n, F&& f) {
  f("id", n.id);
  f("contact_id", n.contact_id);
  f("user_id", n.user_id);
  f("body", n.body);
  f("author", n.author);
  f("created_at", n.created_at);
}

template <class J>
void to_json(J& j, const ContactNote& n) {
  j = record_json<J>(n);
}

}  // namespace qm::contacts
