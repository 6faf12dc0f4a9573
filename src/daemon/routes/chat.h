// The chat, history, memory-search and history-clearing routes and the
// plain-text body that carries a streamed chat reply.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/responses.h"
#include "daemon/requests/records.h"

namespace qm::services::agent {
class ResponseStream;
}

namespace qm::daemon::routes {

inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";
inline constexpr std::uint64_t kMaxHistoryLimit = 200;
// Keeps a huge limit from reaching the store as "no limit".
inline constexpr std::uint64_t kMaxMemorySearchLimit = 200;

struct ProcessTextResponse {
  std::string text;
};
template <class F>
void each_field(const ProcessTextResponse& r, F&& f) {
  f("text", r.text);
}

struct ChatHistoryResponse {
  std::vector<std::string> history;
};
template <class F>
void each_field(const ChatHistoryResponse& r, F&& f) {
  f("history", r.history);
}

struct MemorySearchResponse {
  std::vector<std::string> results;
};
template <class F>
void each_field(const MemorySearchResponse& r, F&& f) {
  f("results", r.results);
}

using ClearHistoryResponse = StatusMessageResponse;

// History: absent 40, 0 gives 1, at most 200. Memory search: absent 8, at
// most 200, 0 passed on as 0.
std::uint64_t history_limit(std::optional<std::uint64_t> requested);
std::uint64_t memory_search_limit(std::optional<std::uint64_t> requested);

http::HttpResponse process_text(AppState state, const http::Headers& headers, ProcessTextRequest request);
http::HttpResponse process_text_stream(AppState state, const http::Headers& headers, ProcessTextRequest request);
http::HttpResponse chat_history(AppState state, const http::Headers& headers, ChatHistoryQuery query);
http::HttpResponse memory_search(AppState state, const http::Headers& headers, MemorySearchRequest request);
http::HttpResponse clear_user_history(AppState state, const http::Headers& headers, ClearHistoryRequest request);
// The user's chat history through the current agent's query service (the
// facade taken once, under the handle's read lock only while copying it).
Result<void> delete_user_history(const AppState& state, const std::string& user_id);

// A chat reply as a streamed body. `start` runs once, on the body's own
// thread, when the server first asks for data; each later request for data
// pulls one more item. Non-empty pieces go out as they are; an error item
// sends "\n[error] " and its display text and ends the body. Dropping the
// body (the client went away) drops the reply stream after the item being
// produced, so the rest of the turn is not produced.
using ReplyStreamStart = std::function<std::unique_ptr<services::agent::ResponseStream>()>;
std::shared_ptr<http::EventStream> chat_reply_body(ReplyStreamStart start);


}  // namespace qm::daemon::routes
