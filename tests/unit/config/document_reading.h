// The configuration document read from JSON text, for the tests of its reader.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace qm::config::reading {

inline Result<Config> read(const std::string& text) { return Config::from_json(nlohmann::json::parse(text)); }

// The reader's refusal, or "(read fine)".
inline std::string read_error(const std::string& text) {
  auto r = read(text);
  return r.ok() ? "(read fine)" : r.error().message();
}

}  // namespace qm::config::reading
