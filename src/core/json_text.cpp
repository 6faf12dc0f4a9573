#include "core/json_text.h"

#include <string>

namespace qm::json_text {
namespace {

template <class Json>
Result<Json> parse_as(std::string_view text, std::size_t max_depth) {
  if (nests_deeper_than(text, max_depth)) return Error::serialization(too_deep_message(max_depth));
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::serialization(e.what());
  }
}

template <class Json>
Json parse_as_or_discarded(std::string_view text, std::size_t max_depth) {
  if (nests_deeper_than(text, max_depth)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace

// Valid JSON has brackets only as structure or inside strings, so this count
// is exact for every text the parser would accept; for any other text the
// parser refuses it anyway.
bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"': {
        // Skip to the closing quote; a backslash takes the byte after it.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      }
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string too_deep_message(std::size_t max_depth) {
  return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

Result<nlohmann::json> parse(std::string_view text, std::size_t max_depth) {
  return parse_as<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text, std::size_t max_depth) {
  return parse_as<nlohmann::ordered_json>(text, max_depth);
}

nlohmann::json parse_or_discarded(std::string_view text, std::size_t max_depth) {
  return parse_as_or_discarded<nlohmann::json>(text, max_depth);
}

nlohmann::ordered_json parse_ordered_or_discarded(std::string_view text, std::size_t max_depth) {
  return parse_as_or_discarded<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace qm::json_text
