// An empty ordered JSON object with room for `keys` members, and a record
// field as a JSON value.
#pragma once
#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

namespace qm {

// The members of an ordered object cannot be moved when it grows (their keys
// are const), so each growth copies every member built so far, nested objects
// included. Objects that hold other objects reserve their room up front.
inline nlohmann::ordered_json json_object(std::size_t keys) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(keys);
  return j;
}

// A record's field as a JSON value of type J: an absent optional is null.
template <class J, class T>
J json_field(const T& v) {
  return J(v);
}
template <class J, class T>
J json_field(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace qm
