// The named answer records of the routes the daemon serves, each with its
// JSON writer (keys in declaration order, every key present, compact text),
// and the step that turns a record into an answer.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/http/message.h"
#include "daemon/requests/reading.h"

namespace qm::daemon {

struct ErrorResponse {
  std::string error;
  nlohmann::ordered_json to_json() const;
};

struct HealthResponse {
  std::string status;
  nlohmann::ordered_json to_json() const;
};

struct FactoryResetConfigResponse {
  std::string status;
  std::string message;
  nlohmann::ordered_json config;
  nlohmann::ordered_json to_json() const;
};

// A record as a 200 (or given status) "application/json" answer.
template <class R>
http::HttpResponse respond(const R& record, int status = 200) {
  return http::HttpResponse::json(status, record.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
// {"error": message} under the status.
http::HttpResponse error_response(int status, std::string message);
// A request record that did not read: the reader's own plain-text answer.
http::HttpResponse refusal_response(const Refusal& refusal);

}  // namespace qm::daemon
