// Keeps the context document fresh: refetched from its URL at most once every
// 30 seconds while fetches succeed, one reload at a time per agent; a failed
// or empty fetch keeps the document in use.
#include "core/text.h"
#include "logging/logging.h"
#include "logging/loggable.h"
#include "services/agent/agent_service.h"
#include "services/agent/markdown_loader.h"
#include "services/agent/log_target.h"

namespace qm::services::agent {
namespace {

bool absent_or_blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

}  // namespace

// True means a document is in use, whether just fetched, still fresh or held without a source URL.
// False means there is no source and no document, the URL is blank, or the fetched body was blank;
// a failed fetch is an error. None of the failing paths touches the time stamp, so the next call
// tries again without waiting out the interval.
Result<bool> AgentService::refresh_context(std::string_view user_id) const {
  // Empty until the first successful load, so the first call is never fresh. The shared lock ends
  // with the lambda and is not held during the fetch.
  auto fresh = [this] {
    std::shared_lock lock(refresh_time_mutex_);
    return last_context_refresh_ &&
           std::chrono::steady_clock::now() - *last_context_refresh_ < kContextRefreshInterval;
  };
  if (fresh()) return true;

  // Held through the whole fetch: callers arriving meanwhile wait here, then leave by the second
  // check if the load succeeded.
  std::lock_guard gate(context_refresh_lock_);
  if (fresh()) return true;  // another caller has just loaded it

  if (!context_source_) {
    std::shared_lock lock(context_mutex_);
    if (!absent_or_blank(context_markdown_)) return true;
    logging::warn(kLogTarget, "No context_source URL configured and no context markdown in memory");
    return false;
  }
  const std::string& source = *context_source_;
  if (text::trim(source).empty()) {
    logging::warn(kLogTarget, "context_source is blank \u2013 the agent has no context file");
    return false;
  }

  // Logs and events never show the address's user-info or query.
  const std::string shown = url_for_display(source);
  logging::info(kLogTarget, "Refreshing context from " + shown);
  auto loaded = load_markdown_source(source);
  if (!loaded.ok()) {
    const std::string reason = loaded.error().display();
    logging::error(kLogTarget, "Failed to load context from " + shown + ": " + reason);
    emit_tool_event(user_id, "context", "error", {{"error", reason}, {"source", shown}});
    return Error::config("Failed to load context markdown from " + shown + ": " + reason);
  }
  if (absent_or_blank(loaded.value())) {
    logging::error(kLogTarget, "Context source " + shown + " returned empty content");
    emit_tool_event(user_id, "context", "error", {{"error", "empty context markdown"}, {"source", shown}});
    return false;
  }

  std::string document = std::move(*loaded.value());
  // Taken before the string is moved away below, as the log line and the event both need it.
  const std::size_t length = document.size();
  logging::info(kLogTarget,
                "Context loaded OK from " + shown + " (" + std::to_string(length) + " bytes)");
  // The lock order is gate, document, time. Both inner locks last until return, so no reader of
  // the time can see the new stamp before the new document is in place.
  std::unique_lock doc_lock(context_mutex_);
  context_markdown_ = std::move(document);
  std::unique_lock time_lock(refresh_time_mutex_);
  last_context_refresh_ = std::chrono::steady_clock::now();
  emit_tool_event(user_id, "context", "ok", {{"length", length}, {"source", shown}});
  return true;
}

// A missing or blank document only logs a warning and counts as success, while a failed fetch is
// passed on to the caller as an error.
Result<void> AgentService::check_context_for_generation(std::string_view user_id) const {
  const bool loaded = QM_TRY(refresh_context(user_id));
  if (!loaded) logging::warn(kLogTarget, "Proceeding without context file for user " + logging::loggable(user_id));
  return {};
}

}  // namespace qm::services::agent
