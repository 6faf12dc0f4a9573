#include "daemon/responses.h"

namespace qm::daemon {

http::HttpResponse error_response(int status, std::string message) {
  return respond(ErrorResponse{std::move(message)}, status);
}

http::HttpResponse refusal_response(const Refusal& refusal) {
  return http::HttpResponse::text(refusal.status, refusal.text, refusal.content_type);
}

}  // namespace qm::daemon
