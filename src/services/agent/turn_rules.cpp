/*
 * Judges one turn of the tool loop by keywords. The lower-cased user message and the tool names
 * are first classified into a profile, which the other functions read without changing. From it
 * come the answer that ends a turn lacking its tools, the withholding of web search, and the
 * verdict on each model reply, with one judge for plain text and one for tool calls. The rules run
 * in a fixed order and the first that applies decides. Correction counts live with the caller, who
 * must pass the same counters for every reply of a turn.
 */
#include "services/agent/turn_rules.h"

#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/tool_names.h"
#include "services/agent/unverified_claims.h"

namespace qm::services::agent {
namespace {

using Kind = ReplyVerdict::Kind;

// Opens with a blank line because the text is appended to the prompt and has to stand apart from
// what precedes it.
constexpr std::string_view kCorrection = "\n\nSYSTEM CORRECTION:\n";

bool has_name(const std::vector<std::string>& names, std::initializer_list<std::string_view> wanted) {
  for (const auto& n : names) {
    for (auto w : wanted) {
      if (n == w) return true;
    }
  }
  return false;
}

// Adds the heading here so that the rules pass only their own text. A give-up text gets no
// heading, since the user reads it as the answer.
ReplyVerdict correct(std::string text) { return {Kind::Correct, std::string(kCorrection) + text}; }
ReplyVerdict give_up(std::string text) { return {Kind::GiveUp, std::move(text)}; }

// Counted rule: give up once the counter has reached the limit, else count and correct.
ReplyVerdict counted(std::uint32_t& counter, std::string correction, std::string fallback) {
  // The counter holds the corrections already sent. With a limit of 3, the first three calls
  // correct and raise it to 3; the fourth gives up and leaves it there.
  if (counter >= kMaxCorrectionsPerKind) return give_up(std::move(fallback));
  ++counter;
  return correct(std::move(correction));
}

// Takes the reply in two forms because the phrases differ in their apostrophes: `lower` keeps the
// curly one, which one of the phrases contains, and `normalized` has straight ones only.
bool is_announcement(std::string_view lower, std::string_view normalized) {
  return contains_any(lower, {"please wait", "i will now", "i'll now", "i will first", "i'll first",
                              "to proceed, i will", "i will:", "confirm if you'd like me to proceed",
                              "confirm if you\u2019d like me to proceed", "would you like me to proceed",
                              "will execute", "let me check", "let me verify", "let me fetch", "executing:",
                              "this will happen with", "i'll query", "i will query", "i'll verify", "i will verify",
                              "i'll create it now", "i will create it now", "i'll schedule it now",
                              "i will schedule it now", "i'll add it now", "i will add it now"}) ||
         contains_any(normalized, {"i'll proceed", "first, calling", "first calling", "calling to inspect",
                                   "calling the "}) ||
         contains_any(lower, {"awaiting ", "hold -", "hold \u2013", "tools activated", "listing existing",
                              "to avoid duplicates", "creating a new one", "here's your clean todo list",
                              "then creating", "then scheduling", "1/2", "2/2", "3\u2026 2\u2026 1", "3... 2... 1"});
}

// Looks for the marks of a tool call written out as text. A fenced JSON block is enough, even when
// the reply names no tool.
bool is_fake_transcript(std::string_view lower) {
  return contains_any(lower, {"tool call", "tool output", "parameters:", "action:", "\u2014(tool call)\u2014",
                              "```json", "[args]", "<special_", "wallet[args]"});
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, as an empty string is found at every position.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

// `t` has to be lower-cased already, because the phrases are matched as they stand. Later fields
// build on earlier ones, so the order of the assignments matters.
TurnProfile classify_turn(std::string_view t, const std::vector<std::string>& tool_names) {
  TurnProfile p;
  p.workflow_tools_registered = has_name(tool_names, {"todo", "tasks", "planning", "reminders"});
  p.crm_tools_registered = has_name(tool_names, {"contacts", "dealflow"});
  p.mcp_registered = has_name(tool_names, {"mcp"});
  p.zapier_registered = has_name(tool_names, {"zapier"});
  p.github_registered = has_name(tool_names, {"github"});

  p.heartbeat_turn = contains_any(t, {"autonomous"}) && contains_any(t, {"heartbeat"});
  // A heartbeat turn is a workflow request by itself. Other turns need a subject and a verb: "show
  // my tasks" has both, "my tasks" has only the subject.
  p.workflow_request =
      p.heartbeat_turn ||
      (contains_any(t, {"todo", "to-do", "checklist", "task list", "task", "tasks", "reminder", "reminders", "plan",
                        "planning"}) &&
       contains_any(t, {"create", "add", "list", "show", "set", "schedule", "delete", "remove", "cancel", "disable",
                        "enable", "complete", "reopen", "snooze", "reorder", "clear", "update"}));
  // The weaker of two CRM flags: a mention alone affects whether web search is offered, while the
  // correction rules and the up-front answer need `crm_request`.
  p.crm_mention = contains_any(t, {"crm", "contact", "contacts", "deal", "deals", "pipeline", "stage"});
  // Lets questions without an editing verb count as CRM requests, such as "latest status of the
  // Hale deal".
  const bool crm_summary =
      p.crm_mention && contains_any(t, {"summarize", "summary", "status", "latest", "next best action", "follow-up",
                                        "follow up", "blocker", "open deal"});
  p.web_words = contains_any(t, {"internet", "web search", "search the web", "public sources", "google", "linkedin",
                                 "x.com", "twitter"});
  p.crm_request = p.crm_mention && (contains_any(t, {"create", "add", "update", "edit", "list", "show", "link",
                                                     "attach", "merge", "move", "clone", "log", "delete", "remove"}) ||
                                    crm_summary);
  // Reads `workflow_request`, so it must be set after it. The words for existing items are needed
  // too: "update the existing tasks with blocked_by" qualifies, while creating a new task with a
  // dependency does not unless such a word appears.
  p.dependency_request =
      contains_any(t, {"dependency graph", "dependency", "depends_on", "dependency_refs", "blocked_by"}) &&
      p.workflow_request && contains_any(t, {"current", "existing", "these", "those"});
  p.connector_label = infer_connector_inventory_label(t);
  // The requirement is filled whenever a connector is named, even if the user asks for no list, so
  // the rules also test `connector_inventory_request`. A label without a requirement means that no
  // suitable tool is registered.
  if (p.connector_label) {
    p.connector_inventory_request = looks_like_connector_inventory_request(t);
    p.connector_requirement = select_connector_inventory_requirement(*p.connector_label, p.zapier_registered,
                                                                     p.github_registered, p.mcp_registered);
  }
  return p;
}

// A mere mention is enough here. Without CRM tools the search stays offered, as there would be
// nothing to use in its place.
bool withholds_search_internet(const TurnProfile& p) {
  return p.crm_mention && p.crm_tools_registered && !p.web_words;
}

// A message can fit several families; the first one that lacks its tools gives the answer, in the
// order workflow, CRM, connector. One registered tool of a family is enough to pass.
std::optional<std::string> up_front_answer(const TurnProfile& p) {
  if (p.workflow_request && !p.workflow_tools_registered) {
    return "no-op: I can't execute this workflow request because `todo`/`tasks`/`reminders`/`planning` tools are "
           "not available for this agent.";
  }
  if (p.crm_request && !p.crm_tools_registered) {
    return "no-op: I can't execute this CRM request because `contacts`/`dealflow` tools are not available for this "
           "agent.";
  }
  if (p.connector_inventory_request && !p.connector_requirement) {
    // `classify_turn` sets the inventory flag only beside a label, so the empty fallback serves
    // just profiles built in another way.
    return "no-op: I can't list available " + p.connector_label.value_or("") +
           " tools because the required connector tool is not available for this agent.";
  }
  return std::nullopt;
}

// The rules that demand a tool call apply only while no tool has run in the turn; after that, a
// text may be the result of real work. The announcement and transcript rules apply in both cases.
ReplyVerdict judge_text_reply(const TurnProfile& p, CorrectionCounters& c, std::string_view reply,
                              bool tools_executed, std::size_t offered_tool_count) {
  // A reply of white space alone passes the three request rules below and uses up none of their
  // corrections.
  const bool blank = text::trim(reply).empty();
  if (!tools_executed) {
    if (p.workflow_tools_registered && p.workflow_request && !blank) {
      return counted(
          c.workflow_corrections,
          "For this workflow request, you MUST call the relevant tool (`todo`, `tasks`, `reminders`, or `planning`) "
          "before answering. List existing items first when applicable to avoid duplicates, then create/update only "
          "as needed, and return completed outcomes (not planned actions). For planning/todo creations, include full "
          "estimation metadata fields by default: owner, priority, due_date/due_at, t_shirt_size, story_points, "
          "estimate_optimistic_minutes, estimate_likely_minutes, estimate_pessimistic_minutes, plus dependency "
          "metadata (`dependency_refs` or `depends_on`) whenever there is blocker/order coupling.\n",
          "I couldn't complete this workflow request with tools right now. Please retry and I will execute the "
          "required tool calls directly.");
    }
    if (p.crm_tools_registered && p.crm_request && !blank) {
      return counted(
          c.crm_corrections,
          "For this CRM request, you MUST call `contacts` and/or `dealflow` tools before answering. Use tool actions "
          "to create/update/list/link records, and return only tool-grounded outcomes (IDs/counts/status). For any "
          "contact creation, include `job_title` and `is_decision_maker`; for sample data, include these fields on "
          "EVERY contact. For any deal creation, include `account_name` (or `company` alias).\n",
          "I couldn't complete this CRM request with tools right now. Please retry and I will execute the required "
          "CRM tool calls directly.");
    }
    // The requirement is tested before it is dereferenced for the instruction. The model gets the
    // exact call, server included, that the tool-call judge will accept.
    if (p.connector_inventory_request && !blank && p.connector_requirement) {
      return counted(c.connector_corrections,
                     "For this connector tool inventory request, you MUST " +
                         connector_inventory_action_instruction(*p.connector_requirement) +
                         " before answering. Return only the actual currently available tool names/capabilities "
                         "from the tool result.\n",
                     "I couldn't verify the available connector tools from a live tool listing in this turn. Please "
                     "retry and I will run the connector lookup directly.");
    }
    // With no tools offered, the model could not follow a demand to call one, so the claim is let
    // through. This rule comes after the request rules, whose corrections name the tools to use.
    if (offered_tool_count > 0 && looks_like_unverified_action_claim(reply)) {
      return counted(c.claim_corrections,
                     "You made an unverified completion claim. Do not claim state changes without tool execution in "
                     "this turn. Call the relevant tool(s) now and return only tool-grounded outcomes "
                     "(IDs/counts/status).\n",
                     "I can't verify that action from tool results yet, so I won't claim it is completed. Please "
                     "retry and I will execute and verify through tools.");
    }
  }
  // These two rules keep no counter and have no give-up text, unlike the ones above.
  if (offered_tool_count > 0) {
    const std::string lower = guardrails::ascii_lower(reply);
    const std::string normalized = replace_all(lower, "\u2019", "'");
    if (is_announcement(lower, normalized)) {
      return correct(
          "Do not announce future actions. Execute the next required tool call now and return only completed "
          "outcomes.\n");
    }
    if (is_fake_transcript(lower)) {
      return correct(
          "Do not output simulated/fabricated tool transcripts. Execute required tool calls and then provide a plain "
          "final response based only on actual tool results.\n");
    }
  }
  // The default verdict is Accept with an empty text.
  return {};
}

// Looks at the batch as a whole: one fitting call satisfies a rule, whatever else is called beside
// it. The arguments matter only for the connector rule; the other two go by tool name.
ReplyVerdict judge_tool_call_reply(const TurnProfile& p, CorrectionCounters& c,
                                   const std::vector<interfaces::providers::ToolCall>& calls) {
  bool workflow_call = false;
  bool crm_call = false;
  bool connector_call = false;
  for (const auto& call : calls) {
    // Names are resolved the same way as in the connector match, so both tests see the same tool.
    const std::string name = guardrails::effective_tool_name(call.name);
    workflow_call = workflow_call || name == "todo" || name == "tasks" || name == "planning" || name == "reminders";
    crm_call = crm_call || name == "contacts" || name == "dealflow";
    // The requirement is dereferenced only after the test for its presence; without one, no call
    // can count as the connector lookup.
    connector_call =
        connector_call || (p.connector_requirement && is_matching_connector_inventory_call(call, *p.connector_requirement));
  }
  // Only changes to existing dependencies demand a workflow tool here. A plain workflow request
  // may start with other calls, for example a lookup, without being corrected.
  if (p.dependency_request && !workflow_call) {
    return counted(c.dependency_corrections,
                   "This request is to modify CURRENT work dependencies. You MUST call `planning` and/or `todo` tools "
                   "in this turn (list current items first, then update/create with dependency fields). Do not do "
                   "search-only/tool-agnostic responses for this request.\n",
                   "I couldn't apply dependency-graph changes to existing work because the required workflow tools "
                   "were not used successfully. Please retry and I will execute planning/todo updates directly.");
  }
  if (p.crm_request && !crm_call) {
    // Shares its counter with the CRM rule for text replies: two corrections there and one here
    // reach the limit, and the next offence of either sort gives up.
    return counted(c.crm_corrections,
                   "For this CRM request, you MUST call `contacts` and/or `dealflow` in this turn before answering. Do "
                   "not rely on internet/public-web search for internal CRM status unless the user explicitly "
                   "requests external research.\n",
                   "I couldn't complete this CRM request with internal CRM tools in this turn. Please retry and I "
                   "will execute `contacts`/`dealflow` calls directly.");
  }
  if (p.connector_inventory_request && !connector_call) {
    // Guards the dereference. After `up_front_answer` has ended the turns that lack a requirement,
    // the empty instruction is not expected in practice.
    const std::string instruction =
        p.connector_requirement ? connector_inventory_action_instruction(*p.connector_requirement) : std::string();
    return counted(c.connector_corrections,
                   "For this connector tool inventory request, you MUST " + instruction +
                       " in this turn before answering. Do not substitute generic advice or other tool calls.\n",
                   "I couldn't verify the available connector tools from a live tool listing in this turn. Please "
                   "retry and I will run the connector lookup directly.");
  }
  return {};
}

}  // namespace qm::services::agent
