#include "support/loopback_http_server.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <utility>
#include <thread>

#include "core/idle_threads.h"
#include <nlohmann/json.hpp>

namespace qm::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LoopbackHttpServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::vector<HttpRequestRecord> records;
  std::size_t accepted = 0;
  struct Kept {
    bool answered = false;       // replying to a request or waiting for the next
    bool close_now = false;      // closes once its reply is out
    bool close_at_next = false;  // drops its next request unanswered
    bool close_at_head = false;  // drops its next request once its head is read
  };
  // Connections being served, for the destructor to wake their reads.
  std::map<std::shared_ptr<tcp::socket>, Kept> open;
  // A worker serves one connection after another: a thread started per
  // connection would cost a busy peer more than the replies do.
  IdleThreads workers;
  bool stopping = false;

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      const auto accepted_at = std::chrono::steady_clock::now();
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      std::size_t number = 0;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        number = ++accepted;
        open.emplace(shared, Kept{});
      }
      const bool handed = workers.run([this, shared, accepted_at, number] {
        serve(shared, accepted_at, number);
        // Closed under the lock: the stop reads the descriptor of every open
        // socket to wake its reader.
        std::lock_guard lock(mu);
        beast::error_code ignored;
        shared->close(ignored);
        open.erase(shared);
      });
      if (!handed) {
        std::lock_guard lock(mu);
        open.erase(shared);
      }
      accept_next();
    });
  }

  // Whether the connection is to go on after its request was read (false:
  // the request is dropped), or after its reply was written.
  bool go_on_after_read(const std::shared_ptr<tcp::socket>& socket) {
    std::lock_guard lock(mu);
    Kept& kept = open.at(socket);
    kept.answered = false;
    return !std::exchange(kept.close_at_next, false);
  }
  bool go_on_after_head(const std::shared_ptr<tcp::socket>& socket) {
    std::lock_guard lock(mu);
    return !std::exchange(open.at(socket).close_at_head, false);
  }
  bool go_on_after_reply(const std::shared_ptr<tcp::socket>& socket) {
    std::lock_guard lock(mu);
    return !open.at(socket).close_now;
  }
  void mark_answered(const std::shared_ptr<tcp::socket>& socket) {
    std::lock_guard lock(mu);
    open.at(socket).answered = true;
  }

  void serve(const std::shared_ptr<tcp::socket>& shared, std::chrono::steady_clock::time_point accepted_at,
             std::size_t number) {
    tcp::socket& socket = *shared;
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      beast::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      if (!first && !go_on_after_head(shared)) return;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      if (!first && !go_on_after_read(shared)) return;
      const http::request<http::string_body> req = parser.release();
      // A connection's first request was on its way from the accept on, while
      // it waited for a worker.
      HttpRequestRecord record{std::string(req.method_string()), std::string(req.target()), {}, req.body(),
                               first ? accepted_at : std::chrono::steady_clock::now(), number};
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        record.headers[name] = std::string(field.value());
      }
      {
        HttpRequestRecord kept = record;  // copied outside the lock
        std::lock_guard lock(mu);
        records.push_back(std::move(kept));
      }
      const HttpReply reply = handler(record);
      // Answered before the reply goes out, so a close asked for once the
      // client has it cannot miss this connection.
      mark_answered(shared);
      if (!write_reply(socket, reply, req.keep_alive()) || !go_on_after_reply(shared)) return;
    }
  }

  static bool write_reply(tcp::socket& socket, const HttpReply& reply, bool keep_alive) {
    beast::error_code ec;
    if (!reply.chunks.empty() || reply.close_early) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
      head += "Content-Type: " + reply.content_type + "\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      if (reply.close_early) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      head += "Connection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      if (reply.close_early) {
        asio::write(socket, asio::buffer(reply.body.substr(0, reply.body.size() / 2)), ec);
      }
      for (const auto& chunk : reply.chunks) {
        if (ec) break;
        asio::write(socket, asio::buffer(chunk), ec);
      }
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return false;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.content_type);
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = reply.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    http::write(socket, res, ec);
    return !ec && keep_alive;
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_next();
  impl_->accept_thread = std::thread([this] { impl_->io.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->io.stop();
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    // Wakes workers blocked in a read.
    for (auto& [s, kept] : impl_->open) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  impl_->workers.stop();
}

unsigned short LoopbackHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<HttpRequestRecord> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::size_t LoopbackHttpServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void LoopbackHttpServer::close_kept_connections(KeptClose how) {
  std::lock_guard lock(impl_->mu);
  for (auto& [socket, kept] : impl_->open) {
    if (!kept.answered) continue;
    if (how == KeptClose::AtNextRequest) {
      kept.close_at_next = true;
    } else if (how == KeptClose::AtNextHead) {
      kept.close_at_head = true;
    } else if (!std::exchange(kept.close_now, true)) {
      // A worker waiting for the next request wakes and closes it; one still
      // writing the reply closes it after.
      ::shutdown(socket->native_handle(), SHUT_RD);
    }
  }
}

HttpReply grok_search_answer(const std::string& text) {
  const nlohmann::json reply = {
      {"output", nlohmann::json::array({{{"type", "message"},
                                          {"content", nlohmann::json::array({{{"type", "output_text"},
                                                                              {"text", text}}})}}})}};
  return HttpReply{200, "application/json", reply.dump(), {}, {}, false};
}

}  // namespace qm::test
