// The answer records the daemon's own routes share, and the step that turns
// a record into an answer: its members as each_field lists them (keys in
// that order, every key present, compact text).
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_text.h"
#include "daemon/http/message.h"
#include "daemon/requests/reading.h"

namespace qm::daemon {

struct ErrorResponse {
  std::string error;
};
template <class F>
void each_field(const ErrorResponse& r, F&& f) {
  f("error", r.error);
}

struct HealthResponse {
  std::string status;
};
template <class F>
void each_field(const HealthResponse& r, F&& f) {
  f("status", r.status);
}

// A status word and a sentence on what was done.
struct StatusMessageResponse {
  std::string status;
  std::string message;
};
template <class F>
void each_field(const StatusMessageResponse& r, F&& f) {
  f("status", r.status);
  f("message", r.message);
}

struct FactoryResetConfigResponse {
  std::string status;
  std::string message;
  nlohmann::ordered_json config;  // the configuration document now stored
};
template <class F>
void each_field(const FactoryResetConfigResponse& r, F&& f) {
  f("status", r.status);
  f("message", r.message);
  f("config", r.config);
}

// A record as a 200 (or given status) "application/json" answer, its text
// written straight from the record (a large list holds no JSON tree beside
// its records and text while it is made).
template <class R>
http::HttpResponse respond(const R& record, int status = 200) {
  return http::HttpResponse::json(status, record_text(record));
}
// {"error": message} under the status.
http::HttpResponse error_response(int status, std::string message);
// {"error": the error's display text} under the status the route gives it,
// except that a failure of the daemon's own storage is always 500: a 4xx is
// kept for what the caller sent.
http::HttpResponse error_response(int status, const Error& error);
// The status an error answers with where a route would give it `status`.
int error_status(int status, const Error& error);
// A request record that did not read: the reader's own plain-text answer.
http::HttpResponse refusal_response(const Refusal& refusal);

}  // namespace qm::daemon
