#include "services/agent/tool_calls.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/authority_grant.h"
#include "core/client_gone.h"
#include "core/work_done.h"
#include "guardrails/ascii.h"
#include "guardrails/redaction.h"
#include "guardrails/tool_arguments.h"
#include "guardrails/tool_names.h"
#include "logging/logging.h"
#include "sandbox/capability_dispatcher.h"
#include "sandbox/tool_execution.h"
#include "services/agent/tool_call_internal.h"

namespace qm::services::agent {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 10> kSkipPhrases = {
    "No MCP servers configured",       "Unknown MCP server",       "Missing GitHub PAT",
    "WASM module path does not exist", "returned a stub response", "WASM alloc failed",
    "WASM tool input too large",       "WASM tool execute failed", "builder error for url",
    "relative URL without a base",
};

const std::string* string_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// What an e-mail read brought back: the threads and messages the turn has read.
bool reads_email(const interfaces::ToolMetadata& metadata) {
  using interfaces::EmailOperation;
  const auto op = metadata.email_operation;
  return op && *op != EmailOperation::Send && *op != EmailOperation::FollowLink;
}

// What a body or an attachment says is its sender's to write: a body read's
// texts and an attachment's content show no message's fields.
guardrails::TurnReadings::MessageFields message_fields(const interfaces::ToolMetadata& metadata) {
  using interfaces::EmailOperation;
  using Fields = guardrails::TurnReadings::MessageFields;
  if (metadata.email_operation == EmailOperation::ReadAttachment) return Fields::None;
  if (metadata.email_operation == EmailOperation::ReadBody) return Fields::ValuesOnly;
  return Fields::ValuesAndTexts;
}

// A call that changes something here or elsewhere, or may: what a second run
// of the same work would do again. The gate's reading calls a create of the
// user's own record a read, so only a call whose action word reads (and that
// nothing else marks) counts as one here; a call without an action word
// counts by its metadata alone.
bool has_effect(std::string_view name, const interfaces::ToolMetadata& metadata, std::string_view action) {
  using interfaces::EmailOperation;
  if (name == "http_call" || metadata.opaque_effect || metadata.bulk_write || metadata.bulk_operation ||
      metadata.side_effect != interfaces::SideEffect::None || metadata.email_operation == EmailOperation::Send ||
      metadata.email_operation == EmailOperation::FollowLink) {
    return true;
  }
  if (action.empty()) return false;
  static constexpr std::string_view kReadWords[] = {"list",   "show",  "get",     "read",    "search", "find",
                                                    "view",   "status", "summary", "summarize", "detail", "details",
                                                    "lookup", "query", "count",   "history", "stats",  "report"};
  const std::string word = guardrails::ascii_lower(action);
  for (const std::string_view read : kReadWords) {
    if (word == read || (word.size() > read.size() && word.starts_with(read) && word[read.size()] == '_')) return false;
  }
  return true;
}

bool info_enabled() { return logging::enabled(logging::Level::Info, kAgentLogTarget); }

// Keeps the first `limit` bytes of what is written and counts the rest, so a
// huge answer is measured without a second copy of it.
class KeptStart final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit KeptStart(std::size_t limit) : limit_(limit) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    if (kept_.size() < limit_) kept_.append(s, std::min(length, limit_ - kept_.size()));
    total_ += length;
  }
  std::string& kept() { return kept_; }
  std::size_t total() const { return total_; }

 private:
  std::size_t limit_;
  std::string kept_;
  std::size_t total_ = 0;
};

// Short enough to be a status word, not content.
constexpr std::size_t kKeptStatusBytes = 64;

void log_result(std::string_view tool, std::string_view status, std::string_view key = {},
                std::string_view value = {}) {
  if (key.empty()) {
    logging::info(kAgentLogTarget, "Tool result", {{"tool", tool}, {"status", status}});
  } else {
    logging::info(kAgentLogTarget, "Tool result", {{"tool", tool}, {"status", status}, {key, value}});
  }
}

// The text of a tool's own error answer, for the records.
std::string reported_error(const json& result) {
  if (const std::string* e = string_member(result, "error")) return *e;
  if (const std::string* m = string_member(result, "message")) return *m;
  return json_text(result);
}

// The ids a result names: its own, else those of the records it holds (a
// created item, a bulk call's results), through capability replies.
void collect_ids(const json& v, std::vector<std::string>& out, int depth) {
  constexpr std::size_t kMostIds = 20;
  if (depth > 4 || out.size() >= kMostIds) return;
  if (v.is_array()) {
    for (const json& element : v) collect_ids(element, out, depth + 1);
    return;
  }
  if (!v.is_object()) return;
  if (const auto reply = v.find("capability_result"); reply != v.end() && reply->is_object()) {
    if (const auto result = reply->find("result"); result != reply->end()) collect_ids(*result, out, depth + 1);
    return;
  }
  if (const auto id = v.find("id"); id != v.end() && (id->is_number_integer() || id->is_string())) {
    out.push_back(id->is_string() ? id->get<std::string>() : id->dump());
    return;
  }
  for (const auto& [key, member] : v.items()) {
    if (member.is_object() || member.is_array()) collect_ids(member, out, depth + 1);
  }
}

RanCall ran_call(const std::string& tool, std::string action, const json& result) {
  RanCall call{tool, std::move(action), {}};
  collect_ids(result, call.ids, 0);
  return call;
}

}  // namespace

std::string describe_ran_calls(const std::vector<RanCall>& calls) {
  std::string out;
  for (const RanCall& call : calls) {
    if (!out.empty()) out += ", ";
    out += call.tool;
    if (!call.action.empty()) out += " " + call.action;
    if (call.ids.empty()) continue;
    out += call.ids.size() == 1 ? " (id " : " (ids ";
    for (std::size_t i = 0; i < call.ids.size(); ++i) out += (i ? ", " : "") + call.ids[i];
    out += ")";
  }
  return out;
}

std::string json_text(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return {};
  }
}

bool is_rejected_result(const json& result) {
  const std::string* status = string_member(result, "status");
  if (!status || !guardrails::iequals_ascii(*status, "error")) return false;
  if (const std::string* code = string_member(result, "code");
      code && guardrails::iequals_ascii(*code, "invalid_args")) {
    return true;
  }
  const std::string* error = string_member(result, "error");
  return error && guardrails::ascii_lower(*error).find("unsupported action") != std::string::npos;
}

std::string rejection_reason(const json& result) {
  const std::string* error = string_member(result, "error");
  return error ? *error : std::string("invalid args");
}

bool is_skippable_error(const Error& error) {
  if (error.kind() != Error::Kind::Runtime) return false;
  const std::string text = error.display();
  for (std::string_view phrase : kSkipPhrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

json bounded_tool_answer(json answer, std::size_t limit) {
  auto start = std::make_shared<KeptStart>(limit);
  nlohmann::detail::serializer<json>(start, ' ', json::error_handler_t::replace).dump(answer, false, false, 0);
  if (start->total() <= limit) return answer;
  std::string& kept = start->kept();
  // Cut between characters: what is kept stays UTF-8 (the text is, its
  // invalid bytes written as replacement characters).
  std::size_t end = kept.size();
  if (end > 0) {
    std::size_t lead = end - 1;
    while (lead > 0 && (static_cast<unsigned char>(kept[lead]) & 0xC0) == 0x80) --lead;
    const auto first = static_cast<unsigned char>(kept[lead]);
    const std::size_t width = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
    if (lead + width > end) end = lead;
  }
  kept.resize(end);
  json out = {{"answer_cut", "Tool answer too large: " + std::to_string(start->total()) + " bytes (max " +
                                 std::to_string(limit) + "); answer_start holds its first " +
                                 std::to_string(kept.size()) + " bytes as JSON text"},
              {"answer_start", std::move(kept)}};
  if (const std::string* status = string_member(answer, "status"); status && status->size() <= kKeptStatusBytes) {
    out["status"] = *status;
  }
  return out;
}

ToolRunner sandbox_tool_runner(const sandbox::ToolExecutor& executor) {
  return [&executor](const std::string& name, json arguments, std::string_view user) {
    return executor.execute_tool(name, std::move(arguments), user);
  };
}

void emit_tool_event(const std::optional<UiEventSender>& sender, std::string_view user_id, std::string_view tool,
                     std::string_view status, json payload) {
  if (!sender || !*sender) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  UiEvent event;
  event.event_type = "tool";
  event.user_id = user_id;
  event.tool = tool;
  event.status = status;
  event.payload = nlohmann::ordered_json(std::move(payload));
  event.timestamp = seconds < 0 ? 0 : seconds;
  (void)sender->send(std::move(event));
}

ToolCallExecutor::ToolCallExecutor(std::shared_ptr<const plugins::ToolRegistry> registry, ToolRunner run,
                                   std::optional<UiEventSender> ui_events)
    : registry_(std::move(registry)), ui_events_(std::move(ui_events)) {
  // Every answer, of a module, a native tool, a connector or a bulk item,
  // is bounded here before anything scans, records or sends it.
  run_ = [run = std::move(run)](const std::string& name, json arguments, std::string_view user) -> Result<json> {
    auto answer = run(name, std::move(arguments), user);
    if (!answer.ok()) return answer;
    return bounded_tool_answer(std::move(answer).value());
  };
}

void ToolCallExecutor::emit_tool_event(std::string_view user_id, std::string_view tool, std::string_view status,
                                       json payload) const {
  agent::emit_tool_event(ui_events_, user_id, tool, status, std::move(payload));
}

json ToolCallExecutor::shown(const json& value) const {
  json redacted = guardrails::redact_value(value);
  return held_secrets_ ? held_secrets_->mask(redacted) : redacted;
}

std::string ToolCallExecutor::shown_text(std::string_view text) const {
  std::string redacted = guardrails::redact_string(text);
  return held_secrets_ ? held_secrets_->mask_text(redacted) : redacted;
}

Result<std::vector<json>> ToolCallExecutor::execute_tool_calls(std::string_view user_id,
                                                               const std::vector<ToolCall>& calls,
                                                               const std::vector<ToolHandle>& turn_tools,
                                                               const RuntimeAuthority& authority,
                                                               const PromptInjectionAssessment& assessment,
                                                               guardrails::TurnReadings* readings,
                                                               std::size_t runnable,
                                                               std::vector<RanCall>* ran) const {
  std::vector<json> results;
  results.reserve(calls.size());
  std::string stop_reason;
  // A call is judged together with the calls of the same reply that have
  // not gone out: a record cut over two calls of one reply is found whole
  // before either piece leaves.
  std::vector<std::string> batch;
  std::vector<bool> went(calls.size(), false);
  for (const ToolCall& model_call : calls) batch.push_back(guardrails::outbound_text(model_call.arguments));
  const auto alongside = [&](std::size_t index) {
    std::string out;
    for (std::size_t j = 0; j < batch.size(); ++j) {
      if (j != index && !went[j]) out += batch[j];
    }
    return out;
  };
  struct Alongside {
    guardrails::TurnReadings* readings;
    ~Alongside() {
      if (readings) readings->alongside({});
    }
  } const clear_alongside{readings};
  for (std::size_t index = 0; index < calls.size(); ++index) {
    const ToolCall& model_call = calls[index];
    if (readings) readings->alongside(alongside(index));
    Call call{user_id, guardrails::effective_tool_name(model_call.name), model_call.arguments, {}};
    const ToolHandle* found = nullptr;
    for (const ToolHandle& tool : turn_tools) {
      if (tool && tool->name() == call.name) {
        found = &tool;
        break;
      }
    }
    const json schema = found ? (*found)->parameters() : json();
    guardrails::normalize_tool_arguments(call.arguments, found ? &schema : nullptr);
    // From here on the call is the tool's own reading of it: the gate judges
    // it, the records show it and exactly it runs.
    if (found) {
      call.arguments = (*found)->canonical_call(std::move(call.arguments));
      // Judged for the user it runs for: a tool's reading may count that user's records.
      json as_run = call.arguments;
      if (as_run.is_object()) as_run["user_id"] = std::string(user_id);
      call.metadata = (*found)->metadata(as_run);
      if (call.metadata.erases_in_bulk) call.metadata.erased_store = call.name;
    }
    call.redacted = shown(call.arguments);
    // Asked before every call: once the client has gone, none of the rest runs.
    if (stop_reason.empty()) stop_reason = client_gone::why();
    if (!stop_reason.empty()) {
      record_stopped(call, stop_reason);
      continue;
    }
    if (results.size() >= runnable) {
      results.push_back(skip(call, std::string(kCallLimitReached), json()));
      continue;
    }
    if (found == nullptr) {
      (void)registry_->audit_tool_call(call.name, "not_found");
      log_result(call.name, "not_found");
      emit_tool_event(user_id, call.name, "not_found", {{"args", call.redacted}, {"message", "Tool not found"}});
      results.push_back({{"tool", call.name}, {"status", "error"}, {"message", "Tool not found"}});
      continue;
    }

    json basis;
    if (auto denial = gate(call, authority, assessment, readings, basis)) {
      results.push_back(std::move(*denial));
      continue;
    }
    if (info_enabled()) {
      logging::info(kAgentLogTarget, "Tool call", {{"tool", call.name}, {"args", json_text(call.redacted)}});
    }
    // What a tool is given it may echo back, so an id in it stays the
    // model's own; written as the call runs, a reply after a read in the
    // same model reply is grounded by what that read showed.
    if (readings) readings->wrote(call.arguments);
    // An address the model writes into a contact is its own, not one the user keeps.
    if (readings && call.name == "contacts" && call.metadata.side_effect != interfaces::SideEffect::None) {
      readings->wrote_contact(call.arguments);
    }
    // What goes out counts with what the turn's later calls send.
    if (readings && guardrails::arguments_leave_the_machine(call.metadata)) {
      readings->sent(guardrails::outbound_text(call.arguments));
    }
    went[index] = true;

    // Work the call creates or enables again acts for the user only when the
    // user's own words allowed this very call.
    const CallGrantScope call_grant(basis == "user_turn");
    // A contact's address or number is the user's only on the user's own words.
    // The record the words name must be the one the words tie its new
    // address to ("Dana's email to dana@x"), and a rename the words spell
    // out keeps the record the user's.
    const FilingScope filing(
        readings != nullptr && readings->user_wrote_all(call.metadata.filed_destinations, call.metadata.filed_names),
        [readings, &call](std::string_view name) {
          return readings != nullptr && readings->user_words_name_contact(name) &&
                 readings->user_ties(call.metadata.filed_destinations, name);
        },
        [readings](std::string_view from, std::string_view to) {
          return readings != nullptr && readings->user_spells_rename(from, to);
        });
    // The call acts for the turn's user whatever user the model named.
    json execution = call.arguments;
    if (execution.is_object()) execution["user_id"] = std::string(user_id);
    // The canonical word, compared exactly: the tool has folded it already.
    const std::string* action = string_member(execution, "action");
    std::string action_word = action ? *action : std::string();
    if (has_effect(call.name, call.metadata, action_word)) {
      // The owner's mark stands before anything can change; asked again
      // after it, so a client that left meanwhile gets nothing done.
      if (auto marked = work_done::before_effect(call.name, action_word); !marked.ok()) {
        const std::string shown = shown_text(marked.error().display());
        (void)registry_->audit_tool_call(call.name, "error");
        log_result(call.name, "error", "error", shown);
        emit_tool_event(user_id, call.name, "error", {{"args", call.redacted}, {"error", shown}});
        return std::move(marked).error();
      }
      if (stop_reason = client_gone::why(); !stop_reason.empty()) {
        record_stopped(call, stop_reason);
        continue;
      }
    }
    if ((call.name == "contacts" || call.name == "dealflow") && action &&
        (*action == "create_many" || *action == "bulk_create")) {
      results.push_back(run_bulk(call, **found, execution, readings));
    } else {
      auto outcome = run_single(call, std::move(execution), basis);
      if (!outcome.ok()) return std::move(outcome).error();
      if (readings && reads_email(call.metadata) && outcome->value("status", "") == "success") {
        readings->read((*outcome)["result"], message_fields(call.metadata));
      } else if (readings && !guardrails::arguments_leave_the_machine(call.metadata) &&
                 outcome->value("status", "") == "success") {
        // The user's own records, which nothing leaving the machine carries unasked.
        readings->shown((*outcome)["result"]);
      }
      // A contact the turn looked up may be written to on the user's word.
      if (readings && call.name == "contacts" && call.metadata.side_effect == interfaces::SideEffect::None &&
          outcome->value("status", "") == "success") {
        readings->read_contacts((*outcome)["result"]);
      }
      results.push_back(std::move(outcome).value());
    }
    if (const std::string* status = string_member(results.back(), "status");
        ran != nullptr && status != nullptr && *status == "success") {
      ran->push_back(ran_call(call.name, std::move(action_word), results.back()["result"]));
    }
  }
  if (!stop_reason.empty()) return Error::runtime(std::string(kTurnStopped) + stop_reason);
  return results;
}

void ToolCallExecutor::record_stopped(const Call& call, const std::string& why) const {
  (void)registry_->audit_tool_call(call.name, "stopped");
  log_result(call.name, "stopped", "error", why);
  emit_tool_event(call.user_id, call.name, "stopped", {{"args", call.redacted}, {"error", why}});
  const std::string* action = string_member(call.arguments, "action");
  work_done::refused(call.name, action ? *action : std::string_view(), why);
}

json ToolCallExecutor::skip(const Call& call, const std::string& reason, const json& basis) const {
  const std::string shown = shown_text(reason);
  (void)registry_->audit_tool_call(call.name, "skipped");
  log_result(call.name, "skipped", "error", shown);
  emit_tool_event(call.user_id, call.name, "skipped",
                  {{"args", call.redacted}, {"error", shown}, {"authority_basis", basis}});
  return json{{"tool", call.name}, {"status", "skipped"}, {"error", reason}, {"authority_basis", basis}};
}

Result<json> ToolCallExecutor::run_single(const Call& call, json arguments, const json& basis) const {
  auto ran = run_(call.name, std::move(arguments), call.user_id);
  if (!ran.ok()) {
    const Error& error = ran.error();
    const std::string text = error.display();
    const std::string shown = shown_text(text);
    if (is_skippable_error(error)) return skip(call, text, basis);
    // The store refused the model's request by its own rules: the model
    // hears why, as for a tool's invalid_args answer, and may correct it.
    if (error.is_refusal()) return skip(call, error.message(), basis);
    (void)registry_->audit_tool_call(call.name, "error");
    log_result(call.name, "error", "error", shown);
    emit_tool_event(call.user_id, call.name, "error", {{"args", call.redacted}, {"error", shown}});
    return std::move(ran).error();
  }

  json& value = ran.value();
  if (is_rejected_result(value)) return skip(call, rejection_reason(value), basis);

  // A tool that answers with its own error status failed: it is recorded and
  // shown as an error (the batch goes on; the model sees the whole answer).
  const bool failed = sandbox::is_error_reply(value);
  const char* status = failed ? "error" : "success";
  json redacted = shown(value);
  (void)registry_->audit_tool_call(call.name, status);
  if (info_enabled()) {
    if (failed) {
      log_result(call.name, status, "error", shown_text(reported_error(value)));
    } else {
      log_result(call.name, status, "result", json_text(redacted));
    }
  }
  emit_tool_event(call.user_id, call.name, status,
                  {{"args", call.redacted}, {"result", std::move(redacted)}, {"authority_basis", basis}});
  return json{{"tool", call.name}, {"status", status}, {"result", std::move(value)}, {"authority_basis", basis}};
}

}  // namespace qm::services::agent
