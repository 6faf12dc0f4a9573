/*
 * Builds the text a turn sends to the model as its user side. The smaller helpers prepare pieces
 * that callers place in the memory context or use to recognise autonomy turns; build_prompt_text
 * then joins memory, extra prompt, instruction, message and identity in that fixed order. Each
 * piece of foreign text goes in under a provenance label, so the model can tell data from the
 * user's request. Everything is computed from the arguments except the identity lines, which
 * AgentService appends.
 */
#include "services/query/prompt_text.h"

#include "core/text.h"
#include "guardrails/provenance.h"
#include "providers/openai/text_util.h"
#include "services/agent/agent_service.h"

namespace qm::services::query {

// Ends in a blank line because build_prompt_text puts the message block straight after it. The
// header's extern declaration gives this const, which would otherwise be local to this file, its
// external linkage.
const std::string_view kFullInstruction =
    "INSTRUCTION: If a DUE REMINDERS section is present in the context, surface those reminders first. Respond to "
    "the CURRENT USER MESSAGE below. If the prompt context or heartbeat explicitly requires autonomous actions, you "
    "may take initiative by using tools to advance the task even without additional user prompts. When working on "
    "any multi-step objective, use the `planning` tool to create/update plans, the `todo` tool to track action "
    "items, and the `tasks` tool for scheduled work. For planning output, include complete estimation metadata by "
    "default (owner, priority, due_date/due_at, t_shirt_size, story_points, estimate_optimistic_minutes, "
    "estimate_likely_minutes, estimate_pessimistic_minutes) plus dependency metadata (`dependency_refs` or "
    "`depends_on`) when there is sequencing/blocking. For dependency-graph requests on current todos/plans, DO NOT "
    "generate generic example roadmaps; LIST existing items first, then apply tool-grounded updates only. If "
    "earlier history mentions self-harm but the current message does not, do not output crisis resources.\n\n";

// Says nothing of tools, since the structured and image calls that use it pass none to the
// provider.
const std::string_view kShortInstruction =
    "INSTRUCTION: If a DUE REMINDERS section is present in the context, surface those reminders first. Then respond "
    "only to the CURRENT USER MESSAGE below. If earlier history mentions self-harm but the current message does not, "
    "do not output crisis resources.\n\n";

std::string lowered(std::string_view text) { return providers::openai::unicode_lower(text); }

bool is_autonomy_tick(std::string_view text) {
  const std::string lower = lowered(text);
  // Both words are required, in either order, because the match has effects: the turn gets the
  // context document and, if the model answers it, is left out of the history.
  return lower.find("autonomous") != std::string::npos && lower.find("heartbeat") != std::string::npos;
}

std::optional<std::string> due_reminders_block(const std::vector<reminders::ReminderItem>& due) {
  if (due.empty()) return std::nullopt;
  std::string out = "DUE REMINDERS (notify the user naturally in this reply):\n";
  for (const auto& r : due) {
    // Rendering the title keeps its later lines indented, so a title with a line break cannot pass
    // for another reminder in the list. The id and time are written outside it, from the stored
    // numbers.
    out += "- " + guardrails::render_untrusted_text(r.title, guardrails::kUntrustedIndent) +
           " (id: " + std::to_string(r.id) + ", due_at_unix: " + std::to_string(r.due_at) + ")\n";
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off continuation bytes so the cut lands before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string> autonomy_context_block(const std::optional<std::string>& context_document) {
  if (!context_document || text::trim(*context_document).empty()) return std::nullopt;
  std::string out = "CONTEXT_DOC (authoritative):\n";
  if (context_document->size() > kContextDocumentLimit) {
    // The limit covers the document alone; heading and truncation mark come on top of it.
    out += utf8_prefix(*context_document, kContextDocumentLimit);
    out += kContextTruncationMark;
  } else {
    out += *context_document;
  }
  return out;
}

std::string build_prompt_text(std::string_view memory_context, const std::optional<std::string>& prompt,
                              std::string_view instruction, std::string_view message, std::string_view user_id,
                              MessageSource source) {
  using guardrails::ProvenanceLabel;
  using guardrails::render_provenance_block;
  std::string out;
  if (!memory_context.empty()) {
    // The memory goes in as it is: its entries and reminder titles were rendered as untrusted text
    // when the context was gathered.
    out += render_provenance_block(ProvenanceLabel::UntrustedMemory, "PAST_CONVERSATION_HISTORY", memory_context);
    out += "\n\n";
  }
  // A prompt that is present but empty still gets its block; only a missing one leaves it out.
  if (prompt) {
    out += render_provenance_block(ProvenanceLabel::UntrustedPromptOverride, "ADDITIONAL_PROMPT_DATA",
                                   guardrails::render_untrusted_text(*prompt, ""));
    out += "\n\n";
  }
  out += instruction;
  if (source == MessageSource::User) {
    // The user's words are passed unrendered, and this is the only block with the trusted label.
    out += render_provenance_block(ProvenanceLabel::TrustedUserTurn, "CURRENT USER MESSAGE", message);
  } else {
    // Every model-written field in it (a task's name and prompt, a job's
    // title) keeps its later lines under the first.
    out += render_provenance_block(ProvenanceLabel::UntrustedPromptOverride, "QUEUED_WORK_TEXT",
                                   guardrails::render_untrusted_text(message, guardrails::kUntrustedIndent));
  }
  out += "\n\nUSER IDENTIFIER: ";
  out += user_id;
  // Appends to the same string, so the identity lines follow the user identifier directly.
  agent::AgentService::append_runtime_identity_context(out);
  return out;
}

}  // namespace qm::services::query
