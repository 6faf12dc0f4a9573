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

}  // namespace qm::guardrails
