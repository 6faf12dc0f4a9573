// A record's text as the list routes write it (JsonWriter), and its JSON
// value's text as the library dumps it, which the written text must equal.
#pragma once
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"

namespace qm::test {

template <class R>
std::string written_text(const R& record) {
  JsonWriter writer;
  writer.record(record);
  return std::move(writer).take();
}

template <class R>
std::string dumped_text(const R& record) {
  return nlohmann::ordered_json(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qm::test
