// A record's JSON text written straight from its fields (JsonWriter), byte
// for byte as record_json<nlohmann::ordered_json>(r).dump(-1, ' ', false,
// error_handler_t::replace) writes it, without building the JSON value
// first: an answer then holds its records and its text while it is made,
// not a tree beside them. Members JsonWriter has no form for (numbers with
// a fraction, JSON values, maps) are written by nlohmann as before.
#pragma once
#include <string>
#include <string_view>
#include <type_traits>
#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/record_fields.h"

namespace qm {

namespace record_detail {

template <class T>
constexpr bool kWriterText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*>;
template <class T>
constexpr bool kWriterScalar = std::is_same_v<T, bool> || std::is_same_v<T, std::nullptr_t> || std::is_integral_v<T>;
template <class T>
constexpr bool kVectorOfBool = std::is_same_v<T, std::vector<bool>>;

// A bound on the text of a value, for the room reserved before writing:
// text as it stands, numbers and unknown members at a guess (the writer
// grows past a guess that is short).
template <class T>
std::size_t text_guess(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? text_guess(*v) : 4;
  } else if constexpr (FieldRecord<T>) {
    std::size_t n = 2;
    each_field(v, [&n](std::string_view key, const auto& value) {
      using V = std::decay_t<decltype(value)>;
      n += key.size() + 4;
      if constexpr (IsOmitted<V>::value) {
        if (value.value) n += text_guess(*value.value);
      } else {
        n += text_guess(value);
      }
    });
    return n;
  } else if constexpr (IsVector<T>::value && !kVectorOfBool<T>) {
    std::size_t n = 2;
    for (const auto& e : v) n += text_guess(e) + 1;
    return n;
  } else if constexpr (kWriterText<T>) {
    return std::string_view(v).size() + 2;
  } else {
    return 24;
  }
}

}  // namespace record_detail

template <bool Sorted, class T>
void write_json(JsonWriter& out, const T& v);

// {"key": value, ...} in each_field's order (Sorted: in the byte order of
// the keys, as a nlohmann::json object has them), members marked
// OmittedWhenAbsent left out while they hold no value.
template <bool Sorted, class R>
  requires FieldRecord<R>
void write_record(JsonWriter& out, const R& record) {
  const auto member = [&out](std::string_view key, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    if constexpr (record_detail::IsOmitted<V>::value) {
      if (!value.value) return;
      out.key(key);
      write_json<Sorted>(out, *value.value);
    } else {
      out.key(key);
      write_json<Sorted>(out, value);
    }
  };
  out.begin_object();
  if constexpr (Sorted) {
    // The members' places in key order, found once per record type.
    static const std::vector<std::size_t> order = [] {
      std::vector<std::string_view> keys;
      each_field(R{}, [&keys](std::string_view key, const auto&) { keys.push_back(key); });
      std::vector<std::size_t> at(keys.size());
      for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
      std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
      return at;
    }();
    for (const std::size_t want : order) {
      std::size_t i = 0;
      each_field(record, [&](std::string_view key, const auto& value) {
        if (i++ == want) member(key, value);
      });
    }
  } else {
    each_field(record, member);
  }
  out.end_object();
}

// One member's value as json_value makes it (ordered_json, or nlohmann::json
// when Sorted).
template <bool Sorted, class T>
void write_json(JsonWriter& out, const T& v) {
  using J = std::conditional_t<Sorted, nlohmann::json, nlohmann::ordered_json>;
  if constexpr (record_detail::IsOptional<T>::value) {
    if (v) {
      write_json<Sorted>(out, *v);
    } else {
      out.value(nullptr);
    }
  } else if constexpr (FieldRecord<T>) {
    write_record<Sorted>(out, v);
  } else if constexpr (record_detail::IsVector<T>::value && !record_detail::kVectorOfBool<T>) {
    out.begin_array();
    for (const auto& e : v) write_json<Sorted>(out, e);
    out.end_array();
  } else if constexpr (record_detail::kWriterText<T> || record_detail::kWriterScalar<T>) {
    out.value(v);
  } else {
    out.raw(J(v).dump(-1, ' ', false, J::error_handler_t::replace));
  }
}

// The record's text as record_json<ordered_json> (Sorted: record_json<json>)
// dumps it, its room reserved first so it is not copied as it grows.
template <bool Sorted = false, class R>
  requires FieldRecord<R>
std::string record_text(const R& record) {
  JsonWriter out;
  const std::size_t guess = record_detail::text_guess(record);
  out.reserve(guess + guess / 16 + 64);
  write_record<Sorted>(out, record);
  return std::move(out).take();
}

}  // namespace qm
