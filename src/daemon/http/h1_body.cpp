#include "daemon/http/h1_body.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qm::daemon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::use_awaitable;

// Takes a body off the connection without keeping it: routes that read no
// body still consume it, in constant memory. (This and held_body stand
// outside the anonymous namespace: read_body's coroutine frame holds their
// parsers.)
struct discard_body {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// A body buffered into a string whose bytes are held against the budget
// before they are kept: the declared length up front (the string reserves
// it), a chunked body as it grows.
struct held_body {
  struct value_type {
    std::string text;
    BodyHold* hold = nullptr;
  };
  struct reader {
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body(b) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (!body.hold->hold_up_to(static_cast<std::size_t>(*length))) {
        ec = bhttp::error::buffer_overflow;
        return;
      }
      body.text.reserve(static_cast<std::size_t>(*length));
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      const std::size_t n = asio::buffer_size(buffers);
      if (!body.hold->hold_up_to(body.text.size() + n)) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      const std::size_t at = body.text.size();
      body.text.resize(at + n);
      asio::buffer_copy(asio::buffer(body.text.data() + at, n), buffers);
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }
    value_type& body;
  };
};

namespace {

bool expects_continue(const HttpRequest& request, unsigned version) {
  const auto expect = request.headers.get("expect");
  return version == 11 && expect && beast::iequals(*expect, "100-continue");
}

}  // namespace

// Reads the body that follows `head` as the plan says: into `request.body`
// up to the limit, held against the budget by `hold`, or read past and
// dropped. `skipped`: an ignored body over its cap was left unread and the
// answer must close the connection.
asio::awaitable<BodyResult> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      bhttp::request_parser<bhttp::empty_body>& head, const RequestPlan& plan,
                                      HttpRequest& request, BodyHold& hold, unsigned version,
                                      const ServerLimits& limits) {
  if (head.is_done()) co_return BodyResult{};
  const std::size_t cap = plan.buffer_body ? limits.max_body_bytes : limits.max_ignored_body_bytes;
  if (head.content_length() && *head.content_length() > cap) {
    co_return BodyResult{plan.buffer_body ? BodyOutcome::too_large : BodyOutcome::skipped, {}};
  }
  // Refused before the client is asked for the body.
  if (plan.buffer_body && head.content_length() && !hold.hold_up_to(*head.content_length())) {
    co_return BodyResult{BodyOutcome::over_budget, {}};
  }
  beast::error_code ec;
  if (expects_continue(request, version)) {
    stream.expires_after(limits.write_timeout);
    co_await asio::async_write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return BodyResult{BodyOutcome::gone, {}};
  }
  stream.expires_after(limits.body_timeout);
  if (plan.buffer_body) {
    bhttp::request_parser<held_body> parser(std::move(head));
    parser.body_limit(cap);
    parser.get().body().hold = &hold;
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (!ec) request.body = std::move(parser.get().body().text);
  } else {
    bhttp::request_parser<discard_body> parser(std::move(head));
    parser.body_limit(cap);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  }
  if (!ec) co_return BodyResult{};
  if (hold.refused) co_return BodyResult{BodyOutcome::over_budget, {}};
  if (ec == bhttp::error::body_limit) {
    co_return BodyResult{plan.buffer_body ? BodyOutcome::too_large : BodyOutcome::skipped, {}};
  }
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) co_return BodyResult{BodyOutcome::gone, {}};
  co_return BodyResult{BodyOutcome::failed, ec.message()};
}


}  // namespace qm::daemon::http
