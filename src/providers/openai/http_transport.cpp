/*
 * Sends the provider's POST requests through the shared net client and translates between the two
 * sets of types. post() builds a net::Request with the session's limits, performs it, and turns
 * the result into an HttpOutcome. The status is passed on unjudged, so callers must look at it
 * themselves.
 */
#include "providers/openai/http_transport.h"

#include "core/client_gone.h"
#include "net/http_client.h"

namespace qm::providers::openai {

// Keeps the net types out of the header.
struct HttpSession::Impl {
  explicit Impl(std::shared_ptr<net::ConnectionCache> cache) : session(std::move(cache)) {}
  net::Session session;
  HttpLimits limits;
};

HttpSession::HttpSession(HttpLimits limits, std::shared_ptr<net::ConnectionCache> cache)
    : impl_(std::make_unique<Impl>(std::move(cache))) {
  impl_->limits = limits;
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
HttpSession::~HttpSession() = default;

HttpOutcome HttpSession::post(const std::string& url, const std::vector<HttpHeader>& headers,
                              std::string_view body) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  for (const auto& h : headers) request.headers.push_back({h.name, h.value});
  request.body = std::string(body);
  request.connect = impl_->limits.connect;
  request.total = impl_->limits.total;
  request.max_body = impl_->limits.max_body;
  // A job given up (cancelled, past its time, stopped) waits for no answer.
  request.abandoned = [] { return client_gone::abandoned(); };
  auto outcome = impl_->session.perform(request);
  if (auto* failure = std::get_if<net::Failure>(&outcome)) {
    // Read stays Read, and every other stage is reported as Send.
    const auto stage = failure->stage == net::Failure::Stage::Read ? HttpFailure::Stage::Read : HttpFailure::Stage::Send;
    return HttpFailure{stage, std::move(failure->message), failure->unreached, failure->abandoned};
  }
  auto& response = std::get<net::Response>(outcome);
  return HttpResponse{response.status, std::move(response.body)};
}

std::string status_line(long status) { return net::status_line(status); }

std::string unreached_hint(std::string_view base_url, std::string_view setting) {
  return "; nothing answers at " + std::string(base_url) + ": check " + std::string(setting);
}

}  // namespace qm::providers::openai
