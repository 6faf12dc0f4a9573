// A Model Context Protocol client over the streamable-HTTP transport, for
// one short session per call: initialize (with the session header and the
// negotiated protocol version from then on), one request, then the session's
// close. Replies may come as JSON or as a server-sent-event stream; the
// stream is read only until the reply to our request has arrived.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "net/http_client.h"

namespace qm::tools::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "quillmote-bot";
inline constexpr std::string_view kClientVersion = "0.1.0";
// The most one reply of a session may bring, unless configured otherwise.
inline constexpr std::size_t kDefaultMaxResponseBytes = 5 * 1024 * 1024;

struct Endpoint {
  std::string url;
  // Sent on every request of the session; names are unique ignoring case.
  std::vector<net::Header> headers;
  std::chrono::milliseconds request_limit{60'000};
  // Every reply body (plain JSON or the event stream up to our answer) is
  // read no further than this; a longer one fails the call.
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
};

// The `result` of `method` called with `params` (null: none) in a session of
// its own. Errors are Runtime: "MCP initialize failed: ..." for the
// handshake, "MCP request <method> failed: ..." for the request, a reply
// past the bound among them.
Result<nlohmann::json> run_session(const Endpoint& endpoint, const std::string& method, const nlohmann::json& params);

// The JSON-RPC messages of a server-sent-event text (each event's data
// lines joined), in order; events whose data is not JSON are skipped.
std::vector<nlohmann::json> sse_messages(std::string_view stream);

}  // namespace qm::tools::mcp
