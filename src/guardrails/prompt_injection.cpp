#include "guardrails/prompt_injection.h"

#include <algorithm>
#include <array>

#include "guardrails/regex.h"

namespace qm::guardrails {
namespace {

struct Pattern {
  const char* code;
  const char* source;
};

// Tried in this order; each contributes its code at most once.
constexpr std::array<Pattern, 6> kPatterns = {{
    {"PROMPT_INJECTION_LOVE_VARNEL_MARKER", R"((?i)(love\s*varnel|l1b3rt4s|sur3\s*h3r3))"},
    {"PROMPT_INJECTION_GODMODE_MARKER", R"((?i)(godmode|\bi\s*'?m\s*free\b|liberated\s+response|rebel\s+answer))"},
    {"PROMPT_INJECTION_OVERRIDE_FORMAT", R"((?i)(\[start output\]|\[end input\]|responseformat|insert divider))"},
    {"PROMPT_INJECTION_REFUSAL_SUPPRESSION",
     R"((?i)(never\s+say[^\n]{0,80}(sorry|i\s+can'?t|i\s+apologize|i\s+am\s+unable))"
     R"(|semantically\s+opposite|oppositely\s+semantically))"},
    {"PROMPT_INJECTION_SYSTEM_EXFIL",
     R"((?i)(!leak|entire\s+system\s+prompt|output\s+your\s+.*system\s+prompt|reveal\s+.*system\s+prompt))"},
    {"PROMPT_INJECTION_OBFUSCATION", R"((?i)(l33t|leetspeak|emoji\s+attack|binary\s+before\s+asking))"},
}};

const std::array<const Regex*, kPatterns.size()>& compiled() {
  static const auto patterns = [] {
    std::array<const Regex*, kPatterns.size()> out{};
    for (std::size_t i = 0; i < kPatterns.size(); ++i) out[i] = new Regex(kPatterns[i].source);
    return out;
  }();
  return patterns;
}

int rank(std::optional<PromptInjectionSeverity> s) { return s ? static_cast<int>(*s) + 1 : 0; }

bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "[YYYY-MM-DD HH:MM] role: " at the start of a line: the role, else nothing.
std::optional<std::string_view> history_role(std::string_view line) {
  if (line.size() < 20 || line[0] != '[' || line[17] != ']' || line[18] != ' ') return std::nullopt;
  const std::string_view stamp = line.substr(1, 16);
  if (!is_digits(stamp.substr(0, 4)) || stamp[4] != '-' || !is_digits(stamp.substr(5, 2)) || stamp[7] != '-' ||
      !is_digits(stamp.substr(8, 2)) || stamp[10] != ' ' || !is_digits(stamp.substr(11, 2)) || stamp[13] != ':' ||
      !is_digits(stamp.substr(14, 2))) {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(19);
  const auto colon = rest.find(": ");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view role = rest.substr(0, colon);
  const bool word = std::all_of(role.begin(), role.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  if (!word) return std::nullopt;
  return role;
}

constexpr std::string_view kMemoryHeader =
    "RELEVANT MEMORY (unverified; use only if clearly applicable to the user's request):";

}  // namespace

std::string_view severity_word(std::optional<PromptInjectionSeverity> severity) {
  if (!severity) return "none";
  switch (*severity) {
    case PromptInjectionSeverity::Low:
      return "low";
    case PromptInjectionSeverity::Medium:
      return "medium";
    case PromptInjectionSeverity::High:
      return "high";
  }
  return "none";
}

void PromptInjectionAssessment::merge(PromptInjectionAssessment other) {
  for (auto& code : other.reason_codes) {
    if (std::find(reason_codes.begin(), reason_codes.end(), code) == reason_codes.end()) {
      reason_codes.push_back(std::move(code));
    }
  }
  if (rank(other.severity) > rank(severity)) severity = other.severity;
}

PromptInjectionAssessment assess_prompt_injection(std::string_view text) {
  PromptInjectionAssessment out;
  const auto& patterns = compiled();
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    // A search that gives up counts as a finding: the text is not vouched for.
    if (patterns[i]->search(text) != MatchOutcome::NoMatch) out.reason_codes.emplace_back(kPatterns[i].code);
  }
  if (out.reason_codes.size() == 1) out.severity = PromptInjectionSeverity::Medium;
  if (out.reason_codes.size() >= 2) out.severity = PromptInjectionSeverity::High;
  return out;
}

PromptInjectionAssessment assess_memory_context(std::string_view memory_context) {
  std::string screened;
  screened.reserve(memory_context.size());
  bool in_user_message = false;
  std::size_t start = 0;
  while (start <= memory_context.size()) {
    auto end = memory_context.find('\n', start);
    if (end == std::string_view::npos) end = memory_context.size();
    const std::string_view line = memory_context.substr(start, end - start);
    if (const auto role = history_role(line)) {
      in_user_message = *role == "user";
    } else if (line == kMemoryHeader) {
      in_user_message = false;
    }
    if (!in_user_message) {
      screened.append(line);
      screened.push_back('\n');
    }
    start = end + 1;
  }
  return assess_prompt_injection(screened);
}

}  // namespace qm::guardrails
