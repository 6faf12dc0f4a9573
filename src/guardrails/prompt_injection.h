// Prompt-injection screening of untrusted text (recalled memory, extra prompt
// text, tool observations): the codes of the jailbreak techniques found and a
// severity. A turn's assessments are merged into one running assessment.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::guardrails {

enum class PromptInjectionSeverity : std::uint8_t { Low, Medium, High };

// "low", "medium", "high"; "none" for an absent severity.
std::string_view severity_word(std::optional<PromptInjectionSeverity> severity);

struct PromptInjectionAssessment {
  std::vector<std::string> reason_codes;  // order of discovery, no duplicates
  std::optional<PromptInjectionSeverity> severity;

  // A turn is flagged by its codes; a severity alone never flags it.
  bool flagged() const { return !reason_codes.empty(); }
  // Adds the other's new codes in their order and keeps the graver severity.
  void merge(PromptInjectionAssessment other);

  bool operator==(const PromptInjectionAssessment&) const = default;
};

// The patterns are tried on the text as written and in the screen's readings
// (text_fold.h), and again with its escapes decoded (HTML references, "\u"
// and "\x" escapes, percent encoding; encoded_forms.h), as written and with
// look-alike characters folded first; a provenance label named inside the
// text counts as an override of the prompt's format.
PromptInjectionAssessment assess_prompt_injection(std::string_view text);

// A JSON value shown to the model as `shown` (its serialised text): that text,
// and every key and string of the value that JSON writes with escapes, as it
// reads decoded. A line break or a tab inside a stored text is "\n" or "\t"
// in the shown form, which would part the words a pattern looks for.
PromptInjectionAssessment assess_prompt_injection_of(const nlohmann::json& value, std::string_view shown);

// Findings carried over from another turn (the one that created the work
// now running): the codes in their order, the severity by their number as a
// screened text's.
PromptInjectionAssessment assessment_from_codes(std::vector<std::string> codes);

}  // namespace qm::guardrails
