// Provenance labels of prompt blocks: which source a piece of prompt text came
// from, and whether it may carry authority (the TRUSTED_ ones) or is data only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::guardrails {

enum class ProvenanceLabel : std::uint8_t {
  TrustedContext,
  TrustedHeartbeat,
  TrustedUserTurn,
  UntrustedEmail,
  UntrustedWeb,
  UntrustedMcp,
  UntrustedAttachment,
  UntrustedMemory,
  UntrustedPromptOverride,
  UntrustedToolObservation,
};

// The label's name as written into prompts, e.g. "TRUSTED_CONTEXT".
std::string_view label_text(ProvenanceLabel label);

// "[LABEL] title:\n" followed by the content trimmed of white space.
std::string render_provenance_block(ProvenanceLabel label, std::string_view title, std::string_view content);

// The label of one tool result shown to the model as an observation.
ProvenanceLabel observation_provenance_label(std::string_view tool_name, std::string_view observation);

// Stored or model-written text as an untrusted block shows it. A line that
// would read as the prompt's own structure (a provenance label in brackets, a
// heading the prompt uses, a history time stamp), in any spelling the
// look-alike fold reads, is quoted with "> " and its leading brackets become
// parentheses; every later non-empty line is indented by `indent`, so an
// entry's own lines stay under its first one. Line breaks stay as written.
std::string render_untrusted_text(std::string_view text, std::string_view indent);

// The indent that sets the later lines of a stored or model-written entry
// (a history entry, a reminder's title, the text of queued work) under its
// first.
inline constexpr std::string_view kUntrustedIndent = "  ";

// Whether the text names a provenance label (its exact name, or its words in
// brackets) or holds the user-turn heading at a line start. Reads the text as
// given: the screen asks of its folded form too.
bool mentions_provenance_label(std::string_view text);

}  // namespace qm::guardrails
