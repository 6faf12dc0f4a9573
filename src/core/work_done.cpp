/*
 * Links the open scopes of a thread through outer_ and calls the innermost one's callbacks, on the
 * thread that makes the tool call. The text helpers turn a mark into its stored form and back into
 * words for a failure message.
 */
#include "core/work_done.h"

#include <nlohmann/json.hpp>

namespace qm::work_done {
namespace {
thread_local Scope* t_scope = nullptr;
}  // namespace

Scope::Scope(Mark mark, Refused refused) : mark_(std::move(mark)), refused_(std::move(refused)), outer_(t_scope) {
  t_scope = this;
}
Scope::~Scope() { t_scope = outer_; }

Result<void> before_effect(std::string_view tool, std::string_view action) {
  Scope* s = t_scope;
  // A scope opened without a mark lets its calls go ahead unrecorded.
  if (s == nullptr || s->marked_ || !s->mark_) return {};
  QM_TRY(s->mark_(tool, action));
  // Set only after the mark succeeded: QM_TRY returns a failure before this line, which leaves the
  // next call to try again.
  s->marked_ = true;
  return {};
}

void refused(std::string_view tool, std::string_view action, std::string_view why) {
  if (t_scope != nullptr && t_scope->refused_) t_scope->refused_(tool, action, why);
}

std::string effect_record(std::string_view tool, std::string_view action) {
  return nlohmann::json{{"action", action}, {"tool", tool}}.dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace);
}

std::string effect_named(std::string_view record) {
  // Parsing without exceptions: malformed text gives a discarded value, which is no object, and so
  // ends as "a tool call". {"action":"send","tool":"mail"} gives "mail send".
  const auto doc = nlohmann::json::parse(record, nullptr, false);
  std::string what = doc.is_object() ? doc.value("tool", "") : "";
  if (doc.is_object() && !doc.value("action", "").empty()) what += " " + doc.value("action", "");
  return what.empty() ? "a tool call" : what;
}

std::string not_retried(std::string_view failure, std::string_view first_effect) {
  return std::string(failure) + ". Not retried: its tool calls may have taken effect (from " +
         std::string(first_effect) + " on)";
}

}  // namespace qm::work_done
