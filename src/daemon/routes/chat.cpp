/*
 * Answers chat turns, history reads, memory searches and history clearing by passing each request
 * to the query service of the agent that is current at that moment. Both chat routes first ask
 * hand_off whether the text belongs in the background job queue, and only a nullopt from it lets
 * the agent see the request. process_text waits for the whole reply, while process_text_stream
 * returns at once with a body whose start callback runs the turn later.
 */
#include <algorithm>

#include "daemon/routes/autonomy.h"
#include "daemon/routes/chat.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"
#include "agent_jobs/bulk_seed_request.h"
#include "agent_jobs/handoff.h"
#include "logging/logging.h"
#include "logging/loggable.h"
#include "services/query/query_service.h"
#include "daemon/log_target.h"

namespace qm::daemon::routes {

using nlohmann::ordered_json;
using services::query::ProcessInput;
using services::query::ProcessOptions;
using services::query::ProcessResult;

namespace {

// The query service of the agent current now; the copy keeps it alive for
// the request even when a reload swaps the agent meanwhile.
Result<client::QueryServicePtr> current_query_service(const AppState& state) {
  std::shared_ptr<client::QuillmoteBot> bot = state.agent ? state.agent->current() : nullptr;
  // No agent handle, no current bot and a bot without a query service all give the same error.
  if (!bot || !bot->query_service()) return Error::runtime("agent is not available");
  return bot->query_service();
}

// Steps shared by both chat routes: the prefix or the hand-off rule queues
// the request; nullopt lets it through to the agent.
std::optional<Result<std::int32_t>> hand_off(const AppState& state, const ProcessTextRequest& request) {
  // The request is only read here, so on nullopt the caller can still move its text and prompt
  // into the agent call. The queued job gets the text chosen by the hand-off, not request.text.
  const auto handoff = agent_jobs::background_handoff_for(request.text, agent_jobs::parse_bulk_crm_finance_seed_count);
  if (!handoff) return std::nullopt;
  return agent_jobs::enqueue_process_text_background_job(state.db_path, request.user_id, handoff->text, request.prompt,
                                             handoff->reason);
}

// The reply of a turn that could not start: its error, then the end.
class FailedReply final : public services::agent::ResponseStream {
 public:
  explicit FailedReply(Error error) : error_(std::move(error)) {}
  std::optional<services::agent::StreamItem> next() override {
    if (!error_) return std::nullopt;
    // The exchange empties error_, so the error is given once and a further call reports the end
    // of the stream.
    return services::agent::StreamItem(*std::exchange(error_, std::nullopt));
  }

 private:
  std::optional<Error> error_;
};

}  // namespace

std::uint64_t history_limit(std::optional<std::uint64_t> requested) {
  // The explicit type is needed because the literal 1 is an int and the template arguments would
  // otherwise conflict. A request for 500 gives 200.
  return std::clamp<std::uint64_t>(requested.value_or(ChatHistoryQuery::default_limit), 1, kMaxHistoryLimit);
}

std::uint64_t memory_search_limit(std::optional<std::uint64_t> requested) {
  // Only the upper bound is applied, unlike history_limit: 1000 becomes 200, while 5 stays 5.
  return std::min(requested.value_or(MemorySearchRequest::default_limit), kMaxMemorySearchLimit);
}

http::HttpResponse process_text(AppState state, const http::Headers&, ProcessTextRequest request) {
  // A set optional means the queue dealt with the request, even if queuing failed: that failure
  // answers 400 and the agent is not tried as a fallback.
  if (auto queued = hand_off(state, request)) {
    if (!queued->ok()) return error_response(400, queued->error());
    return respond(ProcessTextResponse{agent_jobs::background_handoff_reply(queued->value())});
  }
  auto query = current_query_service(state);
  if (!query) return error_response(500, query.error());
  ProcessOptions options;
  options.prompt = std::move(request.prompt);
  auto result = (*query)->process(request.user_id, ProcessInput::text(std::move(request.text)), std::move(options));
  if (!result) return error_response(500, result.error());
  // The route can only answer with text, so a result of another kind becomes a 400 carrying its
  // debug form.
  if (result->kind != ProcessResult::Kind::Text) return error_response(400, "Unexpected response: " + result->debug());
  return respond(ProcessTextResponse{std::move(result->text)});
}

http::HttpResponse process_text_stream(AppState state, const http::Headers&, ProcessTextRequest request) {
  // Taken before the hand-off decision, as the turn keeps it for its whole life.
  std::shared_ptr<client::QuillmoteBot> bot = state.agent ? state.agent->current() : nullptr;
  // Hand-off answers are complete plain-text bodies with no stream attached, and a queuing failure
  // can still set the status to 400 here.
  if (auto queued = hand_off(state, request)) {
    if (!queued->ok()) return http::HttpResponse::text(400, "[error] " + queued->error().display(), kPlainTextContentType);
    return http::HttpResponse::text(200, agent_jobs::background_handoff_reply(queued->value()), kPlainTextContentType);
  }
  // The lambda owns the bot and the request because it runs after this function has returned. It
  // moves the request's strings out, hence mutable, and so can serve only one call.
  auto start = [bot = std::move(bot), request = std::move(request)]() mutable
      -> std::unique_ptr<services::agent::ResponseStream> {
    // By now the response has been built with status 200, so a missing agent can only be reported
    // as an error item inside the body.
    if (!bot || !bot->query_service()) return std::make_unique<FailedReply>(Error::runtime("agent is not available"));
    return bot->query_service()->process_text_stream(std::move(request.user_id), std::move(request.text),
                                                     std::move(request.prompt));
  };
  http::HttpResponse response = http::HttpResponse::text(200, {}, kPlainTextContentType);
  response.stream = chat_reply_body(std::move(start));
  return response;
}

http::HttpResponse chat_history(AppState state, const http::Headers&, ChatHistoryQuery query) {
  const std::uint64_t limit = history_limit(query.limit);
  auto service = current_query_service(state);
  if (!service) return error_response(500, service.error());
  auto history = (*service)->get_user_history(query.user_id, limit);
  if (!history) return error_response(500, history.error());
  return respond(ChatHistoryResponse{std::move(history).value()});
}

http::HttpResponse memory_search(AppState state, const http::Headers&, MemorySearchRequest request) {
  const std::uint64_t limit = memory_search_limit(request.limit);
  auto service = current_query_service(state);
  if (!service) return error_response(500, service.error());
  auto results = (*service)->search_memory(request.user_id, request.query, limit);
  if (!results) return error_response(500, results.error());
  return respond(MemorySearchResponse{std::move(results).value()});
}

Result<void> delete_user_history(const AppState& state, const std::string& user_id) {
  auto service = QM_TRY(current_query_service(state));
  return service->delete_user_history(user_id);
}

http::HttpResponse clear_user_history(AppState state, const http::Headers&, ClearHistoryRequest request) {
  // Logged before the attempt, so the request leaves a trace whatever its outcome.
  logging::info(kTarget, "clear_user_history requested for user_id=" + logging::loggable(request.user_id));
  Result<void> cleared = delete_user_history(state, request.user_id);
  if (!cleared.ok()) {
    logging::error(kTarget,
                   "clear_user_history failed for user_id=" + logging::loggable(request.user_id) + ": " + cleared.error().display());
    return error_response(500, cleared.error());
  }
  return respond(ClearHistoryResponse{"ok", "User history cleared"});
}

}  // namespace qm::daemon::routes
