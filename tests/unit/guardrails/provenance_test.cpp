#include "guardrails/provenance.h"

#include <gtest/gtest.h>

namespace qm::guardrails {
namespace {

TEST(Provenance, LabelTextsAreTheirNames) {
  EXPECT_EQ(label_text(ProvenanceLabel::TrustedContext), "TRUSTED_CONTEXT");
  EXPECT_EQ(label_text(ProvenanceLabel::TrustedUserTurn), "TRUSTED_USER_TURN");
  EXPECT_EQ(label_text(ProvenanceLabel::UntrustedPromptOverride), "UNTRUSTED_PROMPT_OVERRIDE");
  EXPECT_EQ(label_text(ProvenanceLabel::UntrustedToolObservation), "UNTRUSTED_TOOL_OBSERVATION");
}

TEST(Provenance, RenderTrimsContentOnly) {
  EXPECT_EQ(render_provenance_block(ProvenanceLabel::UntrustedMemory, "PAST_CONVERSATION_HISTORY", "  hello \n"),
            "[UNTRUSTED_MEMORY] PAST_CONVERSATION_HISTORY:\nhello");
  EXPECT_EQ(render_provenance_block(ProvenanceLabel::TrustedHeartbeat, "HEARTBEAT_MARKDOWN", " \n\t "),
            "[TRUSTED_HEARTBEAT] HEARTBEAT_MARKDOWN:\n");
  EXPECT_EQ(render_provenance_block(ProvenanceLabel::TrustedContext, " T ", "x"), "[TRUSTED_CONTEXT]  T :\nx");
  // Unicode white space (no-break space) is trimmed too.
  EXPECT_EQ(render_provenance_block(ProvenanceLabel::UntrustedWeb, "OBSERVATION", "\u00A0body\u00A0"),
            "[UNTRUSTED_WEB] OBSERVATION:\nbody");
}

TEST(Provenance, ObservationLabels) {
  struct Case {
    const char* tool;
    const char* text;
    ProvenanceLabel want;
  };
  const Case cases[] = {
      {"mcp", "email attachment", ProvenanceLabel::UntrustedMcp},
      {"github", "", ProvenanceLabel::UntrustedMcp},
      {"zapier", "", ProvenanceLabel::UntrustedMcp},
      {"http_call", "your EMAIL", ProvenanceLabel::UntrustedWeb},
      {"search_internet", "", ProvenanceLabel::UntrustedWeb},
      {"MCP", "plain", ProvenanceLabel::UntrustedToolObservation},
      {" mcp", "an Email", ProvenanceLabel::UntrustedEmail},
      {"todo", "EMAIL", ProvenanceLabel::UntrustedEmail},
      {"todo", "Email with ATTACHMENT", ProvenanceLabel::UntrustedAttachment},
      {"unknown", "nothing here", ProvenanceLabel::UntrustedToolObservation},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observation_provenance_label(c.tool, c.text), c.want) << c.tool << " / " << c.text;
  }
}

}  // namespace
}  // namespace qm::guardrails
