#include "guardrails/provenance.h"

#include <array>

#include "core/text.h"
#include "guardrails/ascii.h"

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

}  // namespace qm::guardrails
