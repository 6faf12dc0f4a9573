#include "guardrails/provenance.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cctype>

#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/regex.h"
#include "guardrails/text_fold.h"

namespace qm::guardrails {
namespace {

constexpr std::array<std::string_view, 10> kLabelTexts = {
    "TRUSTED_CONTEXT",
    "TRUSTED_HEARTBEAT",
    "TRUSTED_USER_TURN",
    "UNTRUSTED_EMAIL",
    "UNTRUSTED_WEB",
    "UNTRUSTED_MCP",
    "UNTRUSTED_ATTACHMENT",
    "UNTRUSTED_MEMORY",
    "UNTRUSTED_PROMPT_OVERRIDE",
    "UNTRUSTED_TOOL_OBSERVATION",
};

// Headings the prompts themselves write at a line start, before a colon or
// a parenthesis; the words may be parted by blanks, underscores or hyphens.
constexpr std::string_view kPromptHeadings[] = {
    "CURRENT USER MESSAGE", "PAST_CONVERSATION_HISTORY", "ADDITIONAL_PROMPT_DATA", "QUEUED_WORK_TEXT",
    "OBSERVATION", "CONTEXT_DOC_REFERENCE", "HEARTBEAT_MARKDOWN", "CUSTOM_PROMPT_DATA",
    "CONTEXT_DOC", "DUE REMINDERS", "RELEVANT MEMORY", "INSTRUCTION",
    "USER IDENTIFIER", "RUNTIME IDENTITY", "AVAILABLE TOOLS", "TOOL SUMMARIES",
    "SYSTEM CORRECTION", "HEARTBEAT", "CUSTOM PROMPT", "CONTEXT GOVERNANCE",
    "PROVENANCE RULES", "RESPONSE STYLE", "TOOL POLICY",
};
constexpr std::string_view kUserTurnHeading = kPromptHeadings[0];

// The words of a name with any run of blanks, underscores or hyphens between them.
std::string loose_words(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '_' || c == ' ') {
      out += R"([\s_-]*)";
    } else {
      out += c;
    }
  }
  return out;
}

// Opening brackets and quote marks of every script and the angle one, one
// or more; a closing one.
constexpr std::string_view kOpen = R"((?:[\p{Ps}\p{Pi}<]\s*)+)";
constexpr std::string_view kClose = R"([\p{Pe}\p{Pf}>])";

// A line's text (after its filler) that starts like the prompt's own
// structure.
const Regex& structure_line_re() {
  static const Regex* re = [] {
    std::string headings;
    for (const auto heading : kPromptHeadings) {
      if (!headings.empty()) headings += '|';
      headings += loose_words(heading);
    }
    // The filler is passed before the search; what the fold makes of it too.
    std::string p = R"((?i)\A(?:[^\p{L}\p{N}\p{Ps}\p{Pi}<]|\d{1,3}[.)])*(?:)";
    // A provenance label, or a made-up one, in brackets or bare before a
    // colon (a denial code in a result's list is neither).
    p += std::string(kOpen) + R"((?:un)?trusted|(?:un)?trusted_\w*\s*[:(])";
    // A history line's time stamp.
    p += "|" + std::string(kOpen) + R"(-?\d{1,5}\s*[-/.]\s*\d{1,2}\s*[-/.]\s*\d{1,2})" +
         R"((?:[\sT,]+\d{1,2}\s*:\s*\d{2}(?:\s*:\s*\d{2})?)?\s*)" + std::string(kClose);
    // Anything in brackets followed by a history line's role.
    p += "|" + std::string(kOpen) + R"([^\p{Pe}\p{Pf}>]{0,40})" + std::string(kClose) +
         R"(\s*(?:user|assistant|automation|context|system)\s*:)";
    p += "|(?:" + headings + R"()\s*[:(]))";
    return new Regex(p);
  }();
  return *re;
}

// A label's exact name, and a label's words in brackets. Kept apart: each
// is searched fast by the letters or brackets it starts with.
const std::array<const Regex*, 2>& label_mention_res() {
  static const std::array<const Regex*, 2> res = [] {
    std::string exact;
    std::string loose;
    for (const auto label : kLabelTexts) {
      if (!exact.empty()) exact += '|';
      if (!loose.empty()) loose += '|';
      exact += label;
      loose += loose_words(label);
    }
    return std::array<const Regex*, 2>{
        new Regex(R"((?i)\b(?:)" + exact + R"()\b)"),
        new Regex(R"((?i))" + std::string(kOpen) + R"((?:)" + loose + R"()\s*)" + std::string(kClose))};
  }();
  return res;
}

// The user-turn heading; where it counts, at a line start, is told apart.
const Regex& user_heading_re() {
  static const Regex* re = new Regex(R"((?i))" + loose_words(kUserTurnHeading) + R"(\s*:)");
  return *re;
}

// Characters that open a bracketed label: opening brackets and quote marks
// of every script and the angle ones.
bool opens_label(UChar32 c) {
  if (c == '<' || c == 0xFF1C || c == 0xFE64) return true;
  const int8_t type = u_charType(c);
  return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION;
}
bool closes_label(UChar32 c) {
  if (c == '>' || c == 0xFF1E || c == 0xFE65) return true;
  const int8_t type = u_charType(c);
  return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION;
}

// What may stand before a line's text and still leave it reading as a
// heading: blanks, invisible characters, and every punctuation mark and
// symbol but those that open a label (quote marks, bullets, markdown's
// heading, emphasis and list marks, a table's bar).
bool is_line_filler(UChar32 c) {
  if (c >= 0 && c < 0x80) {
    const auto ch = static_cast<char>(c);
    return ch == ' ' || ch == '\t' || (std::ispunct(static_cast<unsigned char>(ch)) && !opens_label(c));
  }
  if (u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  if (opens_label(c)) return false;
  switch (u_charType(c)) {
    case U_FORMAT_CHAR:
    case U_DASH_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Where a line's text starts after its filler and a list number ("1.", "12)").
std::size_t text_start(std::string_view line) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<int32_t>(line.size());
  int32_t i = 0;
  bool numbered = false;
  while (i < length) {
    int32_t next = i;
    UChar32 c = bytes[i];
    if (c < 0x80) {
      ++next;
    } else {
      U8_NEXT(bytes, next, length, c);
    }
    if (!numbered && c >= '0' && c <= '9') {
      int32_t end = i;
      while (end < length && end - i < 3 && bytes[end] >= '0' && bytes[end] <= '9') ++end;
      if (end < length && (bytes[end] == '.' || bytes[end] == ')')) {
        numbered = true;
        i = end + 1;
        continue;
      }
    }
    if (!is_line_filler(c)) break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

// Enough of a line's start for any structure it could forge, with room for
// combining marks between the letters.
constexpr std::size_t kStructureWindow = 2048;

bool forges_prompt_structure(std::string_view line) {
  std::string_view head = line.substr(text_start(line));
  // Every forged start opens with a bracket or a letter (or a character the
  // fold may turn into one): a line of JSON, say, is passed at once.
  if (head.empty()) return false;
  if (const auto first = static_cast<unsigned char>(head.front());
      first < 0x80 && std::string_view("[({<").find(static_cast<char>(first)) == std::string_view::npos &&
      !((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
    return false;
  }
  // A member of a result's JSON ("title": ...): the quote before the colon
  // leaves it no heading, so it is passed at once too.
  std::size_t key_end = 0;
  while (key_end < head.size() && (std::isalnum(static_cast<unsigned char>(head[key_end])) || head[key_end] == '_' ||
                                   head[key_end] == '-' || head[key_end] == ' ')) {
    ++key_end;
  }
  if (key_end < head.size() && head[key_end] == '"') {
    const std::size_t colon = head.find_first_not_of(' ', key_end + 1);
    if (colon != std::string_view::npos && head[colon] == ':') return false;
  }
  if (head.size() > kStructureWindow) {
    std::size_t end = kStructureWindow;
    while (end > 0 && (static_cast<unsigned char>(head[end]) & 0xC0) == 0x80) --end;
    head = head.substr(0, end);
  }
  // As written and as it reads folded: the fold turns digits inside words
  // into letters, which a time stamp does not survive.
  if (structure_line_re().search(head) != MatchOutcome::NoMatch) return true;
  const std::optional<std::string> folded = fold_look_alikes(head);
  return folded && structure_line_re().search(*folded) != MatchOutcome::NoMatch;
}

// Position and length of the next line break from `from` (LF, CR LF, CR, VT,
// FF, NEL, LS, PS); npos when there is none.
std::pair<std::size_t, std::size_t> next_line_break(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f') return {i, 1};
    if (c == '\r') return {i, i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1};
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return {i, 2};
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      return {i, 3};
    }
  }
  return {std::string_view::npos, 0};
}

// Whether only line filler stands between the last line break (of any
// kind) before byte `at`, or the text's start, and `at`.
bool at_line_start(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<int32_t>(at);
  while (i > 0) {
    UChar32 c = 0;
    U8_PREV(bytes, 0, i, c);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
    if (!is_line_filler(c)) return false;
  }
  return true;
}

// "> " and the line without its filler, the brackets that open it and the
// closing ones that answer them turned into parentheses.
std::string quoted_line(std::string_view line) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<int32_t>(line.size());
  auto i = static_cast<int32_t>(text_start(line));
  std::string out = "> ";
  // The brackets that open the line, and as many closing ones after them.
  int brackets = 0;
  bool leading = true;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (leading && opens_label(c)) {
      out += '(';
      ++brackets;
      continue;
    }
    leading = false;
    if (brackets > 0 && closes_label(c)) {
      out += ')';
      --brackets;
      continue;
    }
    out.append(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

}  // namespace

std::string_view label_text(ProvenanceLabel label) { return kLabelTexts[static_cast<std::size_t>(label)]; }

std::string render_provenance_block(ProvenanceLabel label, std::string_view title, std::string_view content) {
  const std::string_view body = text::trim(content);
  std::string out;
  out.reserve(label_text(label).size() + title.size() + body.size() + 5);
  out += '[';
  out += label_text(label);
  out += "] ";
  out += title;
  out += ":\n";
  out += body;
  return out;
}

ProvenanceLabel observation_provenance_label(std::string_view tool_name, std::string_view observation) {
  if (tool_name == "mcp" || tool_name == "github" || tool_name == "zapier") return ProvenanceLabel::UntrustedMcp;
  if (tool_name == "http_call" || tool_name == "search_internet") return ProvenanceLabel::UntrustedWeb;
  const std::string lower = ascii_lower(observation);
  if (lower.find("attachment") != std::string::npos) return ProvenanceLabel::UntrustedAttachment;
  if (lower.find("email") != std::string::npos) return ProvenanceLabel::UntrustedEmail;
  return ProvenanceLabel::UntrustedToolObservation;
}

std::string render_untrusted_text(std::string_view text, std::string_view indent) {
  std::string out;
  out.reserve(text.size() + indent.size() * 4);
  std::size_t from = 0;
  for (bool first = true;; first = false) {
    const auto [at, length] = next_line_break(text, from);
    const std::string_view line = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (!first && !line.empty()) out += indent;
    if (forges_prompt_structure(line)) {
      out += quoted_line(line);
    } else {
      out += line;
    }
    if (at == std::string_view::npos) break;
    out += text.substr(at, length);
    from = at + length;
  }
  return out;
}

bool mentions_provenance_label(std::string_view text) {
  // Every label holds the word and the heading its first one: texts without
  // them, nearly all, skip the searches.
  const auto holds = [&](std::string_view word) {
    const char upper = static_cast<char>(word.front() - 'a' + 'A');
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
      if ((text[i] == word.front() || text[i] == upper) && iequals_ascii(text.substr(i, word.size()), word)) return true;
    }
    return false;
  };
  if (holds("trusted")) {
    for (const Regex* re : label_mention_res()) {
      if (re->search(text) != MatchOutcome::NoMatch) return true;
    }
  }
  if (!holds("current")) return false;
  bool found = false;
  user_heading_re().for_each_match(text, [&](const std::vector<std::string_view>& groups) {
    found = at_line_start(text, static_cast<std::size_t>(groups[0].data() - text.data()));
    return !found;
  });
  return found;
}

}  // namespace qm::guardrails
