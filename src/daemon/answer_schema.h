// What the route reference knows of a route's answer: the record it writes,
// with each member's JSON kind, read from the record's own member list
// (each_field, core/record_fields.h) and the members' C++ types, so the
// reference describes exactly what the writer writes; the form of the answer
// (one JSON object, server-sent events, a streamed text) and its status; and
// the statuses the handler answers with an error body.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_fields.h"

namespace qm::daemon {

enum class ValueKind : std::uint8_t { text, int32, int64, uint32, uint64, number, flag, any, list, map, record };

struct AnswerRecord;

struct ValueType {
  ValueKind kind = ValueKind::any;
  bool nullable = false;
  const ValueType& (*element)() = nullptr;    // list, map (the values; keys are texts)
  const AnswerRecord& (*record)() = nullptr;  // record
};

struct AnswerMember {
  std::string_view key;
  ValueType type;
  bool omitted_when_absent = false;  // left out of the object rather than null
};

struct AnswerRecord {
  std::string name;
  std::vector<AnswerMember> members;
};

template <class R>
const AnswerRecord& answer_record();

namespace answer_detail {

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsJson : std::false_type {};
template <>
struct IsJson<nlohmann::json> : std::true_type {};
template <>
struct IsJson<nlohmann::ordered_json> : std::true_type {};

// The unqualified name in a "...T = ns::Name; ..." or "...[T = ns::Name]"
// function signature.
std::string_view unqualified_type_name(std::string_view signature);

template <class T>
constexpr std::string_view signature() {
  return __PRETTY_FUNCTION__;
}

}  // namespace answer_detail

// A record's name: its own `record_name` when it has one (instances of
// templates), else the name of its type.
template <class R>
std::string_view record_name() {
  if constexpr (requires { R::record_name; }) {
    return R::record_name;
  } else {
    return answer_detail::unqualified_type_name(answer_detail::signature<R>());
  }
}

template <class T>
const ValueType& value_type();

template <class T>
ValueType make_value_type() {
  using namespace answer_detail;
  if constexpr (record_detail::IsOptional<T>::value) {
    ValueType v = make_value_type<typename T::value_type>();
    v.nullable = true;
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return {ValueKind::flag};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return {ValueKind::text};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return {ValueKind::int32};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return {ValueKind::int64};
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return {ValueKind::uint32};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return {ValueKind::uint64};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {ValueKind::number};
  } else if constexpr (IsJson<T>::value) {
    return {ValueKind::any};
  } else if constexpr (FieldRecord<T>) {
    return {ValueKind::record, false, nullptr, &answer_record<T>};
  } else if constexpr (record_detail::IsVector<T>::value) {
    return {ValueKind::list, false, &value_type<typename T::value_type>};
  } else if constexpr (IsMap<T>::value) {
    static_assert(std::is_same_v<typename T::key_type, std::string>, "an object's keys are texts");
    return {ValueKind::map, false, &value_type<typename T::mapped_type>};
  } else {
    static_assert(sizeof(T) == 0, "a member type the reference cannot describe");
  }
}

template <class T>
const ValueType& value_type() {
  static const ValueType v = make_value_type<T>();
  return v;
}

template <class R>
const AnswerRecord& answer_record() {
  static const AnswerRecord record = [] {
    AnswerRecord out{std::string(record_name<R>()), {}};
    each_field(R{}, [&out](std::string_view key, const auto& value) {
      using V = std::decay_t<decltype(value)>;
      if constexpr (record_detail::IsOmitted<V>::value) {
        using Inner = std::decay_t<decltype(*value.value)>;
        out.members.push_back({key, make_value_type<Inner>(), true});
      } else {
        out.members.push_back({key, make_value_type<V>(), false});
      }
    });
    return out;
  }();
  return record;
}

// --- A route's answer ---------------------------------------------------------

enum class AnswerForm : std::uint8_t { json, event_stream, text_stream };

struct RouteAnswer {
  AnswerForm form = AnswerForm::json;
  int status = 200;
  // json: the body; event_stream: the JSON object of each event's data line;
  // text_stream: none.
  const AnswerRecord& (*record)() = nullptr;
  // A further answer that is no error: its status (0: none) and record.
  int also_status = 0;
  const AnswerRecord& (*also_record)() = nullptr;
  // The objects' keys are written sorted by name rather than in the record's order.
  bool sorted_keys = false;
};

// The answer column of a route row: a record R (its 200 answer), or one of these.
// R under Status; under AlsoStatus, when given, AlsoR.
template <class R, int Status = 200, int AlsoStatus = 0, class AlsoR = R>
struct JsonAnswer {};
// text/event-stream; each event's data line is one R, its keys (nested ones
// too) sorted by name when `Sorted`.
template <class R, bool Sorted = false>
struct EventStreamOf {};
// A plain-text body written as it is produced.
struct TextStream {};

namespace answer_detail {

template <class A>
struct AnswerOf {
  static RouteAnswer get() { return {AnswerForm::json, 200, &answer_record<A>, 0, nullptr}; }
};
template <class R, int Status, int AlsoStatus, class AlsoR>
struct AnswerOf<JsonAnswer<R, Status, AlsoStatus, AlsoR>> {
  static RouteAnswer get() {
    return {AnswerForm::json, Status, &answer_record<R>, AlsoStatus, AlsoStatus ? &answer_record<AlsoR> : nullptr};
  }
};
template <class R, bool Sorted>
struct AnswerOf<EventStreamOf<R, Sorted>> {
  static RouteAnswer get() { return {AnswerForm::event_stream, 200, &answer_record<R>, 0, nullptr, Sorted}; }
};
template <>
struct AnswerOf<TextStream> {
  static RouteAnswer get() { return {AnswerForm::text_stream, 200, nullptr, 0, nullptr}; }
};

}  // namespace answer_detail

template <class A>
RouteAnswer route_answer() {
  return answer_detail::AnswerOf<A>::get();
}

// The statuses a handler answers with an `ErrorResponse`, and whether it
// also answers the finance handlers' coded errors. Made while compiling, so
// a row listing more statuses than there is room for does not build.
struct RouteErrors {
  std::array<std::uint16_t, 8> statuses{};
  std::uint8_t count = 0;
  bool finance_codes = false;

  constexpr RouteErrors() = default;
  consteval RouteErrors(std::initializer_list<int> list) {
    for (int s : list) statuses[count++] = static_cast<std::uint16_t>(s);
  }
  constexpr bool has(int status) const {
    for (std::uint8_t i = 0; i < count; ++i) {
      if (statuses[i] == status) return true;
    }
    return false;
  }
};

// A finance handler's errors: its coded ones and `plain` as ErrorResponse.
consteval RouteErrors finance_errors(std::initializer_list<int> plain) {
  RouteErrors e(plain);
  e.finance_codes = true;
  return e;
}

}  // namespace qm::daemon
