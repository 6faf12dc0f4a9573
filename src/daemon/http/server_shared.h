// What the listener and both protocol sessions share: the router, the
// runtime, the limits and the registry of live connections. Internal to the
// HTTP layer (Asio types allowed here).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/http/server.h"
#include "daemon/runtime.h"

namespace qm::daemon::http {

// One live connection as the registry sees it.
struct ConnectionControl {
  std::atomic<bool> idle{true};  // between requests, nothing in flight
  std::function<void()> close;    // closes the socket on the connection's executor
};

struct Server::Shared {
  Shared(Runtime& rt, std::shared_ptr<const Router> r, ServerLimits l)
      : runtime(rt), router(std::move(r)), limits(l) {}

  Runtime& runtime;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;

  std::mutex m;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<ConnectionControl>> connections;
  bool stopping = false;
  std::function<void()> drained;

  std::atomic<bool> stopping_flag{false};

  // Registers a connection; nullopt when the cap is reached or the server stops.
  std::optional<std::uint64_t> enter(std::shared_ptr<ConnectionControl> control);
  void leave(std::uint64_t id);
};

// The router's answer for one request: inline routes run here, blocking
// routes on the pool; the coroutine resumes on its own executor either way.
boost::asio::awaitable<HttpResponse> dispatch(Server::Shared& shared, HttpRequest request);

// Serves one connection that opened with the HTTP/2 preface; `received`
// holds the bytes already read (the preface and whatever followed).
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string received,
                                      std::shared_ptr<Server::Shared> shared,
                                      std::shared_ptr<ConnectionControl> control);

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace qm::daemon::http
