/*
 * Looks up header fields, builds event text and turns a request into a route or a ready answer.
 * Routes sit in a map by path, each entry listing that path's methods, while a second list keeps
 * registration order. match() reads the map and handle() runs what it finds. Nothing here locks,
 * so add() must not overlap with matching.
 */
#include "daemon/http/router.h"

#include <algorithm>

namespace qm::daemon::http {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters only ('A' 65 becomes 'a' 97); other bytes must match exactly.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequal(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string sse_event(std::string_view data, std::string_view event_name) {
  std::string out;
  out.reserve(data.size() + 16);
  if (!event_name.empty()) out.append("event: ").append(event_name).append("\n");
  std::size_t start = 0;
  // "a\nb" gives two data lines; empty data, or a trailing newline, still yields an empty one.
  while (true) {
    const std::size_t nl = data.find('\n', start);
    out.append("data: ").append(data.substr(start, nl == std::string_view::npos ? nl : nl - start)).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out.append("\n");
  return out;
}

void Router::add(Route route) {
  auto& routes = by_path_[route.path];
  // Replacing in place leaves order_ alone, so route_count() counts distinct method and path
  // pairs.
  for (auto& r : routes) {
    if (r.method == route.method) {
      r = std::move(route);
      return;
    }
  }
  // Must come before the move below, which empties route's strings.
  order_.emplace_back(route.method, route.path);
  routes.push_back(std::move(route));
}

Router::Match Router::match(const HttpRequest& request, bool body_follows) const {
  const auto it = by_path_.find(request.path);
  if (it == by_path_.end()) return {nullptr, HttpResponse{404, {}, {}, {}, nullptr}};
  if (policy_) {
    if (auto refused = policy_(request)) return {nullptr, std::move(refused)};
  }
  std::string allow;
  for (const auto& r : it->second) {
    if (r.method != request.method) {
      if (!allow.empty()) allow += ", ";
      allow += r.method;
      continue;
    }
    if (auto refused = r.handler.check_head(request, body_follows)) return {nullptr, std::move(refused), true};
    // Points into the path's vector: a later add() on that path may invalidate or overwrite it.
    return {&r, std::nullopt};
  }
  HttpResponse wrong{405, {}, {}, {{"allow", allow}}, nullptr};
  return {nullptr, std::move(wrong)};
}

HttpResponse Router::handle(const HttpRequest& request) const {
  // body_follows stays false here, so a head check runs only for routes that read their body.
  Match m = match(request);
  if (m.answer) return std::move(*m.answer);
  try {
    return m.route->handler(request);
  } catch (const std::exception& e) {
    return internal_error(e.what());
  }
}

std::size_t Router::route_count() const { return order_.size(); }

HttpResponse internal_error(std::string_view what) {
  return HttpResponse::text(500, std::string(what), "text/plain; charset=utf-8");
}

}  // namespace qm::daemon::http
