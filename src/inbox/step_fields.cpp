/*
 * Reads a plan step's fields from loosely shaped JSON and from labelled lines such as "Story
 * points: 5". The size and points readers try several keys in order, pass over values of the wrong
 * type or range, and only then search the text. The other text readers rely on their pattern
 * alone, and the status and priority readers fold synonyms into one stored word. Patterns are
 * static, so each is built on first use and then shared by later calls.
 */
#include "inbox/step_fields.h"

#include <array>
#include <limits>

#include "core/text.h"
#include "guardrails/regex.h"
#include "planning/step_refs.h"

namespace qm::inbox {

using guardrails::Regex;
using nlohmann::json;

namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Gives a view rather than a copy, so callers copy or parse it while the searched text is still
// alive.
std::optional<std::string_view> first_capture(const Regex& re, std::string_view text) {
  auto m = re.first_match(text);
  if (!m || m->size() < 2) return std::nullopt;
  return (*m)[1];
}

// Compares exactly; the caller upper-cases first.
bool is_size_word(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kSizes = {"XS", "S", "M", "L", "XL", "XXL"};
  for (auto w : kSizes) {
    if (w == s) return true;
  }
  return false;
}

// A JSON integer within the 32-bit range.
std::optional<std::int32_t> json_int32(const json& v) {
  // Must come before the signed test, which is also true for unsigned numbers: a value above the
  // 64-bit signed range would wrap there and could pass the range check. Fractions such as 3.0
  // match neither test.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(i);
  }
  return std::nullopt;
}

}  // namespace

// The pointer leads into `step` and holds only as long as that value lives unchanged. Null stands
// for a missing key, a value that is no string, or a step that is no object.
const json* string_field(const json& step, std::string_view key) {
  if (!step.is_object()) return nullptr;
  auto it = step.find(key);
  return it != step.end() && it->is_string() ? &*it : nullptr;
}

std::optional<std::string> parse_plan_step_title(const json& step) {
  // A step may be a bare string, which is then its own title. A blank one goes on to the keys,
  // finds none there and ends without a title.
  if (step.is_string()) {
    const auto t = text::trim(step.get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  for (std::string_view key : {"title", "description", "name", "text", "step"}) {
    if (const json* v = string_field(step, key)) {
      const auto t = text::trim(v->get_ref<const std::string&>());
      // A blank value does not end the search: a title of spaces with the name "Ship" gives
      // "Ship".
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

std::string parse_plan_status(const std::optional<std::string>& raw, const std::string& fallback) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"new", "new"},           {"ack", "acknowledged"},     {"acknowledged", "acknowledged"},
      {"started", "in_progress"}, {"in_progress", "in_progress"}, {"in progress", "in_progress"},
      {"blocked", "blocked"},   {"done", "done"},            {"complete", "done"},
      {"completed", "done"},    {"archived", "dismissed"},   {"dismissed", "dismissed"},
  };
  // A missing status becomes the empty word, which matches no entry and so gives the fallback. The
  // lowered copy has to be made in this statement, because the trimmed view may point into a
  // temporary that ends with it.
  const std::string word = planning::ascii_lower(text::trim(raw.value_or("")));
  for (const auto& [w, status] : kWords) {
    if (w == word) return std::string(status);
  }
  // Returned as given, without passing through the word list.
  return fallback;
}

std::string parse_plan_priority(const std::optional<std::string>& raw) {
  const std::string word = planning::ascii_lower(text::trim(raw.value_or("")));
  if (word == "low" || word == "high") return word;
  if (word == "urgent" || word == "critical") return "urgent";
  // Covers "normal", "medium", a missing value and unknown words alike.
  return "normal";
}

std::optional<std::string> parse_plan_priority_from_text(std::string_view text) {
  static const Regex kPriority(R"((?i)priority\s*:\s*(low|normal|medium|high|urgent|critical))");
  auto word = first_capture(kPriority, text);
  if (!word) return std::nullopt;
  // Folds the synonyms, so "Priority: critical" gives "urgent". A text without the label returned
  // none above, which lets the caller tell it from a stated "normal".
  return parse_plan_priority(std::string(*word));
}

std::optional<std::string> parse_plan_owner_from_text(std::string_view text) {
  // Only these two owners are read; another word after the label gives none.
  static const Regex kOwner(R"((?i)owner\s*:\s*(human|agent))");
  auto word = first_capture(kOwner, text);
  if (!word) return std::nullopt;
  return planning::ascii_lower(*word);
}

std::optional<std::string> parse_plan_step_t_shirt_size(const json& step, std::string_view text) {
  for (std::string_view key : {"t_shirt_size", "tshirt_size", "shirt_size", "size"}) {
    if (const json* v = string_field(step, key)) {
      std::string size = ascii_upper(text::trim(v->get_ref<const std::string&>()));
      // An unknown size moves on to the next key and finally to the text, so a "size" of "huge"
      // does not hide a labelled "T-shirt size: xl", read as "XL".
      if (is_size_word(size)) return size;
    }
  }
  static const Regex kSize(R"((?i)t-?shirt\s*size\s*:\s*(XS|S|M|L|XL|XXL))");
  auto size = first_capture(kSize, text);
  if (!size) return std::nullopt;
  return ascii_upper(*size);
}

std::optional<std::int32_t> parse_plan_step_story_points(const json& step, std::string_view text) {
  if (step.is_object()) {
    for (std::string_view key : {"story_points", "points", "estimate_points"}) {
      auto it = step.find(key);
      if (it == step.end()) continue;
      // Zero, negative numbers and numbers written as strings are passed over, leaving the later
      // keys and the text their chance.
      if (auto n = json_int32(*it); n && *n > 0) return n;
    }
  }
  static const Regex kPoints(R"((?i)story\s*points?\s*:\s*(\d+))");
  auto digits = first_capture(kPoints, text);
  if (!digits) return std::nullopt;
  auto n = ascii_int32(*digits);
  // "Story points: 0" counts as no estimate, the same rule as for the fields.
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

std::optional<std::int32_t> parse_time_estimate_minutes_from_text(std::string_view text) {
  struct Unit {
    const char* pattern;
    // Working time, not calendar time: a day is 480 minutes (8 hours) and a week 2400 (5 such
    // days).
    std::int64_t minutes;
  };
  static const Unit kUnits[] = {
      {R"((?i)time\s*estimate\s*:\s*(\d+)\s*weeks?)", 2400},
      {R"((?i)time\s*estimate\s*:\s*(\d+)\s*days?)", 480},
      {R"((?i)time\s*estimate\s*:\s*(\d+)\s*hours?)", 60},
      {R"((?i)time\s*estimate\s*:\s*(\d+)\s*minutes?)", 1},
  };
  // Pattern i belongs to unit i, so both lists need the same length and order.
  static const std::array<Regex, 4> kPatterns = {Regex(kUnits[0].pattern), Regex(kUnits[1].pattern),
                                                 Regex(kUnits[2].pattern), Regex(kUnits[3].pattern)};
  // The order of units decides, not the place in the text: with "Time estimate: 30 minutes"
  // followed by "Time estimate: 2 days" the result is 960. A number without a unit matches no
  // pattern.
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    auto digits = first_capture(kPatterns[i], text);
    if (!digits) continue;
    auto n = ascii_int32(*digits);
    if (!n) continue;
    // Zero counts as one unit, so "0 hours" gives 60. The product is made in 64 bits, where the
    // largest 32-bit count times 2400 still fits.
    const std::int64_t minutes = std::max<std::int64_t>(*n, 1) * kUnits[i].minutes;
    // Caps what 32 bits cannot hold: 1000000 weeks would be 2400000000 minutes and becomes
    // 2147483647.
    return static_cast<std::int32_t>(std::min<std::int64_t>(minutes, std::numeric_limits<std::int32_t>::max()));
  }
  return std::nullopt;
}

std::optional<std::string> extract_plan_step_ref_from_details(const std::optional<std::string>& details) {
  if (!details) return std::nullopt;
  static const Regex kRef(R"((?i)planstepref\s*:\s*(plan_step:\d+:\d+))");
  auto ref = first_capture(kRef, *details);
  if (!ref) return std::nullopt;
  // The pattern ignores case, but plan_id_of_ref compares its prefixes exactly, so the reference
  // is lower-cased to the form it accepts.
  return planning::ascii_lower(*ref);
}

}  // namespace qm::inbox
