/*
 * Writes and reads the references that name inbox entries, and turns an entry into JSON through
 * its field list. Both readers take ids through one range check, and parse_origin_ref leaves the
 * two plan forms to plan_id_of_ref.
 */
#include "inbox/item.h"

#include <limits>

#include "core/record_fields.h"
#include "planning/step_refs.h"

namespace qm::inbox {

nlohmann::ordered_json to_json(const InboxItemResponse& i) { return record_json<nlohmann::ordered_json>(i); }

std::string reminder_ref(std::int32_t id) { return "reminder:" + std::to_string(id); }
std::string todo_ref(std::int32_t id) { return "todo:" + std::to_string(id); }
std::string task_ref(std::int32_t id) { return "task:" + std::to_string(id); }
std::string plan_ref(std::int32_t plan_id) { return "plan:" + std::to_string(plan_id); }

namespace {

std::optional<std::int32_t> id_of(std::string_view digits) {
  const auto id = planning::parse_unsigned_decimal(digits);
  // Compared before the cast, so 2147483648 is refused instead of turning negative.
  if (!id || *id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return static_cast<std::int32_t>(*id);
}

}  // namespace

std::optional<std::int32_t> plan_id_of_ref(std::string_view ref) {
  for (std::string_view prefix : {std::string_view("plan_step:"), std::string_view("plan:")}) {
    if (!ref.starts_with(prefix)) continue;
    const std::string_view digits = ref.substr(prefix.size());
    // "plan_step:7:2" is cut to "7"; in "plan:7" no further colon is found and the whole rest is
    // kept.
    return id_of(digits.substr(0, digits.find(':')));
  }
  return std::nullopt;
}

std::optional<OriginRef> parse_origin_ref(std::string_view ref) {
  for (std::string_view source : {"reminder", "todo", "task"}) {
    // The size test comes first, so the index for the colon stays inside the text.
    if (ref.size() <= source.size() || !ref.starts_with(source) || ref[source.size()] != ':') continue;
    const auto id = id_of(ref.substr(source.size() + 1));
    if (!id) return std::nullopt;
    // The source views a string literal, so it stays valid after `ref` is gone.
    return OriginRef{source, *id};
  }
  if (const auto plan = plan_id_of_ref(ref)) return OriginRef{"plan", *plan};
  return std::nullopt;
}

}  // namespace qm::inbox
