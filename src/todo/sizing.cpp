/*
 * Works out a to-do's size, story points and time estimates from its title and notes, and
 * normalizes modality words and dependency references. infer_todo_sizing first looks for explicit
 * markers such as "story points: 5"; without them keyword_sizing scores the lowercased text. Both
 * paths end in estimates_from, which applies the minimums and derives the optimistic and
 * pessimistic figures from the likely one. The compiled patterns are shared and not changed after
 * construction, while each search creates its own match data.
 */
#include "todo/sizing.h"

// Must be defined before pcre2.h is included: it makes the unsuffixed pcre2 names stand for the
// 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/text.h"

namespace qm::todo {
namespace {

// A pattern compiled once and shared; each search brings its own match data.
class Pattern {
 public:
  // The patterns are constants in this code, so one that fails to compile is a programming error
  // and stops the process. PCRE2_MATCH_INVALID_UTF lets a search run over text with broken UTF-8
  // instead of failing on it. PCRE2_UCP widens \s and \d to Unicode spaces and digits.
  Pattern(const char* source, const char* what) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (!re_) {
      std::fprintf(stderr, "%s\n", what);
      std::abort();
    }
  }
  // re_ is a plain pointer to the compiled pattern, so a copy would share it.
  Pattern(const Pattern&) = delete;

  // Calls on_match(captures) for each non-overlapping match from the start,
  // until it returns false. Capture 0 is the whole match.
  template <class F>
  void each_match(std::string_view text, F&& on_match) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    PCRE2_SIZE start = 0;
    while (start <= text.size()) {
      int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md, nullptr);
      // A negative code is either no match or a matching error; both end the search without
      // telling the caller which.
      if (rc <= 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::vector<std::string_view> caps;
      // rc is one more than the highest group that took part, so caps can be shorter than the
      // pattern's group count. That is why the callers check its size.
      for (int i = 0; i < rc; ++i) {
        // A group that took no part gets an empty view, which keeps the later captures at their
        // own index.
        if (ov[2 * i] == PCRE2_UNSET) {
          caps.emplace_back();
        } else {
          caps.push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
      }
      if (!on_match(caps)) break;
      // The patterns never match empty, but guard the loop anyway.
      start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    pcre2_match_data_free(md);
  }

  // Returning false from the callback stops after the first match. The view points into text and
  // is valid only as long as that text is.
  std::optional<std::string_view> first_capture(std::string_view text) const {
    std::optional<std::string_view> out;
    each_match(text, [&](const std::vector<std::string_view>& caps) {
      if (caps.size() > 1) out = caps[1];
      return false;
    });
    return out;
  }

  std::optional<std::pair<std::string_view, std::string_view>> first_two_captures(std::string_view text) const {
    std::optional<std::pair<std::string_view, std::string_view>> out;
    each_match(text, [&](const std::vector<std::string_view>& caps) {
      if (caps.size() > 2) out.emplace(caps[1], caps[2]);
      return false;
    });
    return out;
  }

 private:
  pcre2_code* re_ = nullptr;  // lives as long as the process
};

// Case, the dash and the spaces are optional, so "tshirt size:xl" matches and captures xl.
const Pattern& size_re() {
  static const Pattern p(R"((?i)t-?shirt\s*size\s*:\s*(XS|S|M|L|XL|XXL))", "valid t-shirt size regex");
  return p;
}
const Pattern& sp_re() {
  static const Pattern p(R"((?i)story\s*points?\s*:\s*(\d+))", "valid story points regex");
  return p;
}
const Pattern& est_re() {
  static const Pattern p(R"((?i)time\s*estimate\s*:\s*(\d+)\s*(weeks?|days?|hours?|hrs?|minutes?|mins?|m))",
                         "valid time estimate regex");
  return p;
}
// The capture runs up to a bar or a line end, so commas and semicolons stay inside it for
// parse_dependency_refs_from_notes to split.
const Pattern& depends_on_re() {
  static const Pattern p(
      R"((?i)(?:depends\s*on|dependencies|blocked\s*by|requires|dependency[_\s-]*refs?)\s*:\s*([^|\n\r]+))",
      "valid dependency extraction regex");
  return p;
}

// Succeeds only when the whole text is an ASCII number that fits. 99999999999 gives none, and so
// do the non-ASCII digits that \d can match.
std::optional<std::int32_t> parse_i32(std::string_view digits) {
  std::int32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Halves away from zero, saturating at the 32-bit bounds.
std::int32_t round_to_i32(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  // The largest 32-bit integer has no exact float, so the test is against 2^31; casting a float
  // that large would be undefined.
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

struct SizePoints {
  std::string_view size;
  std::int32_t points;
};
// XL and XXL share 8 points, so size_of_points turns 8 back into XL and XXL only comes from
// explicit text.
constexpr std::array<SizePoints, 6> kSizePoints{{{"XS", 1}, {"S", 2}, {"M", 3}, {"L", 5}, {"XL", 8}, {"XXL", 8}}};

std::int32_t points_of_size(std::string_view size) {
  for (const auto& sp : kSizePoints) {
    if (sp.size == size) return sp.points;
  }
  return 3;
}

std::string size_of_points(std::int32_t points) {
  if (points <= 1) return "XS";
  if (points == 2) return "S";
  if (points <= 4) return "M";
  if (points <= 7) return "L";
  return "XL";
}

// The 30-minute floor is applied before the other two figures are derived, so they follow the
// raised value. A likely 75 gives 41 (41.25) and 139 (138.75).
TodoSizing estimates_from(std::string size, std::int32_t points, std::int32_t likely_raw) {
  TodoSizing s;
  s.t_shirt_size = std::move(size);
  s.story_points = points;
  s.estimate_likely_minutes = std::max(likely_raw, 30);
  const float likely = static_cast<float>(s.estimate_likely_minutes);
  s.estimate_optimistic_minutes = std::max(round_to_i32(likely * 0.55f), 15);
  s.estimate_pessimistic_minutes = std::max(round_to_i32(likely * 1.85f), 45);
  return s;
}

struct Keyword {
  std::string_view word;
  int weight;
};
constexpr std::array<Keyword, 9> kKeywords{{{"security", 3},
                                            {"migration", 3},
                                            {"refactor", 2},
                                            {"integration", 2},
                                            {"test", 1},
                                            {"ui", 1},
                                            {"api", 1},
                                            {"fix", 1},
                                            {"urgent", 1}}};

struct ScoreBand {
  int max_score;
  std::string_view size;
  std::int32_t points;
};
// Ordered by rising max_score, since the first band that holds the score is taken. The last one
// has no upper limit, so every score finds a band.
constexpr std::array<ScoreBand, 5> kScoreBands{
    {{2, "XS", 1}, {4, "S", 2}, {6, "M", 3}, {8, "L", 5}, {std::numeric_limits<int>::max(), "XL", 8}}};

struct Multiplier {
  std::array<std::string_view, 3> words;
  float factor;
};
// The first entry with a matching word wins, so text with both "security" and "typo" gets 1.5.
constexpr std::array<Multiplier, 3> kMultipliers{{{{"migration", "security", "incident"}, 1.5f},
                                                  {{"integration", "cross-team", {}}, 1.3f},
                                                  {{"cleanup", "typo", {}}, 0.8f}}};

// An empty needle must not match: find would report it at 0, and the unfilled word slots of
// kMultipliers would then match every text.
bool contains(std::string_view hay, std::string_view needle) {
  return !needle.empty() && hay.find(needle) != std::string_view::npos;
}

// "fix api migration" scores 1 + 1 + 1 + 3 = 6, which is band M with 3 points. The base is 225
// minutes, "migration" multiplies it by 1.5, and 337.5 rounds to a likely 338.
TodoSizing keyword_sizing(const std::string& lower) {
  int score = 1;
  for (const auto& k : kKeywords) {
    if (contains(lower, k.word)) score += k.weight;
  }
  // Each full 90 bytes add a point, up to 3; 200 bytes add 2.
  score += static_cast<int>(std::min<std::size_t>(lower.size() / 90, 3));

  const ScoreBand* band = &kScoreBands.back();
  for (const auto& b : kScoreBands) {
    if (score <= b.max_score) {
      band = &b;
      break;
    }
  }
  float factor = 1.0f;
  for (const auto& m : kMultipliers) {
    if (std::any_of(m.words.begin(), m.words.end(), [&](std::string_view w) { return contains(lower, w); })) {
      factor = m.factor;
      break;
    }
  }
  const float base = static_cast<float>(band->points) * 75.0f;
  return estimates_from(std::string(band->size), band->points, round_to_i32(factor * base));
}

// Expects a lowercase unit and tests prefixes, so plurals need no entries. A week counts as five
// days and a day as eight hours; what is left counts as minutes.
std::int32_t unit_factor(const std::string& unit) {
  auto starts = [&](std::string_view p) { return unit.rfind(p, 0) == 0; };
  if (starts("week")) return 2400;
  if (starts("day")) return 480;
  if (starts("hour") || starts("hr")) return 60;
  return 1;
}

}  // namespace

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The three markers are searched independently and the first match of each is used. One that is
// absent or does not parse leaves its field unset.
ExplicitSizing parse_explicit_todo_sizing(std::string_view text) {
  ExplicitSizing out;
  // Uppercased because points_of_size compares with the uppercase names in kSizePoints.
  if (auto size = size_re().first_capture(text)) out.t_shirt_size = ascii_upper(*size);
  if (auto sp = sp_re().first_capture(text)) {
    // Zero points count as not given.
    if (auto v = parse_i32(*sp); v && *v > 0) out.story_points = *v;
  }
  if (auto est = est_re().first_two_captures(text)) {
    if (auto count = parse_i32(est->first)) {
      // The product is made in 64 bits because a large count of weeks overflows 32. A count of 0
      // is taken as 1, so "0 hours" gives 60.
      const std::int64_t minutes = std::int64_t{std::max(*count, 1)} * unit_factor(ascii_lower(est->second));
      // A count beyond the 32-bit minute range is capped rather than wrapped.
      const std::int64_t capped = std::min<std::int64_t>(minutes, std::numeric_limits<std::int32_t>::max());
      out.likely_minutes = std::max<std::int32_t>(static_cast<std::int32_t>(capped), 15);
    }
  }
  return out;
}

TodoSizing infer_todo_sizing(std::string_view title, const std::optional<std::string>& notes) {
  // The space keeps the title's last word apart from the first word of the notes. With the title
  // in front, its marker wins over the same marker in the notes.
  std::string joined(title);
  joined += ' ';
  if (notes) joined += *notes;

  const ExplicitSizing ex = parse_explicit_todo_sizing(joined);
  if (!ex.any()) return keyword_sizing(ascii_lower(joined));

  // Explicit points win over those implied by the size, but an explicit size is kept beside them:
  // size S with 8 points stays S and 8. "Story points: 5" alone gives L and a likely 375 minutes.
  const std::int32_t points = ex.story_points   ? *ex.story_points
                              : ex.t_shirt_size ? points_of_size(*ex.t_shirt_size)
                                                : 3;
  std::string size = ex.t_shirt_size ? *ex.t_shirt_size : size_of_points(points);
  const std::int32_t likely = ex.likely_minutes ? *ex.likely_minutes : round_to_i32(static_cast<float>(points) * 75.0f);
  return estimates_from(std::move(size), points, likely);
}

// Trims and lowercases before the lookup, so the spellings in kModalityWords must be lowercase to
// be found. The refusal text names the allowed words itself and has to be kept in step with that
// table.
Result<std::string> normalize_modality(std::string_view modality) {
  const std::string word = ascii_lower(text::trim(modality));
  for (const auto& [spelling, canonical] : kModalityWords) {
    if (spelling == word) return std::string(canonical);
  }
  return Error::refusal("Unsupported modality. Allowed: call, email, text, meeting, other");
}

// Keeps the order of first appearance: "B", " a", "b" become b and a.
std::vector<std::string> normalize_dependency_refs(const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) {
    std::string_view t = text::trim(r);
    if (t.empty()) continue;
    std::string lower = ascii_lower(t);
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
  }
  return out;
}

// Collects from every marker in the notes, not just the first. "Depends on: API-1, api-1; DB |
// blocked by: Ops" gives api-1, db and ops, the repeat being dropped by normalize_dependency_refs.
std::vector<std::string> parse_dependency_refs_from_notes(std::string_view notes) {
  std::vector<std::string> pieces;
  depends_on_re().each_match(notes, [&](const std::vector<std::string_view>& caps) {
    if (caps.size() < 2) return true;
    std::string_view rest = caps[1];
    while (true) {
      const std::size_t cut = rest.find_first_of(",;|");
      std::string_view piece = text::trim(rest.substr(0, cut));
      if (!piece.empty()) pieces.push_back(ascii_lower(piece));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    return true;
  });
  return normalize_dependency_refs(pieces);
}

}  // namespace qm::todo
