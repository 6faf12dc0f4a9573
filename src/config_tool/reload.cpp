#include "config_tool/reload.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "vault/vault.h"

namespace qm::config_tool {
namespace {

// The daemon's answer while another reload or reset runs.
constexpr std::string_view kReloadBusy = "configuration reload already running";

std::string base_url(const DaemonAddress& a) {
  const bool v6 = a.host.find(':') != std::string::npos && !a.host.starts_with("[");
  return "http://" + (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

// The daemon's error body {"error": "..."}, else the body itself.
std::string error_text(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) return parsed["error"].get<std::string>();
  return body;
}

}  // namespace

Result<std::string> request_reload(const DaemonAddress& address) {
  const auto token = QM_TRY(vault::existing_daemon_auth_token());
  if (!token) {
    return Error::runtime("no daemon token (QUILLMOTE_BOT_TOKEN, the keyring's " +
                          std::string(vault::kDaemonAuthToken) + " or " + vault::daemon_auth_token_file().string() +
                          ") to send the reload with");
  }
  net::Request request;
  request.method = "POST";
  request.url = base_url(address) + "/reload_config";
  request.headers = {{"Authorization", "Bearer " + *token}};
  request.body = "";
  request.protocols = "http";
  // The token goes to the daemon itself, never through a proxy.
  request.use_env_proxy = false;
  request.connect = std::chrono::seconds(5);
  // A reload waits for the running scheduled jobs to finish their turn.
  request.total = std::chrono::minutes(5);
  request.max_body = 1 << 20;
  const auto outcome = net::perform(request);
  if (const auto* failed = std::get_if<net::Failure>(&outcome)) {
    return Error::http("no answer from the daemon at " + base_url(address) + ": " + failed->message);
  }
  const auto& response = std::get<net::Response>(outcome);
  if (response.status == 200) {
    const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
    if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) return parsed["message"].get<std::string>();
    return response.body;
  }
  if (response.status == 401) {
    return Error::http("the daemon at " + base_url(address) +
                       " refused the token (HTTP 401): QUILLMOTE_BOT_APP_ROOT or QUILLMOTE_BOT_TOKEN is not the "
                       "daemon's");
  }
  const std::string message =
      "the daemon's reload failed (HTTP " + net::status_line(response.status) + "): " + error_text(response.body);
  // Busy with another reload, the daemon has not judged this document.
  if (response.status == 500 && error_text(response.body) != kReloadBusy) return Error::refusal(message);
  return Error::http(message);
}

}  // namespace qm::config_tool
