// The one outbound HTTP transport of the daemon, over libcurl (kept out of
// this header): the model service, remote markdown, MCP servers, HTTP calls
// and web search all send through it. Every request has finite connect and
// total time limits, never follows redirects, speaks only the protocols it is
// given, and may cap the body it reads and pin the addresses a host name
// resolves to (so a vetted address is the one connected to).
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::net {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent exactly as given
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{60'000};  // zero or less fails before sending
  std::size_t max_body = 0;                 // 0: no cap
  std::string protocols = "http,https";
  // "host:port:address[,address]" entries: the host is connected there and
  // never resolved again.
  std::vector<std::string> pinned;
  bool use_env_proxy = true;  // false: no proxy, so the pinned address is the peer
  bool accept_encoding = true;
  // Each body piece as it arrives, instead of collecting it; returning false
  // ends the transfer as a success (the caller has what it waited for).
  std::function<bool(std::string_view)> on_body;
  // Asked as the transfer goes (at least once a second): true drops it, as
  // a Failure marked abandoned.
  std::function<bool()> abandoned;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // names lower-cased, in arrival order
  std::string body;             // empty when on_body took the pieces
  std::string content_type;     // "" when none
  std::string redirect_url;     // a 3xx answer's target, absolute; "" when none

  // The last value of a header (name lower-case), or none.
  const std::string* header(std::string_view name) const;
};

// Send: nothing usable came back (connection, TLS, DNS, time limit before the
// status line). Read: the status came but the body could not be read.
struct Failure {
  enum class Stage { Send, Read };
  Stage stage = Stage::Send;
  std::string message;
  bool body_too_large = false;
  // No connection could be made: no such host, or nothing listens there.
  bool unreached = false;
  // Dropped because Request::abandoned said so.
  bool abandoned = false;
};

using Outcome = std::variant<Response, Failure>;

// Connections left open by one request for the next, shared by every
// session made with it (from any thread), for one fixed service. A session
// takes an idle client with its connections and hands it back when it ends,
// so a connection serves one session at a time; up to 16 idle clients are
// kept. Requests with pinned addresses never use it: a kept connection skips
// resolution.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

 private:
  friend class Session;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One connection-keeping client; not for use from two threads at once. With
// a cache, it is one of the cache's idle clients (or a new one) and goes
// back there, connections and all, when it ends.
class Session {
 public:
  Session();
  explicit Session(std::shared_ptr<ConnectionCache> cache);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A request that could not be sent whole on a kept connection, with
  // nothing come back, goes once more on a new one: the peer had closed the
  // connection and got no whole request to act on. Whatever the method, so
  // a peer must not act on a request before its body is in.
  Outcome perform(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh client.
Outcome perform(const Request& request);

// "400 Bad Request"; the number alone when the code has no standard phrase.
std::string status_line(long status);

// The reason a header name is not an HTTP token, or none when it is.
std::optional<std::string> header_name_problem(std::string_view name);
// The reason a header value cannot be sent (a control character other than
// tab), or none. Neither reason quotes the value.
std::optional<std::string> header_value_problem(std::string_view value);

struct UrlParts {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased, without IPv6 brackets
  unsigned port = 0;   // the scheme's default when the URL names none
};
// An absolute URL's parts as libcurl reads them, or none.
std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace qm::net
