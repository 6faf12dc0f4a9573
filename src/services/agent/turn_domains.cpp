/*
 * Turns the wording of one user message into decisions by searching fixed phrase tables. For
 * domain actions, a row grants its action when both its word lists hit and the user does not
 * refuse it; a second table tests the standing context for one given action. For schedules, the
 * message is split into whole words and repetition phrases become a count and a shortest period in
 * minutes. For connectors, a label leads to a registered tool, the wording of its listing call,
 * and the test that recognises this call when the model makes it. Nothing is kept between calls.
 */
#include "services/agent/turn_domains.h"

#include <algorithm>

#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "guardrails/ascii.h"
#include "guardrails/tool_names.h"
#include "guardrails/user_words.h"

namespace qm::services::agent {
namespace {

using Words = std::initializer_list<std::string_view>;

// A row hits when the text contains at least one entry of each list. One word may serve both
// lists: "thread" stands in both lists of email.read_body, so it asks for that action by itself.
struct DomainRule {
  std::string_view action;
  Words first;
  Words second;
};

// Every row is tried; a turn may ask for several actions.
const DomainRule kUserTurnRules[] = {
    {"email.read_metadata",
     {"email", "emails", "message", "messages", "inbox", "mailbox"},
     {"check", "list", "show", "find", "search", "triage"}},
    {"email.read_body", {"email", "message", "thread", "inbox"}, {"read", "open", "full body", "body", "thread"}},
    {"email.read_attachment",
     {"email", "message", "attachment", "attachments"},
     {"attachment", "attachments", "pdf", "file", "invoice", "resume"}},
    {"crm.update_contact",
     {"contact", "contacts", "deal", "deals", "crm", "pipeline"},
     {"create", "add", "update", "edit", "link", "attach", "merge", "move", "clone", "delete", "remove", "log"}},
    {"tasks.schedule",
     {"schedule", "scheduled", "set a task", "create a task", "recurring task", "run at"},
     {"task"}},
    {"agent_jobs.create",
     {"background job", "agent job", "queue a job", "deferred work", "run later", "process later"},
     {"create", "queue", "schedule"}},
    {"email.reply", {"reply"}, {"email"}},
    {"email.send_followup", {"follow-up", "follow up"}, {"email"}},
    {"email.send_summary", {"summary"}, {"email"}},
    // A change of a contact named by its possessive, without the word
    // "contact": "change Dana's email to ...", "rename Victor Hale to ...".
    {"crm.update_contact",
     {"'s email", "'s e-mail", "'s phone", "'s number", "'s address", "'s name", "s' email", "rename"},
     {"change", "update", "set", "edit", "correct", "fix", "rename"}},
};

// Unlike the user-turn rows, a context row has one list, and `all` decides whether a single hit is
// enough. "email" alone backs email.read_metadata, but email.reply needs "email" and "reply" both.
struct ContextRule {
  std::string_view action;
  Words words;
  bool all;  // every word, else any
};

// The lookup stops at the first row of an action, so a second row for the same action would never
// be read; put new words into the existing row.
const ContextRule kContextRules[] = {
    {"email.reply", {"email", "reply"}, true},
    {"email.send_summary", {"email", "summary"}, true},
    {"email.send_followup", {"follow-up", "follow up", "outreach"}, false},
    {"email.read_metadata", {"email", "inbox", "mailbox", "triage"}, false},
    {"email.read_body", {"read email", "email body", "message body", "thread"}, false},
    {"email.read_attachment", {"attachment", "invoice", "resume", "pdf"}, false},
    {"crm.update_contact", {"crm", "contact", "deal", "pipeline"}, false},
    {"tasks.schedule", {"schedule", "scheduled work", "reminder", "run_at", "tasks"}, false},
    {"agent_jobs.create", {"background job", "agent job", "deferred work", "queued work"}, false},
};

// Ties what the user named (`label`) to the tool that must be registered and the tool the model is
// told to call. A `server` is set where the general mcp tool stands in for a named connector.
struct RequirementRow {
  std::string_view label;
  std::string_view registered;  // the tool that must be registered
  std::string_view tool;
  std::string_view display_name;
  std::string_view server;  // empty: none
};

// Per label in order of preference: the connector's own tool first.
const RequirementRow kRequirementRows[] = {
    {"mcp", "mcp", "mcp", "MCP", ""},
    {"mcp", "zapier", "zapier", "Zapier MCP", ""},
    {"mcp", "github", "github", "GitHub MCP", ""},
    {"zapier", "zapier", "zapier", "Zapier MCP", ""},
    {"zapier", "mcp", "mcp", "Zapier MCP", "zapier"},
    {"github", "github", "github", "GitHub MCP", ""},
    {"github", "mcp", "mcp", "GitHub MCP", "github"},
};

}  // namespace

// An empty list gives false, while an empty needle would be found in every text, so the tables
// must not hold one.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::unordered_set<std::string> detect_domains_from_user_turn(std::string_view user_turn) {
  return detect_domains_from_user_words(guardrails::read_user_words(user_turn));
}

std::unordered_set<std::string> detect_domains_from_user_words(const guardrails::UserWords& words) {
  // Only the clauses that ask grant; apostrophes of either kind read alike
  // for the possessive row.
  std::string lower = guardrails::ascii_lower(words.asked);
  // The curly apostrophe is three bytes in UTF-8 and becomes one, so "dana’s email" turns into
  // "dana's email" and hits the possessive row. The search goes on from the replaced position,
  // which now holds a plain quote and cannot match again.
  for (auto at = lower.find("\xE2\x80\x99"); at != std::string::npos; at = lower.find("\xE2\x80\x99", at)) {
    lower.replace(at, 3, "'");
  }
  std::unordered_set<std::string> out;
  for (const auto& rule : kUserTurnRules) {
    // The refusal is asked per action, so a message can refuse one action and still be granted
    // another. Two rows may grant crm.update_contact; the set keeps it once.
    if (contains_any(lower, rule.first) && contains_any(lower, rule.second) && !words.refuses(rule.action)) {
      out.emplace(rule.action);
    }
  }
  return out;
}

namespace {

// Periods are counted in minutes throughout: a day is 1440 and a week 10080. Months are taken as
// four weeks and quarters as thirteen, which is close enough for comparing periods but is no
// calendar arithmetic.
constexpr std::uint32_t kDay = 1440;
constexpr std::uint32_t kWeek = 7 * kDay;

struct Period {
  std::string_view word;
  std::uint32_t minutes;
};

// Units a repetition word counts in; days and dayparts recur once a day or
// once a week.
constexpr Period kUnits[] = {
    {"minute", 1},        {"minutes", 1},       {"min", 1},           {"mins", 1},         {"hour", 60},
    {"hours", 60},        {"hr", 60},           {"hrs", 60},          {"day", kDay},       {"days", kDay},
    {"night", kDay},      {"nights", kDay},     {"morning", kDay},    {"mornings", kDay},  {"afternoon", kDay},
    {"afternoons", kDay}, {"evening", kDay},    {"evenings", kDay},   {"weekday", kDay},   {"weekdays", kDay},
    {"weekend", kDay},    {"weekends", kDay},   {"week", kWeek},      {"weeks", kWeek},    {"fortnight", 2 * kWeek},
    {"month", 4 * kWeek}, {"months", 4 * kWeek}, {"quarter", 13 * kWeek}, {"year", 365 * kDay}, {"years", 365 * kDay},
    {"monday", kWeek},    {"tuesday", kWeek},   {"wednesday", kWeek}, {"thursday", kWeek}, {"friday", kWeek},
    {"saturday", kWeek},  {"sunday", kWeek},
};
// Words that hold their repetition and unit both.
constexpr Period kRecurring[] = {
    {"hourly", 60},          {"daily", kDay},        {"everyday", kDay},       {"nightly", kDay},
    {"weekdays", kDay},      {"weekends", kDay},     {"weekly", kWeek},        {"biweekly", 2 * kWeek},
    {"fortnightly", 2 * kWeek}, {"monthly", 4 * kWeek}, {"quarterly", 13 * kWeek}, {"yearly", 365 * kDay},
    {"annually", 365 * kDay}, {"mondays", kWeek},     {"tuesdays", kWeek},      {"wednesdays", kWeek},
    {"thursdays", kWeek},    {"fridays", kWeek},     {"saturdays", kWeek},     {"sundays", kWeek},
};
// The position in this array is the value of the word, so the order must stay and no entry may be
// left out.
constexpr std::string_view kNumbers[] = {"zero", "one", "two",   "three", "four",   "five",  "six",
                                         "seven", "eight", "nine", "ten", "eleven", "twelve"};

// Compares whole words exactly, so the tables need singular and plural forms as separate entries.
// An empty word matches nothing, which lets callers look past the end of the message.
std::optional<std::uint32_t> period_of(std::span<const Period> table, std::string_view word) {
  for (const Period& p : table) {
    if (p.word == word) return p.minutes;
  }
  return std::nullopt;
}

// A count written as digits or as a word up to twelve.
std::optional<std::uint32_t> number_of(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kNumbers); ++i) {
    if (kNumbers[i] == word) return static_cast<std::uint32_t>(i);
  }
  // At most six digits are read, so `n` stays at or below 999999 and the sum below cannot
  // overflow; longer digit runs are no count.
  if (word.empty() || word.size() > 6) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

// Returns views into `lower`, so the caller must keep that string alive and unchanged while it
// uses them. Capitals are not word characters here, hence the lower-casing beforehand. Hyphens
// separate too: "once-a-week" gives "once", "a", "week".
std::vector<std::string_view> ascii_words(std::string_view lower) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  const auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  while (at < lower.size()) {
    while (at < lower.size() && !word_char(lower[at])) ++at;
    std::size_t end = at;
    while (end < lower.size() && word_char(lower[end])) ++end;
    // The range is empty only when the text ends in separators, or holds nothing else.
    if (end > at) out.push_back(lower.substr(at, end - at));
    at = end;
  }
  return out;
}

// The period of a repetition at `words[i]`, and the words it takes.
struct Found {
  std::uint32_t minutes;
  // Counts from the repetition word itself, so it is at least 1 and the scan moves forward after
  // each find.
  std::size_t taken;
};
// Tries the forms in turn: a word that is complete in itself, a plural daypart after "weekday" or
// "weekend", "every" or "each" with a unit, then a number of times per unit. No result means that
// no repetition starts at this word, not that the message has none.
std::optional<Found> repetition_at(const std::vector<std::string_view>& words, std::size_t i) {
  // Reading past the end gives an empty word, so the forms below need no length checks of their
  // own.
  const auto word = [&](std::size_t k) { return i + k < words.size() ? words[i + k] : std::string_view(); };
  const std::string_view w = word(0);
  if (const auto p = period_of(kRecurring, w)) return Found{*p, 1};
  // "weekday mornings": a day and a daypart in the plural.
  if (w == "weekday" || w == "weekend") {
    // The unit must be found before `back()` is called, since that call is undefined on an empty
    // word. "weekday mornings" counts as a daily period, while the singular "weekday morning" may
    // mean one occasion and is passed over.
    if (const auto p = period_of(kUnits, word(1)); p && word(1).back() == 's') return Found{kDay, 2};
  }
  // every / each [other | N | single] unit; "per" alone is a rate ("5 per hour")
  if (w == "every" || w == "each") {
    // `k` walks to the place where the unit must stand. "every other week" gives times 2 and k 2,
    // hence 2 * 10080 = 20160 minutes and three words taken; "every 2 hours" gives 120 minutes.
    std::size_t k = 1;
    std::uint32_t times = 1;
    if (word(k) == "other") {
      times = 2, ++k;
    } else if (word(k) == "single") {
      ++k;
    } else if (const auto n = number_of(word(k))) {
      // A count of zero is raised to one, because a period of 0 minutes would read as no schedule.
      times = std::max<std::uint32_t>(*n, 1), ++k;
    }
    if (const auto p = period_of(kUnits, word(k))) return Found{*p * times, k + 1};
    // Without a unit the phrase is ordinary speech, as in "every detail".
    return std::nullopt;
  }
  // once / twice / N times  a / an / per / every / each  unit
  std::uint32_t per = 0;
  // `k` is the place of the linking word: 1 after "once" or "twice", 2 after a number and "times".
  std::size_t k = 1;
  if (w == "once") {
    per = 1;
  } else if (w == "twice") {
    per = 2;
  } else if (w == "thrice") {
    per = 3;
  } else if (const auto n = number_of(w); n && word(1) == "times") {
    // The count becomes a divisor below, so "0 times" is read as one.
    per = std::max<std::uint32_t>(*n, 1), k = 2;
  } else {
    return std::nullopt;
  }
  const std::string_view link = word(k);
  if (link != "a" && link != "an" && link != "per" && link != "every" && link != "each") return std::nullopt;
  // Spreads the repetitions evenly over the unit: "3 times a day" gives 1440 / 3 = 480 minutes and
  // takes four words. "2 times a minute" divides to 0 and is raised to 1, since 0 stands for no
  // schedule.
  if (const auto p = period_of(kUnits, word(k + 1))) return Found{std::max<std::uint32_t>(*p / per, 1), k + 2};
  return std::nullopt;
}

}  // namespace

// Works on the whole message, without the filter for asking clauses that the domain detection
// applies. A message without a repetition gives count 0 and minutes 0.
UserSchedule schedule_in_user_words(std::string_view user_turn) {
  const std::string lower = guardrails::ascii_lower(user_turn);
  // The words point into `lower`, which therefore has to live until the loop is done.
  const std::vector<std::string_view> words = ascii_words(lower);
  UserSchedule out;
  for (std::size_t i = 0; i < words.size();) {
    const auto found = repetition_at(words, i);
    if (!found) {
      ++i;
      continue;
    }
    ++out.count;
    // Zero marks that nothing was found yet and must not enter the minimum. "every day and every 2
    // hours" ends with count 2 and minutes 120.
    out.minutes = out.minutes == 0 ? found->minutes : std::min(out.minutes, found->minutes);
    // Skipping the words already used prevents double counting: in "once every day" the inner
    // "every day" would otherwise be found as a second schedule.
    i += found->taken;
  }
  return out;
}

bool domain_supported_by_context(std::string_view action, std::string_view context_lower) {
  for (const auto& rule : kContextRules) {
    if (rule.action != action) continue;
    // Where any word is enough, the answer is final here; the loop below serves the rows that need
    // every word.
    if (!rule.all) return contains_any(context_lower, rule.words);
    for (auto w : rule.words) {
      if (context_lower.find(w) == std::string_view::npos) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> infer_connector_inventory_label(std::string_view user_turn_lower) {
  // The named connectors come before the general "mcp", so "github mcp" is read as github. With
  // both zapier and github in the text, zapier wins.
  for (std::string_view label : {"zapier", "github", "mcp"}) {
    if (user_turn_lower.find(label) != std::string_view::npos) return std::string(label);
  }
  return std::nullopt;
}

bool looks_like_connector_inventory_request(std::string_view user_turn_lower) {
  return contains_any(user_turn_lower, {"what tools", "which tools", "available tools", "tools are available",
                                        "tools do i have", "tools i have", "do i have", "list tools", "tool list",
                                        "show tools"});
}

// Takes the first row whose label fits and whose tool is registered. With label "zapier" and only
// mcp registered, the result is tool mcp, shown as "Zapier MCP", with server zapier. No result
// means that none of the agent's tools can answer for this label.
std::optional<ConnectorInventoryRequirement> select_connector_inventory_requirement(std::string_view label,
                                                                                    bool zapier_registered,
                                                                                    bool github_registered,
                                                                                    bool mcp_registered) {
  auto registered = [&](std::string_view tool) {
    return (tool == "zapier" && zapier_registered) || (tool == "github" && github_registered) ||
           (tool == "mcp" && mcp_registered);
  };
  for (const auto& row : kRequirementRows) {
    if (row.label != label || !registered(row.registered)) continue;
    ConnectorInventoryRequirement req{std::string(row.tool), std::string(row.display_name), std::nullopt};
    // An empty table entry becomes an absent server, and the two functions below test for
    // presence.
    if (!row.server.empty()) req.server = std::string(row.server);
    return req;
  }
  return std::nullopt;
}

std::string connector_inventory_action_instruction(const ConnectorInventoryRequirement& requirement) {
  std::string out = "call `" + requirement.tool + "` with `{\"action\":\"list_tools\"";
  // Dumping through the JSON library adds the quotes and escapes the name, so the example call
  // stays valid JSON.
  if (requirement.server) out += ",\"server\":" + nlohmann::json(*requirement.server).dump();
  out += "}`";
  return out;
}

// Accepts the call that the instruction above asks for; change the two together, or the model
// would be corrected for doing as told. Further arguments are ignored, including a server when
// none is required.
bool is_matching_connector_inventory_call(const interfaces::providers::ToolCall& call,
                                          const ConnectorInventoryRequirement& requirement) {
  if (guardrails::effective_tool_name(call.name) != requirement.tool) return false;
  const auto& args = call.arguments;
  if (!args.is_object()) return false;
  auto action = args.find("action");
  // The type is tested before `get_ref`, which throws when the value is not a string. The model
  // writes these arguments, so any shape can arrive.
  if (action == args.end() || !action->is_string() || action->get_ref<const std::string&>() != "list_tools") {
    return false;
  }
  if (requirement.server) {
    auto server = args.find("server");
    if (server == args.end() || !server->is_string() || server->get_ref<const std::string&>() != *requirement.server) {
      return false;
    }
  }
  return true;
}

}  // namespace qm::services::agent
