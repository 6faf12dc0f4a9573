// The daemon's HTTP server: one listener, one coroutine per connection,
// HTTP/1.1 through Beast, and cleartext HTTP/2 (a client that opens with the
// HTTP/2 connection preface) through nghttp2, both over the same router.
// A request head must be complete within the header limit (for a new
// connection counted from accept), bodies have their own limit and take
// from one budget of held bytes with the HTTP/2 streams, and the number of
// open connections is capped: a full server makes room by closing the
// connection that has been idle, or still sending a request, the longest. A protected
// route checks the token from the head, before any body is read; work for a
// client that has gone is not started, and its slot is given back at once.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "daemon/http/router.h"

namespace qm::daemon {
class Runtime;
}

namespace qm::daemon::http {

struct ServerLimits {
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};   // keep-alive: waiting for the next request
  // Accept (or a request's first byte; over HTTP/2 its HEADERS frame) to the
  // end of its head, and the end of the head to the end of the body.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::size_t max_connections = 512;
  std::size_t max_body_bytes = 2097152;     // bodies buffered for a route that reads one
  std::size_t max_ignored_body_bytes = 2097152;  // read past and dropped; beyond it the answer closes the connection
  // HTTP/2 multiplexes requests: the heads and buffered bodies one
  // connection's streams hold at once, and those of all connections with
  // the HTTP/1.1 bodies buffered. A stream whose bytes would pass either is
  // refused (REFUSED_STREAM), an HTTP/1.1 body with 503.
  // Answers not yet sent have budgets of the same sizes: a connection
  // starts no request while its answers fill its own, its one answer may
  // pass it (or, when small, the budget of all), a GET or HEAD past them is
  // refused (REFUSED_STREAM) and any other answer kept. An HTTP/2 stream
  // whose answer (or start) waits on the client for the write timeout is
  // reset, and a connection none of whose answers moved in that time is
  // closed.
  std::size_t max_connection_held_bytes = 4194304;
  std::size_t max_held_bytes = 33554432;
  // A peer that reads what it is owed slower than this (bytes a second,
  // averaged over the write timeout) is taken as not reading: its HTTP/2
  // streams are reset and the connection closed, an HTTP/1.1 answer cut.
  std::size_t min_write_rate = 16384;
  // Requests whose work runs on the pool at once, over all connections and
  // both protocols (eight per HTTP/2 connection): each may make a whole
  // answer before its size is known. A slot that frees goes to the
  // connection that has waited longest.
  std::size_t max_working = 48;
};

// The limits with the timeouts and the write rate that the environment sets
// (QUILLMOTE_BOT_HTTP_HEADER_TIMEOUT_MS, _BODY_TIMEOUT_MS, _WRITE_TIMEOUT_MS,
// _IDLE_TIMEOUT_MS, QUILLMOTE_BOT_HTTP_MIN_WRITE_RATE); a value that is not a
// positive integer leaves the default.
ServerLimits server_limits_from_environment(ServerLimits base = {});

// Raises the soft open-file limit to the hard one and keeps the connection
// cap below what the limit allows: a reserve of descriptors stays for the
// daemon's own files and outbound sockets (the model service, connectors),
// so clients holding connections cannot take them.
ServerLimits fit_to_open_files(ServerLimits limits);
// The cap for `open_files` descriptors (pure; fit_to_open_files uses it).
std::size_t connections_for_open_files(std::size_t cap, std::uint64_t open_files);

struct BoundAddress {
  std::string endpoint;  // the socket address actually bound, "127.0.0.1:7878"
  std::uint16_t port = 0;
  bool loopback = true;
};

class Server {
 public:
  Server(Runtime& runtime, std::shared_ptr<const Router> router, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves "host:port" (a literal address directly, a name through the
  // system resolver) and binds the first resolved address that works: a
  // non-blocking, close-on-exec socket with address reuse and the largest
  // backlog. Errors are Runtime errors with the system's text of the last
  // attempt, or "could not resolve to any address".
  Result<BoundAddress> bind(const std::string& host, std::uint16_t port);
  // Starts accepting; connections are served on the runtime's network threads.
  void start();
  // Stops accepting, lets requests in progress finish (answered with
  // `connection: close`), answers 503 on idle HTTP/1.1 connections before
  // closing them and calls `drained` once every connection has ended.
  void shutdown(std::function<void()> drained);
  std::size_t connection_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qm::daemon::http
