// The deal store's records: a deal, a deal note and a contact's role on a
// deal, each with its JSON form, and the deal fields a create or update takes.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/record_fields.h"

namespace qm::dealflow {

// A deal, its texts of type Text: owned, or views into a row being read
// (valid until the read moves on, for lists written out while they are read).
template <class Text>
struct BasicDeal {
  std::int32_t id = 0;
  Text user_id;
  Text title;
  std::optional<Text> account_name;
  Text stage;
  std::optional<Text> owner;
  std::optional<std::int64_t> value_cents;
  std::optional<std::int32_t> confidence_bps;
  std::optional<Text> t_shirt_size;
  std::optional<std::int32_t> story_points;
  std::optional<std::int64_t> expected_close_at;
  std::optional<Text> risk_level;
  std::optional<Text> notes;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> closed_won_at;
  std::optional<std::int64_t> closed_lost_at;

  static constexpr std::string_view record_name = "Deal";
  bool operator==(const BasicDeal&) const = default;
};
using Deal = BasicDeal<std::string>;
using DealView = BasicDeal<std::string_view>;

struct DealNote {
  std::int32_t id = 0;
  std::int32_t deal_id = 0;
  std::string user_id;
  std::string body;
  std::optional<std::string> author;
  std::int64_t created_at = 0;

  bool operator==(const DealNote&) const = default;
};

struct DealContactRole {
  std::int32_t id = 0;
  std::int32_t deal_id = 0;
  std::int32_t contact_id = 0;
  std::string role;
  std::int64_t created_at = 0;

  bool operator==(const DealContactRole&) const = default;
};

// The few fields of a row of the contacts table that deal actions read.
struct ContactRef {
  std::int32_t id = 0;
  std::string user_id;
  std::string full_name;
  std::optional<std::string> email;
  std::optional<std::string> company;
};

// The optional fields of a create or update; an absent one is not given.
// On a create `stage` absent means "lead"; `notes` becomes the first note.
// On an update `notes` is appended to the running notes.
struct DealFields {
  std::optional<std::string> title;  // required on create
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
};

// Whole Unix seconds; 0 before 1970.
std::int64_t now_ts();

// f(key, value) for each field of the deal (or its view), in its JSON
// order; to_json and JsonWriter::record both walk it.
template <class D, class F>
  requires std::same_as<D, Deal> || std::same_as<D, DealView>
void each_field(const D& d, F&& f) {
  f("id", d.id);
  f("user_id", d.user_id);
  f("title", d.title);
  f("account_name", d.account_name);
  f("stage", d.stage);
  f("owner", d.owner);
  f("value_cents", d.value_cents);
  f("confidence_bps", d.confidence_bps);
  f("t_shirt_size", d.t_shirt_size);
  f("story_points", d.story_points);
  f("expected_close_at", d.expected_close_at);
  f("risk_level", d.risk_level);
  f("notes", d.notes);
  f("created_at", d.created_at);
  f("updated_at", d.updated_at);
  f("closed_won_at", d.closed_won_at);
  f("closed_lost_at", d.closed_lost_at);
}

template <class F>
void each_field(const DealNote& n, F&& f) {
  f("id", n.id);
  f("deal_id", n.deal_id);
  f("user_id", n.user_id);
  f("body", n.body);
  f("author", n.author);
  f("created_at", n.created_at);
}

template <class F>
void each_field(const DealContactRole& r, F&& f) {
  f("id", r.id);
  f("deal_id", r.deal_id);
  f("contact_id", r.contact_id);
  f("role", r.role);
  f("created_at", r.created_at);
}

// Works for nlohmann::json (keys sorted) and nlohmann::ordered_json (declared order).
template <class J>
void to_json(J& j, const Deal& d) {
  j = record_json<J>(d);
}

template <class J>
void to_json(J& j, const DealNote& n) {
  j = record_json<J>(n);
}

template <class J>
void to_json(J& j, const DealContactRole& r) {
  j = record_json<J>(r);
}

}  // namespace qm::dealflow
