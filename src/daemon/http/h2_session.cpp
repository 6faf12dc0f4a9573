// Cleartext HTTP/2 with nghttp2's server session: a reader coroutine feeds
// the session, a writer coroutine drains it, and every request runs through
// the shared dispatch as its own coroutine. All three share the connection's
// thread (a connection lives on one single-threaded loop), so the session is
// never touched from two threads at once. The windows are opened as data
// arrives, so what streams may keep of their requests is bounded by byte
// budgets instead, per connection and for all of them.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/process_memory.h"
#include "daemon/http/server_shared.h"
#include "daemon/requests/reading.h"

namespace qm::daemon::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

// What one stream holds of its request (head and buffered body), counted
// against its connection's and the server's budgets until the stream goes.
class HeldBytes {
 public:
  HeldBytes(std::shared_ptr<ByteBudget> connection, std::shared_ptr<ByteBudget> all)
      : connection_(std::move(connection)), all_(std::move(all)) {}
  ~HeldBytes() { give(held_); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  bool take(std::size_t n) {
    if (!connection_->take(n)) return false;
    if (!all_->take(n)) {
      connection_->give(n);
      return false;
    }
    held_ += n;
    return true;
  }
  void give(std::size_t n) {
    connection_->give(n);
    all_->give(n);
    held_ -= n;
  }
  void give_all() { give(held_); }

 private:
  std::shared_ptr<ByteBudget> connection_;
  std::shared_ptr<ByteBudget> all_;
  std::size_t held_ = 0;
};

struct H2Stream {
  H2Stream(std::shared_ptr<ByteBudget> connection, std::shared_ptr<ByteBudget> all)
      : held(std::move(connection), std::move(all)) {}

  HeldBytes held;
  std::size_t body_held = 0;  // of `held`, the body's buffer
  bool refused = false;       // reset for the budget; nothing more is kept
  HttpRequest request;
  std::optional<RequestPlan> plan;  // once the head is in
  std::size_t received = 0;         // body bytes, kept or not
  bool body_over = false;
  HttpResponse response;
  std::size_t sent = 0;       // of response.body
  std::string pending;        // event-stream text not yet handed to the session
  bool finished = false;      // event stream ended
  bool waiting = false;       // a wake-up is registered
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, std::shared_ptr<Server::Shared> shared, std::shared_ptr<ConnectionControl> control)
      : socket_(std::move(socket)), shared_(std::move(shared)), control_(std::move(control)),
        wake_(socket_.get_executor()), idle_timer_(socket_.get_executor()),
        held_(std::make_shared<ByteBudget>(shared_->limits.max_connection_held_bytes)) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Connection::on_stream_close);
    const int rc = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  asio::awaitable<void> run(std::string received) {
    auto self = shared_from_this();
    control_->set_close([weak = std::weak_ptr<H2Connection>(self), ex = socket_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto c = weak.lock()) c->close();
      });
    });
    if (!feed(received)) co_return close();
    asio::co_spawn(socket_.get_executor(), writer(self), [](std::exception_ptr) {});
    std::array<char, 16384> buf{};
    for (;;) {
      arm_idle_timer();
      boost::system::error_code ec;
      const std::size_t n = co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      idle_timer_.cancel();
      if (ec || !feed(std::string_view(buf.data(), n))) break;
    }
    close();
  }

 private:
  static H2Connection& self(void* user) { return *static_cast<H2Connection*>(user); }

  bool feed(std::string_view bytes) {
    const auto rc = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    notify();
    return rc >= 0;
  }

  void notify() { wake_.cancel(); }

  void arm_idle_timer() {
    if (!streams_.empty()) return;
    control_->mark_idle();
    idle_timer_.expires_after(shared_->limits.idle_timeout);
    idle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_timer_.cancel();
    notify();
  }

  static asio::awaitable<void> writer(std::shared_ptr<H2Connection> c) {
    std::string out;
    while (!c->closed_) {
      out.clear();
      while (out.size() < 65536) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(c->session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        boost::system::error_code ec;
        co_await asio::async_write(c->socket_, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
        if (ec) {
          c->close();
          break;
        }
        continue;
      }
      if (!nghttp2_session_want_read(c->session_) && !nghttp2_session_want_write(c->session_)) {
        c->close();
        break;
      }
      if (c->shared_->stopping_flag && c->streams_.empty()) {
        nghttp2_session_terminate_session(c->session_, NGHTTP2_NO_ERROR);
        if (nghttp2_session_want_write(c->session_)) continue;
        c->close();
        break;
      }
      boost::system::error_code ec;
      c->wake_.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user);
    c.streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(c.held_, c.shared_->held);
    c.control_->mark_busy();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end() || it->second->refused) return 0;
    // nghttp2 leaves the bound on kept fields to its user; a field costs about
    // its bytes and what its header table entry would.
    if (!it->second->held.take(namelen + valuelen + 32)) {
      c.refuse(frame->hd.stream_id, *it->second);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = it->second->request;
    if (n == ":method") {
      req.method = std::string(v);
    } else if (n == ":path") {
      split_target(v, req);  // origin form: nghttp2 resets a stream whose :path is not
    } else if (!n.empty() && n.front() != ':') {
      req.headers.add(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    s.received += len;
    // Only a route that reads its body keeps it.
    if (s.refused || !s.plan || !s.plan->buffer_body || s.body_over) return 0;
    const std::size_t need = s.request.body.size() + len;
    if (need > c.shared_->limits.max_body_bytes) {
      s.body_over = true;
      std::string().swap(s.request.body);
      s.held.give(std::exchange(s.body_held, 0));
      return 0;
    }
    if (need > s.request.body.capacity() && !c.grow_body(s, need)) {
      c.refuse(stream_id, s);
      return 0;
    }
    s.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Room for `need` body bytes, doubling as a string would but never past
  // the body limit, each growth taken from the budgets before it is made.
  bool grow_body(H2Stream& s, std::size_t need) {
    std::string& body = s.request.body;
    const std::size_t grown = std::min(std::max(need, 2 * body.capacity()), shared_->limits.max_body_bytes);
    const std::size_t more = grown - body.capacity();
    if (!s.held.take(more)) return false;
    s.body_held += more;
    std::string bigger;
    bigger.reserve(grown);  // exactly `grown`: the string was empty
    bigger.append(body);
    body.swap(bigger);
    return true;
  }

  // Past a budget: what the stream kept goes, and the client may send the
  // request again, since none of it was acted on.
  void refuse(std::int32_t id, H2Stream& s) {
    if (s.refused) return;
    s.refused = true;
    s.request = HttpRequest{};
    s.held.give_all();
    s.body_held = 0;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      auto it = c.streams_.find(frame->hd.stream_id);
      if (it != c.streams_.end() && !it->second->plan) it->second->plan = plan_request(*c.shared_, it->second->request);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c.start_request(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& c = self(user);
    if (auto it = c.streams_.find(stream_id); it != c.streams_.end() && (it->second->received >= kLargeBodyBytes ||
                                                                          it->second->response.body.size() >= kLargeBodyBytes)) {
      process_memory::note_large_request();
    }
    c.streams_.erase(stream_id);
    if (c.streams_.empty()) c.control_->mark_idle();
    return 0;
  }

  void start_request(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto stream = it->second;
    if (!stream->plan || stream->refused) return;
    if (stream->body_over) {
      const Refusal r = daemon::body_too_large();
      respond(id, stream, HttpResponse::text(r.status, r.text, r.content_type));
      return;
    }
    asio::co_spawn(socket_.get_executor(), handle(shared_from_this(), id, stream), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> handle(std::shared_ptr<H2Connection> self, std::int32_t id,
                                      std::shared_ptr<H2Stream> stream) {
    HttpResponse res = co_await dispatch(*self->shared_, std::move(*stream->plan), std::move(stream->request));
    self->respond(id, stream, std::move(res));
  }

  void respond(std::int32_t id, const std::shared_ptr<H2Stream>& stream, HttpResponse res) {
    if (closed_ || streams_.find(id) == streams_.end()) return;  // the client reset the stream meanwhile
    stream->response = std::move(res);
    const HttpResponse& r = stream->response;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(r.status));
    if (!r.content_type.empty()) fields.emplace_back("content-type", r.content_type);
    for (const auto& [n, v] : r.headers) {
      std::string lower = n;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      fields.emplace_back(std::move(lower), v);
    }
    if (!r.stream) fields.emplace_back("content-length", std::to_string(r.body.size()));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &H2Connection::read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
    notify();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& c = self(user);
    auto& s = *static_cast<H2Stream*>(source->ptr);
    if (!s.response.stream) {
      const std::size_t n = std::min(length, s.response.body.size() - s.sent);
      std::memcpy(buf, s.response.body.data() + s.sent, n);
      s.sent += n;
      if (s.sent == s.response.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (s.pending.empty() && !s.finished) {
      auto poll = s.response.stream->poll();
      if (poll.state == EventStream::Poll::State::end) s.finished = true;
      s.pending = std::move(poll.text);
    }
    if (s.pending.empty()) {
      if (s.finished) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      if (!s.waiting) {
        s.waiting = true;
        auto weak = c.weak_from_this();
        auto ex = c.socket_.get_executor();
        s.response.stream->on_ready([weak, ex, id] {
          asio::post(ex, [weak, id] {
            auto conn = weak.lock();
            if (!conn || conn->closed_) return;
            auto it = conn->streams_.find(id);
            if (it == conn->streams_.end()) return;
            it->second->waiting = false;
            nghttp2_session_resume_data(conn->session_, id);
            conn->notify();
          });
        });
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, s.pending.size());
    std::memcpy(buf, s.pending.data(), n);
    s.pending.erase(0, n);
    if (s.pending.empty()) s.response.stream->written();
    return static_cast<ssize_t>(n);
  }

  tcp::socket socket_;
  std::shared_ptr<Server::Shared> shared_;
  std::shared_ptr<ConnectionControl> control_;
  asio::steady_timer wake_;
  asio::steady_timer idle_timer_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<ByteBudget> held_;  // what this connection's streams hold
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  bool closed_ = false;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::string received, std::shared_ptr<Server::Shared> shared,
                                       std::shared_ptr<ConnectionControl> control) {
  auto conn = std::make_shared<H2Connection>(std::move(socket), std::move(shared), std::move(control));
  if (!conn->init()) co_return;
  co_await conn->run(std::move(received));
}

}  // namespace

// Not a coroutine itself: the frame that holds the connection belongs to a
// function of this file only.
asio::awaitable<void> serve_h2(tcp::socket socket, std::string received, std::shared_ptr<Server::Shared> shared,
                               std::shared_ptr<ConnectionControl> control) {
  return serve_connection(std::move(socket), std::move(received), std::move(shared), std::move(control));
}

}  // namespace qm::daemon::http
