// Lenient reading of a tool call's JSON arguments: a missing key, or one of
// another JSON type, reads as absent; the caller decides what absent means.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/iso_time.h"
#include "core/json_int.h"

namespace qm::tools {

inline const nlohmann::json* arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Present with any value other than null.
inline bool arg_given(const nlohmann::json& args, std::string_view key) {
  const auto* v = arg(args, key);
  return v && !v->is_null();
}

inline std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A JSON integer (no decimal point or exponent) within the signed 64-bit range.
inline std::optional<std::int64_t> int64_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = arg(args, key);
  return v ? json_int64(*v) : std::nullopt;
}

// A non-negative JSON integer, held at the signed 64-bit maximum (which every
// store limit already treats as "all").
inline std::optional<std::int64_t> limit_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = arg(args, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const auto i = v->get<std::int64_t>();
  return i < 0 ? std::nullopt : std::optional<std::int64_t>(i);
}

// A byte bound (a reply's size limit): a positive JSON integer. Anything else,
// zero included, which the transport reads as no bound at all, gives the fallback.
inline std::size_t byte_bound_arg(const nlohmann::json& args, std::string_view key, std::size_t fallback) {
  const auto v = limit_arg(args, key);
  if (!v || *v == 0) return fallback;
  return static_cast<std::size_t>(*v);
}

// A row id: an integer that fits the stored 32-bit ids. A larger one is
// refused like a missing id rather than narrowed onto another row.
inline std::optional<std::int32_t> id_arg(const nlohmann::json& args, std::string_view key = "id") {
  const auto v = int64_arg(args, key);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

// Times a tool takes as Unix seconds, which a model often writes as an ISO
// 8601 time instead. Read as no time at all, such a time made the record
// fall due on another date or at once; so a time is read as written or
// refused, never dropped. The tool modules refuse with the same words.
inline std::string unreadable_time(std::string_view key) {
  return std::string(key) + " must be Unix seconds or an ISO 8601 time with its UTC offset";
}

// A text of decimal digits alone (blanks around them allowed) as its number,
// within the signed 64-bit range; a model often quotes a number it means.
inline std::optional<std::int64_t> digits_value(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// A time as the tools take it: Unix seconds as a JSON integer or a text of
// digits, or an ISO 8601 time with its offset; none for anything else.
inline std::optional<std::int64_t> time_value(const nlohmann::json& v) {
  if (const auto at = json_int64(v)) return at;
  if (!v.is_string()) return std::nullopt;
  const auto& text = v.get_ref<const std::string&>();
  if (const auto at = digits_value(text)) return at;
  return iso8601_unix_seconds(text);
}

// The call with each of `keys` that holds a time written as text (digits, or
// an ISO 8601 time with its offset) turned into its Unix seconds; any other
// value stays as it came, for the module or the tool to refuse.
inline nlohmann::json with_iso_times(nlohmann::json args, std::initializer_list<std::string_view> keys) {
  if (!args.is_object()) return args;
  for (std::string_view key : keys) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    if (const auto at = time_value(*it)) *it = *at;
  }
  return args;
}

// The call with each of `keys` that holds a text of digits (a count of
// seconds) turned into that number; any other value stays as it came.
inline nlohmann::json with_whole_numbers(nlohmann::json args, std::initializer_list<std::string_view> keys) {
  if (!args.is_object()) return args;
  for (std::string_view key : keys) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    if (const auto n = digits_value(it->get_ref<const std::string&>())) *it = *n;
  }
  return args;
}

// The time under `key`: none when absent or null; a time time_value reads;
// any other value (other text, a fraction, a boolean) is refused with
// unreadable_time's words.
inline Result<std::optional<std::int64_t>> time_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = arg(args, key);
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  if (const auto at = time_value(*v)) return at;
  return Error::refusal(unreadable_time(key));
}

}  // namespace qm::tools
