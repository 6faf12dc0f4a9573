#include "services/query/direct_answers.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/text.h"
#include "guardrails/user_words.h"
#include "services/query/prompt_text.h"
#include "vault/vault.h"

namespace qm::services::query {
namespace {

using nlohmann::json;
using Words = std::vector<std::string_view>;

// Every word the user's words erase with: a message that erases a store is
// never answered as its listing ("erase all my plans").
constexpr std::array<std::string_view, 9> kClearWords = {"clear", "delete", "remove", "wipe", "clean",
                                                         "erase", "purge", "empty", "reset"};
// Words a whole clear request may hold between the verb and the store's noun.
constexpr std::array<std::string_view, 5> kClearFillers = {"all", "of", "my", "the", "every"};

// Recognition data of one store. `modifiers` are the further words a whole
// clear request may carry: only those whose scope the tool applies exactly,
// so "clear my open todos" (which the todo scope would read as "all") is
// left to the model.
struct Recognition {
  Words subject_words;
  Words bare_words;
  Words list_phrases;
  std::vector<Words> nouns;
  Words modifiers;
  std::string (*scope)(std::string_view lower);
};

bool has(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

template <class List>
bool has_any(std::string_view haystack, const List& needles) {
  for (const auto needle : needles) {
    if (has(haystack, needle)) return true;
  }
  return false;
}

template <class List>
bool is_one_of(std::string_view word, const List& words) {
  for (const auto w : words) {
    if (word == w) return true;
  }
  return false;
}

std::string task_scope(std::string_view lower) {
  if (has(lower, "disabled")) return "disabled";
  if (has(lower, "enabled")) return "enabled";
  return "all";
}
std::string reminder_scope(std::string_view lower) { return has(lower, "open") ? "open" : "all"; }
std::string todo_scope(std::string_view lower) { return has(lower, "completed") ? "completed" : "all"; }
std::string plan_scope(std::string_view) { return {}; }

const Recognition& recognition(StoreKind store) {
  static const Recognition kTasks{
      {"tasks", "task list", "my task", "all task"},
      {"task", "tasks"},
      {"what are the tasks", "what's on my tasks", "whats on my tasks", "my tasks", "list tasks", "show tasks",
       "open tasks"},
      {{"tasks"}, {"task", "list"}},
      {"scheduled", "disabled", "enabled"},
      task_scope};
  static const Recognition kReminders{
      {"reminders", "reminder list", "my reminder", "all reminder"},
      {"reminder", "reminders"},
      {"what reminders are due", "which reminders are due", "due reminders", "what are my reminders",
       "my reminders", "list reminders", "show reminders", "open reminders"},
      {{"reminders"}, {"reminder", "list"}},
      {"open"},
      reminder_scope};
  static const Recognition kTodos{
      {"todos", "todo list", "my todo", "all todo"},
      {"todo", "todos", "to-do", "to-dos"},
      {"what are the todos", "what are my todos", "my todos", "list todos", "show todos", "open todos"},
      {{"todos"}, {"todo", "list"}, {"todo", "items"}},
      {"completed"},
      todo_scope};
  static const Recognition kPlans{
      {"plans", "plan list", "my plan", "all plan"},
      {"plans"},
      {"what are the plans", "what are my plans", "show plans", "list plans", "my plans", "saved plans",
       "current plans"},
      {{"plans"}, {"plan", "list"}},
      {"saved"},
      plan_scope};
  switch (store) {
    case StoreKind::Tasks: return kTasks;
    case StoreKind::Reminders: return kReminders;
    case StoreKind::Todos: return kTodos;
    case StoreKind::Plans: return kPlans;
  }
  return kTasks;
}

// Words of the text with surrounding punctuation taken off.
std::vector<std::string_view> words_of(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  constexpr std::string_view kPunct = ".,!?;:\"'()";
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    i = text.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    std::size_t end = text.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    while (!word.empty() && kPunct.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kPunct.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    if (!word.empty()) out.push_back(word);
    i = end;
  }
  return out;
}

// [please] verb [out|up] {filler|modifier} noun [please], and nothing else.
bool is_whole_clear_request(const Recognition& r, std::string_view trimmed) {
  const auto words = words_of(trimmed);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < words.size() ? words[k] : std::string_view{}; };
  if (at(i) == "please") ++i;
  if (!is_one_of(at(i), kClearWords)) return false;
  ++i;
  if (at(i) == "out" || at(i) == "up") ++i;
  while (i < words.size() && (is_one_of(words[i], kClearFillers) || is_one_of(words[i], r.modifiers))) ++i;
  bool noun = false;
  for (const auto& seq : r.nouns) {
    if (i + seq.size() > words.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < seq.size() && match; ++k) match = words[i + k] == seq[k];
    if (match) {
      i += seq.size();
      noun = true;
      break;
    }
  }
  if (!noun) return false;
  if (at(i) == "please") ++i;
  return i == words.size();
}

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const json& value, const char* key) {
  const json* v = member(value, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> as_i64(const json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::optional<std::uint64_t> as_count(const json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// The payload's count, else the reply's own.
std::optional<std::uint64_t> deleted_count(const json& reply) {
  if (auto n = as_count(member(tool_payload(reply), "deleted"))) return n;
  return as_count(member(reply, "deleted"));
}

bool deleted_true(const json& reply) {
  const json* v = member(tool_payload(reply), "deleted");
  if (v == nullptr || !v->is_boolean()) v = member(reply, "deleted");
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool status_is_error(const json& payload) {
  const std::string* status = string_member(payload, "status");
  return status != nullptr && *status == "error";
}

std::string text_or(const json& element, const char* key, std::string_view fallback) {
  const std::string* s = string_member(element, key);
  return s ? *s : std::string(fallback);
}

std::string number_or_unknown(const json& element, const char* key) {
  const auto n = as_i64(member(element, key));
  return n ? std::to_string(*n) : "unknown";
}

// A last run that did not end well says so, with its reason: a refused send
// the model answered "Done." to is no success to the user.
std::string task_line(const json& e) {
  const json* enabled = member(e, "enabled");
  const bool disabled = enabled && enabled->is_boolean() && !enabled->get<bool>();
  const auto every = as_i64(member(e, "interval_minutes"));
  const std::string* last = string_member(e, "last_run_status");
  const std::string* why = string_member(e, "last_run_reason");
  const std::string outcome = last && *last != "ok" ? ", last run " + *last + (why ? ": " + *why : "") : "";
  return "- " + text_or(e, "name", "(unnamed task)") + " (" + (disabled ? "disabled" : "enabled") +
         ", next: " + number_or_unknown(e, "next_run_at") +
         (every ? ", every " + std::to_string(*every) + " min" : std::string()) + outcome + ")";
}

std::string reminder_line(const json& e) {
  return "- " + text_or(e, "title", "(untitled reminder)") + " (due: " + number_or_unknown(e, "due_at") + ")";
}

std::string todo_line(const json& e) {
  const std::string* notes = string_member(e, "notes");
  return "- " + text_or(e, "title", "(untitled todo)") + (notes ? ": " + *notes : std::string());
}

std::string plan_line(const json& e) {
  return "- " + text_or(e, "title", "(untitled plan)") + " (" + text_or(e, "status", "unknown") + ")";
}

// How one store's answers call its tool and word their texts.
struct AnswerSpec {
  std::string_view tool;
  std::string_view noun;  // as the answer texts name the items
  const char* array_key;
  std::string_view heading;
  std::string_view empty_answer;
  std::string_view cleared_unit;
  std::optional<std::string_view> list_status;
  int list_limit;
  bool scoped_clear;  // the clear and its listing carry the scope
  bool item_by_item;  // a bulk clear that fails falls back to single deletes
  std::string (*line)(const json&);
};

const AnswerSpec& answer_spec(StoreKind store) {
  static const AnswerSpec kTasks{"tasks", "tasks", "tasks", "Here are your scheduled tasks:",
                                 "You have no tasks scheduled right now.", "task(s)", "all", 50, true, true,
                                 task_line};
  static const AnswerSpec kReminders{"reminders", "reminders", "reminders", "Here are your open reminders:",
                                     "No reminders are due at this time.", "reminder(s)", "open", 50, true, true,
                                     reminder_line};
  static const AnswerSpec kTodos{"todo", "todos", "items", "Here are your open todos:",
                                 "You have no open todos right now.", "todo(s)", "open", 50, true, false,
                                 todo_line};
  static const AnswerSpec kPlans{"planning", "plans", "plans", "Here are your saved plans:",
                                 "You have no saved plans right now.", "plan(s)", std::nullopt, 20, false, true,
                                 plan_line};
  switch (store) {
    case StoreKind::Tasks: return kTasks;
    case StoreKind::Reminders: return kReminders;
    case StoreKind::Todos: return kTodos;
    case StoreKind::Plans: return kPlans;
  }
  return kTasks;
}

std::string unavailable(const AnswerSpec& s, std::string_view verb) {
  return "I can\u2019t " + std::string(verb) + " " + std::string(s.noun) + " right now because the " +
         std::string(s.tool) + " tool is not available.";
}

std::string failed(const AnswerSpec& s, std::string_view verb, std::string_view why) {
  return "I couldn\u2019t " + std::string(verb) + " " + std::string(s.noun) + " right now: " + std::string(why);
}

std::string cleared(const AnswerSpec& s, std::uint64_t count) {
  return "Cleared " + std::to_string(count) + " " + std::string(s.cleared_unit) + ".";
}

std::string list_answer(const ToolAccess& tools, const AnswerSpec& s, const std::string& user_id) {
  if (!tools.has(s.tool)) return unavailable(s, "list");
  json args = {{"action", "list"}, {"user_id", user_id}, {"limit", s.list_limit}};
  if (s.list_status) args["status"] = std::string(*s.list_status);
  auto reply = tools.execute(std::string(s.tool), std::move(args), user_id);
  if (!reply.ok()) return failed(s, "list", reply.error().display());
  const json* items = member(tool_payload(*reply), s.array_key);
  if (items == nullptr || !items->is_array() || items->empty()) return std::string(s.empty_answer);
  std::string out(s.heading);
  for (const auto& element : *items) out += "\n" + s.line(element);
  return out;
}

std::string todo_clear_answer(const ToolAccess& tools, const AnswerSpec& s, const std::string& user_id,
                              const std::string& scope) {
  auto reply = tools.execute(std::string(s.tool), {{"action", "clear"}, {"user_id", user_id}, {"status", scope}},
                             user_id);
  if (!reply.ok()) return failed(s, "clear", reply.error().display());
  const json& payload = tool_payload(*reply);
  const std::string* message = string_member(payload, "message");
  if (message == nullptr) message = string_member(*reply, "message");
  if (status_is_error(payload) && message != nullptr) return failed(s, "clear", *message);
  return cleared(s, deleted_count(*reply).value_or(0));
}

std::string bulk_clear_answer(const ToolAccess& tools, const AnswerSpec& s, const std::string& user_id,
                              const std::string& scope) {
  const std::string tool(s.tool);
  json clear = {{"action", "clear"}, {"user_id", user_id}};
  if (s.scoped_clear) clear["status"] = scope;
  if (auto reply = tools.execute(tool, std::move(clear), user_id); reply.ok()) {
    const auto count = deleted_count(*reply);
    if (!status_is_error(tool_payload(*reply)) && count) return cleared(s, *count);
  }
  // The bulk clear did not report a count: delete the items one by one.
  json listing = {{"action", "list"}, {"user_id", user_id}, {"limit", 200}};
  if (s.scoped_clear) listing["status"] = scope;
  auto listed = tools.execute(tool, std::move(listing), user_id);
  if (!listed.ok()) return failed(s, "clear", listed.error().display());
  std::vector<std::int64_t> ids;
  if (const json* items = member(tool_payload(*listed), s.array_key); items && items->is_array()) {
    for (const auto& element : *items) {
      if (auto id = as_i64(member(element, "id"))) ids.push_back(*id);
    }
  }
  std::uint64_t deleted = 0;
  for (const auto id : ids) {
    auto reply = tools.execute(tool, {{"action", "delete"}, {"user_id", user_id}, {"id", id}}, user_id);
    if (reply.ok() && deleted_true(*reply)) ++deleted;
  }
  return cleared(s, deleted);
}

}  // namespace

bool ToolAccess::usable(std::string_view name) const {
  const auto tool = registry ? registry->get_tool(name) : nullptr;
  if (!tool) return false;
  auto needed = tool->required_secrets();
  for (auto& s : tool->required_secrets_for_config(registry->config_document())) needed.push_back(std::move(s));
  for (const auto& secret : needed) {
    auto value = secrets ? secrets(secret.secret_name) : vault::get_secret(secret.secret_name);
    if (value.ok() && (!*value || text::trim(**value).empty())) return false;
  }
  return true;
}

Result<json> ToolAccess::execute(const std::string& name, json arguments, std::string_view user) const {
  if (!run) return Error::runtime("Tool not found: " + name);
  return run(name, std::move(arguments), user);
}

namespace {

StoreRequest classify_text(StoreKind store, std::string_view text, TurnOrigin origin) {
  const Recognition& r = recognition(store);
  const std::string lower = lowered(text);
  const std::string_view trimmed = text::trim(lower);
  if (has_any(lower, kClearWords) && has_any(lower, r.subject_words)) {
    if (origin == TurnOrigin::Chat && is_whole_clear_request(r, trimmed)) {
      return {StoreRequest::Kind::Clear, r.scope(lower)};
    }
    return {StoreRequest::Kind::ToModel, {}};
  }
  if (is_one_of(trimmed, r.bare_words) || has_any(lower, r.list_phrases)) return {StoreRequest::Kind::List, {}};
  return {};
}

}  // namespace

StoreRequest classify_store_request(StoreKind store, std::string_view text, TurnOrigin origin,
                                    std::string_view previous_user_message) {
  StoreRequest request = classify_text(store, text, origin);
  if (request.kind != StoreRequest::Kind::None && guardrails::asks_about_the_next_message(previous_user_message)) {
    return {StoreRequest::Kind::ToModel, {}};
  }
  return request;
}

namespace {

// Whether the text asks for more than a lookup: a word of it names an action
// (a send, a reminder or schedule, a contact change, an erase, ...) or one of
// the stores. Such a text is the model's, so none of it goes to a search.
bool asks_for_an_action(std::string_view text, std::string_view lower) {
  if (!guardrails::actions_named(text).empty()) return true;
  for (const std::string_view word : words_of(lower)) {
    for (const StoreKind store : {StoreKind::Tasks, StoreKind::Reminders, StoreKind::Todos, StoreKind::Plans}) {
      if (is_one_of(word, recognition(store).bare_words)) return true;
    }
  }
  return false;
}

}  // namespace

bool is_news_like(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kNewsWords = {
      "search", "latest", "current", "today", "breaking", "news", "headline", "up to date", "what's new",
      "whats new"};
  const std::string lower = lowered(text);
  return has_any(lower, kNewsWords) && !asks_for_an_action(text, lower);
}

std::string search_query_for(std::string_view text) {
  const std::string lower = lowered(text);
  if (has(lower, "search tool") && has(lower, "error")) return "check search tool status";
  return std::string(text);
}

const json& tool_payload(const json& reply) {
  if (const json* capability = member(reply, "capability_result")) {
    if (const json* result = member(*capability, "result")) return *result;
  }
  return reply;
}

DirectAnswer answer_store_request(const ToolAccess& tools, StoreKind store, const StoreRequest& request,
                                  const std::string& user_id) {
  const AnswerSpec& s = answer_spec(store);
  switch (request.kind) {
    case StoreRequest::Kind::None: return DirectAnswer::pass();
    case StoreRequest::Kind::ToModel: return DirectAnswer::to_model();
    case StoreRequest::Kind::List: return DirectAnswer::answered(list_answer(tools, s, user_id));
    case StoreRequest::Kind::Clear:
      if (!tools.has(s.tool)) return DirectAnswer::answered(unavailable(s, "clear"));
      return DirectAnswer::answered(s.item_by_item ? bulk_clear_answer(tools, s, user_id, request.scope)
                                                   : todo_clear_answer(tools, s, user_id, request.scope));
  }
  return DirectAnswer::pass();
}

Result<DirectAnswer> answer_search(const ToolAccess& tools, const std::string& user_id, std::string_view text) {
  if (!is_news_like(text) || !tools.usable("search_internet")) return DirectAnswer::pass();
  auto reply = QM_TRY(tools.execute("search_internet", {{"query", search_query_for(text)}, {"user_id", user_id}},
                                    user_id));
  const json& payload = tool_payload(reply);
  const std::string* status = string_member(payload, "status");
  if (status != nullptr && *status == "success") {
    const std::string* result = string_member(payload, "result");
    if (result != nullptr && !result->empty()) return DirectAnswer::answered(*result);
    return DirectAnswer::answered("Search completed, but no results were returned.");
  }
  const auto first_string = [&](std::initializer_list<const char*> keys) -> const std::string* {
    for (const json* source : std::initializer_list<const json*>{&payload, &reply}) {
      for (const char* key : keys) {
        if (const std::string* s = string_member(*source, key)) return s;
      }
    }
    return nullptr;
  };
  const std::string* found = first_string({"message", "error", "code"});
  const std::string message = found ? *found : "Search tool error";
  const std::string* details = first_string({"details", "reason"});
  if (details != nullptr && !details->empty()) {
    return DirectAnswer::answered("Search tool error: " + message + " (" + *details + ")");
  }
  if (message == "Search tool error") return DirectAnswer::answered("Search tool error: " + payload.dump());
  return DirectAnswer::answered("Search tool error: " + message);
}

}  // namespace qm::services::query
