/*
 * Supplies the JSON forms of the capacity records, a key-sorting copy of such JSON, and the
 * splitter for stored blocker codes. Each to_json hands its record to the shared record_json
 * template, so the fields and their order are governed by the each_field overloads beside the
 * structs.
 */
#include "capacity/records.h"

#include "core/text.h"
#include "db/store_files.h"

#include "dealflow/records.h"

namespace qm::capacity {

ordered_json WorkingProfile::to_json() const { return record_json<ordered_json>(*this); }
ordered_json RecoveryPolicy::to_json() const { return record_json<ordered_json>(*this); }
ordered_json CapacitySnapshot::to_json() const { return record_json<ordered_json>(*this); }
ordered_json DealCapacityEvaluation::to_json() const { return record_json<ordered_json>(*this); }
ordered_json CapacityEvaluationResult::to_json() const { return record_json<ordered_json>(*this); }
ordered_json FocusCycle::to_json() const { return record_json<ordered_json>(*this); }
ordered_json CapacityOverrideEvent::to_json() const { return record_json<ordered_json>(*this); }
ordered_json PomodoroPlan::to_json() const { return record_json<ordered_json>(*this); }
ordered_json StoryPointProgress::to_json() const { return record_json<ordered_json>(*this); }
ordered_json ForecastErrorWeek::to_json() const { return record_json<ordered_json>(*this); }
ordered_json PomodoroAdherenceWeek::to_json() const { return record_json<ordered_json>(*this); }
ordered_json BurnoutMitigationWeek::to_json() const { return record_json<ordered_json>(*this); }
ordered_json CapacityOverrideWeek::to_json() const { return record_json<ordered_json>(*this); }
ordered_json CapacityPredictionQualityWeek::to_json() const { return record_json<ordered_json>(*this); }
ordered_json BurnoutMitigationTrend::to_json() const { return record_json<ordered_json>(*this); }

// Sorting comes from the target type: nlohmann::json keeps objects in an ordered map, while
// ordered_json keeps insertion order. The copy recurses so that nested objects are sorted too:
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
nlohmann::json sorted(const ordered_json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = sorted(item);
    return out;
  }
  // Elements are converted one by one but keep their positions.
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  // Scalars keep their JSON type (a float stays a float).
  switch (value.type()) {
    case nlohmann::json::value_t::null: return nullptr;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    // Kept apart from the signed case so that values above the signed 64-bit maximum survive.
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return value.get<double>();
    case nlohmann::json::value_t::string: return value.get<std::string>();
    default: return nlohmann::json::parse(value.dump());
  }
}

// Letter case and duplicates are kept: "cash, ,Sustainability," gives "cash" and "Sustainability".
// An absent string gives an empty list, the same as a blank one.
std::vector<std::string> parse_capacity_blocker_codes(const std::optional<std::string>& codes) {
  std::vector<std::string> out;
  if (!codes) return out;
  std::string_view rest = *codes;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma the count is npos, and substr takes all that is left.
    const std::string_view piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, so the last piece would be read
    // forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace qm::capacity
