// The JSON members of a record, listed once. A record type joins in with an
// each_field(const R&, F&&) beside it (found by argument lookup), declared
// `void`, which calls f(key, value) for each member in its JSON order. Its
// JSON writer (record_json below), JsonWriter::record and the route
// reference all walk that one list, so what is written and what is
// documented cannot part.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

// A member left out of the object while it holds no value (rather than
// written as null).
template <class T>
struct OmittedWhenAbsent {
  const std::optional<T>& value;
};
template <class T>
OmittedWhenAbsent<T> omitted_when_absent(const std::optional<T>& value) {
  return {value};
}

namespace record_detail {

struct AnyField {
  template <class T>
  void operator()(std::string_view, const T&) const {}
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOmitted : std::false_type {};
template <class T>
struct IsOmitted<OmittedWhenAbsent<T>> : std::true_type {};

}  // namespace record_detail

template <class R>
concept FieldRecord = requires(const R& r) { each_field(r, record_detail::AnyField{}); };

template <class J, class R>
  requires FieldRecord<R>
J record_json(const R& record);

// One member's value as JSON of type J: an absent optional is null, a list
// its elements in order, a record its own object.
template <class J, class T>
J json_value(const T& v) {
  if constexpr (record_detail::IsOptional<T>::value) {
    return v ? json_value<J>(*v) : J(nullptr);
  } else if constexpr (FieldRecord<T>) {
    return record_json<J>(v);
  } else if constexpr (record_detail::IsVector<T>::value) {
    J out = J::array();
    for (const auto& e : v) out.push_back(json_value<J>(e));
    return out;
  } else {
    return J(v);
  }
}

// The record's object: every member in its order (sorted keys for a
// nlohmann::json), none left out but those marked OmittedWhenAbsent.
template <class J, class R>
  requires FieldRecord<R>
J record_json(const R& record) {
  static const std::size_t members = [] {
    std::size_t n = 0;
    each_field(R{}, [&n](std::string_view, const auto&) { ++n; });
    return n;
  }();
  J j = J::object();
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) j.template get_ref<typename J::object_t&>().reserve(members);
  each_field(record, [&j](std::string_view key, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    if constexpr (record_detail::IsOmitted<V>::value) {
      if (value.value) j[std::string(key)] = json_value<J>(*value.value);
    } else {
      j[std::string(key)] = json_value<J>(value);
    }
  });
  return j;
}

}  // namespace qm
