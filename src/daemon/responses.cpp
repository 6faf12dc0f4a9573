#include "daemon/responses.h"

namespace qm::daemon {

using nlohmann::ordered_json;

ordered_json ErrorResponse::to_json() const { return {{"error", error}}; }

ordered_json HealthResponse::to_json() const { return {{"status", status}}; }

ordered_json FactoryResetConfigResponse::to_json() const {
  return {{"status", status}, {"message", message}, {"config", config}};
}

http::HttpResponse error_response(int status, std::string message) {
  return respond(ErrorResponse{std::move(message)}, status);
}

http::HttpResponse refusal_response(const Refusal& refusal) {
  return http::HttpResponse::text(refusal.status, refusal.text, refusal.content_type);
}

}  // namespace qm::daemon
