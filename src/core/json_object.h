// An empty ordered JSON object with room for `keys` members.
#pragma once
#include <cstddef>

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

}  // namespace qm
