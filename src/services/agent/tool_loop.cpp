// The bounded reason-and-act loop of one chat turn: the turn's authority and
// classification, the offered tools and the tool block, then at most 20
// metered model calls whose tool calls run as one batch per reply (at most
// the tool policy's calls per turn; the rest are skipped) and come back as
// provenance-labelled observations.
#include "core/client_gone.h"
#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/provenance.h"
#include "guardrails/user_turn.h"
#include "services/agent/agent_service.h"
#include "services/agent/turn_domains.h"
#include "services/agent/turn_rules.h"

namespace qm::services::agent {
namespace {

using Kind = ReplyVerdict::Kind;

constexpr std::string_view kToolBlockLines[] = {
    "Use tools as needed, then provide a clean final user-facing response.\n",
    "If you need a tool not listed, respond with 'no-op' and explain what is missing.\n",
    "Do NOT include Reason/Action/Observation sections in the final response.\n",
    "When using tools, you may call one or multiple tools in a step if needed. If no tool is needed, respond with the "
    "final answer.\n",
    "Do not emit pre-action text like 'I'll do this now' or 'please wait'. Execute the tool call first, then provide "
    "results.\n",
    "Never claim state-changing completion unless that action was executed via tool calls in this turn and grounded "
    "by tool results.\n",
};

constexpr std::string_view kCrmBlockLines[] = {
    "When the user asks to create/update/list/link contacts or deals, you MUST call `contacts` and/or `dealflow` "
    "tools before answering. Do not claim CRM changes without tool-grounded IDs/status.\n",
    "For CRM summaries/status requests, use internal CRM tools/records only (`contacts`, `dealflow`, and linked "
    "internal work tools). Do NOT use internet/public-web search unless the user explicitly requests external "
    "research.\n",
    "For contact creation, include complete CRM profile fields whenever available: `full_name`, `email`, `phone`, "
    "`company`, `job_title`, and `is_decision_maker`.\n",
    "For synthetic/sample CRM data requests, treat `job_title` and `is_decision_maker` as REQUIRED for every created "
    "contact; do not omit them.\n",
    "For deal creation, always set `account_name` (or `company` alias) so every deal is tied to a customer org.\n",
};

constexpr std::string_view kContinue = "\n\nContinue the ReAct loop. If done, provide the final response.\n";

std::string tool_block(const TurnProfile& profile, const std::vector<std::string>& offered_names) {
  std::string out = "\n\nAVAILABLE TOOLS (use ONLY these exact names): ";
  if (offered_names.empty()) out += "none";
  for (std::size_t i = 0; i < offered_names.size(); ++i) {
    if (i > 0) out += ", ";
    out += offered_names[i];
  }
  out += "\n";
  for (auto line : kToolBlockLines) out += line;
  if (profile.crm_tools_registered) {
    for (auto line : kCrmBlockLines) out += line;
  }
  if (profile.connector_requirement) {
    out += "When the user asks what tools are available from " + profile.connector_requirement->display_name +
           ", you MUST " + connector_inventory_action_instruction(*profile.connector_requirement) +
           " before answering. Do not guess, summarize from memory, or provide example tools without a fresh "
           "tool-grounded listing in this turn.\n";
  }
  return out;
}

std::string tool_summaries(const std::vector<ToolHandle>& offered) {
  if (offered.empty()) return {};
  std::string out = "\nTOOL SUMMARIES:\n";
  for (const auto& tool : offered) {
    const std::string_view description = text::trim(tool->description());
    out += "- ";
    out += tool->name();
    if (!description.empty()) {
      out += ": ";
      out += description;
    }
    out += "\n";
  }
  return out;
}

std::size_t count_denied(const std::vector<nlohmann::json>& observations) {
  std::size_t n = 0;
  for (const auto& o : observations) {
    if (o.is_object()) {
      auto status = o.find("status");
      if (status != o.end() && status->is_string() && status->get_ref<const std::string&>() == "denied") ++n;
    }
  }
  return n;
}

// The grant this turn's calls hand to work they create: a turn of the
// user's own words lends the actions and repetition they asked for, with the
// recipients its sends are bound to so far, any other autonomy; both at the
// turn's own generation.
AuthorityGrant work_grant(const AuthorityGrant& turn, const std::vector<std::string>& domains,
                          const UserSchedule& schedule, const guardrails::TurnReadings& readings,
                          const std::vector<std::string>& codes) {
  AuthorityGrant out = AuthorityGrant::autonomy(codes);
  if (turn.users_own_text()) {
    out = {GrantBasis::UserTurn, domains, codes};
    out.recipients = readings.bound_recipients();
    out.user_words = std::string(text::trim(readings.user_plain_words()));
    out.repeat_minutes = schedule.minutes;
  }
  out.generation = turn.generation;
  return out;
}

}  // namespace

guardrails::RuntimeAuthority AgentService::compile_runtime_authority(std::string_view user_turn_text,
                                                                    const AuthorityGrant& grant) const {
  const config::AutonomyPolicyConfig policy = autonomy_policy();
  std::string context_text = guardrails::ascii_lower(get_context_markdown().value_or(""));
  context_text += '\n';
  context_text += guardrails::ascii_lower(heartbeat_markdown().value_or(""));

  guardrails::RuntimeAuthority authority;
  if (policy.context_heartbeat_authoritative.value_or(true) && policy.allowed_actions) {
    for (const auto& action : *policy.allowed_actions) {
      if (guardrails::domain_allowed_by_policy(policy, action) && domain_supported_by_context(action, context_text)) {
        authority.heartbeat_allowed_actions.insert(action);
      }
    }
  }
  // Text the model wrote never speaks for the user: work carries what its
  // creating turn's user asked for, or nothing at all.
  if (grant.basis == GrantBasis::UserTurn) {
    if (grant.user_turn_domains) {
      authority.user_turn_domains.insert(grant.user_turn_domains->begin(), grant.user_turn_domains->end());
    } else {
      const guardrails::UserWords words = guardrails::read_user_words(user_turn_text);
      authority.user_turn_domains = detect_domains_from_user_words(words);
      // What the user's words negate they withdraw, whatever basis would
      // allow it; only they ask to erase in bulk.
      for (const std::string& refused : words.refused) authority.heartbeat_allowed_actions.erase(refused);
      // Words that limit the turn to what they ask ("read-only", "nothing
      // else") leave no other basis for anything else.
      if (words.only_what_is_asked) {
        std::erase_if(authority.heartbeat_allowed_actions,
                      [&](const std::string& action) { return !authority.user_turn_domains.contains(action); });
      }
      authority.erase_stores = words.erase_stores;
      authority.removal_asked = words.asks_to_remove;
    }
  }
  if (!may_create_work(grant)) {
    for (const std::string_view action : kWorkCreatingActions) {
      authority.heartbeat_allowed_actions.erase(std::string(action));
      authority.user_turn_domains.erase(std::string(action));
    }
  }
  return authority;
}

std::shared_ptr<const AgentService::OfferedTool> AgentService::offered_tool(const interfaces::ToolHandle& tool) const {
  std::lock_guard lock(offered_mutex_);
  if (auto it = offered_.find(tool.get()); it != offered_.end() && it->second.first.lock() == tool) {
    return it->second.second;
  }
  nlohmann::json def = {{"type", "function"},
                        {"name", tool->name()},
                        {"description", tool->description()},
                        {"parameters", tool->parameters()}};
  std::string text = def.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto offered = std::make_shared<const OfferedTool>(OfferedTool{std::move(def), std::move(text)});
  // Tools come and go with reloads: once the table holds 64 entries, those of
  // tools that are gone are dropped whenever a new one is added.
  if (offered_.size() >= 64) std::erase_if(offered_, [](const auto& entry) { return entry.second.first.expired(); });
  offered_[tool.get()] = {tool, offered};
  return offered;
}

Result<std::string> AgentService::run_tool_loop(std::string_view user_id, std::string_view system_prompt,
                                                std::string_view prompt, const std::vector<ToolHandle>& tools,
                                                guardrails::PromptInjectionAssessment assessment,
                                                std::optional<std::string_view> user_message,
                                                const AuthorityGrant& grant, std::string* kept_reply,
                                                std::string_view previous_user_message) const {
  // A. Preparing the turn.
  const config::ToolPolicyConfig policy = tool_policy();
  const std::size_t max_denials = policy.max_same_tool_repeats.value_or(2);
  // Every call the model asks for counts, whatever becomes of it: one reply
  // of a hundred calls spends no more than the turn may.
  const std::size_t max_calls = policy.max_tool_calls_per_request.value_or(12);

  std::vector<std::string> tool_names;
  tool_names.reserve(tools.size());
  for (const auto& tool : tools) tool_names.emplace_back(tool->name());

  // The message's own argument, else the text under the prompt's last
  // user-turn heading: memory quoting the heading never becomes the turn.
  const std::string user_turn_text =
      user_message ? std::string(text::trim(*user_message)) : guardrails::extract_user_turn(prompt);
  const std::string user_turn_lower = guardrails::ascii_lower(user_turn_text);
  // A message the one before it handed over as a text to work on ("translate
  // the next message") is passed-on text: none of its words ask or bind.
  const std::string asking_text =
      guardrails::asks_about_the_next_message(previous_user_message) ? std::string() : user_turn_text;
  guardrails::RuntimeAuthority runtime_authority = compile_runtime_authority(asking_text, grant);
  // Findings of the turn that created this work flag it from the start.
  assessment.merge(guardrails::assessment_from_codes(grant.injection_codes));
  std::vector<std::string> turn_domains(runtime_authority.user_turn_domains.begin(),
                                        runtime_authority.user_turn_domains.end());
  const TurnProfile profile = classify_turn(user_turn_lower, tool_names);

  std::vector<ToolHandle> offered_tools;
  std::vector<std::string> offered_names;
  const bool withhold_search = withholds_search_internet(profile);
  for (const auto& tool : tools) {
    if (withhold_search && tool->name() == "search_internet") continue;
    offered_tools.push_back(tool);
    offered_names.emplace_back(tool->name());
  }

  if (auto answer = up_front_answer(profile)) return std::move(*answer);

  std::string working_prompt(prompt);
  working_prompt += tool_block(profile, offered_names);

  std::vector<std::shared_ptr<const OfferedTool>> offered_definitions;
  std::vector<std::string> definition_texts;
  offered_definitions.reserve(offered_tools.size());
  definition_texts.reserve(offered_tools.size());
  for (const auto& tool : offered_tools) {
    offered_definitions.push_back(offered_tool(tool));
    definition_texts.push_back(offered_definitions.back()->text);
  }
  // Each call takes its own copy of the definitions.
  const auto tool_definitions = [&] {
    interfaces::providers::ToolDefinitions out;
    out.reserve(offered_definitions.size());
    for (const auto& offered : offered_definitions) out.push_back(offered->definition);
    return out;
  };
  working_prompt += tool_summaries(offered_tools);

  // What the turn has read grounds a reply in a thread: the user's own words,
  // never a work text the model wrote, and what its e-mail reads bring back.
  // Sends the user's words allowed go where those words, or the words of
  // the work's creator, bound them.
  guardrails::TurnReadings readings;
  if (grant.users_own_text()) {
    readings.read_text(user_turn_text);
    readings.bind_sends_to_user_words(asking_text, previous_user_message);
  } else {
    if (grant.basis == GrantBasis::UserTurn) readings.bind_sends_to(grant.recipients, grant.user_words);
    // Work the model wrote may carry what its creating turn read: its text
    // leaves the machine no more than that turn's reads did, but for what
    // the words that asked for it name, in any reading that decodes it.
    readings.shown_work_text(user_turn_text);
  }

  // All the work the turn creates shares its one grant: one piece of work
  // for one run, unless the user's words give schedules, one for each.
  // Of the user's own asking words: a schedule a quoted text or a statement
  // gives is none.
  const UserSchedule schedule = grant.users_own_text()
                                    ? schedule_in_user_words(guardrails::read_user_words(asking_text).asked)
                                    : UserSchedule{};
  WorkAllowance allowance{std::max<std::uint32_t>(schedule.count, 1)};

  // B. The iterations.
  CorrectionCounters counters;
  bool tools_executed = false;
  std::size_t denied_total = 0;
  std::size_t calls_total = 0;
  std::vector<RanCall> ran;
  const auto iterate = [&]() -> Result<std::string> {
    for (int iteration = 0; iteration < kMaxToolLoopIterations; ++iteration) {
      // Nothing more is asked of the model for a client that has gone.
      if (std::string why = client_gone::why(); !why.empty()) return Error::runtime(std::string(kTurnStopped) + why);
      auto reservation = QM_TRY(reserve_chat_budget(user_id, "tool_loop", system_prompt, working_prompt,
                                                    definition_texts, kCompletionAllowance));
      auto reply = QM_TRY(llm_provider_->generate_with_tools(working_prompt, system_prompt, tool_definitions()));
      // The final answer's record may wait for the turn's message append; one
      // that asks for tools stands before they run, for every other request's
      // limits to see.
      QM_TRY(commit_chat_budget(std::move(reservation), reply.usage, {}, /*with_request=*/reply.tool_calls.empty()));

      if (reply.tool_calls.empty()) {
        if (reply.text.empty()) return std::string();
        ReplyVerdict verdict = judge_text_reply(profile, counters, reply.text, tools_executed, offered_tools.size());
        if (verdict.kind == Kind::GiveUp) return std::move(verdict.text);
        if (verdict.kind == Kind::Correct) {
          working_prompt += verdict.text;
          continue;
        }
        return std::move(reply.text);
      }

      ReplyVerdict verdict = judge_tool_call_reply(profile, counters, reply.tool_calls);
      if (verdict.kind == Kind::GiveUp) return std::move(verdict.text);
      if (verdict.kind == Kind::Correct) {
        working_prompt += verdict.text;
        continue;
      }

      tools_executed = true;
      std::vector<nlohmann::json> observations;
      {
        // Work these calls create acts for no more than this turn, and carries
        // its findings so far. Only the user's own words lend it the user's
        // authority: a run of work the model wrote creates or enables again
        // nothing beyond autonomy.
        const TurnGrantScope scope(work_grant(grant, turn_domains, schedule, readings, assessment.reason_codes),
                                   &allowance);
        const std::size_t runnable = max_calls > calls_total ? max_calls - calls_total : 0;
        observations = QM_TRY(execute_tool_calls(reply.tool_calls, offered_tools, user_id, runtime_authority,
                                                 assessment, &readings, runnable, &ran));
      }
      calls_total += reply.tool_calls.size();
      denied_total += count_denied(observations);
      if (denied_total >= max_denials) return std::string(kRepeatedDenialsStop);

      for (const auto& observation : observations) {
        std::string text;
        try {
          text = observation.dump(2);
        } catch (const nlohmann::json::exception& e) {
          return Error::serialization(e.what());
        }
        // Later batches of the turn are gated with what this one brought in,
        // the texts inside the result read as they are, not as JSON escapes.
        assessment.merge(guardrails::assess_prompt_injection_of(observation, text));
        std::string tool = "unknown";
        if (observation.is_object()) {
          auto it = observation.find("tool");
          if (it != observation.end() && it->is_string()) tool = it->get<std::string>();
        }
        const auto label = guardrails::observation_provenance_label(tool, text);
        working_prompt += "\n\n";
        working_prompt +=
            guardrails::render_provenance_block(label, "OBSERVATION", guardrails::render_untrusted_text(text, ""));
      }
      working_prompt += kContinue;
    }
    return std::string(kToolLoopExhausted);
  };
  auto answer = iterate();
  if (answer.ok() || ran.empty()) return answer;
  // What the calls changed stands: the answer says so, and so does the
  // history.
  Error stopped(answer.error().kind(),
                answer.error().message() + ". Tool calls that ran before it: " + describe_ran_calls(ran));
  stopped.mark_work_done();
  if (kept_reply != nullptr) *kept_reply = stopped.message();
  return stopped;
}

}  // namespace qm::services::agent
