#include "guardrails/turn_readings.h"

#include "core/text.h"
#include "guardrails/ascii.h"

namespace qm::guardrails {
namespace {

// Shorter ids are numbers and words that any text holds.
constexpr std::size_t kMinIdLength = 6;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '@' || static_cast<unsigned char>(c) >= 0x80;
}

// The id as it stands in a text: not inside a longer id ("thr-1" in
// "thr-12"); a dot counts as part of it only between id characters.
bool stands_whole(std::string_view text, std::size_t at, std::size_t size) {
  const auto inside = [&](std::size_t i) {
    if (is_id_char(text[i])) return true;
    return text[i] == '.' && i > 0 && i + 1 < text.size() && is_id_char(text[i - 1]) && is_id_char(text[i + 1]);
  };
  if (at > 0 && inside(at - 1)) return false;
  return at + size >= text.size() || !inside(at + size);
}

bool holds(std::string_view text, std::string_view id) {
  for (auto at = text.find(id); at != std::string_view::npos; at = text.find(id, at + 1)) {
    if (stands_whole(text, at, id.size())) return true;
  }
  return false;
}

}  // namespace

void TurnReadings::read_text(std::string_view text) {
  if (!text.empty()) entries_.push_back({true, ascii_lower(text)});
}

void TurnReadings::read(const nlohmann::json& value) { add(value, true); }

void TurnReadings::wrote(const nlohmann::json& value) { add(value, false); }

void TurnReadings::add(const nlohmann::json& value, bool read) {
  // Kept in ASCII lower case: an id the model wrote in capitals and had a
  // tool echo back in small letters was still written first.
  if (value.is_string()) {
    entries_.push_back({read, ascii_lower(value.get_ref<const std::string&>())});
  } else if (value.is_number()) {
    entries_.push_back({read, value.dump()});
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      entries_.push_back({read, ascii_lower(key)});
      add(member, read);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) add(element, read);
  }
}

bool TurnReadings::has_read(std::string_view id) const {
  std::string_view wanted = text::trim(id);
  if (wanted.size() >= 2 && wanted.front() == '<' && wanted.back() == '>') {
    wanted = text::trim(wanted.substr(1, wanted.size() - 2));
  }
  if (wanted.size() < kMinIdLength) return false;
  const std::string lower = ascii_lower(wanted);
  for (const Entry& entry : entries_) {
    if (holds(entry.text, lower)) return entry.read;
  }
  return false;
}

}  // namespace qm::guardrails
