// The route table as data: method + path to a handler, one policy layer in
// front of every registered route, and the plain answers for what matches
// nothing. Handlers are ordinary synchronous functions; a route says whether
// the server may run it on the connection's thread or must hand it to the
// blocking pool.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/http/message.h"

namespace qm::daemon::http {

// inline_: on the connection's thread, for answers that touch nothing slow.
// quick: a short read tried on the connection's thread; the moment anything
// it touches would wait (no idle database connection, a busy lock, a store's
// first open) it is run again on the blocking pool, so a hop to the pool is
// paid only when the read could block. Its handler must change nothing
// before that point. blocking: on the blocking pool.
enum class Execution { inline_, quick, blocking };

// Answers in place of the route, or nullopt to let the request through.
using Policy = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// A handler and whether it reads the request body as a JSON record: the
// server checks the content type and buffers the body only for those; every
// other route's body is read past and dropped. `head_check` (the token
// check of a protected route) answers from the head alone, before a body
// that the route reads, or that the request carries, is taken in.
class Handler {
 public:
  using Fn = std::function<HttpResponse(const HttpRequest&)>;
  Handler() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Handler> &&
                                              std::is_invocable_r_v<HttpResponse, F&, const HttpRequest&>>>
  Handler(F fn, bool reads_body = false, Policy head_check = {})
      : fn_(std::move(fn)), reads_body_(reads_body), head_check_(std::move(head_check)) {}

  HttpResponse operator()(const HttpRequest& request) const { return fn_(request); }
  bool reads_body() const { return reads_body_; }
  std::optional<HttpResponse> check_head(const HttpRequest& head, bool body_follows) const {
    if (!head_check_ || !(reads_body_ || body_follows)) return std::nullopt;
    return head_check_(head);
  }

 private:
  Fn fn_;
  bool reads_body_ = false;
  Policy head_check_;
};

struct Route {
  std::string method;
  std::string path;
  Execution execution = Execution::inline_;
  Handler handler;
};

class Router {
 public:
  // A second route on a path adds its method; the same method twice replaces.
  void add(Route route);
  void set_policy(Policy policy) { policy_ = std::move(policy); }

  struct Match {
    const Route* route = nullptr;         // run this, or
    std::optional<HttpResponse> answer;  // send this instead
    bool refused_head = false;            // `answer` is the route's head check: read no body, end the connection
  };
  // Unknown path: 404 with an empty body, no policy. Known path: the policy
  // first, then 405 (with an allow field) for a method the path lacks, then
  // the route's head check. `body_follows`: the request carries a body.
  Match match(const HttpRequest& request, bool body_follows = false) const;
  // match() and the handler on the calling thread.
  HttpResponse handle(const HttpRequest& request) const;

  std::size_t route_count() const;
  // Registered routes in registration order, for listings and tests.
  const std::vector<std::pair<std::string, std::string>>& registered() const { return order_; }

 private:
  std::unordered_map<std::string, std::vector<Route>> by_path_;
  std::vector<std::pair<std::string, std::string>> order_;
  Policy policy_;
};

// A handler that threw: 500 as plain text (no JSON body could be built).
HttpResponse internal_error(std::string_view what);

}  // namespace qm::daemon::http
