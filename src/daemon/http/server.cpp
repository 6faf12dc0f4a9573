#include "daemon/http/server.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "daemon/http/server_shared.h"
#include "daemon/requests/reading.h"

namespace qm::daemon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using asio::use_awaitable;

std::optional<std::uint64_t> Server::Shared::enter(std::shared_ptr<ConnectionControl> control) {
  std::lock_guard lock(m);
  if (stopping || connections.size() >= limits.max_connections) return std::nullopt;
  const std::uint64_t id = next_id++;
  connections.emplace(id, std::move(control));
  return id;
}

void Server::Shared::leave(std::uint64_t id) {
  std::function<void()> done;
  {
    std::lock_guard lock(m);
    connections.erase(id);
    if (stopping && connections.empty() && drained) done = std::exchange(drained, nullptr);
  }
  if (done) done();
}

namespace {

HttpResponse run_route(const Route& route, const HttpRequest& request) {
  try {
    return route.handler(request);
  } catch (const std::exception& e) {
    return internal_error(e.what());
  }
}

// A named coroutine rather than a capturing lambda: g++ 12 destroys a
// coroutine lambda's captures twice.
asio::awaitable<HttpResponse> run_blocking(const Route* route, HttpRequest request) {
  co_return run_route(*route, request);
}

void split_target(std::string_view target, HttpRequest& out) {
  const auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// Reads the socket while an event stream is open. The client sends nothing
// more on such a connection, so the end of its input (or an error) means it
// went away; stray bytes are dropped. Lives on the connection's strand.
struct PeerWatch : std::enable_shared_from_this<PeerWatch> {
  explicit PeerWatch(tcp::socket& s) : socket(&s) {}
  tcp::socket* socket;  // valid while `active`
  bool active = true;
  bool gone = false;
  std::function<void()> on_gone;  // set while the stream waits
  std::array<char, 512> scratch{};

  void arm() {
    socket->async_read_some(asio::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!self->active) return;
      if (!ec) return self->arm();
      self->gone = true;
      if (auto wake = std::exchange(self->on_gone, nullptr)) wake();
    });
  }
  void stop() {
    active = false;
    beast::error_code ignored;
    socket->cancel(ignored);
  }
};

// Waits until the stream may have something; false when the client went away.
asio::awaitable<bool> wait_ready(EventStream& source, PeerWatch& watch) {
  if (watch.gone) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  source.on_ready([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  watch.on_gone = [timer] { timer->cancel(); };
  beast::error_code ec;
  co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  watch.on_gone = nullptr;
  co_return !watch.gone;
}

asio::awaitable<void> write_h1(beast::tcp_stream& stream, const HttpResponse& res, unsigned version, bool keep_alive,
                               const ServerLimits& limits) {
  if (res.stream) {
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), version};
    if (!res.content_type.empty()) head.set(bhttp::field::content_type, res.content_type);
    for (const auto& [n, v] : res.headers) head.set(n, v);
    head.keep_alive(false);
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    stream.expires_after(limits.write_timeout);
    co_await bhttp::async_write_header(stream, sr, use_awaitable);
    auto watch = std::make_shared<PeerWatch>(stream.socket());
    struct StopWatch {
      PeerWatch& w;
      ~StopWatch() { w.stop(); }
    } stop_watch{*watch};
    watch->arm();
    for (;;) {
      auto poll = res.stream->poll();
      if (poll.state == EventStream::Poll::State::end) break;
      if (poll.state == EventStream::Poll::State::empty) {
        if (!co_await wait_ready(*res.stream, *watch)) co_return;  // nobody left to write to
        continue;
      }
      stream.expires_after(limits.write_timeout);
      co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(poll.text)), use_awaitable);
      res.stream->written();
    }
    stream.expires_after(limits.write_timeout);
    co_await asio::async_write(stream, bhttp::make_chunk_last(), use_awaitable);
    co_return;
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  if (!res.content_type.empty()) out.set(bhttp::field::content_type, res.content_type);
  for (const auto& [n, v] : res.headers) out.set(n, v);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  stream.expires_after(limits.write_timeout);
  co_await bhttp::async_write(stream, out, use_awaitable);
}

// The first bytes decide the protocol: the HTTP/2 preface, or HTTP/1.1.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Server::Shared> shared) {
  auto control = std::make_shared<ConnectionControl>();
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  std::weak_ptr<beast::tcp_stream> weak = stream;
  auto ex = stream->get_executor();
  control->close = [weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        beast::error_code ignored;
        s->socket().shutdown(tcp::socket::shutdown_both, ignored);
        s->socket().close(ignored);
      }
    });
  };
  const auto id = shared->enter(control);
  if (!id) co_return;  // over the cap (or stopping): the socket closes here
  struct Leave {
    std::shared_ptr<Server::Shared> s;
    std::uint64_t id;
    ~Leave() { s->leave(id); }
  } leave{shared, *id};

  const ServerLimits& limits = shared->limits;
  beast::flat_buffer buffer;
  beast::error_code ec;

  // Enough bytes to tell the preface apart.
  stream->expires_after(limits.idle_timeout);
  while (buffer.size() < kH2Preface.size()) {
    const std::size_t n =
        co_await stream->async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    buffer.commit(n);
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (kH2Preface.substr(0, std::min(got.size(), kH2Preface.size())) != got.substr(0, kH2Preface.size())) break;
  }
  {
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (got.substr(0, kH2Preface.size()) == kH2Preface) {
      stream->expires_never();
      std::string received(got);
      co_await serve_h2(stream->release_socket(), std::move(received), shared, control);
      co_return;
    }
  }

  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(limits.max_body_bytes);
    control->idle = true;
    if (shared->stopping_flag) co_return;
    if (buffer.size() == 0) {
      stream->expires_after(limits.idle_timeout);
      const std::size_t n =
          co_await stream->async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(n);
    }
    control->idle = false;
    stream->expires_after(limits.header_timeout);
    co_await bhttp::async_read_header(*stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == bhttp::error::body_limit) {  // a declared length over the limit fails here already
      const Refusal too_large = daemon::body_too_large();
      co_await write_h1(*stream, HttpResponse::text(too_large.status, too_large.text, too_large.content_type), 11,
                        false, limits);
      co_return;
    }
    if (ec) {
      if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted) {
        HttpResponse bad = HttpResponse::text(400, "Bad Request", daemon::kRefusalContentType);
        co_await write_h1(*stream, bad, 11, false, limits);
      }
      co_return;
    }
    const unsigned version = parser.get().version();
    if (!parser.is_done()) {
      stream->expires_after(limits.body_timeout);
      co_await bhttp::async_read(*stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        const Refusal too_large = daemon::body_too_large();
        co_await write_h1(*stream, HttpResponse::text(too_large.status, too_large.text, too_large.content_type),
                          version, false, limits);
        co_return;
      }
      if (ec) co_return;
    }
    stream->expires_never();

    auto& msg = parser.get();
    HttpRequest request;
    request.method = std::string(msg.method_string());
    split_target(msg.target(), request);
    for (const auto& f : msg) request.headers.add(std::string(f.name_string()), std::string(f.value()));
    request.body = std::move(msg.body());
    const bool keep_alive = msg.keep_alive();

    HttpResponse response = co_await dispatch(*shared, std::move(request));
    const bool again = keep_alive && !response.stream && !shared->stopping_flag;
    try {
      co_await write_h1(*stream, response, version, again, limits);
    } catch (const boost::system::system_error&) {
      co_return;
    }
    if (!again) {
      stream->socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Shared> shared) {
  auto& acceptor = *shared->acceptor;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(shared->runtime.io()));
    co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;  // EMFILE and the like: try the next one
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), shared), [](std::exception_ptr) {});
  }
}

Result<tcp::acceptor> bind_one(asio::io_context& io, const tcp::endpoint& ep) {
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::runtime(std::system_category().message(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::runtime(std::system_category().message(err));
  }
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::runtime(ec.message());
  }
  return acceptor;
}

}  // namespace

asio::awaitable<HttpResponse> dispatch(Server::Shared& shared, HttpRequest request) {
  Router::Match m = shared.router->match(request);
  if (m.answer) co_return std::move(*m.answer);
  const Route* route = m.route;
  if (route->execution == Execution::inline_) co_return run_route(*route, request);
  co_return co_await asio::co_spawn(shared.runtime.blocking_pool(), run_blocking(route, std::move(request)),
                                    use_awaitable);
}

Server::Server(Runtime& runtime, std::shared_ptr<const Router> router, ServerLimits limits)
    : shared_(std::make_shared<Shared>(runtime, std::move(router), limits)) {}

Server::~Server() {
  if (shared_->acceptor) {
    beast::error_code ec;
    shared_->acceptor->close(ec);
  }
}

Result<BoundAddress> Server::bind(const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    candidates.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(shared_->runtime.io());
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return Error::runtime(ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  if (candidates.empty()) return Error::runtime("could not resolve to any address");
  std::optional<Error> last;
  for (const auto& ep : candidates) {
    auto acceptor = bind_one(shared_->runtime.io(), ep);
    if (!acceptor.ok()) {
      last = acceptor.error();
      continue;
    }
    const auto local = acceptor->local_endpoint(ec);
    shared_->acceptor.emplace(std::move(acceptor).value());
    BoundAddress bound;
    bound.port = local.port();
    bound.loopback = local.address().is_loopback();
    bound.endpoint = local.address().to_string() + ":" + std::to_string(local.port());
    if (local.address().is_v6()) bound.endpoint = "[" + local.address().to_string() + "]:" + std::to_string(local.port());
    return bound;
  }
  return *last;
}

void Server::start() {
  if (!shared_->acceptor) return;
  asio::co_spawn(shared_->acceptor->get_executor(), accept_loop(shared_), asio::detached);
}

void Server::shutdown(std::function<void()> drained) {
  std::vector<std::shared_ptr<ConnectionControl>> idle;
  bool done_now = false;
  {
    std::lock_guard lock(shared_->m);
    shared_->stopping = true;
    shared_->stopping_flag = true;
    shared_->drained = std::move(drained);
    for (auto& [id, c] : shared_->connections) {
      if (c->idle) idle.push_back(c);
    }
    done_now = shared_->connections.empty();
  }
  if (shared_->acceptor) {
    auto* acceptor = &*shared_->acceptor;
    asio::post(acceptor->get_executor(), [acceptor] {
      beast::error_code ec;
      acceptor->close(ec);
    });
  }
  for (auto& c : idle) c->close();
  if (done_now) {
    std::function<void()> done;
    {
      std::lock_guard lock(shared_->m);
      done = std::exchange(shared_->drained, nullptr);
    }
    if (done) done();
  }
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(shared_->m);
  return shared_->connections.size();
}

}  // namespace qm::daemon::http
