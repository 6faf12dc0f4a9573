#include "daemon/responses.h"

namespace qm::daemon {

using nlohmann::ordered_json;

namespace {

ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

template <class R>
ordered_json list(const std::vector<R>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace

ordered_json ErrorResponse::to_json() const { return {{"error", error}}; }

ordered_json HealthResponse::to_json() const { return {{"status", status}}; }

ordered_json DoctorCheck::to_json() const {
  return {{"name", name}, {"status", status}, {"message", message}, {"fix_hint", optional_text(fix_hint)}};
}

ordered_json DoctorResponse::to_json() const { return {{"overall", overall}, {"checks", list(checks)}}; }

ordered_json SecurityAuditFinding::to_json() const {
  return {{"id", id},           {"severity", severity},
          {"status", status},   {"message", message},
          {"fix_hint", optional_text(fix_hint)}, {"auto_fixable", auto_fixable}};
}

ordered_json SecurityAuditResponse::to_json() const { return {{"overall", overall}, {"findings", list(findings)}}; }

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
