/*
 * Turns messages, Error objects and reading refusals into HTTP answers: errors become an
 * ErrorResponse sent as JSON, while refusals keep their own status, text and content type.
 */
#include "daemon/responses.h"

namespace qm::daemon {

http::HttpResponse error_response(int status, std::string message) {
  return respond(ErrorResponse{std::move(message)}, status);
}

int error_status(int status, const Error& error) { return error.is_storage_failure() ? 500 : status; }

http::HttpResponse error_response(int status, const Error& error) {
  return error_response(error_status(status, error), error.display());
}

http::HttpResponse refusal_response(const Refusal& refusal) {
  return http::HttpResponse::text(refusal.status, refusal.text, refusal.content_type);
}

}  // namespace qm::daemon
