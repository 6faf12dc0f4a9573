// HTTP/1.1 request bodies as the server reads them: buffered for a route
// that reads its body (held against the server's budget), or read past and
// dropped. Internal to the HTTP layer.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "daemon/http/server_shared.h"

namespace qm::daemon::http {

// What a buffered body takes of the server's held-bytes budget, given back
// when the request's work is over.
struct BodyHold {
  explicit BodyHold(std::shared_ptr<ByteBudget> b) : budget(std::move(b)) {}
  ~BodyHold() {
    budget->give(held);
    process_memory::note_given_back(held);
  }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  // Grows what is held to `total`; false, and `refused`, past the budget.
  bool hold_up_to(std::size_t total) {
    if (total <= held) return true;
    if (!budget->take(total - held)) return !(refused = true);
    held = total;
    return true;
  }
  std::shared_ptr<ByteBudget> budget;
  std::size_t held = 0;
  bool refused = false;
};

// What became of the body of one request.
enum class BodyOutcome { read, too_large, over_budget, skipped, failed, gone };

struct BodyResult {
  BodyOutcome outcome = BodyOutcome::read;
  std::string transport_error;
};

// Reads the body that follows `head` as the plan says: into `request.body`
// up to the limit, held against the budget by `hold`, or read past and
// dropped. `skipped`: an ignored body over its cap was left unread and the
// answer must close the connection.
boost::asio::awaitable<BodyResult> read_body(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                             boost::beast::http::request_parser<boost::beast::http::empty_body>& head,
                                             const RequestPlan& plan, HttpRequest& request, BodyHold& hold,
                                             unsigned version, const ServerLimits& limits);

}  // namespace qm::daemon::http
